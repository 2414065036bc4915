"""What outside tools read on PostgreSQL: two sites' servers in two schemas of one database,
their hourly counts in tallyd_shared.hourly_counts under the counters' rooms and names, and
the role of docs/postgres-reader.sql, which reads that view and nothing else. Needs the
PostgreSQL database that TALLY_TEST_POSTGRES names, its user allowed to create roles
(scripts/with-postgres.sh makes such a one); skipped without it."""
import os
import random
import subprocess
import urllib.parse

import pytest

from conftest import SOURCE_DIR, free_port, wait_for

POSTGRES = os.environ.get("TALLY_TEST_POSTGRES", "")
pytestmark = pytest.mark.skipif(not POSTGRES, reason="TALLY_TEST_POSTGRES names no PostgreSQL")


def psql(url, sql, *extra, check=True):
    done = subprocess.run(["psql", url, "-X", "-At", "-v", "ON_ERROR_STOP=1", *extra, "-c", sql],
                          capture_output=True, text=True, timeout=60)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def as_user(url, user, password):
    parts = urllib.parse.urlsplit(url)
    host = parts.netloc.rsplit("@", 1)[-1]
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{user}:{password}@{host}"))


def site(api_server_factory, name, schema, serial, room):
    counters = {serial: {"SerialNumber": serial, "Name": f"Касса {serial}", "Room": room,
                         "IPAddress": "127.0.0.1", "Lines": {"Вход": "gate"}}}
    sep = "&" if "?" in POSTGRES else "?"
    server = api_server_factory(name, config={
        "Counters": counters, "CounterPort": str(free_port()),
        "DB": {"Name": f"{POSTGRES}{sep}schema={schema}"}})
    return server.start()


def test_the_shared_view_lists_every_site_and_its_reader_reads_nothing_else(api_server_factory):
    tag = f"{random.randrange(16**6):06x}"
    a, b = f"site_a_{tag}", f"site_b_{tag}"
    first = site(api_server_factory, "a", a, "VA-1", "Зал А")
    psql(POSTGRES, f"INSERT INTO {a}.counter_hours VALUES ('VA-1', 1640995200, 'Вход', 'gate', 5, 2)")
    first.stop()
    second = site(api_server_factory, "b", b, "VB-1", "Зал Б")
    psql(POSTGRES, f"INSERT INTO {b}.counter_hours VALUES ('VB-1', 1640995200, 'Вход', 'gate', 7, 1)")
    # Each server copies its counters into its schema within a saver tick of its start.
    wait_for(lambda: psql(POSTGRES, f"SELECT count(*) FROM {b}.counters").stdout.strip() == "1",
             what="the counters copied")
    second.stop()

    user = psql(POSTGRES, "SELECT current_user").stdout.strip()
    done = subprocess.run(["psql", POSTGRES, "-X", "-q", "-v", f"server_role={user}", "-f",
                           str(SOURCE_DIR / "docs" / "postgres-reader.sql")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    reader, secret = f"reader_{tag}", f"pw-{tag}"
    psql(POSTGRES, f"CREATE ROLE {reader} LOGIN PASSWORD '{secret}' IN ROLE tallyd_reader")
    try:
        as_reader = as_user(POSTGRES, reader, secret)
        rows = psql(as_reader, "SELECT site, room, counter, line, type, hour_utc, enters, exits "
                    f"FROM tallyd_shared.hourly_counts WHERE site IN ('{a}', '{b}') ORDER BY site",
                    "-F", "|").stdout.splitlines()
        assert [r.split("|")[:5] + r.split("|")[6:] for r in rows] == [
            [a, "Зал А", "Касса VA-1", "Вход", "gate", "5", "2"],
            [b, "Зал Б", "Касса VB-1", "Вход", "gate", "7", "1"]]
        for refused in ("CREATE TABLE tallyd_shared.notes (a int)",
                        f"SELECT count(*) FROM {a}.intersects",
                        f"SELECT count(*) FROM {b}.counters",
                        f"DELETE FROM {a}.counter_hours"):
            done = psql(as_reader, refused, check=False)
            assert done.returncode != 0 and "permission denied" in done.stderr, (refused, done.stderr)
    finally:
        psql(POSTGRES, f"DROP ROLE {reader}")
