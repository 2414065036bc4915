"""The real tallyd collecting from a simulated counter, killed with SIGKILL at random
moments: after the restarts the database holds every record of the counter exactly once,
also when the records span days that the server compacts into blocks while it collects."""
import contextlib
import json
import random
import signal
import subprocess
import time

import pytest

import backend
from conftest import BINARY_DIR, TALLYD, env, free_port, wait_for
from counters_env import sim_records
from netns import start_simulator

pytestmark = pytest.mark.storage

SIM = BINARY_DIR / "sim" / "tallyd-sim"
START = 1700000000
RECORDS = 45


def varint(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, pos
        shift += 7


def unzigzag(v):
    return (v >> 1) ^ -(v & 1)


def block_times(data):
    """The crossing times of one stored block (format 1: see src/db/blocks.h)."""
    assert data[0] == 1
    count, pos = varint(data, 1)
    pairs, pos = varint(data, pos)
    for _ in range(2 * pairs):  # line name and type, length-prefixed
        size, pos = varint(data, pos)
        pos += size
    _, pos = varint(data, pos)  # the lengths of the time, id and symbol columns
    _, pos = varint(data, pos)
    _, pos = varint(data, pos)
    times = []
    for i in range(count):
        v, pos = varint(data, pos)
        times.append(unzigzag(v) if i == 0 else times[-1] + v)
    return times


def stored(workdir):
    """(track times, crossing times, crossings kept in blocks) in the database, one entry per
    record: crossings from rows and from compacted blocks."""
    if not backend.exists(workdir):
        return [], [], 0
    with contextlib.closing(backend.connect(workdir, readonly=True)) as db:
        if not db.table_exists("intersects"):  # the server is still creating the tables
            return [], [], 0
        tracks = [t for (t,) in db.execute("SELECT time_out FROM tracks WHERE counter_id = 'KILL-1'")]
        crossings = [t for (t,) in db.execute("SELECT time_in FROM intersects WHERE counter_id = 'KILL-1'")]
        in_blocks = []
        if db.table_exists("intersect_blocks"):
            for (data,) in db.execute("SELECT bytes FROM intersect_blocks WHERE counter_id = 'KILL-1'"):
                in_blocks += block_times(data)
    return tracks, crossings + in_blocks, len(in_blocks)


def start_tallyd(workdir, log, times=None):
    return subprocess.Popen([str(TALLYD)], cwd=workdir, env=env(times), stdout=subprocess.DEVNULL,
                            stderr=log)


# Ten seconds apart: all within a day. Three hours apart: five and a half days, whose closed
# days are compacted into blocks at every start and every 30 s between the kills.
@pytest.mark.parametrize("step", [10, 3 * 3600], ids=["one-day", "compacted-days"])
def test_sigkill_at_random_moments_loses_and_repeats_nothing(workdir, step):
    data = sim_records(START, RECORDS, step)
    (workdir / "records.json").write_text(json.dumps(data))
    sim, port = start_simulator(SIM, "--address", "127.0.0.31", "--port", 0, "--serial", "KILL-1",
                                "--records", workdir / "records.json", "--no-control")
    try:
        (workdir / "config_server.json").write_text(json.dumps(backend.with_storage(workdir, {
            "HTTPPort": str(free_port()), "CounterPort": str(port),
            "CounterCollectTimeout": 1000, "CounterCollectPage": 4,
            "Counters": {"KILL-1": {"SerialNumber": "KILL-1", "IPAddress": "127.0.0.31",
                                    "Auth": {"Username": "admin", "Password": "admin"}}},
        })))
        rng = random.Random(20231114)
        with open(workdir / "tallyd.log", "ab") as log:
            for _ in range(6):
                proc = start_tallyd(workdir, log)
                time.sleep(rng.uniform(1.5, 4.5))
                proc.send_signal(signal.SIGKILL)
                proc.wait()
            killed_with = stored(workdir)
            # The rest, collected every 0.1 s (the kills land in the configured second's pauses).
            proc = start_tallyd(workdir, log, "collect_pause=100ms")
            try:
                wait_for(lambda: tuple(map(len, stored(workdir)[:2])) >= (RECORDS, RECORDS), timeout=90,
                         what="every record")
            finally:
                proc.send_signal(signal.SIGKILL)
                proc.wait()
    finally:
        sim.kill()
        sim.wait()

    # The kills fell while collection was under way, not before it began or after it ended.
    assert 0 < len(killed_with[0]) < RECORDS, (workdir / "tallyd.log").read_text()
    tracks, crossings, in_blocks = stored(workdir)
    assert sorted(tracks) == [t["TimeOut"] for t in data["tracks"]]
    assert sorted(crossings) == [c["TimeIn"] for c in data["intersects"]]
    if step > 86400 / RECORDS:
        assert in_blocks > 0, "no closed day was compacted"
