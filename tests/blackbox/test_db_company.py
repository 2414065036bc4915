"""The real tallyd collecting from a simulated counter while other processes use its database:
a tallyd command, the sqlite3 shell, a reader holding a long read transaction, a second server.
None of them may cost a record: after stops at random moments (SIGTERM, SIGKILL) and a full
catch-up, every track and crossing of the simulator is stored exactly once."""
import contextlib
import json
import os
import random
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import BINARY_DIR, TALLYD, env, free_port, run_tallyd, wait_for
from counters_env import sim_records
from netns import start_simulator

SIM = BINARY_DIR / "sim" / "tallyd-sim"
SERIAL = "COMPANY-1"
START = 1700000000
RECORDS = 240
PAGE = 12


def db_path(workdir):
    return workdir / "database" / "tallyd.db"


def stored(workdir):
    """(track times, crossing times) of the counter in the database, one entry per row."""
    if not db_path(workdir).exists():
        return [], []
    # Closed at once: a connection left open would hold a lock that hides the fault under test.
    with contextlib.closing(sqlite3.connect(f"file:{db_path(workdir)}?mode=ro", uri=True, timeout=10)) as db:
        tracks = [t for (t,) in db.execute("SELECT time_out FROM tracks WHERE counter_id = ?", (SERIAL,))]
        crossings = [t for (t,) in db.execute("SELECT time_in FROM intersects WHERE counter_id = ?", (SERIAL,))]
    return tracks, crossings


def stored_counts(workdir):
    try:
        return tuple(map(len, stored(workdir)))
    except sqlite3.OperationalError:  # the server is still creating the tables
        return 0, 0


def log_files_alive(pid, workdir):
    """The server's open descriptors of the database's log and shared memory still name files
    that exist: no other process has deleted them under it."""
    names = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
    wal = [n for n in names if n.endswith("tallyd.db-wal") or n.endswith("tallyd.db-wal (deleted)")]
    return bool(wal) and not any(n.endswith("(deleted)") for n in wal) \
        and (workdir / "database" / "tallyd.db-wal").exists() \
        and (workdir / "database" / "tallyd.db-shm").exists()


class Site:
    """A working directory with one simulated counter and the tallyd runs over it."""

    def __init__(self, workdir, address):
        self.workdir = workdir
        self.data = sim_records(START, RECORDS)
        (workdir / "records.json").write_text(json.dumps(self.data))
        self.sim, port = start_simulator(SIM, "--address", address, "--port", 0, "--serial", SERIAL,
                                         "--records", workdir / "records.json", "--no-control")
        (workdir / "config_server.json").write_text(json.dumps({
            "HTTPPort": str(free_port()), "CounterPort": str(port),
            "CounterCollectTimeout": 1000, "CounterCollectPage": PAGE,
            "Counters": {SERIAL: {"SerialNumber": SERIAL, "IPAddress": address,
                                  "Auth": {"Username": "admin", "Password": "admin"}}},
        }))
        self.log = open(workdir / "tallyd.log", "ab")

    def start(self, times="config_save=500ms"):
        """The server, its configuration saved every 0.5 s (5 s in service)."""
        return subprocess.Popen([str(TALLYD)], cwd=self.workdir, env=env(times),
                                stdout=subprocess.DEVNULL, stderr=self.log)

    def stop(self, proc, sig):
        proc.send_signal(sig)
        proc.wait(timeout=20)

    def log_text(self):
        self.log.flush()
        return (self.workdir / "tallyd.log").read_text(errors="replace")

    def catch_up(self):
        """Runs the server until every record is stored, then stops it: collecting every 0.1 s
        (the configured second is for the stops under test, which must land mid-collection)."""
        proc = self.start("config_save=500ms,collect_pause=100ms")
        try:
            wait_for(lambda: stored_counts(self.workdir) >= (RECORDS, RECORDS), timeout=120,
                     what="every record")
            time.sleep(2.5)  # a further page would show up as a repeat
        finally:
            self.stop(proc, signal.SIGKILL)

    def assert_each_record_once(self):
        tracks, crossings = stored(self.workdir)
        assert sorted(tracks) == [t["TimeOut"] for t in self.data["tracks"]], self.log_text()
        assert sorted(crossings) == [c["TimeIn"] for c in self.data["intersects"]], self.log_text()

    def close(self):
        self.sim.kill()
        self.sim.wait()
        self.log.close()


