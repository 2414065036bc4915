"""Rooms' opening hours and GET /api/analytics through the real tallyd: four counters in two
rooms with two weeks of crossings stored in its database, gaps of collection during and
outside opening hours, the comparison with the week before computed by hand, totals equal to
the report rows; and the gaps a simulated counter's outage leaves, kept across a restart."""
import datetime
import urllib.parse
import urllib.request
import zoneinfo

import pytest

import backend
from conftest import BINARY_DIR, free_port, wait_for
from netns import start_simulator

pytestmark = pytest.mark.storage

MOSCOW = zoneinfo.ZoneInfo("Europe/Moscow")
SIM = BINARY_DIR / "sim" / "tallyd-sim"
ROOM_A, ROOM_B = "Зал А", "Зал Б"


def unix(*moment):
    return int(datetime.datetime(*moment, tzinfo=MOSCOW).timestamp())


def counter(serial, room, lines):
    return {"SerialNumber": serial, "Name": f"Счётчик {serial}", "Room": room,
            "IPAddress": "127.0.0.1", "Lines": lines}


COUNTERS = {
    "A1": counter("A1", ROOM_A, {"Вход": "gate", "Улица": "pass"}),
    "A2": counter("A2", ROOM_A, {"Вход": "gate"}),
    "B1": counter("B1", ROOM_B, {"Вход": "gate"}),
    "B2": counter("B2", ROOM_B, {"Вход": "gate"}),
}
HOURS = {"weekly": {day: [["09:00", "21:00"]] for day in ("mon", "tue", "wed", "thu", "fri", "sat", "sun")}}


def settings_of(room):
    return f"/api/counters/rooms/{urllib.parse.quote(room)}/settings"


def week_of_crossings(day, enters, exits, passes, late_enters=0):
    """Room A's day: enters from 10:00 a minute apart (A1), exits an hour after each (A2),
    passers-by from 12:00 (A1), and enters after closing at 22:30."""
    rows = [("A1", unix(*day, 10, i), "Вход", "gate", 1) for i in range(enters)]
    rows += [("A2", unix(*day, 11, i), "Вход", "gate", -1) for i in range(exits)]
    rows += [("A1", unix(*day, 12, i), "Улица", "pass", 1) for i in range(passes)]
    rows += [("A1", unix(*day, 22, 30 + i), "Вход", "gate", 1) for i in range(late_enters)]
    return rows


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    from api import Server
    srv = Server(tmp_path_factory.mktemp("analytics"),
                 config={"Counters": COUNTERS, "CounterPort": str(free_port())}).start()
    rows = week_of_crossings((2026, 12, 1), enters=10, exits=8, passes=30)
    rows += week_of_crossings((2026, 12, 8), enters=15, exits=12, passes=45, late_enters=3)
    rows += [("B1", unix(2026, 12, 9, 14, i), "Вход", "gate", 1) for i in range(5)]
    try:  # a failure while storing stops the server too
        with srv.db() as conn:
            backend.insert_crossings(conn, rows)
            # A1 not collected for 20 minutes while open, A2 for an hour while closed.
            conn.executemany("insert into collection_gaps (counter_id, from_time, to_time) values (?, ?, ?)",
                             [("A1", unix(2026, 12, 8, 10, 0), unix(2026, 12, 8, 10, 20)),
                              ("A2", unix(2026, 12, 8, 22, 0), unix(2026, 12, 8, 23, 0))])
        yield srv
    finally:
        srv.stop()


@pytest.fixture(scope="module")
def admin(server):
    c = server.login()
    r = c.put(settings_of(ROOM_A), json={"hours": HOURS})
    assert r.status == 200, r
    return c


def analytics(admin, **query):
    params = "&".join(f"{k}={urllib.parse.quote(str(v))}" for k, v in query.items())
    r = admin.get(f"/api/analytics?{params}")
    assert r.status == 200, r
    return {room["room"]: room for room in r.json()["rooms"]}


