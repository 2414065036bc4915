"""The counter and room endpoints through the real tallyd: names and rooms with their
uniqueness rules, credentials, lines and checks against tallyd-sim counters on loopback,
malformed requests, and path tricks in ":serial" and ":name"."""
import contextlib
import concurrent.futures
import json
import urllib.parse

import pytest

from api import Server
from conftest import free_port, wait_for
from counters_env import Sim, counter_record, summary

pytestmark = pytest.mark.storage

NOBODY = "127.0.41.250"  # an address where no counter listens


def q(text):
    return urllib.parse.quote(text, safe="")


def names_and_rooms(admin):
    r = admin.get("/api/counters")
    assert r.status == 200 and r.header("Content-Type") == "application/json; charset=utf8", r
    return {c["serial"]: (c["name"], c["room"]) for c in r.json()}


# ---- names and rooms: counters that need no device ----

OFFICE = {
    "A1": ("Вход", "Зал"),
    "A2": ("Выход", "Зал"),
    "B1": ("Касса", "Склад"),
    "C1": ("Улица", ""),
    "C2": ("Двор", ""),
}


@pytest.fixture(scope="module")
def office(tmp_path_factory):
    """A server whose counters are all unreachable: only the table is worked on."""
    counters = {s: counter_record(s, NOBODY, name, room) for s, (name, room) in OFFICE.items()}
    server = Server(tmp_path_factory.mktemp("office"),
                    config={"CounterPort": str(free_port()), "Counters": counters}).start()
    try:
        yield server
    finally:
        server.stop()


def state(**changes):
    out = dict(OFFICE)
    out.update(changes)
    return out


# Steps run in order on one server; each gives the answer and the whole table after it.
RENAME_STEPS = [
    # Counter names: unique in the counter's room; a counter without a room clashes with every counter.
    ("PUT", "/api/counters/C1/rename", {"name": "Касса"}, 400, "Счётчик с таким именем уже существует", state()),
    ("PUT", "/api/counters/C1/rename", {"name": "Двор"}, 400, "Счётчик с таким именем уже существует", state()),
    ("PUT", "/api/counters/A1/rename", {"name": "Выход"}, 400, "Счётчик с таким именем уже существует", state()),
    ("PUT", "/api/counters/A1/rename", {"name": "Касса"}, 200, "OK", state(A1=("Касса", "Зал"))),
    ("PUT", "/api/counters/A1/rename", {"name": "  Касса \t"}, 200, "OK", state(A1=("Касса", "Зал"))),
    ("PUT", "/api/counters/A1/rename", {"name": " Вход "}, 200, "OK", state()),
    ("PUT", "/api/counters/A1/rename", {"NAME": "Вход"}, 200, "OK", state()),
    ("PUT", "/api/counters/A1/rename", {"name": "a;b"}, 400, "Введите необходимые данные", state()),
    ("PUT", "/api/counters/A1/rename", {"name": "a|b"}, 400, "Введите необходимые данные", state()),
    ("PUT", "/api/counters/A1/rename", {"name": "   "}, 400, "Введите необходимые данные", state()),
    # "/" would make the name unreachable for the routes that take it: refused where it comes in.
    ("PUT", "/api/counters/A1/rename", {"name": "a/b"}, 400, "Введите необходимые данные", state()),
    ("PUT", f"/api/counters/rooms/{q('Зал')}/rename", {"name": "Зал/2"}, 400, "Введите необходимые данные",
     state()),
    ("PUT", "/api/counters/C1/room-set", {"name": "/"}, 400, "Введите необходимые данные", state()),
    ("PUT", "/api/counters/A1/rename", {}, 400, "Введите необходимые данные", state()),
    # Room names share one level with the counters without a room.
    ("PUT", f"/api/counters/rooms/{q('Зал')}/rename", {"name": "Зал"}, 400,
     "Помещение с таким именем уже существует", state()),
    ("PUT", f"/api/counters/rooms/{q('Зал')}/rename", {"name": "Склад"}, 400,
     "Помещение с таким именем уже существует", state()),
    ("PUT", f"/api/counters/rooms/{q('Зал')}/rename", {"name": "Улица"}, 400,
     "Счётчик с таким именем уже существует", state()),
    ("PUT", f"/api/counters/rooms/{q('Зал')}/rename", {"name": "x|y"}, 400, "Введите необходимые данные", state()),
    ("PUT", f"/api/counters/rooms/{q('Зал')}/rename", {"name": " Холл 2 "}, 200, "OK",
     state(A1=("Вход", "Холл 2"), A2=("Выход", "Холл 2"))),
    ("PUT", f"/api/counters/rooms/{q('Холл 2')}/rename", {"name": "Зал"}, 200, "OK", state()),
    # A room nobody has: nothing to rename, still OK.
    ("PUT", f"/api/counters/rooms/{q('Нет')}/rename", {"name": "Новое"}, 200, "OK", state()),
    # room-set takes the name as sent: no check, no trimming, no uniqueness test.
    ("PUT", "/api/counters/C1/room-set", {"name": "Склад"}, 200, "OK", state(C1=("Улица", "Склад"))),
    ("PUT", "/api/counters/C1/room-set", {"name": ""}, 200, "OK", state()),
    ("PUT", "/api/counters/C2/room-set", {"name": " Зал "}, 200, "OK", state(C2=("Двор", " Зал "))),
    ("PUT", "/api/counters/C2/room-set", {}, 200, "OK", state(C2=("Двор", ""))),
    ("PUT", "/api/counters/C2/room-set", {"name": "Двор"}, 200, "OK", state(C2=("Двор", "Двор"))),
    ("PUT", "/api/counters/C2/room-set", {"name": ""}, 200, "OK", state()),
    # Deleting a room leaves its counters, without a room.
    ("DELETE", f"/api/counters/rooms/{q('Зал')}", None, 200, "OK", state(A1=("Вход", ""), A2=("Выход", ""))),
    ("DELETE", f"/api/counters/rooms/{q('Нигде')}", None, 200, "OK", state(A1=("Вход", ""), A2=("Выход", ""))),
    ("PUT", "/api/counters/A1/room-set", {"name": "Зал"}, 200, "OK", state(A2=("Выход", ""))),
    ("PUT", "/api/counters/A2/room-set", {"name": "Зал"}, 200, "OK", state()),
]


