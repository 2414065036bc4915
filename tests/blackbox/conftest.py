"""Shared fixtures for black-box tests: the built binaries and a fresh working directory."""
import contextlib
import os
import pathlib
import random
import socket
import subprocess
import sys
import time

import pytest

import backend

SOURCE_DIR = pathlib.Path(os.environ.get("TALLY_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("TALLY_BINARY_DIR", SOURCE_DIR / "build"))
TALLYD = BINARY_DIR / "src" / "tallyd"
FIXTURES = SOURCE_DIR / "tests" / "fixtures"
# The helpers shared with the other suites (the SMTP server of smtp_server.py).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))


def pytest_configure(config):
    """On PostgreSQL (TALLY_TEST_BACKEND=postgres) without a cluster or without a tallyd that
    stores there, every test of the run is skipped: exit status 77, which CTest counts as a skip."""
    config.addinivalue_line(
        "markers", "storage: exercises storage; CTest runs it once more on PostgreSQL")
    if backend.ON_POSTGRES:
        why = backend.backend_missing(TALLYD)
        if why:
            pytest.exit(f"skipped on PostgreSQL: {why}", returncode=77)


def env(times=None):
    """The environment every binary runs with: the tests' fixed time zone, and the server's own
    waits shortened by `times` ("login_brake=20s,config_save=200ms": TALLYD_TEST_TIMES, which
    docs/development.md lists)."""
    variables = dict(os.environ, TZ="Europe/Moscow")
    if times:
        variables["TALLYD_TEST_TIMES"] = times
    return variables


@pytest.fixture
def workdir(tmp_path):
    """An empty working directory for one run of tallyd."""
    return tmp_path


def run_tallyd(cwd, *args, timeout=60):
    """Runs `tallyd args...` to its end in `cwd`; the completed process (text output)."""
    return subprocess.run([str(TALLYD), *args], cwd=cwd, env=env(), capture_output=True,
                          text=True, timeout=timeout)


_ports = random.Random()  # seeded from the system: test files running side by side differ


def free_port():
    """A TCP port that nothing uses at the moment, below the kernel's ephemeral range
    (32768 and up), so that no client connection of a test running beside this one takes it as
    its local port before the server binds it."""
    for _ in range(200):
        port = _ports.randrange(10000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port between 10000 and 32000")


def wait_for(condition, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


@contextlib.contextmanager
def running_tallyd(cwd, *args, times=None):
    """Starts tallyd in `cwd` (its waits shortened by `times`, as env() says) and stops it (by
    its own PID) when the block ends."""
    proc = subprocess.Popen([str(TALLYD), *args], cwd=cwd, env=env(times),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.stdout.close()
        proc.stderr.close()


@pytest.fixture
def api_server(tmp_path):
    """A running tallyd with the administrator set (api.ADMIN, api.PASSWORD) and the
    templates beside it; see api.py for its client."""
    from api import Server
    server = Server(tmp_path).start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def api_server_factory(tmp_path):
    """Makes (not starts) servers with other settings: factory(config={...}, templates=False)."""
    from api import Server
    made = []

    def make(name="server", **kw):
        workdir = tmp_path / name
        workdir.mkdir()
        server = Server(workdir, **kw)
        made.append(server)
        return server
    try:
        yield make
    finally:
        for server in made:
            server.stop()


@pytest.fixture(scope="module")
def api_server_shared(tmp_path_factory):
    """One api_server for a whole test module, for tests that change nothing others see."""
    from api import Server
    server = Server(tmp_path_factory.mktemp("api")).start()
    try:
        yield server
    finally:
        server.stop()
