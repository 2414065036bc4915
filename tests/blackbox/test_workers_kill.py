"""The real tallyd collecting from a simulated counter, killed with SIGKILL at random
moments: after the restarts the database holds every record of the counter exactly once."""
import contextlib
import json
import random
import signal
import sqlite3
import subprocess
import time

from conftest import BINARY_DIR, TALLYD, env, free_port, wait_for
from counters_env import sim_records
from netns import start_simulator

SIM = BINARY_DIR / "sim" / "tallyd-sim"
START = 1700000000
RECORDS = 45


def stored(workdir):
    """(track times, crossing times) in the database, one entry per row."""
    path = workdir / "database" / "tallyd.db"
    if not path.exists():
        return [], []
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)) as db:
        tracks = [t for (t,) in db.execute("SELECT time_out FROM tracks WHERE counter_id = 'KILL-1'")]
        crossings = [t for (t,) in db.execute("SELECT time_in FROM intersects WHERE counter_id = 'KILL-1'")]
    return tracks, crossings


def start_tallyd(workdir, log):
    return subprocess.Popen([str(TALLYD)], cwd=workdir, env=env(), stdout=subprocess.DEVNULL, stderr=log)


def test_sigkill_at_random_moments_loses_and_repeats_nothing(workdir):
    data = sim_records(START, RECORDS)
    (workdir / "records.json").write_text(json.dumps(data))
    sim, port = start_simulator(SIM, "--address", "127.0.0.31", "--port", 0, "--serial", "KILL-1",
                                "--records", workdir / "records.json", "--no-control")
    try:
        (workdir / "config_server.json").write_text(json.dumps({
            "HTTPPort": str(free_port()), "CounterPort": str(port),
            "CounterCollectTimeout": 1000, "CounterCollectPage": 4,
            "Counters": {"KILL-1": {"SerialNumber": "KILL-1", "IPAddress": "127.0.0.31",
                                    "Auth": {"Username": "admin", "Password": "admin"}}},
        }))
        rng = random.Random(20231114)
        with open(workdir / "tallyd.log", "ab") as log:
            for _ in range(6):
                proc = start_tallyd(workdir, log)
                time.sleep(rng.uniform(1.5, 4.5))
                proc.send_signal(signal.SIGKILL)
                proc.wait()
            killed_with = stored(workdir)
            proc = start_tallyd(workdir, log)
            try:
                wait_for(lambda: tuple(map(len, stored(workdir))) >= (RECORDS, RECORDS), timeout=90,
                         what="every record")
            finally:
                proc.send_signal(signal.SIGKILL)
                proc.wait()
    finally:
        sim.kill()
        sim.wait()

    # The kills fell while collection was under way, not before it began or after it ended.
    assert 0 < len(killed_with[0]) < RECORDS, (workdir / "tallyd.log").read_text()
    tracks, crossings = stored(workdir)
    assert sorted(tracks) == [t["TimeOut"] for t in data["tracks"]]
    assert sorted(crossings) == [c["TimeIn"] for c in data["intersects"]]
