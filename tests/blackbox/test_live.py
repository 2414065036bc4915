"""Live occupancy, capacity alerts, webhooks, API tokens and the event streams through the
real tallyd: a simulated counter whose crossings the test hands it one by one, a local
webhook receiver and a real SMTP server."""
import hashlib
import hmac
import http.server
import json
import socket
import sqlite3
import subprocess
import threading
import time
import urllib.parse

import pytest

import backend
from api import Server
from conftest import BINARY_DIR, TALLYD, env, free_port, wait_for
from counters_env import Sim
from smtp_server import running_smtp

pytestmark = pytest.mark.storage

ROOM = "Зал"
QROOM = urllib.parse.quote(ROOM)
SERIAL = "LIVE-1"
SECRET = "webhook-secret"
OCCUPANCY_EVENTS = ["occupancy.warning", "occupancy.full", "occupancy.normal"]


class Receiver:
    """A webhook receiver on loopback: every POST kept with its headers; stop() and
    start() again on the same port make it unreachable for a while."""

    def __init__(self):
        self.port = free_port()
        self.calls = []
        self.server = None
        self.start()

    def start(self):
        calls = self.calls

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                calls.append({"headers": dict(self.headers), "body": body})
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/hook"

    def events(self):
        return [json.loads(c["body"])["event"] for c in self.calls]


def signed(call):
    want = "sha256=" + hmac.new(SECRET.encode(), call["body"], hashlib.sha256).hexdigest()
    return call["headers"].get("X-Tallyd-Signature") == want


@pytest.fixture
def smtp():
    with running_smtp() as s:
        yield s


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    try:
        r.stop()
    except Exception:
        pass


# The server's waits for this file: collection every 0.3 s as configured (the least pause in
# service is a second), a delivery retried after 1, 2, 4 ... s (5, 10, 20 ... in service), the
# live thread's tick every 2 s (30).
TIMES = "collect_pause=300ms,delivery_retry=1s,live_tick=2s"


@pytest.fixture
def site(tmp_path, smtp, receiver):
    """A server with one counter in ROOM (its records come only from the test), capacity
    5 (warning) and 8 (maximum), alerts to a mailbox and the receiver."""
    records = tmp_path / "records.json"
    records.write_text("{}")
    port = free_port()
    sim = Sim("127.0.0.81", port, SERIAL, "--records", records)
    inbox, smtp_port = smtp
    (tmp_path / "server").mkdir()
    server = Server(tmp_path / "server", times=TIMES, config={
        "CounterPort": str(port), "CounterCollectTimeout": 300,
        "SMTP": {"Username": "robot@mail.test", "Password": "", "Server": f"127.0.0.1:{smtp_port}"},
        "Counters": {SERIAL: {"SerialNumber": SERIAL, "IPAddress": "127.0.0.81", "Room": ROOM,
                              "Auth": {"Check": True, "Username": "admin", "Password": "admin"}}}})
    server.start()
    admin = server.login()
    r = admin.put(f"/api/counters/rooms/{QROOM}/settings",
                  json={"capacity_warning": 5, "capacity_max": 8, "alert_emails": ["boss@mail.test"]})
    assert r.status == 200, r
    r = admin.put("/api/webhooks", json=[{"url": receiver.url, "secret": SECRET,
                                          "events": OCCUPANCY_EVENTS + ["counter.offline"]}])
    assert r.status == 200, r
    try:
        yield server, admin, sim, inbox
    finally:
        server.stop()
        sim.stop()


def occupancy(admin):
    r = admin.get("/api/occupancy")
    assert r.status == 200, r
    return {room["room"]: room for room in r.json()}


class Walker:
    """People crossing the counter's gate line one record at a time, each collected before
    the next comes."""

    def __init__(self, sim, admin):
        self.sim, self.admin = sim, admin
        self.t = int(time.time()) - 120
        self.inside = 0

    def step(self, count):
        self.t += 1
        self.sim.ctl("/records", json.dumps({"intersects": [
            {"TimeIn": self.t, "LineName": "Вход", "Type": "gate", "Count": count}]}).encode())
        self.inside = max(0, self.inside + count)
        wait_for(lambda: occupancy(self.admin)[ROOM]["inside"] == self.inside, timeout=20,
                 what=f"{self.inside} inside")


