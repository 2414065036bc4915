"""The session and account endpoints through the real tallyd, with bad input as a new user
and as an attacker would send it."""
import datetime
import json
import re
import time
import zoneinfo

import pytest

from api import ADMIN, PASSWORD, Client, key_hash
from conftest import wait_for

pytestmark = pytest.mark.storage

KEY = re.compile(r"[0-9a-zA-Z]{32}")
WRONG = "Неправильный логин/пароль"


def months_later(now, months):
    """Calendar months ahead in Moscow time, an overflowing day carried into the next month."""
    month0 = now.month - 1 + months
    year, month = now.year + month0 // 12, month0 % 12 + 1
    first = now.replace(year=year, month=month, day=1)
    return first + datetime.timedelta(days=now.day - 1)


def expires_of(attrs):
    return datetime.datetime.strptime(attrs["expires"], "%a, %d %b %Y %H:%M:%S GMT").replace(
        tzinfo=datetime.timezone.utc)


def test_login_sets_a_session_cookie_of_three_calendar_months(api_server):
    c = api_server.client().fetch_csrf()
    before = datetime.datetime.now(zoneinfo.ZoneInfo("Europe/Moscow")).replace(microsecond=0)
    r = c.login()
    assert (r.status, r.text) == (200, '{"Username":"admin"}\n')
    assert r.header("Content-Type") == "application/json; charset=utf8"
    value, attrs = r.set_cookies()["session_id"]
    assert KEY.fullmatch(value)
    assert set(attrs) == {"path", "expires", "httponly"} and attrs["path"] == "/"
    expected = months_later(before, 3)
    assert abs((expires_of(attrs) - expected).total_seconds()) <= 5
    assert api_server.sessions() == [(key_hash(value), "127.0.0.1")]


LOGIN_CASES = [
    # body, status, text
    ({"Username": ADMIN, "Password": PASSWORD}, 200, '{"Username":"admin"}\n'),
    ({"Username": "  admin\t", "Password": f" {PASSWORD} "}, 200, '{"Username":"admin"}\n'),
    ({"username": ADMIN, "PASSWORD": PASSWORD, "extra": [1]}, 200, '{"Username":"admin"}\n'),
    ({"Username": "Admin", "Password": PASSWORD}, 400, WRONG),
    ({"Username": ADMIN, "Password": "секрет-12"}, 400, WRONG),
    ({"Username": "root", "Password": "x"}, 400, WRONG),
    ({"Username": ADMIN, "Password": ""}, 400, "Bad Request"),
    ({"Username": ADMIN, "Password": "   "}, 400, "Bad Request"),
    ({"Username": ADMIN}, 400, "Bad Request"),
    ({}, 400, "Bad Request"),
    ({"Username": ADMIN, "Password": 123}, 400, "Bad Request"),
    ({"Username": [ADMIN], "Password": PASSWORD}, 400, "Bad Request"),
    ({"Username": {"$ne": ""}, "Password": {"$ne": ""}}, 400, "Bad Request"),
    ("not json", 400, "Bad Request"),
    ("", 400, "Bad Request"),
    ("null", 400, "Bad Request"),
    ('"admin"', 400, "Bad Request"),
    ("[]", 400, "Bad Request"),
    ('{"Username": "admin", "Password": ', 400, "Bad Request"),
    ("{\"Username\": \"admin' OR 1=1 --\", \"Password\": \"x' OR '1'='1\"}", 400, WRONG),
    # Nested a hundred thousand levels deep, with and without the right credentials beside it.
    ('{"Username": ' + "[" * 100000 + "]" * 100000 + ', "Password": "x"}', 400, "Bad Request"),
    ('{"x": ' + "[" * 100000 + "]" * 100000 + f', "Username": "{ADMIN}", "Password": "{PASSWORD}"}}',
     200, '{"Username":"admin"}\n'),
    ("[" * 200000, 400, "Bad Request"),
    # Larger than any form may be: refused unread, nothing stored.
    ('{"Username": "admin", "Password": "' + "x" * (2 << 20) + '"}', 400, "Bad Request"),
]


@pytest.mark.parametrize("body,status,text", LOGIN_CASES,
                         ids=[f"case{i}" for i in range(len(LOGIN_CASES))])
