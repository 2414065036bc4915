"""What only the PostgreSQL storage has, through the real tallyd and tallyd-sim: a database
server that is not there at start-up, one that goes away while the server collects and comes
back, and many servers sharing one database (a schema each). Runs with
TALLY_TEST_BACKEND=postgres under scripts/with-postgres.sh (the test blackbox_pg_postgres)."""
import concurrent.futures
import contextlib
import json
import time
import urllib.parse

import pytest

import backend
from api import Server
from conftest import BINARY_DIR, free_port, run_tallyd, wait_for
from counters_env import counter_record, sim_records
from netns import start_simulator

pytestmark = [pytest.mark.storage,
              pytest.mark.skipif(not backend.ON_POSTGRES, reason="needs TALLY_TEST_BACKEND=postgres")]

SIM = BINARY_DIR / "sim" / "tallyd-sim"
SERIAL = "PG-1"
START = 1700000000  # 2023-11-15 01:13 in Moscow


@contextlib.contextmanager
def simulator(workdir, address, records):
    """tallyd-sim serving exactly `records` as SERIAL; its port."""
    path = workdir / "records.json"
    path.write_text(json.dumps(records))
    proc, port = start_simulator(SIM, "--address", address, "--port", 0, "--serial", SERIAL,
                                 "--records", path, "--no-control")
    try:
        yield port
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def collecting(address, port, page):
    """The settings of a server collecting SERIAL at `address` with the shortest pause."""
    return {"CounterPort": str(port), "CounterCollectTimeout": 1000, "CounterCollectPage": page,
            "Counters": {SERIAL: counter_record(SERIAL, address, name="Касса", room="Зал")}}


def records_on_the_entrance(start, count, step):
    """sim_records whose crossings are on the simulator's own gate line (the server takes the
    counter's lines from it), so that reports count them."""
    records = sim_records(start, count, step)
    for crossing in records["intersects"]:
        crossing["LineName"] = "Вход"
    return records


def stored(workdir):
    """(sorted track times, sorted crossing times) of SERIAL, crossings from rows and blocks."""
    if not backend.exists(workdir):
        return [], []
    with contextlib.closing(backend.connect(workdir)) as db:
        if not db.table_exists("intersects"):
            return [], []
        tracks = [t for (t,) in db.execute("select time_out from tracks where counter_id = ?", (SERIAL,))]
        crossings = [t for (t,) in db.execute("select time_in from intersects where counter_id = ?", (SERIAL,))]
        blocks = db.execute("select count(*) from intersect_blocks").fetchone()[0] \
            if db.table_exists("intersect_blocks") else 0
    assert blocks == 0, "the records span one day: nothing to compact"
    return sorted(tracks), sorted(crossings)


def expected(records):
    return [t["TimeOut"] for t in records["tracks"]], [c["TimeIn"] for c in records["intersects"]]


def statuses(client, target, requests=32):
    """The statuses of `requests` GETs of `target`, eight at a time (so that many of the
    server's request threads answer)."""
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return set(pool.map(lambda _: client.get(target).status, range(requests)))


def unreachable_uri(port):
    parts = urllib.parse.urlsplit(backend.POSTGRES_URI)
    netloc = f"{parts.username}:{parts.password}@{parts.hostname}:{port}"
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc))


def names_the_database(line, schema):
    return "127.0.0.1" in line and "tally" in line and schema in line


def test_an_unreachable_database_stops_start_up_with_one_line_that_keeps_the_password(workdir):
    schema = backend.schema_of(workdir)
    (workdir / "config_server.json").write_text(json.dumps({
        "HTTPPort": str(free_port()),
        "DB": {"Name": backend.uri_with_schema(unreachable_uri(free_port()), schema)}}))
    result = run_tallyd(workdir)
    assert result.returncode != 0
    assert backend.password() not in result.stderr + result.stdout
    assert [line for line in result.stderr.splitlines() if names_the_database(line, schema)], result.stderr


def test_a_normal_start_names_the_database_and_never_logs_the_password(api_server):
    schema = backend.schema_of(api_server.workdir)
    admin = api_server.login()
    assert admin.get("/api/session/all").status == 200
    api_server.stop()
    lines = api_server.log_lines()
    assert not [line for line in lines if backend.password() in line]
    assert [line for line in lines if names_the_database(line, schema)], lines


