"""`tallyd backup` beside a collecting server and `tallyd restore` into another working
directory: the restored server reports exactly what the original does over the backed-up
records; a restore is refused while a server runs and for a file that is no sound database
of ours, and then replaces nothing."""
import contextlib
import hashlib
import io
import json
import os
import re
import sqlite3
import stat
import subprocess
import time

import openpyxl

import pytest

from api import Server
from conftest import BINARY_DIR, SOURCE_DIR, run_tallyd, wait_for
from counters_env import sim_records
from netns import start_simulator

SIM = BINARY_DIR / "sim" / "tallyd-sim"
SERIAL = "BACKUP-1"
START = 1700000000
RECORDS = 60
FORMATS = ["txt", "csv", "json", "xml", "xlsx", "pdf"]

pytestmark = pytest.mark.skipif(os.environ.get("TALLY_TEST_BACKEND") == "postgres",
                                reason="backups of the SQLite file; PostgreSQL has pg_dump")


def stored_crossings(path):
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as db:
        if not db.execute("select 1 from sqlite_master where name = 'intersects'").fetchone():
            return 0
        return db.execute("select count(*) from intersects").fetchone()[0]


def crossing_position(path):
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as db:
        return db.execute("select last_intersect_time from positions where serial = ?",
                          (SERIAL,)).fetchone()[0]


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def dated_content(fmt, data):
    """What an XLSX or PDF export says, without the creation date stamped into the file."""
    if fmt == "xlsx":
        sheets = openpyxl.load_workbook(io.BytesIO(data)).worksheets
        return [[[cell.value for cell in row] for row in sheet.iter_rows()] for sheet in sheets]
    done = subprocess.run(["pdftotext", "-layout", "-", "-"], input=data, capture_output=True)
    assert done.returncode == 0 and data.startswith(b"%PDF-")
    # Its title names the report's number and creation minute: two reports a second apart
    # may fall into two minutes.
    text, titles = re.subn(r"Отчёт №\d+ от \d\d\.\d\d\.\d{4} \d\d:\d\d", "Отчёт", done.stdout.decode(), count=1)
    assert titles == 1, text
    return text


def report(server, start, end):
    """The report over [start, end] and its exports: the text formats byte for byte, the
    dated ones (their date is the report's creation) by content. The report's number and
    creation time are left out: they are the server's own."""
    admin = server.login()
    tree = admin.get("/api/reports/filter").json()
    r = admin.post("/api/reports", json={"from": start, "to": end, "filter": tree})
    assert r.status == 200, r
    made = r.json()
    exports = {}
    for fmt in FORMATS:
        e = admin.get(f"/api/reports/{made['id']}/export/{fmt}")
        assert e.status == 200, (fmt, e)
        exports[fmt] = dated_content(fmt, e.body) if fmt in ("xlsx", "pdf") else e.body
    for key in ("id", "created_at"):
        del made[key]
    return made, exports


@pytest.fixture
def collecting(tmp_path):
    """A server collecting slowly from a simulated counter with RECORDS of history."""
    data = sim_records(START, RECORDS, 600)
    for crossing in data["intersects"]:
        crossing["LineName"] = "Вход"  # a line the simulator lists, so that reports count it
    (tmp_path / "records.json").write_text(json.dumps(data))
    sim, port = start_simulator(SIM, "--address", "127.0.0.41", "--port", 0, "--serial", SERIAL,
                                "--records", tmp_path / "records.json", "--no-control")
    (tmp_path / "original").mkdir()
    server = Server(tmp_path / "original", config={
        "Dir": {"Fonts": str(SOURCE_DIR / "fonts")},
        "CounterPort": str(port), "CounterCollectTimeout": 1000, "CounterCollectPage": 4,
        "Counters": {SERIAL: {"SerialNumber": SERIAL, "IPAddress": "127.0.0.41", "Name": "Вход",
                              "Room": "Зал", "Auth": {"Username": "admin", "Password": "admin"}}},
    })
    try:
        yield server.start()
    finally:
        server.stop()
        sim.kill()
        sim.wait()


