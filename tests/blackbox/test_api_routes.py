"""The route table through the real tallyd: middlewares of every route, CSRF, the request log,
recovery from a failing handler."""
import re
import urllib.parse

import pytest

import backend
from api import wait_quiet

SERIAL = "X1"
ROOM = urllib.parse.quote("Зал 1")

# Every API route: method, path, its group. "session" routes are built here; the other groups'
# routes are skipped while the server does not serve them yet.
API_ROUTES = [
    ("GET", "/api/session", "session"),
    ("PUT", "/api/session/auth", "session"),
    ("POST", "/api/session/logout", "session"),
    ("GET", "/api/session/all", "session"),
    ("DELETE", "/api/session/others", "session"),
    ("GET", "/api/smtp", "smtp"),
    ("PUT", "/api/smtp", "smtp"),
    ("POST", "/api/reports", "reports"),
    ("GET", "/api/reports/filter", "reports"),
    ("GET", "/api/reports/auto", "reports"),
    ("PUT", "/api/reports/auto", "reports"),
    ("GET", "/api/reports/7/heatmap", "reports"),
    ("GET", "/api/reports/7/export/csv", "reports"),
    ("POST", "/api/reports/7/send", "reports"),
    ("GET", "/api/counters", "counters"),
    ("POST", "/api/counters/search", "counters"),
    ("POST", "/api/counters/search/127.0.0.9", "counters"),
    ("GET", "/api/counters/rooms/durations", "counters"),
    ("GET", "/api/counters/live-days", "counters"),
    ("DELETE", f"/api/counters/rooms/{ROOM}", "counters"),
    ("PUT", f"/api/counters/rooms/{ROOM}/rename", "counters"),
    ("DELETE", f"/api/counters/{SERIAL}", "counters"),
    ("PUT", f"/api/counters/{SERIAL}/room-set", "counters"),
    ("POST", f"/api/counters/{SERIAL}/login", "counters"),
    ("GET", f"/api/counters/{SERIAL}/check", "counters"),
    ("PUT", f"/api/counters/{SERIAL}/rename", "counters"),
    ("PUT", f"/api/counters/{SERIAL}/auth", "counters"),
    ("GET", f"/api/counters/{SERIAL}/video", "counters"),
    ("GET", f"/api/counters/{SERIAL}/heatmap", "counters"),
    ("GET", f"/api/counters/{SERIAL}/lines", "counters"),
    ("PUT", f"/api/counters/{SERIAL}/lines", "counters"),
    ("GET", f"/api/counters/{SERIAL}/firmware", "counters"),
    ("POST", f"/api/counters/{SERIAL}/firmware", "counters"),
]

# Routes of one counter: behind AuthRequired and then Counter.
COUNTER_ROUTES = [(m, p) for m, p, g in API_ROUTES if p.startswith(f"/api/counters/{SERIAL}")]


def common_headers_present(r):
    """What the four common middlewares leave on every answer that passes CSRF."""
    cookies = r.set_cookies()
    assert re.fullmatch(r"[0-9a-zA-Z]{32}", r.header("X-Csrf-Token") or ""), r.headers
    assert cookies["_csrf"][0] == r.header("X-Csrf-Token")
    assert cookies["_csrf"][1] == {"path": "/", "max-age": "86400"}


@pytest.mark.parametrize("method,path,group", API_ROUTES)
def test_every_api_route_refuses_a_stranger(api_server_shared, method, path, group):
    stranger = api_server_shared.client().fetch_csrf()
    r = stranger.request(method, path, body="{}")
    if r.status == 404 and group != "session":
        assert r.text == "Not Found"
        pytest.skip(f"the {group} routes are not served yet")
    assert (r.status, r.text) == (403, "Forbidden")
    assert r.header("Content-Type") == "text/plain; charset=utf8"
    common_headers_present(r)


def test_the_login_route_runs_without_a_session(api_server):
    stranger = api_server.client().fetch_csrf()
    r = stranger.post("/api/session/login", body="{}")
    assert (r.status, r.text) == (400, "Bad Request")
    common_headers_present(r)


