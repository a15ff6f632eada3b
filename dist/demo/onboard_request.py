"""Reads an invitation mail on standard input and prints, as the client
would send them, the known_hosts line the invitation pins (first line) and
the onboarding request with its token (second line).

    /usr/bin/python3 onboard_request.py < mail-1.eml
"""
import base64
import json
import re
import sys
import uuid

mail = sys.stdin.read()
m = re.search(r"torvex-invite:v1:([A-Za-z0-9_-]+)", mail)
if not m:
    sys.exit("no invitation in the mail")
text = m.group(1)
invitation = json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)))
print(invitation["known_host"])
print(json.dumps({
    "schema": "torvex.onboard-request/v2",
    "invitation_token": invitation["token"],
    "proposed_realm_id": str(uuid.uuid4()),
    "onboarding_request_id": str(uuid.uuid4()),
}, separators=(",", ":")))