def test_collection_survives_the_database_going_away_and_stores_every_record_once(tmp_path):
    # 40 records 10 s apart, 4 a page with a pause of a second: about ten cycles of collection.
    records = sim_records(START, 40, 10)
    with simulator(tmp_path, "127.0.0.51", records) as port:
        server = Server(tmp_path, config=collecting("127.0.0.51", port, page=4)).start()
        try:
            admin = server.login()
            tree = admin.get("/api/reports/filter").json()
            made = admin.post("/api/reports", json={"from": START, "to": START + 3600, "filter": tree})
            assert made.status == 200, made
            export = f"/api/reports/{made.json()['id']}/export/json"
            # Every request thread of the server has used its connection before the outage.
            assert statuses(admin, export) == {200}
            wait_for(lambda: len(stored(server.workdir)[0]) >= 8, timeout=60, what="collection under way")

            assert len(stored(server.workdir)[0]) < len(records["tracks"]), "collection ended too soon"
            backend.stop_postgres()
            try:
                down_since = time.monotonic()
                assert statuses(admin, export) == {500}
                # What needs no database still answers: a page, and a stranger's session check.
                assert server.client().get("/").status == 200
                assert server.client().get("/api/session").status == 403
                time.sleep(max(0.0, 12 - (time.monotonic() - down_since)))
                assert server.alive(), server.log()
            finally:
                backend.start_postgres()

            want = expected(records)
            wait_for(lambda: stored(server.workdir) == want or
                     len(stored(server.workdir)[0]) > len(want[0]), timeout=90, what="every record")
            assert stored(server.workdir) == want
            # No connection lost in the outage fails a request once the database is back.
            assert statuses(admin, export) == {200}
            assert server.alive()
            assert backend.password() not in server.log()
        finally:
            server.stop()


def test_ten_servers_in_one_database_report_what_sqlite_reports(tmp_path):
    # Ninety days of records, one every 36 hours: the report has rows for four months.
    records = records_on_the_entrance(START, 60, 36 * 3600)
    with simulator(tmp_path, "127.0.0.52", records) as port:
        settings = collecting("127.0.0.52", port, page=1000)
        servers = []
        for i in range(10):
            (tmp_path / f"pg{i}").mkdir()
            servers.append(Server(tmp_path / f"pg{i}", config=settings))
        (tmp_path / "sqlite").mkdir()
        reference = Server(tmp_path / "sqlite", config=dict(settings, DB={"Name": "database"}))
        everyone = [reference, *servers]
        try:
            with concurrent.futures.ThreadPoolExecutor(len(everyone)) as pool:
                list(pool.map(Server.start, everyone))
            last = tuple(max(times) for times in expected(records))
            for server in everyone:
                wait_for(lambda: all(p > t for p, t in zip(positions(server), last)), timeout=90,
                         what=f"every record in {server.workdir.name}")
            reports = [year_and_months(server) for server in everyone]
        finally:
            for server in everyone:
                server.stop()
    # The ten did store in PostgreSQL, each in its schema.
    assert all(backend.exists(s.workdir) and not (s.workdir / "database").exists() for s in servers)
    assert len({row["Month"] for row in reports[0]}) > 3, reports[0]
    for server, rows in zip(servers, reports[1:]):
        assert rows == reports[0], server.workdir.name


def positions(server):
    """(track, crossing) position of SERIAL in `server`'s storage: past the last record it has."""
    if not backend.exists(server.workdir):
        return 0, 0
    with contextlib.closing(backend.connect(server.workdir)) as db:
        if not db.table_exists("positions"):
            return 0, 0
        row = db.execute("select last_track_time, last_intersect_time from positions where serial = ?",
                         (SERIAL,)).fetchone()
    return row or (0, 0)


def year_and_months(server):
    """The rows of a report over every collected day with the whole filter."""
    admin = server.login()
    tree = admin.get("/api/reports/filter").json()
    r = admin.post("/api/reports", json={"from": START - 86400, "to": START + 100 * 86400, "filter": tree})
    assert r.status == 200, r
    return r.json()["result_rows"]