def test_names_and_rooms(office):
    admin = office.login()
    assert names_and_rooms(admin) == OFFICE
    for method, path, body, status, text, after in RENAME_STEPS:
        r = admin.request(method, path, json=body)
        assert (r.status, r.text) == (status, text), (method, path, body)
        assert names_and_rooms(admin) == after, (method, path, body)
    # The last change reaches the file (the saver writes within five seconds).
    wait_for(lambda: {s: (c["Name"], c["Room"]) for s, c in office.config()["Counters"].items()} == OFFICE,
             what="the configuration file")


# Bodies that are no form, or a form with a value of the wrong type: refused, nothing changed.
MALFORMED = ["", "not json", "[1,2]", '{"name": 5}', '{"name": ["a"]}', '{"name": {"x": 1}}', "nul"]


@pytest.mark.parametrize("body", MALFORMED)
@pytest.mark.parametrize("method,path,status,text", [
    ("PUT", "/api/counters/A1/rename", 400, "Введите необходимые данные"),
    ("PUT", "/api/counters/A1/room-set", 400, "Введите необходимые данные"),
    ("PUT", f"/api/counters/rooms/{q('Зал')}/rename", 400, "Введите необходимые данные"),
    ("POST", "/api/counters/A1/login", 400, "Введите необходимые данные"),
    ("PUT", "/api/counters/A1/auth", 400, "Введите необходимые данные"),
    ("PUT", "/api/counters/A1/lines", 400, "Bad Request"),
])
def test_malformed_bodies_change_nothing(office, method, path, status, text, body):
    if path.endswith("/lines") and body == "[1,2]":
        body = '[{"name": 5}]'  # a list, but of no lines
    admin = office.login()
    before = stored_counters(office)
    r = admin.request(method, path, body=body)
    assert (r.status, r.text) == (status, text)
    assert names_and_rooms(admin) == OFFICE
    assert stored_counters(office) == before


def stored_counters(server):
    """The counter table as written, without Auth.Check: the collection task sets that flag
    whenever it visits a counter, so it may change under a test of its own accord."""
    counters = server.config()["Counters"]
    for record in counters.values():
        record["Auth"].pop("Check", None)
    return counters


