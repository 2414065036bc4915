"""A mail server on loopback for the browser tests: stores every message it receives as
<n>.eml in the directory given, prints "ready" when it listens. Usage: smtp_sink.py PORT DIR"""
import pathlib
import sys
import threading

from aiosmtpd.controller import Controller


class Inbox:
    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        (self.folder / f"{self.count}.eml").write_bytes(envelope.original_content or envelope.content)
        return "250 OK"


controller = Controller(Inbox(sys.argv[2]), hostname="127.0.0.1", port=int(sys.argv[1]))
controller.start()
print("ready", flush=True)
threading.Event().wait()
