"""The one SMTP server of the tests: a real aiosmtpd server on loopback that keeps every message.

In Python (the black-box tests put tests/support on the module path):

    with running_smtp() as (inbox, port):
        ...                                   # inbox.messages: [(recipients, email.message)]

As a program (the C++ tests through support/smtp_server.h, the browser tests):

    smtp_server.py OUT [--port N] [--eml] [--stdin] [--tls CERT KEY] [--auth LOGIN:PASSWORD]
                   [--auth-optional]

prints its port once it listens and serves until SIGTERM or SIGINT (with --stdin also until its
standard input ends, so it never outlives the test that holds the other end). Each message goes into OUT before it is accepted: as msg-<n>.json (see describe()), or
with --eml as <n>.eml, its raw bytes. With --auth it offers AUTH, wants a login before MAIL
(unless --auth-optional) and appends "<mechanism> <login> tls|plain" to OUT/auth.log for each
attempt; with --tls it offers STARTTLS and, with --auth, takes a login only after it.
"""
import argparse
import contextlib
import email
import email.policy
import json
import logging
import os
import signal
import socket
import ssl
import sys
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def describe(envelope, session):
    """What a test looks at in one message, as JSON-ready values."""
    raw = envelope.original_content
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    html = msg.get_body(("html",))
    parts = []
    for part in (msg.iter_parts() if msg.is_multipart() else [msg]):
        parts.append({
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset() or "",
            "encoding": part.get("Content-Transfer-Encoding", ""),
            "filename": part.get_filename() or "",
            "payload": part.get_payload(decode=True).hex(),
        })
    return {
        "mail_from": envelope.mail_from,
        "rcpt_tos": envelope.rcpt_tos,
        "tls": session.ssl is not None,
        "headers": {k: str(v) for k, v in msg.items()},
        "raw_headers": [l.decode("latin-1") for l in raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")],
        "max_line": max(len(l) for l in raw.split(b"\r\n")),
        "multipart": msg.is_multipart(),
        "content_type": msg.get_content_type(),
        "body": html.get_content() if html else "",
        "parts": parts,
    }


class Inbox:
    """Keeps each message in memory and, given a directory, writes it there."""

    def __init__(self, out=None, eml=False):
        self.messages = []
        self.lock = threading.Lock()
        self.out = out
        self.eml = eml

    def write(self, name, data):
        tmp = os.path.join(self.out, name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, os.path.join(self.out, name))

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        with self.lock:
            self.messages.append((envelope.rcpt_tos, msg))
            n = len(self.messages)
            if self.out and self.eml:
                self.write(f"{n}.eml", envelope.original_content)
            elif self.out:
                self.write(f"msg-{n}.json",
                           json.dumps(describe(envelope, session), ensure_ascii=False).encode())
        return "250 OK"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(inbox, port=0, tls=None, auth=None, auth_optional=False):
    """A started controller; `tls` is (cert, key), `auth` is (login, password)."""
    kwargs = {}
    if tls:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(*tls)
        kwargs["tls_context"] = ctx
    if auth:
        def authenticator(server, session, envelope, mechanism, auth_data):
            if inbox.out:
                with open(os.path.join(inbox.out, "auth.log"), "a") as f:
                    f.write("%s %s %s\n" % (mechanism, auth_data.login.decode(),
                                            "tls" if session.ssl else "plain"))
            ok = (mechanism == "PLAIN" and auth_data.login == auth[0].encode()
                  and auth_data.password == auth[1].encode())
            return AuthResult(success=ok)
        kwargs.update(authenticator=authenticator, auth_required=not auth_optional,
                      auth_require_tls=bool(tls))
    controller = Controller(inbox, hostname="127.0.0.1", port=port or free_port(),
                            server_hostname="mail.test", **kwargs)
    controller.start()
    return controller


@contextlib.contextmanager
def running_smtp():
    inbox = Inbox()
    controller = start(inbox)
    try:
        yield inbox, controller.port
    finally:
        controller.stop()


def main():
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--eml", action="store_true")
    p.add_argument("--stdin", action="store_true")
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--auth", metavar="LOGIN:PASSWORD")
    p.add_argument("--auth-optional", action="store_true")
    a = p.parse_args()
    controller = start(Inbox(a.out, a.eml), a.port, a.tls,
                       a.auth.split(":", 1) if a.auth else None, a.auth_optional)
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    print(controller.port, flush=True)
    if a.stdin:
        threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    while not done.wait(0.2):
        pass
    controller.stop()


if __name__ == "__main__":
    main()