def test_filling_and_emptying_raises_each_crossing_once_and_a_person_at_the_door_none(site, receiver):
    server, admin, sim, inbox = site
    walk = Walker(sim, admin)
    for _ in range(5):
        walk.step(+1)                       # 5: warning
    assert occupancy(admin)[ROOM]["state"] == "warning"
    for count in (-1, +1, -1, +1):          # 4, 5, 4, 5 at the warning's door
        walk.step(count)
    walk.step(+3)                           # 8: full
    for count in (-1, +1, -1):              # 7, 8, 7 at the maximum's door
        walk.step(count)
    assert occupancy(admin)[ROOM]["state"] == "full"
    walk.step(-1)                           # 6: below 8 - 1, back to warning
    walk.step(-3)                           # 3: below 5 - 1, normal
    walk.step(-5)                           # 0, and 2 exits nobody made
    room = occupancy(admin)[ROOM]
    assert (room["inside"], room["drift"], room["state"]) == (0, 2, "normal")

    want = ["occupancy.warning", "occupancy.full", "occupancy.warning", "occupancy.normal"]
    wait_for(lambda: len(receiver.calls) >= 4 and len(inbox.messages) >= 4, timeout=30,
             what="four webhook calls and four mails")
    time.sleep(1)
    assert receiver.events() == want
    assert all(signed(c) for c in receiver.calls)
    bodies = [json.loads(c["body"]) for c in receiver.calls]
    assert [(b["room"], b["inside"], b["from"]) for b in bodies] == [
        (ROOM, 5, "normal"), (ROOM, 8, "warning"), (ROOM, 6, "full"), (ROOM, 3, "warning")]
    assert len(inbox.messages) == 4
    assert all(to == ["boss@mail.test"] for to, _ in inbox.messages)
    assert "заполнено" in str(inbox.messages[1][1]["Subject"])

    # The dashboard's stream carries the day's alerts, newest first.
    live = first_event(server.port, "/api/events", admin.cookies)
    assert live[0] == "live"
    data = json.loads(live[1])
    assert [a["event"] for a in data["alerts"]] == list(reversed(want))
    assert data["occupancy"][0]["room"] == ROOM and "counters" in data and "live_days" in data
    deliveries = admin.get("/api/webhooks/deliveries").json()
    assert [d["status"] for d in deliveries] == ["delivered"] * 4