@pytest.mark.parametrize("target,status,text", [
    ("/api/counters/a1/rename", 400, "Bad Request"),  # serials are case-sensitive
    ("/api/counters/A1%20/rename", 400, "Bad Request"),
    ("/api/counters/%41%31/rename", 200, "OK"),  # the decoded path is matched: A1
    ("/api/counters/A1%2Frename", 200, "OK"),  # routes match the decoded path: %2F separates
    ("/api/counters/..%2FA1/rename", 404, "Not Found"),
    ("/api/counters/A1/../A1/rename", 404, "Not Found"),
    ("/api/counters/A1/rename/", 404, "Not Found"),
    ("/api/counters/A1%00/rename", 400, "Bad Request"),
    ("/api/counters/rooms/rename", 404, "Not Found"),  # "rooms" is no serial and has no such route
    ("/api/counters/rooms", 404, "Not Found"),
])
def test_path_tricks_in_the_serial(office, target, status, text):
    admin = office.login()
    r = admin.put(target, json={"name": "Вход"})
    assert (r.status, r.text) == (status, text)
    assert names_and_rooms(admin) == OFFICE


ZAL = q("Зал")


@pytest.mark.parametrize("name,touched,status,text", [
    (ZAL, True, 200, "OK"),
    (q("зал"), False, 200, "OK"),
    (ZAL + "%20", False, 200, "OK"),
    (ZAL.lower(), True, 200, "OK"),  # escapes in either letter case
    ("%2E%2E", False, 200, "OK"),
    (ZAL + "%3B", False, 200, "OK"),
    (ZAL + "%2F", False, 404, "Not Found"),  # decoded "Зал/": no such route
])
def test_path_tricks_in_the_room_name(office, name, touched, status, text):
    admin = office.login()
    r = admin.delete(f"/api/counters/rooms/{name}")
    assert (r.status, r.text) == (status, text)
    want = state(A1=("Вход", ""), A2=("Выход", "")) if touched else OFFICE
    assert names_and_rooms(admin) == want
    for serial in ("A1", "A2"):
        assert admin.put(f"/api/counters/{serial}/room-set", json={"name": "Зал"}).status == 200


def test_concurrent_renames_to_one_name_let_one_through(api_server_factory):
    """Forty counters without a room renamed to the same name at once: the test and the change
    are made under one holding of the lock, so exactly one passes."""
    counters = {f"R{i}": counter_record(f"R{i}", NOBODY, f"Имя {i}") for i in range(40)}
    server = api_server_factory(config={"CounterPort": str(free_port()), "Counters": counters}).start()
    admin = server.login()
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        answers = list(pool.map(lambda s: admin.put(f"/api/counters/{s}/rename", json={"name": "Один"}),
                                counters))
    assert sorted((r.status, r.text) for r in answers) == \
        [(200, "OK")] + [(400, "Счётчик с таким именем уже существует")] * 39
    assert list(names_and_rooms(admin).values()).count(("Один", "")) == 1


def test_remove_keeps_the_others_and_reaches_the_file(api_server_factory):
    counters = {s: counter_record(s, NOBODY, s, user="", password="", check=False) for s in ("D1", "D2")}
    server = api_server_factory(config={"CounterPort": str(free_port()), "Counters": counters}).start()
    admin = server.login()
    with contextlib.closing(server.db()) as db, db:
        db.executemany("INSERT INTO positions VALUES (?, 100, 200)", [("D1",), ("D2",)])
    assert (admin.delete("/api/counters/D1").status, admin.delete("/api/counters/D1").status) == (200, 400)
    assert names_and_rooms(admin) == {"D2": ("D2", "")}
    # Found again, D1 is collected from the beginning: its stored position went with it.
    with contextlib.closing(server.db()) as db:
        assert db.execute("SELECT serial FROM positions").fetchall() == [("D2",)]
    wait_for(lambda: list(server.config()["Counters"]) == ["D2"], what="the configuration file")
    # No counter with credentials: the collection has seen no room.
    assert admin.get("/api/counters/rooms/durations").json() == {}


# ---- against simulated counters ----