def test_login_answers(api_server_shared, body, status, text):
    api_server = api_server_shared
    c = api_server.client().fetch_csrf()
    before = len(api_server.sessions())
    if isinstance(body, dict):
        r = c.post("/api/session/login", json=body)
    else:
        r = c.post("/api/session/login", body=body)
    assert (r.status, r.text) == (status, text)
    stored = api_server.sessions()
    if status == 200:
        assert len(stored) == before + 1 and stored[-1][0] == key_hash(c.cookies["session_id"])
    else:
        assert len(stored) == before and "session_id" not in r.set_cookies()
    assert api_server.client().get("/api/session").status == 403  # still serving


def test_a_logged_in_browser_gets_its_user_even_with_an_empty_body(api_server):
    admin = api_server.login()
    r = admin.post("/api/session/login", body="")
    assert (r.status, r.text) == (200, '{"Username":"admin"}\n')
    assert len(api_server.sessions()) == 1


def test_no_password_set_no_login(api_server_factory):
    server = api_server_factory(admin=None).start()
    r = server.client().login(ADMIN, "")
    assert (r.status, r.text) == (400, "Bad Request")
    r = server.client().login(ADMIN, "anything")
    assert (r.status, r.text) == (400, WRONG)


def test_every_request_renews_the_cookie_and_foreign_cookies_log_nobody_in(api_server):
    admin = api_server.login()
    r = admin.get("/api/session")
    value, attrs = r.set_cookies()["session_id"]
    assert value == admin.cookies["session_id"] and attrs.get("httponly") and "expires" in attrs
    # Without the cookie: no session cookie in the answer.
    assert "session_id" not in api_server.client().get("/api/session").set_cookies()
    # Unknown values, of any length: not logged in, the cookie comes back as it was, no expiry.
    for value in ["A" * 32, "short", "x" * 4000, admin.cookies["session_id"][:31], "'; drop table sessions; --"]:
        c = api_server.client()
        r = c.get("/api/session", headers={"Cookie": f"session_id={value}"})
        assert (r.status, r.text) == (403, "Forbidden"), value
        cookie = r.set_cookies()["session_id"]
        assert "expires" not in cookie[1] and cookie[1].get("path") == "/"
    assert len(api_server.sessions()) == 1
    assert admin.get("/api/session").status == 200


def test_two_browsers_list_and_close_each_other(api_server):
    first = api_server.login()
    second = Client(api_server.port)
    second.fetch_csrf()
    assert second.login(headers={"X-Real-IP": "10.1.2.3"}).status == 200
    r = second.get("/api/session/all")
    assert r.json() == {"sessionIdx": 0, "sessions": ["10.1.2.3", "127.0.0.1"]}
    r = first.get("/api/session/all")
    assert r.text == '{"sessionIdx":1,"sessions":["10.1.2.3","127.0.0.1"]}\n'
    r = second.delete("/api/session/others")
    assert (r.status, r.text) == (200, "OK")
    assert first.get("/api/session").status == 403
    assert second.get("/api/session/all").json() == {"sessionIdx": 0, "sessions": ["10.1.2.3"]}


def test_logout_deletes_the_session_and_clears_the_cookie(api_server):
    admin = api_server.login()
    other = api_server.login()
    key = admin.cookies["session_id"]
    r = admin.post("/api/session/logout")
    assert (r.status, r.text) == (200, "OK")
    value, attrs = r.set_cookies()["session_id"]
    assert value == "" and attrs == {"path": "/", "max-age": "0", "httponly": True,
                                     "expires": "Thu, 01 Jan 1970 00:00:00 GMT"}
    r = admin.get("/api/session", headers={"Cookie": f"session_id={key}"})
    assert r.status == 403
    assert [k for k, _ in api_server.sessions()] == [key_hash(other.cookies["session_id"])]
    assert other.get("/api/session").status == 200


EDIT_CASES = [
    # body, status, text
    ({"Username": "boss", "Password": "wrong", "NewPassword": "n"}, 400, "Неверный пароль"),
    ({"Username": "boss", "Password": PASSWORD}, 400, "Введите необходимые данные"),
    ({"Username": " ", "Password": PASSWORD, "NewPassword": "n"}, 400, "Введите необходимые данные"),
    ({"Username": "boss", "Password": PASSWORD, "NewPassword": 5}, 400, "Введите необходимые данные"),
    ("{bad", 400, "Введите необходимые данные"),
    ("", 400, "Введите необходимые данные"),
    ('{"NewPassword": "' + "x" * (2 << 20) + '"}', 400, "Введите необходимые данные"),
]