def first_event(port, path, cookies=None, timeout=10):
    """(event name, data) of the first event of a stream."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    cookie = "; ".join(f"{k}={v}" for k, v in (cookies or {}).items())
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\nCookie: {cookie}\r\n\r\n".encode())
    data = b""
    try:
        while b"\n\n" not in data.split(b"\r\n\r\n", 1)[-1] or b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    name = value = None
    for line in body.decode().split("\n"):
        if line.startswith("event: "):
            name = line[7:]
        elif line.startswith("data: "):
            value = line[6:]
        elif not line and name:
            break
    return name, value


def test_corrections_are_kept_and_the_count_goes_on_from_them(site):
    server, admin, sim, inbox = site
    walk = Walker(sim, admin)
    walk.step(+2)
    r = admin.put(f"/api/occupancy/{QROOM}", json={"inside": 4})
    assert r.status == 200 and r.json()["inside"] == 4, r
    walk.inside = 4
    walk.t = int(time.time())  # a crossing before the correction is part of its number
    walk.step(+1)
    corrections = admin.get(f"/api/occupancy/{QROOM}/corrections").json()
    assert [(c["from"], c["to"]) for c in corrections] == [(2, 4)]
    for bad in ({"inside": -1}, {"inside": "5"}, {}, {"inside": 2.5}):
        assert admin.put(f"/api/occupancy/{QROOM}", json=bad).status == 400, bad
    assert admin.put("/api/occupancy/" + urllib.parse.quote("Нет"), json={"inside": 1}).status == 400
    server.stop()
    server.start()
    assert occupancy(server.login())[ROOM]["inside"] == 5, "the correction holds across a restart"


def test_a_receiver_down_for_a_while_gets_the_event_afterwards(site, receiver):
    server, admin, sim, inbox = site
    receiver.stop()
    assert admin.put(f"/api/occupancy/{QROOM}", json={"inside": 6}).status == 200
    time.sleep(12)  # three retries and more: after 1, 2 and 4 s
    pending = admin.get("/api/webhooks/deliveries").json()
    assert pending[0]["status"] == "pending" and pending[0]["attempts"] >= 3, pending
    assert pending[0]["last_error"]
    receiver.start()
    wait_for(lambda: receiver.events() == ["occupancy.warning"], timeout=120, what="the late delivery")
    assert signed(receiver.calls[0])


def test_a_kill_with_deliveries_pending_delivers_each_once_after_the_restart(site, receiver):
    server, admin, sim, inbox = site
    receiver.stop()
    for inside in (6, 9, 0):
        assert admin.put(f"/api/occupancy/{QROOM}", json={"inside": inside}).status == 200
    with server.db() as conn:
        assert conn.execute("select count(*) from deliveries where status = 'pending' and kind = 'webhook'"
                            ).fetchone()[0] == 3
    server.proc.kill()
    server.proc.wait()
    server.stop()
    receiver.start()
    server.start()
    wait_for(lambda: len(receiver.calls) >= 3, timeout=60, what="three deliveries")
    time.sleep(2)
    assert receiver.events() == ["occupancy.warning", "occupancy.full", "occupancy.normal"]
    assert len({c["headers"]["X-Tallyd-Delivery"] for c in receiver.calls}) == 3


def test_a_counter_that_stops_answering_calls_the_webhooks_that_chose_it(site, receiver):
    server, admin, sim, inbox = site
    wait_for(lambda: sim.requests("/countersign") or sim.requests(), timeout=20, what="collection")
    sim.ctl("/mode?set=refuse", b"")
    wait_for(lambda: "counter.offline" in receiver.events(), timeout=30, what="counter.offline")
    call = receiver.calls[receiver.events().index("counter.offline")]
    body = json.loads(call["body"])
    assert signed(call) and (body["counter"], body["room"]) == (SERIAL, ROOM)
    sim.ctl("/mode?set=ok", b"")
    with server.db() as conn:
        wait_for(lambda: conn.execute("select count(*) from collection_gaps where to_time > 0").fetchone()[0] == 1,
                 timeout=30, what="the gap to close")
    time.sleep(1)
    assert receiver.events().count("counter.offline") == 1
    assert "counter.online" not in receiver.events(), "not chosen by the webhook"


class HostileReceiver:
    """A webhook address on loopback that answers every request in one bad way:
    "garbage" (bytes that are not HTTP, then the end), "endless" (a 200 whose body never
    ends) or "silent" (reads the request and never answers)."""

    def __init__(self, manner):
        self.manner = manner
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.connections = 0
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.sock.getsockname()[1]}/{self.manner}"

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        try:
            conn.recv(65536)
            if self.manner == "garbage":
                conn.sendall(b"\x00\xffnot http at all\r\n\r\n")
                conn.close()
            elif self.manner == "endless":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
                while True:
                    conn.sendall(b"x" * 65536)
            else:
                self.held.append(conn)
        except OSError:
            conn.close()

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


def deliveries_to(admin, url):
    """The webhook deliveries to `url`, oldest first."""
    return sorted((d for d in admin.get("/api/webhooks/deliveries").json() if d["url"] == url),
                  key=lambda d: d["id"])


def test_receivers_that_answer_garbage_never_end_or_never_answer_fail_and_the_others_get_theirs(site, receiver):
    server, admin, sim, inbox = site
    hostile = [HostileReceiver(m) for m in ("garbage", "endless", "silent")]
    try:
        # The good receiver is listed last: its deliveries come after the bad ones'.
        hooks = [{"url": h.url, "secret": SECRET, "events": OCCUPANCY_EVENTS} for h in hostile]
        r = admin.put("/api/webhooks", json=hooks + [{"url": receiver.url, "secret": SECRET,
                                                      "events": OCCUPANCY_EVENTS}])
        assert r.status == 200, r
        assert admin.put(f"/api/occupancy/{QROOM}", json={"inside": 6}).status == 200
        wait_for(lambda: receiver.events() == ["occupancy.warning"], timeout=60, what="the good delivery")
        assert admin.put(f"/api/occupancy/{QROOM}", json={"inside": 9}).status == 200
        wait_for(lambda: receiver.events() == ["occupancy.warning", "occupancy.full"], timeout=60,
                 what="the next good delivery")
        assert all(signed(call) for call in receiver.calls)
        # Both arrived while the silent receiver still holds its first attempt (the client
        # waits 10 s for an answer): a bad receiver holds up only its own events.
        silent = hostile[2]
        assert silent.connections == 1 and deliveries_to(admin, silent.url)[0]["attempts"] == 0

        def attempted():
            return all(deliveries_to(admin, h.url)[0]["attempts"] >= 1 for h in hostile)
        wait_for(attempted, timeout=60, what="an attempt to each bad receiver")
        by_url = {h.url: deliveries_to(admin, h.url) for h in hostile}
        for h in hostile:
            assert h.connections >= 1, h.manner
            first = by_url[h.url][0]
            assert first["status"] == "pending" and first["attempts"] >= 1, (h.manner, first)
            assert first["last_error"], h.manner
            # Each target's events stay in order: the later one waits for the first.
            later = by_url[h.url][-1]
            assert later["attempts"] == 0, (h.manner, later)
        assert server.alive(), server.log()
        assert admin.get("/api/occupancy").status == 200
    finally:
        for h in hostile:
            h.close()


@pytest.mark.skipif(backend.ON_POSTGRES, reason="SQLite's writer lock, taken by a shell")
def test_a_shell_holding_the_database_delays_the_alert_and_loses_none(site, receiver):
    server, admin, sim, inbox = site
    conn = sqlite3.connect(server.workdir / "database" / "tallyd.db", timeout=30, isolation_level=None)
    try:
        conn.execute("BEGIN IMMEDIATE")  # what a shell's or a backup tool's write does
        t = int(time.time()) - 60
        sim.ctl("/records", json.dumps({"intersects": [
            {"TimeIn": t + i, "LineName": "Вход", "Type": "gate", "Count": 1} for i in range(6)]}).encode())
        # Longer than the server waits for a lock: its writes fail meanwhile.
        time.sleep(12)
        assert receiver.events() == []
        conn.execute("COMMIT")
    finally:
        conn.close()
    wait_for(lambda: occupancy(admin)[ROOM]["inside"] == 6, timeout=60, what="six inside")
    wait_for(lambda: receiver.events() == ["occupancy.warning"], timeout=30, what="the warning")
    wait_for(lambda: len(inbox.messages) == 1, timeout=30, what="the alert mail")
    time.sleep(2)
    assert receiver.events() == ["occupancy.warning"] and len(inbox.messages) == 1
    assert server.alive()