@pytest.fixture(scope="module")
def field(tmp_path_factory):
    """Two simulated counters (S1 reachable, S2 too) and one that never answers (S9), on a
    server of their own. No people walk, so the live counts stay 0."""
    port = free_port()
    sims = [Sim("127.0.41.1", port, "S1", "--people", "0"), Sim("127.0.41.2", port, "S2", "--people", "0")]
    counters = {"S1": counter_record("S1", "127.0.41.1", "Один", "Зал"),
                "S2": counter_record("S2", "127.0.41.2", "Два", "Зал", user="", password="", check=False),
                "S9": counter_record("S9", NOBODY, "Девять")}
    server = Server(tmp_path_factory.mktemp("field"),
                    config={"CounterPort": str(port), "Counters": counters}).start()
    try:
        yield server, {s.serial: s for s in sims}
    finally:
        server.stop()
        for s in sims:
            s.stop()


def test_list_after_the_start_up_check(field):
    server, sims = field
    admin = server.login()
    r = admin.get("/api/counters")
    assert r.status == 200
    assert sorted(r.json(), key=lambda c: c["serial"]) == [
        summary("S1", "127.0.41.1", "Один", "Зал"),
        summary("S2", "127.0.41.2", "Два", "Зал", auth=False),
        summary("S9", NOBODY, "Девять", auth=False, disconnected=True),
    ]
    # Keys in alphabetical order, as written.
    assert r.text.startswith('[{"address":')
    # The room of the counter with credentials, once the collection has visited it.
    wait_for(lambda: admin.get("/api/counters/rooms/durations").text == '{"Зал":0}\n',
             what="the room durations")


def stored_auth(server, serial):
    return server.config()["Counters"][serial]["Auth"]


def test_login_stores_only_what_the_counter_accepts(field):
    server, sims = field
    admin = server.login()
    cases = [
        ({"user": "admin", "pass": "wrong"}, 400, "Bad Request"),
        ({"user": "admin", "pass": ""}, 400, "Введите необходимые данные"),
        ({"user": "", "pass": "admin"}, 400, "Введите необходимые данные"),
        ({"user": " admin", "pass": "admin"}, 400, "Bad Request"),  # sent as it is, not trimmed
    ]
    for body, status, text in cases:
        r = admin.post("/api/counters/S2/login", json=body)
        assert (r.status, r.text) == (status, text), body
    assert admin.post("/api/counters/S9/login", json={"user": "admin", "pass": "admin"}).status == 400
    assert stored_auth(server, "S2") == {"Check": False, "Username": "", "Password": ""}

    assert admin.post("/api/counters/S2/login", json={"USER": "admin", "Pass": "admin"}).text == "OK"
    wait_for(lambda: stored_auth(server, "S2") == {"Check": True, "Username": "admin", "Password": "admin"},
             what="the stored credentials")
    assert admin.get("/api/counters/S2/check").json() == {"auth": True, "disconnected": False}


def test_check_reports_reachability_and_refusal(field):
    server, sims = field
    admin = server.login()
    assert admin.get("/api/counters/S9/check").json() == {"auth": False, "disconnected": True}
    sims["S1"].ctl("/mode?set=status&status=401&only=/checkauth")
    try:
        assert admin.get("/api/counters/S1/check").json() == {"auth": False, "disconnected": False}
    finally:
        sims["S1"].ctl("/mode?set=ok")
    r = admin.get("/api/counters/S1/check")
    assert (r.status, r.text) == (200, '{"auth":true,"disconnected":false}\n')
    assert ">> counter status 127.0.41.1 true" in server.log_lines()


def test_set_auth_changes_the_device_first(field):
    server, sims = field
    admin = server.login()
    sims["S1"].ctl("/mode?set=status&status=500&only=/setauth")
    try:
        r = admin.put("/api/counters/S1/auth", json={"user": "new", "pass": "pw 2"})
        assert (r.status, r.text) == (400, "Bad Request")
    finally:
        sims["S1"].ctl("/mode?set=ok")
    assert (sims["S1"].state()["username"], stored_auth(server, "S1")["Username"]) == ("admin", "admin")
    assert admin.put("/api/counters/S9/auth", json={"user": "new", "pass": "pw"}).status == 400

    r = admin.put("/api/counters/S1/auth", json={"user": "new", "pass": "pw &2"})
    assert (r.status, r.text) == (200, "OK")
    assert (sims["S1"].state()["username"], sims["S1"].state()["password"]) == ("new", "pw &2")
    wait_for(lambda: stored_auth(server, "S1") == {"Check": True, "Username": "new", "Password": "pw &2"},
             what="the stored credentials")
    # Back, so the other tests find the counter as they expect.
    assert admin.put("/api/counters/S1/auth", json={"user": "admin", "pass": "admin"}).status == 200