def test_credential_change_refusals_change_nothing(api_server_factory):
    api_server = api_server_factory(times="config_save=500ms").start()
    admin = api_server.login()
    before = (api_server.workdir / "config_server.json").read_bytes()
    for body, status, text in EDIT_CASES:
        kw = {"json": body} if isinstance(body, dict) else {"body": body}
        r = admin.put("/api/session/auth", **kw)
        assert (r.status, r.text) == (status, text), body
    time.sleep(1.5)  # past a tick of the saver: nothing was marked changed
    assert (api_server.workdir / "config_server.json").read_bytes() == before
    assert api_server.client().login().status == 200


def test_credential_change_takes_effect_and_is_saved(api_server):
    admin = api_server.login()
    other = api_server.login()
    r = admin.put("/api/session/auth",
                  json={"Username": " boss ", "Password": PASSWORD, "NewPassword": "новый пароль"})
    assert (r.status, r.text) == (200, "OK")
    assert admin.get("/api/session").json() == {"Username": "boss"}
    assert other.get("/api/session").status == 200  # no session ends
    assert api_server.client().login().status == 400
    assert api_server.client().login("boss", "новый пароль").status == 200
    wait_for(lambda: api_server.config()["Auth"]["Username"] == "boss", timeout=15, what="the save")
    stored = api_server.config()["Auth"]["Password"]
    assert stored.startswith("$argon2id$") and "новый" not in stored
    # A restart reads the new credentials.
    api_server.stop()
    api_server.start()
    assert api_server.client().login("boss", "новый пароль").status == 200


def test_session_keys_are_new_every_time(api_server):
    keys = {api_server.login().cookies["session_id"] for _ in range(5)}
    assert len(keys) == 5 and all(KEY.fullmatch(k) for k in keys)
    # The database file holds only hashes of the keys.
    assert sorted(key_hash(k) for k in keys) == \
        sorted(k for k, _ in api_server.sessions())


def test_two_credential_changes_at_once_only_one_passes_the_check(api_server):
    import concurrent.futures
    admins = [api_server.login() for _ in range(4)]

    def change(i):
        r = admins[i].put("/api/session/auth",
                          json={"Username": f"user{i}", "Password": PASSWORD, "NewPassword": f"pw{i}"})
        return i, r.status, r.text

    with concurrent.futures.ThreadPoolExecutor(len(admins)) as pool:
        results = list(pool.map(change, range(len(admins))))
    passed = [i for i, status, text in results if (status, text) == (200, "OK")]
    assert len(passed) == 1, results
    assert all((s, t) == (400, "Неверный пароль") for i, s, t in results if i not in passed)
    winner = passed[0]
    assert api_server.client().login(f"user{winner}", f"pw{winner}").status == 200


def test_logins_logouts_and_closed_sessions_hold_across_a_restart(api_server):
    """Sessions are looked up in memory: what logout and closing the others did is also what
    the database holds, and a restart loads exactly the sessions that are left."""
    gone, keeper, closed = api_server.login(), api_server.login(), api_server.login()
    cookies = {name: c.cookies["session_id"] for name, c in
               [("gone", gone), ("keeper", keeper), ("closed", closed)]}
    assert gone.post("/api/session/logout").status == 200
    assert keeper.delete("/api/session/others").status == 200
    # Opened after that, and deleted from the database file while the server is down.
    cookies["late"] = api_server.login().cookies["session_id"]

    def status_of(key):
        return api_server.client().get("/api/session", headers={"Cookie": f"session_id={key}"}).status

    before = {name: status_of(key) for name, key in cookies.items()}
    assert before == {"gone": 403, "keeper": 200, "closed": 403, "late": 200}
    api_server.stop()
    with api_server.db() as conn:
        conn.execute("delete from sessions where key = ?", (key_hash(cookies["late"]),))
    api_server.start()
    after = {name: status_of(key) for name, key in cookies.items()}
    assert after == {"gone": 403, "keeper": 200, "closed": 403, "late": 403}
    assert api_server.sessions() == [(key_hash(cookies["keeper"]), "127.0.0.1")]