def test_a_backup_taken_while_collecting_restores_to_the_same_reports(collecting, tmp_path):
    original = collecting
    db_file = original.workdir / "database" / "tallyd.db"
    wait_for(lambda: stored_crossings(db_file) >= 12, timeout=60, what="some crossings")
    backup = tmp_path / "saved.db"
    done = run_tallyd(original.workdir, "backup", str(backup))
    assert done.returncode == 0, done.stderr
    assert stat.S_IMODE(backup.stat().st_mode) == 0o600
    taken = stored_crossings(backup)
    assert 12 <= taken < RECORDS, "the backup fell outside the collection"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []

    # While the original runs, its directory is not restored into.
    refused = run_tallyd(original.workdir, "restore", str(backup))
    assert refused.returncode == 1
    assert "a tallyd server is running in this directory" in refused.stderr
    assert not list((original.workdir / "database").glob("*.before-restore"))

    # A fresh directory with the original's settings, the counter without credentials so
    # that nothing more is collected there.
    (tmp_path / "restored").mkdir()
    config = original.config()
    config["Counters"][SERIAL]["Auth"] = {"Username": "", "Password": ""}
    del config["HTTPPort"]
    restored = Server(tmp_path / "restored", config=config, admin=None)
    done = run_tallyd(restored.workdir, "restore", str(backup))
    assert done.returncode == 0, done.stderr
    assert stored_crossings(restored.workdir / "database" / "tallyd.db") == taken
    restored.start()
    try:
        # Every crossing before the backup's position is in both databases; the original
        # goes on collecting only after it.
        wait_for(lambda: stored_crossings(db_file) == RECORDS, timeout=120, what="the rest")
        end = crossing_position(backup) - 1
        theirs = report(restored, START - 3600, end)
        time.sleep(1.1)  # made in another second: the dated exports differ in their dates
        ours = report(original, START - 3600, end)
        assert ours[0]["result_rows"] and theirs[0] == ours[0]
        assert [f for f in FORMATS if theirs[1][f] != ours[1][f]] == []
    finally:
        restored.stop()


def foreign_database(path):
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute("create table notes (text)")
        db.execute("pragma user_version = 3")
        db.commit()


def torn_pages(path, source):
    data = bytearray(source.read_bytes())
    data[3 * 4096:6 * 4096] = b"\xa5" * (3 * 4096)
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("make, reason", [
    (lambda path, good: path.write_bytes(b"not a database\n" * 100), "file is not a database"),
    (torn_pages, ""),
    (lambda path, good: foreign_database(path), "is not a database of this program"),
    (lambda path, good: None, "no such file"),
], ids=["garbage", "torn-pages", "foreign", "missing"])
def test_restore_refuses_a_bad_file_and_replaces_nothing(tmp_path, make, reason):
    workdir = tmp_path / "site"
    workdir.mkdir()
    assert run_tallyd(workdir, "set_admin", "admin", "pw").returncode == 0
    good = tmp_path / "good.db"
    assert run_tallyd(workdir, "backup", str(good)).returncode == 0
    bad = tmp_path / "bad.db"
    make(bad, good)
    database = workdir / "database"
    before = {p.name: digest(p) for p in database.iterdir()}

    done = run_tallyd(workdir, "restore", str(bad))
    assert done.returncode == 1
    assert "restore failed, the database is left as it was" in done.stderr
    assert reason in done.stderr
    assert {p.name: digest(p) for p in database.iterdir()} == before


def test_a_failed_backup_leaves_the_target_as_it_was(tmp_path):
    target = tmp_path / "kept.db"
    target.write_text("the last good backup")
    (tmp_path / "empty").mkdir()
    done = run_tallyd(tmp_path / "empty", "backup", str(target))  # no database here
    assert done.returncode == 1 and "backup failed" in done.stderr
    assert target.read_text() == "the last good backup"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty", "kept.db"]


@pytest.mark.parametrize("command", ["backup", "restore"])
def test_postgres_storage_is_left_to_its_own_tools(tmp_path, command):
    (tmp_path / "config_server.json").write_text(json.dumps(
        {"DB": {"Name": "postgres://tally@127.0.0.1:1/tally?schema=site"}}))
    done = run_tallyd(tmp_path, command, str(tmp_path / "copy.db"))
    assert done.returncode == 1
    assert ("pg_dump" if command == "backup" else "pg_restore") in done.stderr
    assert not (tmp_path / "copy.db").exists()
