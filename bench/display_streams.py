#!/usr/bin/env python3
"""Public display streams at scale: N open event streams of one room on loopback while a
simulated counter is collected, and corrections that change the room's count.

    python3 bench/display_streams.py [--streams 1000] [--updates 20] [--build build]

For each update (a PUT of the room's count) it measures the time until every stream has
received the new count, and the server's CPU time per update, first with a single stream (the
baseline of the same run) and then with N; the server's resident memory before and after the
N streams are opened. Prints one line per figure and the ratios."""
import argparse
import json
import os
import pathlib
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

SOURCE = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE / "tests" / "blackbox"))

ROOM = "Зал"


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_streams(port, path, n):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n".encode())
        s.setblocking(False)
        socks.append(s)
    return socks


def wait_all(socks, marker, timeout=30):
    """Seconds until every socket has received `marker`."""
    sel = selectors.DefaultSelector()
    buffers = {}
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
        buffers[s] = b""
    start = time.monotonic()
    left = set(socks)
    while left and time.monotonic() - start < timeout:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            buffers[s] = (buffers[s] + data)[-4096:]
            if marker in buffers[s] and s in left:
                left.discard(s)
    sel.close()
    if left:
        raise RuntimeError(f"{len(left)} streams did not get {marker!r}")
    return time.monotonic() - start


def run(server, admin, socks, updates, base):
    """(worst seconds to reach all streams, CPU seconds per update)."""
    worst = 0.0
    cpu0 = cpu_seconds(server.proc.pid)
    for i in range(updates):
        inside = base + i + 1
        r = admin.put(f"/api/occupancy/{urllib.parse.quote(ROOM)}", json={"inside": inside})
        assert r.status == 200, r
        worst = max(worst, wait_all(socks, f'"inside":{inside},'.encode()))
    return worst, (cpu_seconds(server.proc.pid) - cpu0) / updates


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--streams", type=int, default=1000)
    p.add_argument("--updates", type=int, default=20)
    p.add_argument("--build", default=str(SOURCE / "build"))
    args = p.parse_args()
    os.environ["TALLY_BINARY_DIR"] = str(pathlib.Path(args.build).resolve())
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    from api import Server
    from conftest import free_port
    from counters_env import Sim

    work = pathlib.Path(tempfile.mkdtemp(prefix="display-bench-"))
    port = free_port()
    sim = Sim("127.0.0.91", port, "BENCH-1", "--rate", "3600")
    (work / "server").mkdir()
    server = Server(work / "server", config={
        "CounterPort": str(port), "CounterCollectTimeout": 1000,
        "Counters": {"BENCH-1": {"SerialNumber": "BENCH-1", "IPAddress": "127.0.0.91", "Room": ROOM,
                                 "Auth": {"Check": True, "Username": "admin", "Password": "admin"}}}})
    try:
        server.start()
        admin = server.login()
        token = admin.post(f"/api/counters/rooms/{urllib.parse.quote(ROOM)}/displays").json()["url"].rsplit("/", 1)[1]
        path = f"/display/{token}/events"
        time.sleep(3)  # collection under way

        one = open_streams(server.port, path, 1)
        wait_all(one, b"event: display")
        t1, cpu1 = run(server, admin, one, args.updates, 1000)

        rss_before = rss_kb(server.proc.pid)
        many = open_streams(server.port, path, args.streams - 1) + one
        wait_all(many[:-1], b"event: display", timeout=60)
        rss_after = rss_kb(server.proc.pid)
        tn, cpun = run(server, admin, many, args.updates, 2000)

        print(f"streams                      {args.streams}")
        print(f"update to all, worst (1)      {t1 * 1000:.1f} ms")
        print(f"update to all, worst ({args.streams})   {tn * 1000:.1f} ms")
        print(f"server CPU per update (1)     {cpu1 * 1000:.2f} ms")
        print(f"server CPU per update ({args.streams})  {cpun * 1000:.2f} ms  ratio {cpun / max(cpu1, 1e-6):.2f}x")
        print(f"server CPU per stream update  {(cpun - cpu1) / max(args.streams - 1, 1) * 1e6:.1f} us")
        print(f"resident memory               {rss_before / 1024:.1f} MiB -> {rss_after / 1024:.1f} MiB "
              f"({(rss_after - rss_before) / max(args.streams - 1, 1):.1f} KiB per stream)")
        for s in many:
            s.close()
    finally:
        server.stop()
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
