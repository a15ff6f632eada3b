"""Prints the first https address with an invitation in the mail on standard
input that begins with the given prefix, taken from the mail's decoded text
parts; exits 1 when there is none.

    /usr/bin/python3 mail_link.py https://127.0.0.1:8443/demo/inbox? < mail-3.eml
"""
import email
import email.policy
import re
import sys

message = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)
for part in message.walk():
    if part.get_content_maintype() != "text":
        continue
    for m in re.finditer(r"https://[^\s<>\"]+[?&]invite=[^\s<>\"&]+", part.get_content()):
        if m.group(0).startswith(sys.argv[1]):
            print(m.group(0))
            sys.exit(0)
sys.exit(1)
