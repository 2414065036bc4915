"""A real SMTP server on loopback (aiosmtpd) that keeps every message it receives.

    with running_smtp() as (inbox, port):
        ...                                   # inbox.messages: [(recipients, email.message)]
"""
import contextlib
import email
import email.policy
import threading

from aiosmtpd.controller import Controller

from conftest import free_port


class Inbox:
    def __init__(self):
        self.messages = []
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        with self.lock:
            self.messages.append((envelope.rcpt_tos, msg))
        return "250 OK"


@contextlib.contextmanager
def running_smtp():
    inbox = Inbox()
    port = free_port()
    controller = Controller(inbox, hostname="127.0.0.1", port=port)
    controller.start()
    try:
        yield inbox, port
    finally:
        controller.stop()