@pytest.fixture
def site(workdir):
    s = Site(workdir, "127.0.0.34")
    yield s
    s.close()


def set_admin(workdir):
    done = run_tallyd(workdir, "set_admin", "admin", "secret123")
    assert done.returncode == 0, done.stderr


def sqlite3_shell(workdir):
    done = subprocess.run(["sqlite3", str(db_path(workdir)),
                           "select count(*) from tracks; select count(*) from intersects;"],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr


def long_reader(workdir):
    db = sqlite3.connect(str(db_path(workdir)), timeout=10, isolation_level=None)
    try:
        db.execute("BEGIN")
        before = db.execute("SELECT count(*) FROM tracks").fetchone()[0]
        time.sleep(4)  # several pages are stored meanwhile
        assert db.execute("SELECT count(*) FROM tracks").fetchone()[0] == before  # one snapshot
        db.execute("COMMIT")
    finally:
        db.close()


@pytest.mark.parametrize("intruder", [set_admin, sqlite3_shell, long_reader],
                         ids=["set_admin", "sqlite3-shell", "long-read-transaction"])
def test_other_processes_on_the_database_cost_no_record(site, intruder):
    rng = random.Random(f"company-{intruder.__name__}")
    proc = site.start()
    try:
        # Past the first configuration write (every 0.5 s here) with some pages stored.
        wait_for(lambda: stored_counts(site.workdir)[1] >= 2 * PAGE, timeout=30, what="first pages")
        time.sleep(1)
        intruder(site.workdir)
        assert proc.poll() is None
        before = stored_counts(site.workdir)
        wait_for(lambda: stored_counts(site.workdir)[0] > before[0] + PAGE, timeout=20,
                 what="collection going on")
        assert log_files_alive(proc.pid, site.workdir), sorted(os.listdir(site.workdir / "database"))
        time.sleep(rng.uniform(0, 3))
        assert stored_counts(site.workdir) < (RECORDS, RECORDS)  # stopped while still collecting
    finally:
        site.stop(proc, signal.SIGTERM)
    proc = site.start()
    try:
        time.sleep(rng.uniform(2, 5))
    finally:
        site.stop(proc, signal.SIGKILL)
    site.catch_up()
    site.assert_each_record_once()


def test_a_second_server_in_the_same_directory_refuses_to_start(site):
    first = site.start()
    try:
        wait_for(lambda: stored_counts(site.workdir)[1] >= PAGE, timeout=30, what="first pages")
        second = subprocess.run([str(TALLYD)], cwd=site.workdir, env=env(), capture_output=True,
                                text=True, timeout=30)
        assert second.returncode != 0
        assert "Another server is using this database" in second.stderr
        assert len(second.stderr.splitlines()) == 1, second.stderr  # it did nothing else
        assert first.poll() is None
        before = stored_counts(site.workdir)
        wait_for(lambda: stored_counts(site.workdir)[0] > before[0], timeout=20, what="collection")
    finally:
        site.stop(first, signal.SIGTERM)
    site.catch_up()
    site.assert_each_record_once()


def test_a_command_beside_the_server_says_it_may_be_overwritten(site):
    proc = site.start()
    try:
        wait_for(lambda: stored_counts(site.workdir)[0] >= 1, timeout=30, what="first page")
        done = run_tallyd(site.workdir, "set_admin", "admin", "secret123")
        assert done.returncode == 0
        assert "A tallyd server is running in this directory" in done.stderr
    finally:
        site.stop(proc, signal.SIGTERM)
    done = run_tallyd(site.workdir, "set_admin", "admin", "secret123")
    assert "A tallyd server is running" not in done.stderr
