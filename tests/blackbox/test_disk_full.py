"""The real tallyd collecting from a simulated counter onto a disk that fills up: its working
directory (configuration and database) is a small tmpfs mounted in a mount namespace of its
own. While the disk is full, collection stores nothing and moves no position, the API keeps
answering (report creation fails with 500), and the configuration file stays whole; once
space is freed, collection resumes and every record is stored exactly once."""
import json
import os
import shutil
import socket
import subprocess
import sys
import time

import pytest

from api import ADMIN, PASSWORD, Client
from conftest import BINARY_DIR, TALLYD, env, free_port, wait_for
from counters_env import sim_records
from netns import start_simulator

SIM = BINARY_DIR / "sim" / "tallyd-sim"
START = 1700000000
RECORDS = 2000
SERIAL = "FULL-1"


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def unshare_available():
    probe = ["unshare", "--mount", "true"] if os.geteuid() == 0 else ["unshare", "--mount", "--map-root-user", "true"]
    return shutil.which("unshare") and subprocess.run(probe, capture_output=True).returncode == 0


class OnSmallDisk:
    """tallyd whose working directory is a fresh tmpfs of `size` seen only by its process;
    the test reaches the files through /proc/<pid>/root."""

    def __init__(self, seed_dir, mount_dir, size, log):
        user = [] if os.geteuid() == 0 else ["--map-root-user"]
        script = 'mount -t tmpfs -o size="$1" tallyd-disk "$2" && cp -a "$3/." "$2/" && cd "$2" && exec "$4"'
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", *user, "sh", "-c", script,
                                      "sh", size, str(mount_dir), str(seed_dir), str(TALLYD)],
                                     env=env(), stdout=subprocess.DEVNULL, stderr=log)
        self.dir = mount_dir
        self.root = f"/proc/{self.proc.pid}/root{mount_dir}"

    def path(self, name):
        return f"{self.root}/{name}"

    def stored(self):
        """(track times, crossing times) of the counter, one entry per stored row. Read from
        inside the namespace: SQLite resolves /proc/<pid>/root to the path it names."""
        query = ("import json, sqlite3, sys\n"
                 "db = sqlite3.connect(f'file:{sys.argv[1]}?mode=ro', uri=True, timeout=10)\n"
                 "q = 'SELECT {} FROM {} WHERE counter_id = ? ORDER BY 1'\n"
                 "print(json.dumps([[t for (t,) in db.execute(q.format(c, table), (sys.argv[2],))]\n"
                 "                  for c, table in (('time_out', 'tracks'), ('time_in', 'intersects'))]))\n")
        done = subprocess.run(["nsenter", "--target", str(self.proc.pid), "--mount", sys.executable, "-c", query,
                               f"{self.dir}/database/tallyd.db", SERIAL], capture_output=True, text=True,
                              timeout=30)
        assert done.returncode == 0, done.stderr
        tracks, crossings = json.loads(done.stdout)
        return tracks, crossings

    def config(self):
        with open(self.path("config_server.json"), encoding="utf-8") as f:
            return json.load(f)

    def fill(self):
        """Writes a file until the disk refuses more; its size."""
        written = 0
        with open(self.path("filler"), "wb", buffering=0) as f:
            chunk = b"\0" * 65536
            while True:
                try:
                    written += f.write(chunk)
                except OSError:
                    break
            for size in (4096, 512, 1):
                try:
                    while True:
                        written += f.write(b"\0" * size)
                except OSError:
                    pass
        return written

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


@pytest.mark.skipif(not unshare_available(), reason="mount namespaces are not permitted here")
def test_a_full_disk_stops_collection_without_loss_and_it_resumes_once_freed(tmp_path):
    data = sim_records(START, RECORDS)
    (tmp_path / "records.json").write_text(json.dumps(data))
    sim, sim_port = start_simulator(SIM, "--address", "127.0.0.61", "--port", 0, "--serial", SERIAL,
                                    "--records", tmp_path / "records.json", "--no-control")
    seed = tmp_path / "seed"
    seed.mkdir()
    http_port = free_port()
    (seed / "config_server.json").write_text(json.dumps({
        "HTTPPort": str(http_port), "CounterPort": str(sim_port),
        "CounterCollectTimeout": 1000, "CounterCollectPage": 100,
        "Counters": {SERIAL: {"SerialNumber": SERIAL, "IPAddress": "127.0.0.61", "Room": "Зал",
                              "Auth": {"Username": "admin", "Password": "admin"}}},
    }))
    done = subprocess.run([str(TALLYD), "set_admin", ADMIN, PASSWORD], cwd=seed, env=env(),
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    shutil.rmtree(seed / "database")
    disk = tmp_path / "disk"
    disk.mkdir()
    log_path = tmp_path / "tallyd.log"
    with open(log_path, "wb") as log:
        server = OnSmallDisk(seed, disk, "8m", log)
    log_text = lambda: log_path.read_text(encoding="utf-8", errors="replace")
    try:
        wait_for(lambda: "serve http on" in log_text() or server.proc.poll() is not None, what="tallyd to listen")
        assert server.proc.poll() is None, log_text()
        wait_for(lambda: accepts(http_port), what="tallyd to accept connections")
        admin = Client(http_port)
        assert admin.login().status == 200
        tree = admin.get("/api/reports/filter").json()
        wait_for(lambda: len(server.stored()[0]) >= 100, what="the first page of tracks")

        assert server.fill() > 0
        wait_for(lambda: "disk is full" in log_text(), what="collection to meet the full disk")
        stalled = server.stored()
        time.sleep(3)
        assert server.stored() == stalled
        assert 0 < len(stalled[0]) < RECORDS
        # The API answers; what needs the disk fails with an error, and nothing more.
        assert admin.get("/api/counters").status == 200
        r = admin.post("/api/reports", json={"from": START, "to": START + 86400, "filter": tree})
        assert r.status == 500, r
        assert admin.get("/api/session").status == 200
        assert server.config()["Counters"][SERIAL]["SerialNumber"] == SERIAL
        assert server.proc.poll() is None

        os.unlink(server.path("filler"))
        expected = ([t["TimeOut"] for t in data["tracks"]], [c["TimeIn"] for c in data["intersects"]])
        wait_for(lambda: server.stored() == expected, timeout=120, what="every record to be stored")
        last = data["intersects"][-1]["TimeIn"]
        wait_for(lambda: server.config()["Counters"][SERIAL]["LastIntersectTime"] == last + 1,
                 what="the saved collection position")
        assert admin.post("/api/reports", json={"from": START, "to": START + 86400, "filter": tree}).status == 200
    finally:
        server.stop()
        sim.kill()
        sim.wait()
