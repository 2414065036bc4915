"""The counter endpoints that carry streams: the live video relayed from tallyd-sim as it
arrives (and dropped upstream when the viewer leaves), and firmware uploads larger than the
parser keeps in memory, which must reach the counter intact and leave no temporary file."""
import hashlib
import http.client
import os
import threading

import pytest

from conftest import free_port, wait_for
from counters_env import Sim, counter_record

NOBODY = "127.0.42.250"
MiB = 1 << 20


@pytest.fixture
def relay(api_server_factory, tmp_path, monkeypatch):
    """A server with one simulated counter (S1), one unreachable counter (S9), and a
    temporary directory of its own."""
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setenv("TMPDIR", str(temp))
    port = free_port()
    sim = Sim("127.0.42.1", port, "S1", "--people", "0")
    counters = {"S1": counter_record("S1", "127.0.42.1", "Один"), "S9": counter_record("S9", NOBODY, "Девять")}
    try:
        server = api_server_factory(config={"CounterPort": str(port), "Counters": counters}).start()
        yield server, sim, temp
    finally:
        sim.stop()


def open_stream(server, target, headers):
    admin = server.login()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    sent = {"Cookie": "; ".join(f"{k}={v}" for k, v in admin.cookies.items())}
    sent.update(headers)
    conn.putrequest("GET", target, skip_host=True, skip_accept_encoding=True)
    for k, v in sent.items():
        conn.putheader(k, v)
    conn.endheaders()
    return conn, conn.getresponse()


def test_video_frames_stream_through_and_stop_with_the_viewer(relay):
    server, sim, _ = relay
    conn, resp = open_stream(server, "/api/counters/S1/video?from=browser",
                             {"Host": "viewer.test:8080", "Authorization": "Basic Zm9vOmJhcg=="})
    try:
        assert resp.status == 200
        assert resp.getheader("Content-Type") == "multipart/x-mixed-replace; boundary=frame"
        data = b""
        while data.count(b"\xff\xd9") < 3:  # three whole JPEG frames, as they come
            chunk = resp.read1(65536)
            assert chunk, data[-200:]
            data += chunk
        assert data.startswith(b"--frame\r\nContent-Type: image/jpeg\r\n")
        assert sim.state()["videos_active"] == 1
    finally:
        resp.close()
        conn.close()
    # The viewer left: the relay drops its upstream request, and the device stops sending.
    wait_for(lambda: sim.state()["videos_active"] == 0, what="the upstream stream to end")

    [request] = sim.requests("/video")
    assert request["target"] == "/countersign/video"  # the browser's path and query stay behind
    assert request["status"] == 200  # the stored credentials replaced the browser's
    assert request["host"] == "viewer.test:8080"
    assert request["x_forwarded_host"] == "viewer.test:8080"
    assert request["x_origin_host"] == f"127.0.42.1:{sim.port}"
    assert request["cookie"] == ""  # the session cookie is not handed to the device
    assert server.alive()


def assert_confined(headers):
    """The relay's answer carries nothing of the counter's headers but an allowed media type,
    and a browser neither sniffs it nor runs it with our origin. `headers`: (name, value) pairs."""
    got = {}
    for name, value in headers:
        got.setdefault(name.lower(), []).append(value)
    assert got.get("x-content-type-options") == ["nosniff"], headers
    assert got.get("content-security-policy") == ["sandbox"], headers
    for name in ("location", "refresh", "content-disposition", "x-device-header", "server",
                 "access-control-allow-origin", "access-control-allow-credentials"):
        assert name not in got, headers
    assert not any("planted" in value for value in got.get("set-cookie", [])), headers


