"""Simulated counters for the counter endpoints' tests: tallyd-sim processes on loopback
addresses sharing one port (the server's CounterPort), each with its control endpoint.

    sim = Sim("127.0.41.2", port, serial="S1")      # started; sim.stop() by its own PID
    sim.state()["username"], sim.requests(), sim.ctl("/mode?set=refuse")
"""
import json
import re
import subprocess
import urllib.request

from conftest import BINARY_DIR

SIM = BINARY_DIR / "sim" / "tallyd-sim"
READY = re.compile(r"listening https://(\S+):(\d+)/countersign control http://(\S+):(\d+) serial (.*)")


class Sim:
    def __init__(self, address, port, serial, *args):
        self.proc = subprocess.Popen([str(SIM), "--address", address, "--port", str(port), "--serial", serial,
                                      *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        m = READY.fullmatch(line)
        if not m:
            self.stop()
            raise RuntimeError(f"tallyd-sim did not start: {line!r}")
        self.address, self.port, self.serial = address, port, serial
        self.control = f"http://{m[3]}:{m[4]}"

    def ctl(self, target, body=None):
        req = urllib.request.Request(self.control + target, data=body, method="POST" if body else "GET")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def state(self):
        return self.ctl("/state")

    def requests(self, path=None):
        """The device requests it got, oldest first; only those whose path ends with `path`."""
        log = self.ctl("/requests")
        return [r for r in log if path is None or r["target"].split("?")[0].endswith(path)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def counter_record(serial, address, name="", room="", user="admin", password="admin", check=True):
    """A counter as the configuration file holds it."""
    return {"SerialNumber": serial, "IPAddress": address, "Name": name, "Room": room,
            "Auth": {"Check": check, "Username": user, "Password": password}}


def summary(serial, address, name="", room="", auth=True, disconnected=False):
    """A counter as GET /api/counters lists it (no live counts)."""
    return {"address": address, "auth": auth, "disconnected": disconnected, "enters": 0, "exits": 0,
            "name": name, "passed": 0, "room": room, "serial": serial}


def sim_records(start, count, step=10):
    """`count` tracks and crossings for tallyd-sim --records, `step` seconds apart from `start`:
    one "gate" line "L1", enters and exits in turn."""
    tracks = [{"TimeOut": start + step * i, "Duration": 4, "Lines": ["L1"],
               "Points": [{"x": 0.1, "y": 0.2 + i / (10 * count)}, {"x": 0.9, "y": 0.5}]} for i in range(count)]
    crossings = [{"TimeIn": start + step * i + 3, "LineName": "L1", "Type": "gate", "Count": 1 if i % 2 else -1}
                 for i in range(count)]
    return {"tracks": tracks, "intersects": crossings}
