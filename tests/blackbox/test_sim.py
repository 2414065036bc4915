"""tallyd-sim as a device: the protocol over real HTTPS, determinism, misbehaviour."""
import base64
import json
import os
import re
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.request

import pytest

SIM = os.path.join(os.environ.get("TALLY_BINARY_DIR", "build"), "sim", "tallyd-sim")
TLS = ssl.create_default_context()
TLS.check_hostname = False
TLS.verify_mode = ssl.CERT_NONE
READY = re.compile(r"listening https://(\S+):(\d+)/countersign control http://(\S+):(\d+) serial (.*)")


class Sim:
    def __init__(self, *args):
        if not os.access(SIM, os.X_OK):
            pytest.fail(f"no simulator at {SIM}: build the tallyd-sim target")
        self.proc = subprocess.Popen([SIM, *args], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        m = READY.fullmatch(line)
        assert m, f"simulator did not start: {line!r}"
        self.address, self.port = m[1], int(m[2])
        self.control = f"http://{m[3]}:{m[4]}"
        self.serial = m[5]
        self.base = f"https://{self.address}:{self.port}/countersign"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)

    def get(self, path, user="admin", password="admin", timeout=5, method="GET", body=None, headers=None):
        """(status, headers, body bytes) of a device request."""
        req = urllib.request.Request(self.base + path, method=method, data=body, headers=headers or {})
        if user is not None:
            token = base64.b64encode(f"{user}:{password}".encode()).decode()
            req.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(req, context=TLS, timeout=timeout) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def json(self, path):
        status, _, body = self.get(path)
        assert status == 200, body
        return json.loads(body)

    def ctl(self, target, body=None):
        req = urllib.request.Request(self.control + target, data=body, method="POST" if body else "GET")
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read())


@pytest.fixture
def sims():
    started = []

    def start(*args):
        s = Sim(*args)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


# A finished crowd: everyone has left long ago, so the records are complete and fixed.
PAST = ["--start", "1700000000", "--people", "40"]


def test_help_documents_every_option():
    out = subprocess.run([SIM, "--help"], capture_output=True, text=True, check=True).stdout
    for option in ["--address", "--port", "--serial", "--username", "--password", "--firmware", "--seed",
                   "--start", "--rate", "--people", "--records", "--mode", "--status", "--body", "--delay",
                   "--only", "--control-address", "--control-port", "--no-control", "--help"]:
        assert option in out, option
    bad = subprocess.run([SIM, "--bogus"], capture_output=True, text=True)
    assert bad.returncode == 2 and "--bogus" in bad.stderr


def test_instances_on_several_addresses_share_a_port(sims):
    a = sims("--address", "127.0.0.2", "--port", "0", *PAST)
    b = sims("--address", "127.0.0.3", "--port", str(a.port), "--serial", "B-2", *PAST)
    for sim, serial in [(a, "SIM-127.0.0.2"), (b, "B-2")]:
        assert sim.get("", user=None)[2] == b"it's counter!"
        assert sim.get("/serial", user=None)[2] == serial.encode()


def test_authentication(sims):
    s = sims("--address", "127.0.0.2", "--port", "0", "--username", "u", "--password", "p", *PAST)
    status, headers, _ = s.get("/checkauth", user="u", password="wrong")
    assert status == 401 and headers["WWW-Authenticate"].startswith("Basic")
    assert s.get("/tracks/from/0", user=None)[0] == 401
    assert s.get("/checkauth", user="u", password="p")[0] == 200
    assert s.get("/setauth?username=new+user&password=%D0%BF%26", user="u", password="p")[0] == 200
    assert s.get("/checkauth", user="u", password="p")[0] == 401
    assert s.get("/checkauth", user="new user", password="п&")[0] == 200


def test_same_seed_same_people(sims):
    a = sims("--address", "127.0.0.2", "--port", "0", "--seed", "7", *PAST)
    b = sims("--address", "127.0.0.3", "--port", str(a.port), "--seed", "7", *PAST)
    c = sims("--address", "127.0.0.4", "--port", str(a.port), "--seed", "8", *PAST)
    page = "/tracks/from/0?page_size=1000"
    assert a.json(page) == b.json(page)
    assert a.json(page) != c.json(page)
    assert a.json("/intersects/from/0?page_size=1000") == b.json("/intersects/from/0?page_size=1000")