@pytest.mark.parametrize("status", [200, 302, 404, 500])
def test_video_from_a_hostile_counter_keeps_only_its_status_and_bytes(relay, status):
    server, sim, _ = relay
    admin = server.login()
    cookies = dict(admin.cookies)
    sim.ctl(f"/mode?set=hostile&status={status}&only=/video")
    r = admin.get("/api/counters/S1/video")
    assert r.status == status
    assert r.text == "<script>document.title='pwned'</script>"
    assert r.header("Content-Type") == "application/octet-stream"
    assert_confined(r.headers)
    assert dict(admin.cookies) == cookies
    assert admin.get("/api/session").status == 200  # still logged in with our own cookies


def test_video_stream_keeps_its_media_type_and_is_confined(relay):
    server, _, _ = relay
    conn, resp = open_stream(server, "/api/counters/S1/video", {"Host": f"127.0.0.1:{server.port}"})
    try:
        assert resp.status == 200
        assert resp.getheader("Content-Type") == "multipart/x-mixed-replace; boundary=frame"
        assert_confined(resp.getheaders())
    finally:
        resp.close()
        conn.close()


def test_video_answers_of_a_failing_counter(relay):
    server, sim, _ = relay
    admin = server.login()
    r = admin.get("/api/counters/S9/video")
    assert r.status == 502
    sim.ctl("/mode?set=status&status=503&body=busy&only=/video")
    r = admin.get("/api/counters/S1/video")
    assert (r.status, r.text) == (503, "busy")
    sim.ctl("/mode?set=refuse")
    assert admin.get("/api/counters/S1/video").status == 502
    assert server.alive()


