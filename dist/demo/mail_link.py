"""Prints the first https address with an invitation in the mail on standard
input, taken from its decoded text parts.

    /usr/bin/python3 mail_link.py < mail-3.eml
"""
import email
import email.policy
import re
import sys

message = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)
for part in message.walk():
    if part.get_content_maintype() != "text":
        continue
    m = re.search(r"https://[^\s<>\"]+[?&]invite=[^\s<>\"&]+", part.get_content())
    if m:
        print(m.group(0))
        sys.exit(0)
sys.exit("no invitation address in the mail")