def test_a_week_against_the_week_before_as_computed_by_hand(admin):
    room = analytics(admin, **{"from": "2026-12-07", "to": "2026-12-13", "step": "day",
                               "compare": "previous"})[ROOM_A]
    totals, base = room["totals"], room["compare"]["totals"]
    assert room["compare"]["from"] == "2026-11-30" and room["compare"]["to"] == "2026-12-06"
    assert (totals["enters"], totals["exits"], totals["passed"], totals["visitors"]) == (18, 12, 45, 12)
    assert (base["enters"], base["exits"], base["passed"], base["visitors"]) == (10, 8, 30, 8)
    assert totals["avg_visit_s"] == base["avg_visit_s"] == 3600
    assert totals["capture_rate"] == pytest.approx(18 / 63)
    assert totals["open_s"] == base["open_s"] == 7 * 12 * 3600
    assert (totals["outside_hours"], base["outside_hours"]) == (3, 0)
    change = room["change"]
    assert change["enters"] == {"diff": 8, "pct": 80}
    assert change["passed"] == {"diff": 15, "pct": 50}
    assert change["visitors"]["pct"] == 50
    assert change["outside_hours"] == {"diff": 3, "pct": None}
    assert change["capture_rate"]["diff"] == pytest.approx(18 / 63 - 0.25)
    assert [day["start"] for day in room["series"]] == [f"2026-12-{d:02d}" for d in range(7, 14)]


def test_a_gap_while_open_makes_its_day_incomplete_and_one_while_closed_does_not(admin):
    rooms = analytics(admin, **{"from": "2026-12-07", "to": "2026-12-13", "step": "day"})
    series = {day["start"]: day for day in rooms[ROOM_A]["series"]}
    assert series["2026-12-08"]["complete"] == pytest.approx(1 - 1200 / (12 * 3600))
    assert all(day["complete"] == 1 for start, day in series.items() if start != "2026-12-08")
    assert rooms[ROOM_A]["totals"]["complete"] == pytest.approx(1 - 1200 / (7 * 12 * 3600))
    assert [g["counter"] for g in rooms[ROOM_A]["gaps"]] == ["A1", "A2"]
    assert rooms[ROOM_B]["totals"]["complete"] == 1
    assert rooms[ROOM_B]["totals"]["open_s"] == 7 * 86400, "a room without hours is always open"
    by_hour = analytics(admin, **{"from": "2026-12-08", "to": "2026-12-08", "step": "hour",
                                  "room": ROOM_A})[ROOM_A]["series"]
    assert len(by_hour) == 24 and by_hour[10]["start"] == "2026-12-08 10:00"
    assert by_hour[10]["complete"] == pytest.approx(2 / 3)
    assert by_hour[22]["open_s"] == 0 and by_hour[22]["complete"] == 1
    assert by_hour[22]["outside_hours"] == 3


def test_totals_equal_the_report_rows_of_the_same_range(admin):
    tree = admin.get("/api/reports/filter").json()
    report = admin.post("/api/reports", json={"from": unix(2026, 11, 30), "to": unix(2026, 12, 14) - 1,
                                              "filter": tree}).json()
    rooms = analytics(admin, **{"from": "2026-11-30", "to": "2026-12-13", "step": "week"})
    for name in (ROOM_A, ROOM_B):
        days = [r for r in report["result_rows"] if r["Room"] == name and r["Day"] >= 0 and r["Hour"] < 0]
        counts = [r["Counts"] for r in days]
        totals = rooms[name]["totals"]
        assert totals["enters"] == sum(c["Enters"] for c in counts)
        assert totals["exits"] == sum(c["Exits"] for c in counts)
        assert totals["visitors"] == sum(c["Visitors"] for c in counts)
        assert totals["passed"] == sum(sum(c["Passed"].values()) for c in counts)
        stays = sum(c["DurationAverage"] * c["Visitors"] for c in counts)
        assert totals["avg_visit_s"] == pytest.approx(stays / max(1, totals["visitors"]))
        assert sum(week["enters"] for week in rooms[name]["series"]) == totals["enters"]