def multipart(field, filename, content, boundary="tallyBoundary7x"):
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; filename=\"{filename}\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode()
    return head + content + f"\r\n--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def upload(server, admin, serial, body, content_type, send=None):
    """POSTs a firmware form; `send` bytes of the body only, then the connection closes."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=300)
    try:
        conn.putrequest("POST", f"/api/counters/{serial}/firmware", skip_accept_encoding=True)
        conn.putheader("Cookie", "; ".join(f"{k}={v}" for k, v in admin.cookies.items()))
        conn.putheader("X-CSRF-Token", admin.csrf)
        conn.putheader("Content-Type", content_type)
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders()
        if send is not None:
            conn.send(body[:send])
            return None
        conn.send(body)
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


@pytest.mark.parametrize("size,spilled", [(1 * MiB, 0), (60 * MiB, 1)])
def test_firmware_reaches_the_counter_intact(relay, size, spilled):
    server, sim, temp = relay
    admin = server.login()
    content = os.urandom(size)
    name = f"fw-{size}.bin"
    body, content_type = multipart("file", name, content)
    # What lies beyond the 50 MiB kept in memory waits in a temporary file while it is sent.
    seen, done = set(), threading.Event()

    def watch():
        while not done.is_set():
            seen.update(p.name for p in temp.iterdir())
            done.wait(0.01)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        assert upload(server, admin, "S1", body, content_type) == (200, "OK")
    finally:
        done.set()
        watcher.join()
    assert len(seen) == spilled, seen
    state = sim.state()
    assert (state["firmware_size"], state["firmware_sha256"]) == (size, hashlib.sha256(content).hexdigest())
    assert admin.get("/api/counters/S1/firmware").text == f"tallyd-sim firmware {name} ({size} bytes)"
    assert list(temp.iterdir()) == []


def test_firmware_failures_leave_no_temporary_file(relay):
    server, sim, temp = relay
    admin = server.login()
    big = os.urandom(55 * MiB)  # beyond what is kept in memory
    cases = [
        ("S1", *multipart("other", "fw.bin", b"abc"), 400, "Bad Request"),
        ("S1", b"{}", "application/json", 400, "Bad Request"),
        ("S1", b"--x\r\nbroken", "multipart/form-data; boundary=x", 400, "Bad Request"),
        ("S1", *multipart("file", "empty.bin", b""), 400, "empty firmware file"),  # the counter's answer
        ("S9", *multipart("file", "fw.bin", big), 400, None),  # the transport's error text
    ]
    for serial, body, content_type, status, text in cases:
        got_status, got_text = upload(server, admin, serial, body, content_type)
        assert got_status == status, (serial, content_type, got_text)
        if text is not None:
            assert got_text == text
        else:
            assert got_text and got_text != "Bad Request"
        assert list(temp.iterdir()) == [], (serial, content_type)

    # The viewer gives up half-way through a large upload.
    body, content_type = multipart("file", "fw.bin", big)
    answered = len([l for l in server.log_lines() if l.startswith("POST 400 /api/counters/S1/firmware ")])
    upload(server, admin, "S1", body, content_type, send=len(body) - 2 * MiB)
    wait_for(lambda: len([l for l in server.log_lines()
                          if l.startswith("POST 400 /api/counters/S1/firmware ")]) > answered,
             what="the cut upload to be answered")
    assert list(temp.iterdir()) == []
    assert sim.state()["firmware"] == "tallyd-sim firmware 1.0.0"


def test_a_firmware_upload_beyond_the_limit_is_refused(relay):
    """Uploads are taken up to 256 MiB; a larger one is refused once the limit is passed, and
    nothing of it stays on disk or reaches the counter."""
    server, sim, temp = relay
    admin = server.login()
    before = sim.state()["firmware"]
    answered = len([l for l in server.log_lines() if l.startswith("POST 400 /api/counters/S1/firmware ")])
    head, content_type = multipart("file", "huge.bin", b"")
    tail = head[head.index(b"\r\n--tallyBoundary7x--"):]
    head = head[:len(head) - len(tail)]
    size = 257 * MiB
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=300)
    status = None
    try:
        conn.putrequest("POST", "/api/counters/S1/firmware", skip_accept_encoding=True)
        conn.putheader("Cookie", "; ".join(f"{k}={v}" for k, v in admin.cookies.items()))
        conn.putheader("X-CSRF-Token", admin.csrf)
        conn.putheader("Content-Type", content_type)
        conn.putheader("Content-Length", str(len(head) + size + len(tail)))
        conn.endheaders()
        chunk = b"\xab" * MiB
        try:
            conn.send(head)
            for _ in range(size // MiB):
                conn.send(chunk)
            conn.send(tail)
            resp = conn.getresponse()
            status = (resp.status, resp.read().decode())
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused while it was still being sent
    finally:
        conn.close()
    assert status in (None, (400, "Bad Request")), status
    wait_for(lambda: len([l for l in server.log_lines()
                          if l.startswith("POST 400 /api/counters/S1/firmware ")]) > answered,
             what="the upload to be refused")
    assert sim.state()["firmware"] == before
    assert list(temp.iterdir()) == []


STREAMS = 16  # ServerOptions::MaxStreams


def test_video_viewers_beyond_the_stream_cap_get_503_and_requests_go_on(relay):
    server, sim, _ = relay
    admin = server.login()
    cookie = "; ".join(f"{k}={v}" for k, v in admin.cookies.items())
    viewers = []
    try:
        for _ in range(STREAMS):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            conn.request("GET", "/api/counters/S1/video", headers={"Cookie": cookie})
            resp = conn.getresponse()
            assert resp.status == 200
            assert resp.read1(65536)
            viewers.append((conn, resp))
        assert stream_status(server, cookie) == 503
        assert sim.state()["videos_active"] == STREAMS
        assert admin.get("/api/session").status == 200
        assert admin.get("/api/counters").status == 200
        # A viewer that leaves gives its place to the next.
        conn, resp = viewers.pop()
        resp.close()
        conn.close()
        wait_for(lambda: sim.state()["videos_active"] == STREAMS - 1, what="the stream to end")
        wait_for(lambda: stream_status(server, cookie) == 200, what="a free stream place")
    finally:
        for conn, resp in viewers:
            resp.close()
            conn.close()
    assert server.alive()


def stream_status(server, cookie):
    """The status of a video request, without waiting for the stream's end."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("GET", "/api/counters/S1/video", headers={"Cookie": cookie})
        return conn.getresponse().status
    finally:
        conn.close()
