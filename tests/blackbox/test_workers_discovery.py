"""Counter discovery through the real search code: whole-network searches inside a
network namespace of the test's own, single-address searches on loopback."""
import json
import os
import subprocess
import threading

import pytest

from conftest import BINARY_DIR, free_port
from netns import NamespaceUnavailable, netns, start_simulator

SIM = BINARY_DIR / "sim" / "tallyd-sim"
DISCOVER = BINARY_DIR / "tests" / "workers" / "workers_discover"
CONFIG = "config_server.json"


def write_config(workdir, port, counters=None):
    (workdir / CONFIG).write_text(json.dumps({"CounterPort": str(port), "Counters": counters or {}}))


def counters_of(workdir):
    return json.loads((workdir / CONFIG).read_text(encoding="utf-8"))["Counters"]


def discover(workdir, *args, ns=None):
    """Runs workers_discover (inside `ns` when given); its JSON report."""
    command = [str(DISCOVER), "--config", str(workdir / CONFIG), *map(str, args)]
    if ns is not None:
        command = ns.command(*command)
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.fixture
def test_network():
    try:
        with netns("10.201.7.1/24") as ns:
            yield ns
    except NamespaceUnavailable as e:
        pytest.skip(f"network namespaces are not permitted here: {e}")


SIMULATED = {"10.201.7.10": "SIM-A", "10.201.7.20": "SIM-B", "10.201.7.254": "SIM-C"}


def test_search_finds_exactly_the_counters_of_the_test_network(test_network, workdir):
    for address, serial in SIMULATED.items():
        test_network.add_host(address)
        start_simulator(SIM, "--address", address, "--port", 3000, "--serial", serial, "--no-control",
                        ns=test_network)
    known = {"SerialNumber": "SIM-B", "Name": "Вход", "Room": "Зал", "IPAddress": "10.201.7.99",
             "Auth": {"Check": True, "Username": "admin", "Password": "admin"}, "Lines": {"L1": "gate"}}
    write_config(workdir, 3000, {"SIM-B": known})

    # Two searches at once: both find every counter, yet each serial gets one record.
    report = discover(workdir, "--searches", 2, ns=test_network)

    assert report["candidates"] == 254
    counters = counters_of(workdir)
    assert sorted(counters) == ["SIM-A", "SIM-B", "SIM-C"]
    assert counters["SIM-B"] == {**known, "LastTrackTime": 0, "LastIntersectTime": 0}
    for serial, address, name in [("SIM-A", "10.201.7.10", "Счётчик 710"), ("SIM-C", "10.201.7.254", "Счётчик 7254")]:
        assert counters[serial] == {"Room": "", "Name": name, "SerialNumber": serial, "IPAddress": address,
                                    "LastTrackTime": 0, "LastIntersectTime": 0,
                                    "Auth": {"Check": False, "Username": "", "Password": ""}, "Lines": None}


def test_full_search_refuses_to_run_outside_a_namespace(workdir):
    write_config(workdir, free_port())
    result = subprocess.run([str(DISCOVER), "--config", str(workdir / CONFIG)], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 2 and "namespace" in result.stderr


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed key and certificate, as counters present."""
    directory = tmp_path_factory.mktemp("device")
    key, cert = directory / "key.pem", directory / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-subj", "/CN=device", "-days", "1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return key, cert


class FakeDevice:
    """An HTTPS server on a loopback address answering fixed bodies per path."""

    def __init__(self, address, bodies, certificate):
        import http.server
        import ssl

        key, cert = certificate

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = bodies.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body.encode())))
                self.end_headers()
                self.wfile.write(body.encode())

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.mark.parametrize("probe, serial, expected", [
    ("it's counter!", " S 1\n", [" S 1\n"]),  # the serial is taken exactly as received
    ("it's counter!\n", "S1", []),            # the probe's answer must be exact
    (" it's counter!", "S1", []),
    ("it's counter!", "", []),                # no serial number: not added
    ("it is no counter", "S1", []),
])
def test_single_address_search_takes_only_exact_answers(workdir, certificate, probe, serial, expected):
    device = FakeDevice("127.0.0.5", {"/countersign": probe, "/countersign/serial": serial}, certificate)
    try:
        write_config(workdir, device.port)
        discover(workdir, "--address", "127.0.0.5")
    finally:
        device.close()
    counters = counters_of(workdir)
    assert sorted(counters) == expected
    for serial in expected:
        assert counters[serial]["IPAddress"] == "127.0.0.5"
        assert counters[serial]["Name"] == "Счётчик 05"


def test_single_address_search_probes_plain_host_names_only(workdir, certificate):
    device = FakeDevice("127.0.0.1", {"/countersign": "it's counter!", "/countersign/serial": "S6"}, certificate)
    try:
        write_config(workdir, device.port)
        # Text that would change the URL's host, port or path is not probed at all.
        discover(workdir, "--address", f"127.0.0.1:{device.port}/countersign?", "--address", "x@127.0.0.1")
        assert counters_of(workdir) == {}
        discover(workdir, "--address", "localhost")
    finally:
        device.close()
    counter = counters_of(workdir)["S6"]
    assert (counter["IPAddress"], counter["Name"]) == ("localhost", "Счётчик localhost")
