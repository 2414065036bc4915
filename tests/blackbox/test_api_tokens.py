"""API tokens, the OpenAPI description and public display links through the real tallyd: a
token reads its three routes and nothing else (every route of the route table tried), is kept
only as a hash and never shown again; the description matches the real answers; a display's
stream starts with the room's state and ends at once when its link is revoked."""
import hashlib
import json
import socket
import subprocess
import time
import urllib.parse

import pytest

from api import Server
from conftest import TALLYD, env, free_port

pytestmark = pytest.mark.storage

ROOM = "Зал"
QROOM = urllib.parse.quote(ROOM)
SERIAL = "T1"
READABLE = {"GET /api/occupancy", "GET /api/analytics", "GET /api/reports/#id/export/:format", "GET /metrics"}


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    server = Server(tmp_path_factory.mktemp("tokens"), config={
        "CounterPort": str(free_port()),
        "Counters": {SERIAL: {"SerialNumber": SERIAL, "IPAddress": "127.0.0.1", "Room": ROOM, "Lines": {"Вход": "gate"}}}})
    server.start()
    admin = server.login()
    try:
        yield server, admin
    finally:
        server.stop()


@pytest.fixture(scope="module")
def token(site):
    server, admin = site
    r = admin.post("/api/tokens", json={"name": "табло"})
    assert r.status == 200, r
    return r.json()["token"]


def bearer(server, method, target, token, **kw):
    return server.client().request(method, target, headers={"Authorization": f"Bearer {token}"},
                                   cookies=False, **kw)


