"""`tallyd copy-db <from> <to>` between a SQLite directory and a PostgreSQL schema, both ways:
killed midway and run again, it ends with every table equal, and a server on the copy builds
the same report as the server on the original. Needs the PostgreSQL database that
TALLY_TEST_POSTGRES names (scripts/with-postgres.sh starts one); skipped without it."""
import os
import random
import signal
import subprocess

import pytest

from conftest import TALLYD, env, free_port, wait_for

POSTGRES = os.environ.get("TALLY_TEST_POSTGRES", "")
pytestmark = pytest.mark.skipif(not POSTGRES, reason="TALLY_TEST_POSTGRES names no PostgreSQL")

COUNTERS = {
    "CP-1": {"SerialNumber": "CP-1", "Name": "Вход 1", "Room": "Зал", "IPAddress": "127.0.0.1",
             "Lines": {"Дверь": "gate", "Улица": "pass"}},
    "CP-2": {"SerialNumber": "CP-2", "Name": "Вход 2", "Room": "Зал", "IPAddress": "127.0.0.1",
             "Lines": {"Дверь": "gate"}},
}
YEAR = (1640984400, 1672520399)  # 2022 in Moscow


def schema_url(name):
    return POSTGRES + ("&" if "?" in POSTGRES else "?") + "schema=" + name


def password_of(url):
    userinfo = url.split("://", 1)[1].split("@", 1)[0]
    return userinfo.split(":", 1)[1] if ":" in userinfo else None


def crossings(count, seed, start, end):
    rnd = random.Random(seed)
    step = (end - start) // count
    for i in range(count):
        serial = rnd.choice(["CP-1", "CP-2"])
        line, kind = ("Улица", "pass") if serial == "CP-1" and rnd.random() < 0.3 else ("Дверь", "gate")
        yield serial, start + i * step, line, kind, rnd.choice([1, 1, -1]) if kind == "gate" else 1


def copy_db(workdir, source, target, kill_after=None):
    """Runs copy-db; with kill_after (a progress text), kills it once that line appears.
    The completed output, or None when killed."""
    log = workdir / f"copy-{random.randrange(10**9)}.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen([str(TALLYD), "copy-db", source, target], cwd=workdir, env=env(),
                                stdout=subprocess.DEVNULL, stderr=out)
        try:
            if kill_after is None:
                proc.wait(timeout=600)
                return proc.returncode, log.read_text(encoding="utf-8")
            wait_for(lambda: kill_after in log.read_text(encoding="utf-8") or proc.poll() is not None,
                     timeout=300, what=kill_after)
            assert proc.poll() is None, log.read_text(encoding="utf-8")
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            return None
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def year_report(server):
    admin = server.login()
    tree = admin.get("/api/reports/filter").json()
    r = admin.post("/api/reports", json={"from": YEAR[0], "to": YEAR[1], "filter": tree})
    assert r.status == 200, r
    body = r.json()
    return body["result_rows"], body["result_chart"]


def settings(**more):
    # Nothing answers on the counters' port: no counter is reached.
    return {"Counters": COUNTERS, "CounterPort": str(free_port()), **more}


def test_copy_db_both_ways_survives_kills_and_keeps_reports(api_server_factory):
    original = api_server_factory("original", config=settings()).start()
    # Crossings the server compacts into blocks at its start, then more left as rows, tracks
    # and a stored report.
    with original.db() as conn:
        conn.executemany("insert into intersects (counter_id, time_in, line_name, type, count) "
                         "values (?, ?, ?, ?, ?)", crossings(20_000, 1, YEAR[0], YEAR[0] + 200 * 86400))
    original.stop()
    original.start()
    wait_for(lambda: original.db().execute("select count(*) from intersects").fetchone()[0] == 0,
             timeout=120, what="the closed days compacted")
    original.stop()
    with original.db() as conn:
        conn.executemany("insert into intersects (id, counter_id, time_in, line_name, type, count) "
                         "values ((select max(max_id) from intersect_blocks) + 1 + ?, ?, ?, ?, ?, ?)",
                         ((i, *x) for i, x in enumerate(
                             crossings(45_000, 2, YEAR[0] + 201 * 86400, YEAR[1]))))
        conn.executemany("insert into tracks (counter_id, time_in, time_out, duration, lines, points) "
                         "values (?, ?, ?, 5, '[\"Дверь\"]', x'00112233')",
                         (("CP-1", YEAR[0] + i * 600, YEAR[0] + i * 600 + 5) for i in range(25_000)))

    schema = f"copy_{random.randrange(16**8):08x}"
    url = schema_url(schema)
    source = str(original.workdir / "database")
    assert copy_db(original.workdir, source, url, kill_after="tracks: 10000 rows copied") is None
    assert copy_db(original.workdir, source, url, kill_after="intersects: 20000 rows copied") is None
    code, out = copy_db(original.workdir, source, url)
    assert code == 0, out
    assert "copy-db: done, every table equal" in out
    for table in ("tracks: 25000 rows", "intersects: 45000 rows", "intersect_blocks: 400 rows"):
        assert table in out, out
    secret = password_of(POSTGRES)
    if secret:
        assert secret not in out

    back = original.workdir.parent / "back"
    back.mkdir()
    assert copy_db(back, url, str(back / "database"), kill_after="intersects: 10000 rows copied") is None
    code, out = copy_db(back, url, str(back / "database"))
    assert code == 0 and "every table equal" in out, out

    # Servers on the original, on the PostgreSQL copy and on the copy back build the same report.
    original.start()
    expected = year_report(original)
    original.stop()
    on_postgres = api_server_factory("on-postgres", config=settings(DB={"Name": url}))
    on_postgres.start()
    assert year_report(on_postgres) == expected
    on_postgres.stop()
    on_copy = api_server_factory("on-copy", config=settings(DB={"Name": str(back / "database")}))
    on_copy.start()
    assert year_report(on_copy) == expected