LINE_FAULTS = [
    ([{"name": " "}], "Пустые наименования линий запрещены"),
    ([{"name": "a;b"}], "Недопустимые символы в линиях"),
    ([{"name": "a|b"}, {"name": ""}], "Пустые наименования линий запрещены"),  # empty names first
    ([{"name": "вход"}, {"name": " вход"}], "Одинаковые названия линий запрещены"),
    # Line by line: the first line's fault decides.
    ([{"name": "y;"}, {"name": "x"}, {"name": "x"}], "Недопустимые символы в линиях"),
    ([{"name": "x"}, {"name": "y;"}, {"name": "x"}], "Одинаковые названия линий запрещены"),
]


def test_lines_go_out_normalised_and_come_back_so(field):
    server, sims = field
    admin = server.login()
    before = sims["S1"].state()["lines"]
    for lines, text in LINE_FAULTS:
        r = admin.put("/api/counters/S1/lines", json=lines)
        assert (r.status, r.text) == (400, text), lines
    assert sims["S1"].state()["lines"] == before

    lines = [{"a": {"x": 320, "y": 240}, "b": {"x": 640, "y": 0}, "type": "gate", "name": " Вход ",
              "guid": "g1", "color": "#ff0000", "enters": 3, "exits": 4},
             {"a": {"x": 0, "y": 480}, "b": {"x": 64, "y": 48}, "type": "pass", "name": "Мимо"}]
    assert admin.put("/api/counters/S1/lines", json=lines).text == "OK"
    want = [{"a": {"x": 0.5, "y": 0.5}, "b": {"x": 1, "y": 0}, "type": "gate", "name": "Вход",
             "guid": "g1", "color": "#ff0000", "enters": 3, "exits": 4},
            {"a": {"x": 0, "y": 1}, "b": {"x": 0.1, "y": 0.1}, "type": "pass", "name": "Мимо",
             "guid": "", "color": "", "enters": 0, "exits": 0}]
    assert sims["S1"].state()["lines"] == want
    r = admin.get("/api/counters/S1/lines")
    assert r.status == 200 and r.json() == want
    wait_for(lambda: server.config()["Counters"]["S1"]["Lines"] == {"Вход": "gate", "Мимо": "pass"},
             what="the line table in the file")

    for serial, mode in (("S9", None), ("S1", "status&status=500&only=/lines")):
        if mode:
            sims[serial].ctl(f"/mode?set={mode}")
        try:
            assert admin.get(f"/api/counters/{serial}/lines").status == 400
            assert admin.put(f"/api/counters/{serial}/lines", json=lines).status == 400
        finally:
            if mode:
                sims[serial].ctl("/mode?set=ok")


def test_search_by_address_adds_a_new_counter_once(field):
    server, sims = field
    admin = server.login()
    extra = Sim("127.0.41.3", sims["S1"].port, "S3", "--people", "0")
    try:
        for _ in range(2):
            r = admin.post("/api/counters/search/127.0.41.3")
            assert r.status == 200
            found = [c for c in r.json() if c["serial"] == "S3"]
            assert found == [summary("S3", "127.0.41.3", "Счётчик 413", auth=False)]
        # A known serial at another address keeps its record.
        r = admin.post("/api/counters/search/127.0.41.2")
        assert [c["address"] for c in r.json() if c["serial"] == "S2"] == ["127.0.41.2"]
        # Nothing answers, or no plain host name: the list as it was.
        for address in (NOBODY, q("127.0.41.3:1"), q("a b")):
            r = admin.post(f"/api/counters/search/{address}")
            assert r.status == 200 and len(r.json()) == 4, address
    finally:
        extra.stop()
        assert admin.delete("/api/counters/S3").status == 200


