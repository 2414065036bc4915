"""POST /api/counters/search through the real tallyd, which searches every local network:
run only inside a network namespace of the test's own, with tallyd, its simulated counters and
the browser all inside it."""
import json
import pathlib
import subprocess
import sys

import pytest

from api import Server
from conftest import BINARY_DIR, TALLYD, env, wait_for
from netns import NamespaceUnavailable, netns, start_simulator

SIM = BINARY_DIR / "sim" / "tallyd-sim"
HERE = str(pathlib.Path(__file__).resolve().parent)

# Logs in and searches from inside the namespace; prints the status and the answer.
BROWSER = """
import sys
sys.path.insert(0, sys.argv[1])
from api import Client
c = Client(int(sys.argv[2]))
assert c.login().status == 200
r = c.post("/api/counters/search")
print(r.status)
print(r.text)
"""


@pytest.fixture
def test_network():
    try:
        with netns("10.201.8.1/24") as ns:
            yield ns
    except NamespaceUnavailable as e:
        pytest.skip(f"network namespaces are not permitted here: {e}")


def test_search_adds_the_counters_of_the_local_network(test_network, tmp_path):
    ns = test_network
    for address, serial in (("10.201.8.10", "N-A"), ("10.201.8.200", "N-B")):
        ns.add_host(address)
        start_simulator(SIM, "--address", address, "--port", 3000, "--serial", serial, "--no-control", ns=ns)
    known = {"SerialNumber": "N-B", "Name": "Касса", "Room": "Зал", "IPAddress": "10.201.8.99",
             "Auth": {"Check": False, "Username": "", "Password": ""}}
    server = Server(tmp_path, config={"CounterPort": "3000", "Counters": {"N-B": known}})
    log = open(server.log_path, "ab")
    proc = ns.popen(str(TALLYD), cwd=tmp_path, env=env(), stdout=subprocess.DEVNULL,
                    stderr=log)
    try:
        wait_for(lambda: "serve http on" in server.log() or proc.poll() is not None, what="tallyd to listen")
        assert proc.poll() is None, server.log()
        for _ in range(50):  # the line comes just before the socket listens
            done = ns.run(sys.executable, "-c", BROWSER, HERE, server.port, capture_output=True, text=True,
                          timeout=60, env=env())
            if done.returncode == 0 or "ConnectionRefused" not in done.stderr:
                break
        assert done.returncode == 0, done.stderr
        status, text = done.stdout.split("\n", 1)
        assert status == "200"
        found = {c["serial"]: (c["address"], c["name"], c["room"], c["disconnected"]) for c in json.loads(text)}
        assert found == {"N-A": ("10.201.8.10", "Счётчик 810", "", False),
                         "N-B": ("10.201.8.99", "Касса", "Зал", False)}
    finally:
        proc.terminate()
        proc.wait(10)
        log.close()
