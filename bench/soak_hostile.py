"""Hostile clients beside the soak (bench/soak.sh with HALF_OPEN or VIEWERS set), each group
from a loopback address of its own, for a fixed time, then one summary line:

  python3 bench/soak_hostile.py PORT SECONDS HALF_OPEN VIEWERS COOKIE SERIAL,...

HALF_OPEN connections from 127.0.0.7 each send the start of a request head and never finish
it; one the server closes is opened again at once, so HALF_OPEN stay open the whole time.
VIEWERS connections from 127.0.0.8 each ask for the live video of a counter (in turn) and read
it while it streams; an answer other than a stream is counted, and the viewer asks again a
second later. Prints
  hostile half_open=N opened=N closed_by_server=N head_close_p50_s=X head_close_max_s=X
          viewers=N streaming_max=N statuses=CODE:N,... refused_connections=N
"""
import selectors
import socket
import sys
import threading
import time
from collections import Counter

HEAD_START = b"GET /api/session HTTP/1.1\r\nHost: soak\r\nX-Slow: "


def connect(source, port):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def half_open(port, seconds, count, out):
    sel = selectors.DefaultSelector()
    opened_at = {}
    closes = []
    refused = 0

    def open_one():
        nonlocal refused
        try:
            s = connect("127.0.0.7", port)
            s.sendall(HEAD_START)
        except OSError:
            refused += 1
            return
        s.setblocking(False)
        opened_at[s] = time.monotonic()
        sel.register(s, selectors.EVENT_READ)

    for _ in range(count):
        open_one()
    opened = len(opened_at)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                continue  # an answer (503 when over the cap); the close follows
            closes.append(time.monotonic() - opened_at.pop(s))
            sel.unregister(s)
            s.close()
            open_one()
            opened += 1
    for s in list(opened_at):
        s.close()
    closes.sort()
    out.update(half_open=count, opened=opened, closed_by_server=len(closes), refused_connections=refused,
               head_close_p50_s=round(closes[len(closes) // 2], 1) if closes else "-",
               head_close_max_s=round(closes[-1], 1) if closes else "-")


def viewer(port, seconds, cookie, serial, statuses, streaming, lock):
    end = time.monotonic() + seconds
    request = (f"GET /api/counters/{serial}/video HTTP/1.1\r\nHost: soak\r\nCookie: {cookie}\r\n\r\n").encode()
    while time.monotonic() < end:
        try:
            s = connect("127.0.0.8", port)
            s.sendall(request)
            head = s.recv(65536)
            status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
        except (OSError, ValueError, IndexError):
            status = 0
            s = None
        with lock:
            statuses[status] += 1
            if status == 200:
                streaming[0] += 1
                streaming[1] = max(streaming[1], streaming[0])
        if status == 200:
            try:
                while time.monotonic() < end and s.recv(65536):
                    pass
            except OSError:
                pass
            with lock:
                streaming[0] -= 1
        if s:
            s.close()
        if status != 200:
            time.sleep(1)


def main():
    port, seconds, count, viewers = (int(a) for a in sys.argv[1:5])
    cookie, serials = sys.argv[5], sys.argv[6].split(",")
    result = {}
    statuses, streaming, lock = Counter(), [0, 0], threading.Lock()
    threads = [threading.Thread(target=half_open, args=(port, seconds, count, result))]
    threads += [threading.Thread(target=viewer, args=(port, seconds, cookie, serials[i % len(serials)],
                                                       statuses, streaming, lock)) for i in range(viewers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    shown = ",".join(f"{k}:{v}" for k, v in sorted(statuses.items()))
    fields = " ".join(f"{k}={v}" for k, v in result.items())
    print(f"hostile {fields} viewers={viewers} streaming_max={streaming[1]} statuses={shown}")


if __name__ == "__main__":
    main()