@pytest.mark.parametrize("body, status", [
    ({"hours": HOURS}, 200),
    ({}, 200),
    ({"colour": "red"}, 400),
    ({"hours": {"weekly": {"mon": [["09:00", "25:00"]]}}}, 400),
    ({"hours": {"exceptions": [{"date": "2026-13-01", "intervals": []}]}}, 400),
    ("[1]", 400),
])
def test_room_settings_are_checked(admin, body, status):
    r = admin.put(settings_of(ROOM_B), body=body) if isinstance(body, str) else \
        admin.put(settings_of(ROOM_B), json=body)
    assert r.status == status, r
    if status == 400:
        assert r.text  # the reason, for the administrator


def test_settings_follow_a_renamed_room_and_go_with_a_dissolved_one(server):
    admin = server.login()
    assert admin.get(settings_of("Нет такого")).status == 400
    assert admin.put(settings_of("Нет такого"), json={}).status == 400
    assert admin.put(settings_of("Склад"), json={"hours": HOURS}).status == 400
    assert admin.put("/api/counters/B2/room-set", json={"name": "Склад"}).status == 200
    stored = admin.put(settings_of("Склад"), json={"hours": HOURS}).json()
    assert admin.put(f"/api/counters/rooms/{urllib.parse.quote('Склад')}/rename", json={"name": "Архив"}).status == 200
    assert admin.get(settings_of("Архив")).json() == stored
    assert admin.delete(f"/api/counters/rooms/{urllib.parse.quote('Архив')}").status == 200
    assert admin.put("/api/counters/B2/room-set", json={"name": "Архив"}).status == 200
    assert admin.get(settings_of("Архив")).json() == {}
    assert admin.put("/api/counters/B2/room-set", json={"name": ROOM_B}).status == 200


@pytest.mark.parametrize("query", ["from=2026-12-07", "from=2026-12-07&to=2026-12-01",
                                   "from=2026-12-07&to=2026-12-08&step=year",
                                   "from=2026-12-07&to=2026-12-08&compare=last",
                                   "from=2026-01-01&to=2026-12-31&step=hour"])
def test_analytics_refuses_bad_queries(admin, query):
    assert admin.get(f"/api/analytics?{query}").status == 400


def test_an_outage_is_a_gap_kept_across_a_restart(api_server_factory):
    control_port = free_port()
    sim, port = start_simulator(SIM, "--address", "127.0.0.61", "--port", 0, "--serial", "GAP-1",
                                "--rate", "600", "--control-port", control_port)
    control_url = f"http://127.0.0.1:{control_port}"
    try:
        server = api_server_factory("gaps", config={
            "CounterPort": str(port), "CounterCollectTimeout": 1000,
            "Counters": {"GAP-1": {"SerialNumber": "GAP-1", "IPAddress": "127.0.0.61", "Room": "Зал",
                                   "Auth": {"Check": True, "Username": "admin", "Password": "admin"}}}})
        server.start()

        def gaps():
            with server.db() as conn:
                return conn.execute("select from_time, to_time from collection_gaps").fetchall()

        def set_mode(mode):
            urllib.request.urlopen(urllib.request.Request(f"{control_url}/mode?set={mode}", method="POST"),
                                   timeout=5).read()

        wait_for(lambda: server.db().execute("select count(*) from positions").fetchone()[0] == 1,
                 timeout=30, what="the first page collected")
        assert gaps() == []
        set_mode("refuse")
        wait_for(lambda: len(gaps()) == 1, timeout=30, what="the gap to open")
        server.stop()
        server.start()
        assert [to for _, to in gaps()] == [0], "the gap lasts across the restart"
        set_mode("ok")
        wait_for(lambda: gaps()[0][1] != 0, timeout=30, what="the gap to close")
        (start, end), = gaps()
        assert start < end
    finally:
        sim.kill()
        sim.wait()

