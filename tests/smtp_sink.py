"""An SMTP relay for tests: aiosmtpd on loopback, keeping every message.

Prints "ready <port>" once it accepts connections and runs until its
standard input closes. Each accepted message becomes <dir>/message-<n>.json
with the envelope and the raw bytes as received (base64).
"""
import argparse
import base64
import json
import os
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Keep:
    def __init__(self, directory, accept_only, refuse):
        self.directory = directory
        self.accept_only = accept_only
        self.refuse = refuse
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return self.refuse[address]
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if 0 <= self.accept_only <= self.count:
            return "554 Transaction failed"
        self.count += 1
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "original_content": base64.b64encode(envelope.original_content).decode(),
            "authenticated": bool(session.authenticated),
            "mechanism": getattr(session, "torvex_mechanism", ""),
        }
        path = os.path.join(self.directory, "message-%d.json" % self.count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 Message accepted"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--mode", choices=["plain", "starttls", "implicit"], default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--mechanisms", default="PLAIN,LOGIN")
    p.add_argument("--accept-only", type=int, default=-1)
    p.add_argument("--refuse", action="append", default=[],
                   help="ADDRESS=REPLY: answer RCPT TO for ADDRESS with REPLY")
    args = p.parse_args()

    kwargs = {}
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        if args.mode == "starttls":
            kwargs.update(tls_context=context, require_starttls=True)
        else:
            kwargs.update(ssl_context=context, auth_require_tls=False)
    if args.user:
        def authenticator(server, session, envelope, mechanism, auth_data):
            session.torvex_mechanism = mechanism
            ok = (auth_data.login.decode() == args.user
                  and auth_data.password.decode() == args.password)
            return AuthResult(success=ok, handled=False)
        offered = set(args.mechanisms.split(","))
        kwargs.update(authenticator=authenticator,
                      auth_exclude_mechanism=[m for m in ("PLAIN", "LOGIN") if m not in offered])
        if args.mode == "plain":
            kwargs.update(auth_require_tls=False)

    refuse = dict(r.split("=", 1) for r in args.refuse)
    handler = Keep(args.dir, args.accept_only, refuse)
    for _ in range(20):
        port = free_port()
        controller = Controller(handler, hostname="127.0.0.1", port=port, **kwargs)
        try:
            controller.start()
            break
        except OSError:
            continue
    else:
        sys.exit("no free port")
    print("ready %d" % port, flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