@pytest.mark.parametrize("method,path", COUNTER_ROUTES)
def test_counter_routes_check_the_login_before_the_serial(api_server_shared, method, path):
    api_server = api_server_shared
    stranger = api_server.client().fetch_csrf()
    r = stranger.request(method, path, body="{}")
    if r.status == 404:
        pytest.skip("the counter routes are not served yet")
    assert (r.status, r.text) == (403, "Forbidden")
    admin = api_server.login()
    r = admin.request(method, path, body="{}")
    assert (r.status, r.text) == (400, "Bad Request")


def test_session_routes_work_after_login(api_server):
    admin = api_server.login()
    cases = [
        ("GET", "/api/session", None, 200, '{"Username":"admin"}\n'),
        ("GET", "/api/session/all", None, 200, '{"sessionIdx":0,"sessions":["127.0.0.1"]}\n'),
        ("DELETE", "/api/session/others", None, 200, "OK"),
        ("PUT", "/api/session/auth", {"Username": "admin", "Password": "секрет-123", "NewPassword": "n"},
         200, "OK"),
        ("POST", "/api/session/logout", None, 200, "OK"),
        ("GET", "/api/session", None, 403, "Forbidden"),
    ]
    for method, path, body, status, text in cases:
        r = admin.request(method, path, json=body)
        assert (r.status, r.text) == (status, text), (method, path)
        common_headers_present(r)


@pytest.mark.parametrize("method,target,status,text", [
    ("PATCH", "/", 200, None),  # the not-found handler's page
    ("GET", "/api/reports/abc/heatmap", 404, "Not Found"),
    ("GET", "/api/reports/99999999999999999999/heatmap", 404, "Not Found"),
    ("GET", "/api/session/", 404, "Not Found"),
    ("HEAD", "/api/session", 404, ""),
    ("POST", "/api/session/login/", 404, "Not Found"),
    ("GET", "/apix", 404, "Not Found"),
])
def test_unmatched_requests_reach_the_not_found_handler(api_server_shared, method, target, status,
                                                       text):
    admin = api_server_shared.login()
    r = admin.request(method, target)
    assert r.status == status, r
    if text is not None:
        assert r.text == text
    else:
        assert r.header("Content-Type") == "text/html; charset=utf8" and "<html" in r.text


def test_csrf_token_round_trip(api_server):
    c = api_server.client()
    first = c.get("/")
    token = first.header("X-Csrf-Token")
    common_headers_present(first)
    # Refused before the handler runs: no session is made.
    for headers in ({}, {"X-CSRF-Token": "x" * 32}, {"X-CSRF-Token": ""}):
        r = c.post("/api/session/login", json={"Username": "admin", "Password": "секрет-123"},
                   headers=headers, csrf=False)
        assert (r.status, r.text) == (403, "invalid csrf token"), headers
    r = c.post("/api/session/login", json={"Username": "admin", "Password": "секрет-123"},
               csrf=False, cookies=False, headers={"x-csrf-token": token})
    assert (r.status, r.text) == (403, "invalid csrf token")  # the token without its cookie
    assert api_server.sessions() == []
    # The cookie's token in the header, any letter case of its name: passes, and stays the token.
    r = c.post("/api/session/login", json={"Username": "admin", "Password": "секрет-123"},
               csrf=False, headers={"x-csrf-token": token})
    assert r.status == 200
    assert r.header("X-Csrf-Token") == token
    assert len(api_server.sessions()) == 1