def test_pages_are_oldest_first_and_consistent(sims):
    s = sims("--address", "127.0.0.2", "--port", "0", *PAST)
    tracks = s.json("/tracks/from/0?page_size=1000")
    crossings = s.json("/intersects/from/0?page_size=1000")
    assert len(tracks) == 40
    times = [t["TimeOut"] for t in tracks]
    assert times == sorted(set(times)), "one track per second, oldest first"
    assert [c["TimeIn"] for c in crossings] == sorted({c["TimeIn"] for c in crossings})
    for t in tracks:
        assert t["TimeIn"] == t["TimeOut"] - t["Duration"]
        assert len(t["Points"]) >= 2 and set(t["Points"][0]) == {"x", "y"}
    # Paging from one past the last record loses and repeats nothing.
    collected, position = [], 0
    while True:
        page = s.json(f"/tracks/from/{position}?page_size=7")
        assert len(page) <= 7
        if not page:
            break
        collected += page
        position = page[-1]["TimeOut"] + 1
    assert collected == tracks
    # Every crossing belongs to a track that names its line; gate counts balance out.
    lines = {line["name"]: line for line in s.json("/lines")}
    assert {c["LineName"] for c in crossings} <= set(lines)
    for c in crossings:
        assert c["Type"] == lines[c["LineName"]]["type"]
        assert any(t["TimeIn"] <= c["TimeIn"] <= t["TimeOut"] and c["LineName"] in t["Lines"] for t in tracks)
    gate = [c["Count"] for c in crossings if c["Type"] == "gate"]
    assert gate and gate.count(1) == gate.count(-1), "every visitor who entered has left"
    assert lines["Вход"]["enters"] == gate.count(1) and lines["Вход"]["exits"] == gate.count(-1)
    assert lines["Коридор"]["enters"] == sum(1 for c in crossings if c["Type"] == "pass")


def test_records_file_is_served_as_given(sims, tmp_path):
    records = {
        "lines": [{"a": {"x": 0, "y": 0}, "b": {"x": 1, "y": 1}, "type": "gate", "name": "L", "guid": "", "color": "",
                   "enters": 0, "exits": 0}],
        "tracks": [{"TimeOut": 30, "Duration": 5, "Extra": True}, {"timeout": 10, "Points": []}],
        "intersects": [{"TimeIn": 5, "LineName": "L", "Type": "odd", "Count": 9}],
    }
    path = tmp_path / "records.json"
    path.write_text(json.dumps(records))
    s = sims("--address", "127.0.0.2", "--port", "0", "--records", str(path))
    assert s.json("/tracks/from/0") == [records["tracks"][1], records["tracks"][0]]
    assert s.json("/tracks/from/11?page_size=5") == [records["tracks"][0]]
    assert s.json("/intersects/from/0") == records["intersects"]
    assert s.json("/lines") == records["lines"]
    s.ctl("/records", json.dumps({"tracks": [{"TimeOut": 20}]}).encode())
    assert [t.get("TimeOut", t.get("timeout")) for t in s.json("/tracks/from/0")] == [10, 20, 30]


def test_misbehaviour_switches_at_run_time(sims):
    s = sims("--address", "127.0.0.2", "--port", "0", *PAST)
    s.ctl("/mode?set=refuse")
    with pytest.raises(urllib.error.URLError) as refused:
        s.get("/checkauth")
    assert isinstance(refused.value.reason, ConnectionRefusedError)
    s.ctl("/mode?set=status&status=500&only=/tracks")
    assert s.get("/checkauth")[0] == 200
    assert s.get("/tracks/from/0")[0:3:2] == (500, b"Internal Server Error")
    s.ctl("/mode?set=garbage")
    status, _, body = s.get("/lines")
    assert status == 200
    with pytest.raises(ValueError):
        json.loads(body)
    s.ctl("/mode?set=slow&delay=1500")
    with pytest.raises((TimeoutError, urllib.error.URLError, socket.timeout)):
        s.get("/checkauth", timeout=0.5)
    s.ctl("/mode?set=ok")
    assert s.get("/checkauth")[0] == 200
    log = s.ctl("/requests")
    assert log[-1]["target"] == "/countersign/checkauth" and log[-1]["status"] == 200


def test_refuse_from_the_start(sims):
    s = sims("--address", "127.0.0.2", "--port", "0", "--mode", "refuse", *PAST)
    with pytest.raises(urllib.error.URLError):
        s.get("", user=None)
    s.ctl("/mode?set=ok")
    assert s.get("", user=None)[0] == 200


def test_pictures_and_firmware(sims):
    s = sims("--address", "127.0.0.2", "--port", "0")
    status, headers, jpeg = s.get("/camshot")
    assert status == 200 and headers["Content-Type"] == "image/jpeg"
    assert jpeg[:2] == b"\xff\xd8" and jpeg[-2:] == b"\xff\xd9"

    ctx = TLS.wrap_socket(socket.create_connection((s.address, s.port), timeout=5))
    token = base64.b64encode(b"admin:admin").decode()
    ctx.sendall(f"GET /countersign/video HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {token}\r\n\r\n".encode())
    data = b""
    while data.count(b"\xff\xd9") < 2:
        chunk = ctx.recv(65536)
        assert chunk
        data += chunk
    ctx.close()
    assert b"multipart/x-mixed-replace; boundary=frame" in data
    assert data.count(b"--frame\r\nContent-Type: image/jpeg") >= 2

    boundary = "xYz123"
    form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + b"\x00\x01\x02" + \
        f"\r\n--{boundary}--\r\n".encode()
    status, _, body = s.get("/firmware", method="POST", body=form,
                            headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert (status, body) == (200, b"firmware fw.bin installed, 3 bytes")
    assert s.get("/firmware")[2] == b"tallyd-sim firmware fw.bin (3 bytes)"