def route_list(server):
    done = subprocess.run([str(TALLYD), "routes"], cwd=server.workdir, env=env(), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return [line.split(" ", 1) for line in done.stdout.splitlines()]


def concrete(pattern, report_id):
    values = {":serial": SERIAL, ":name": QROOM, ":room": QROOM, "#id": str(report_id), ":format": "csv",
              ":token": "x" * 40, ":address": "127.0.0.9"}
    parts = [values.get(p, p) for p in pattern.split("/")]
    return "/".join(parts).replace("*", "app.js")


def make_report(admin):
    tree = admin.get("/api/reports/filter").json()
    now = int(time.time())
    r = admin.post("/api/reports", json={"from": now - 86400, "to": now, "filter": tree})
    assert r.status == 200, r
    return r.json()["id"] if "id" in r.json() else r.json()["ID"]


def test_a_token_reads_its_three_routes_and_every_other_route_answers_it_403(site, token):
    server, admin = site
    report_id = make_report(admin)
    routes = route_list(server)
    assert len(routes) > 50 and ["GET", "/api/occupancy"] in routes
    for method, pattern in routes:
        r = bearer(server, method, concrete(pattern, report_id), token,
                   body=b"{}" if method in ("POST", "PUT") else None)
        if f"{method} {pattern}" in READABLE:
            assert r.status not in (401, 403), (method, pattern, r)
        else:
            assert r.status == 403, (method, pattern, r)
    assert bearer(server, "GET", "/api/occupancy", token).status == 200
    assert bearer(server, "GET", f"/api/reports/{report_id}/export/csv", token).status == 200


def test_a_token_is_shown_once_stored_hashed_and_revoked_at_once(site):
    server, admin = site
    made = admin.post("/api/tokens", json={"name": "учёт"}).json()
    secret = made["token"]
    assert bearer(server, "GET", "/api/occupancy", secret).status == 200
    listed = admin.get("/api/tokens")
    assert secret not in listed.text
    mine = [t for t in listed.json() if t["id"] == made["id"]]
    assert mine and mine[0]["name"] == "учёт" and mine[0]["last_used"] is not None
    with server.db() as conn:
        stored = [row[0] for row in conn.execute("select hash from api_tokens")]
    assert hashlib.sha256(secret.encode()).hexdigest() in stored
    assert admin.delete(f"/api/tokens/{made['id']}").status == 200
    assert bearer(server, "GET", "/api/occupancy", secret).status == 401
    assert bearer(server, "GET", "/api/occupancy", "tly_" + "0" * 40).status == 401
    assert admin.post("/api/tokens", json={"name": " "}).status == 400
    assert secret not in server.log()


def check(schema, value, root, where="$"):
    """A small OpenAPI schema check: $ref, type, nullable, enum, required, properties, items."""
    if "$ref" in schema:
        node = root
        for key in schema["$ref"].lstrip("#/").split("/"):
            node = node[key]
        return check(node, value, root, where)
    if value is None:
        assert schema.get("nullable"), f"{where} is null"
        return
    kinds = {"object": dict, "array": list, "string": str, "integer": int, "number": (int, float),
             "boolean": bool}
    if "type" in schema:
        assert isinstance(value, kinds[schema["type"]]), f"{where}: {value!r} is no {schema['type']}"
    if "enum" in schema:
        assert value in schema["enum"], f"{where}: {value!r}"
    for key in schema.get("required", []):
        assert key in value, f"{where} lacks {key}"
    for key, sub in schema.get("properties", {}).items():
        if key in value:
            check(sub, value[key], root, f"{where}.{key}")
    if "items" in schema:
        for i, item in enumerate(value):
            check(schema["items"], item, root, f"{where}[{i}]")


def test_the_openapi_description_matches_the_real_answers(site, token):
    server, admin = site
    doc = server.client().get("/api/openapi.json").json()
    assert set(doc["paths"]) == {"/api/occupancy", "/api/analytics", "/api/reports/{id}/export/{format}"}
    admin.put(f"/api/counters/rooms/{QROOM}/settings", json={"capacity_max": 30})
    for path, target in (("/api/occupancy", "/api/occupancy"),
                         ("/api/analytics", "/api/analytics?from=2026-12-01&to=2026-12-07&compare=previous")):
        r = bearer(server, "GET", target, token)
        assert r.status == 200, r
        schema = doc["paths"][path]["get"]["responses"]["200"]["content"]["application/json"]["schema"]
        check(schema, r.json(), doc)
    occupancy = bearer(server, "GET", "/api/occupancy", token).json()
    assert occupancy[0]["capacity_max"] == 30 and occupancy[0]["capacity_warning"] is None


def stream(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n".encode())
    return s


def read_until(s, marker):
    data = b""
    while marker not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def test_a_display_stream_starts_with_the_room_and_ends_when_its_link_is_revoked(site):
    server, admin = site
    made = admin.post(f"/api/counters/rooms/{QROOM}/displays").json()
    token = made["url"].rsplit("/", 1)[1]
    assert made["url"].endswith(f"/display/{token}") and len(token) == 40
    listed = admin.get(f"/api/counters/rooms/{QROOM}/displays").json()
    assert [d["id"] for d in listed] == [made["id"]] and token not in json.dumps(listed)
    page = server.client().get(f"/display/{token}", cookies=False)
    assert page.status == 200 and "text/html" in page.header("Content-Type")
    s = stream(server.port, f"/display/{token}/events")
    first = read_until(s, b"\n\n\n" if False else b"retry: 3000\n\n").decode()
    assert "HTTP/1.1 200" in first and "text/event-stream" in first
    data = json.loads(first.split("event: display\ndata: ", 1)[1].split("\n", 1)[0])
    assert data["room"] == ROOM and data["state"] in ("normal", "warning", "full")
    assert set(data) == {"room", "inside", "state", "capacity_warning", "capacity_max"}
    assert admin.delete(f"/api/displays/{made['id']}").status == 200
    rest = read_until(s, b"\x00").decode()  # to the end: the server closes the stream
    s.close()
    assert "event: revoked" in rest
    gone = server.client().get(f"/display/{token}", cookies=False)
    assert gone.status == 404 and "text/html" in gone.header("Content-Type")
    assert server.client().get(f"/display/{token}/events", cookies=False).status == 404
    assert admin.delete(f"/api/displays/{made['id']}").status == 404
    assert token not in server.log() and "GET 404 /display/…" in server.log()


@pytest.mark.parametrize("settings", [
    {"capacity_warning": 10, "capacity_max": 10}, {"capacity_max": 0}, {"capacity_warning": -3},
    {"capacity_max": "50"}, {"capacity_max": 2.5}, {"alert_emails": ["не адрес"]},
    {"alert_emails": "a@b.ru"}])
def test_capacity_settings_are_checked(site, settings):
    server, admin = site
    r = admin.put(f"/api/counters/rooms/{QROOM}/settings", json=settings)
    assert r.status == 400 and r.text, r


def test_webhooks_keep_their_secrets_and_refuse_bad_lists(site):
    server, admin = site
    hook = {"url": "http://127.0.0.1:9/hook", "secret": "s3cret", "events": ["counter.offline"]}
    assert admin.put("/api/webhooks", json=[hook]).status == 200
    listed = admin.get("/api/webhooks").json()
    assert listed == [dict(hook, secret="")]
    assert admin.put("/api/webhooks", json=listed).status == 200, "an empty secret keeps the stored one"
    with server.db() as conn:
        assert conn.execute("select secret from webhooks").fetchall() == [("s3cret",)]
    for bad in ([dict(hook, url="ftp://x")], [dict(hook, events=["occupancy.boom"])], [dict(hook, events=[])],
                [hook, hook], [dict(hook, url="http://new.example/", secret="")]):
        assert admin.put("/api/webhooks", json=bad).status == 400, bad
    assert "s3cret" not in admin.get("/api/webhooks").text
    assert admin.put("/api/webhooks", json=[]).status == 200


# The routes of this round that read a body (a display link is made without one).
OVERSIZED_TARGETS = [
    ("PUT", f"/api/counters/rooms/{QROOM}/settings", f"/api/counters/rooms/{QROOM}/settings"),
    ("PUT", f"/api/occupancy/{QROOM}", f"/api/occupancy/{QROOM}/corrections"),
    ("POST", "/api/tokens", "/api/tokens"),
    ("PUT", "/api/webhooks", "/api/webhooks"),
    ("PUT", "/api/reports/auto/overviews", "/api/reports/auto/overviews"),
]


@pytest.mark.parametrize("method,target,readback", OVERSIZED_TARGETS, ids=[t[1] for t in OVERSIZED_TARGETS])
def test_an_oversized_body_is_refused_and_changes_nothing(site, method, target, readback):
    server, admin = site
    before = admin.get(readback).body
    # Well-formed JSON of 2 MB whose one value would be valid in size-blind hands.
    body = json.dumps({"name": "x" * (2 << 20), "inside": 3, "url": "http://127.0.0.1/" + "a" * (2 << 20)})
    r = admin.request(method, target, body=body.encode(), headers={"Content-Type": "application/json"})
    assert r.status in (400, 413), r
    assert admin.get(readback).body == before
    assert server.alive()