def post_device_lines(sim, lines):
    """Gives the simulated counter its own lines, straight over its HTTPS API."""
    import base64
    import ssl
    import urllib.request
    req = urllib.request.Request(f"https://{sim.address}:{sim.port}/countersign/lines", method="POST",
                                 data=json.dumps(lines).encode(),
                                 headers={"Authorization": "Basic " + base64.b64encode(b"admin:admin").decode()})
    with urllib.request.urlopen(req, context=ssl._create_unverified_context(), timeout=10) as r:
        assert r.status == 200


def line(name, ax=0.1, ay=0.1, bx=0.9, by=0.9):
    return {"a": {"x": ax, "y": ay}, "b": {"x": bx, "y": by}, "type": "gate", "name": name,
            "guid": "", "color": "", "enters": 0, "exits": 0}


# Serials a counter may report: (serial, registered)
SERIAL_CASES = [
    ("S" * 64, True),
    ("S" * 65, False),
    ("S" * 100000, False),
    ("A/B", False),
    ("A\tB", True),  # kept as received
    ("Ключ-7", True),
]

# Lines a counter may report: (lines, what GET .../lines answers: their normalised form or 400)
DEVICE_LINE_CASES = [
    ([line(f"L{i}") for i in range(100)], [line(f"L{i}") for i in range(100)]),
    ([line(f"L{i}") for i in range(101)], 400),
    ([line("x" * 100)], [line("x" * 100)]),
    ([line("x" * 101)], 400),
    ([line("a\nb")], 400),
    ([line("out", -5, 2, 1e300, -0.5)], [line("out", 0, 1, 1, 0)]),
]


def test_device_data_out_of_bounds_is_refused_where_it_comes_in(field):
    server, sims = field
    admin = server.login()
    for serial, registered in SERIAL_CASES:
        extra = Sim("127.0.41.4", sims["S1"].port, serial, "--people", "0")
        try:
            r = admin.post("/api/counters/search/127.0.41.4")
            assert r.status == 200, serial[:80]
            found = [c["serial"] for c in r.json() if c["address"] == "127.0.41.4"]
            assert found == ([serial] if registered else []), serial[:80]
            if registered:
                assert admin.delete(f"/api/counters/{q(serial)}").text == "OK"
            else:
                assert "Отклонён счётчик по адресу 127.0.41.4" in server.log()
        finally:
            extra.stop()

    for lines, want in DEVICE_LINE_CASES:
        post_device_lines(sims["S1"], lines)
        r = admin.get("/api/counters/S1/lines")
        if want == 400:
            assert (r.status, r.text) == (400, "Bad Request"), lines[-1]["name"][:20]
            assert "Отклонены линии счётчика S1" in server.log()
        else:
            assert (r.status, r.json()) == (200, want), lines[-1]["name"][:20]
    # Sent by the browser: the same bounds, pixels clamped into the 640 x 480 frame.
    for lines in ([line(f"L{i}") for i in range(101)], [line("x" * 101)]):
        r = admin.put("/api/counters/S1/lines", json=lines)
        assert (r.status, r.text) == (400, "Bad Request")
    r = admin.put("/api/counters/S1/lines", json=[line("Вход", -10, 500, 700, 240)])
    assert r.text == "OK"
    assert sims["S1"].state()["lines"] == [line("Вход", 0, 1, 1, 0.5)]
    post_device_lines(sims["S1"], [])
    assert admin.get("/api/counters/S1/lines").json() == []


def test_firmware_text(field):
    server, sims = field
    admin = server.login()
    r = admin.get("/api/counters/S1/firmware")
    assert (r.status, r.text) == (200, "tallyd-sim firmware 1.0.0")
    assert r.header("Content-Type") == "text/plain; charset=utf8"
    assert admin.get("/api/counters/S9/firmware").status == 400


def test_heat_map_is_a_png_of_the_configured_size(field):
    server, sims = field
    admin = server.login()
    for serial in ("S1", "S9"):  # with a camera picture and without one
        r = admin.get(f"/api/counters/{serial}/heatmap")
        assert r.status == 200 and r.header("Content-Type") == "image/png"
        assert r.body[:8] == b"\x89PNG\r\n\x1a\n"
        width, height = int.from_bytes(r.body[16:20], "big"), int.from_bytes(r.body[20:24], "big")
        assert (width, height) == (640, 480)