def test_the_log_leaves_out_repeated_lines(api_server):
    admin = api_server.login()
    stranger = api_server.client()
    for _ in range(3):
        assert admin.get("/api/session").status == 200
    lines = wait_quiet(api_server, lambda ls: "GET 200 /api/session" in " ".join(ls))
    assert sum(1 for l in lines if l.startswith("GET 200 /api/session ")) == 1
    # A different line in between: every request is written again.
    for _ in range(2):
        assert stranger.get("/api/session").status == 403
        assert admin.get("/api/session").status == 200
    lines = wait_quiet(api_server, lambda ls: sum(l.startswith("GET ") for l in ls) >= 5)
    requests = [l for l in lines if l.startswith("GET ")]
    assert [l.rsplit(" ", 1)[0] for l in requests[-5:]] == [
        "GET 200 /api/session", "GET 403 /api/session", "GET 200 /api/session",
        "GET 403 /api/session", "GET 200 /api/session"]
    assert all(re.fullmatch(r"GET \d{3} \S+ (\d+(\.\d+)?(ns|µs|ms|s)|(\d+h)?(\d+m)?\d+(\.\d+)?s)", l)
               for l in requests), requests
    # The URI is logged decoded, with its query; a CSRF refusal is logged with 403.
    admin.get("/a%20b?x=1")
    admin.post("/api/session/logout", csrf=False)
    lines = wait_quiet(api_server, lambda ls: any(l.startswith("POST 403 /api/session/logout") for l in ls))
    assert any(l.startswith("GET 200 /a b?x=1 ") for l in lines)


@pytest.mark.parametrize("raw, shown", [
    # a whole forged line after the real one
    ("/x%0d%0a2026/01/01 00:00:00 GET 200 /forged 1ms", r"/x\x0d\x0a2026/01/01 00:00:00 GET 200 /forged 1ms"),
    ("/%1b[2J%1b]0;t%07%00%c2%9b31m", r"/\x1b[2J\x1b]0;t\x07\x00\xc2\x9b31m"),  # terminal escapes
    ("/" + urllib.parse.quote("Счётчик «1»"), "/Счётчик «1»"),  # text stays readable
])
def test_the_request_log_escapes_control_bytes_of_the_client(api_server_shared, raw, shown):
    client = api_server_shared.client()
    client.get(raw.replace(" ", "%20"))
    line = re.compile(r"GET \d{3} " + re.escape(shown) + " ")
    lines = wait_quiet(api_server_shared, lambda ls: any(line.match(l) for l in ls),
                       what="the escaped request line")
    assert not any(l.startswith("GET 200 /forged") for l in lines), lines[-5:]  # no line of its own
    assert not any(ch in l for l in lines for ch in "\x00\x07\x1b"), lines[-5:]


def drop_sessions_table(server):
    with server.db() as conn:
        conn.execute("drop table sessions")


def test_a_failing_handler_answers_500_and_the_server_goes_on(api_server):
    admin = api_server.login()
    drop_sessions_table(api_server)  # every session list and save now fails
    # (A request's own session is found in memory, so it stays logged in; the error page of
    # a failing page request is tested with the recovery middleware: tests/middleware.)
    cases = [
        # client, method, target, status, content type, body
        (admin, "GET", "/api/session/all", "text/plain; charset=utf8", "Internal Server Error"),
        (api_server.client().fetch_csrf(), "POST", "/api/session/login", "text/plain; charset=utf8",
         "Internal Server Error"),
    ]
    for client, method, target, ctype, body in cases:
        json = {"Username": "admin", "Password": "секрет-123"} if method == "POST" else None
        r = client.request(method, target, json=json)
        assert (r.status, r.header("Content-Type"), r.text) == (500, ctype, body), target
    log = api_server.log()
    # The failure's message, then the stack where it was thrown (the session list), and
    # the request's line with 500.
    missing = r'relation "sessions" does not exist[^\n]*' if backend.ON_POSTGRES else "no such table: sessions"
    trace = re.search(missing + r"\n( *\d+# .*\n)+", log)
    assert trace, log[-2000:]
    assert "tally::db::SessionsAll" in trace.group(0)
    assert "GET 500 /api/session/all " in log and "POST 500 /api/session/login " in log
    # Requests that touch no stored session are still served.
    stranger = api_server.client()
    assert stranger.get("/api/nothing").status == 404
    assert stranger.get("/").status == 200
    assert admin.get("/api/session").status == 200
    assert api_server.alive()


def test_without_the_error_page_a_failing_page_request_gets_the_plain_answer(api_server_factory):
    server = api_server_factory(templates=False).start()
    admin = server.login()
    drop_sessions_table(server)
    r = admin.get("/")
    assert (r.status, r.text) == (500, "Internal Server Error")
    assert server.alive()
