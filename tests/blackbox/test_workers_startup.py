"""Server start-up: storage, collection worker, the check of every known counter, then HTTP."""
import json
import re
import urllib.error
import urllib.request

from conftest import BINARY_DIR, free_port, running_tallyd, wait_for
from netns import start_simulator

SIM = BINARY_DIR / "sim" / "tallyd-sim"


def saved_counters(workdir):
    return json.loads((workdir / "config_server.json").read_text(encoding="utf-8"))["Counters"]


def test_start_up_checks_every_counter_before_serving(workdir):
    sim, port = start_simulator(SIM, "--address", "127.0.0.41", "--port", 0, "--serial", "UP-1", "--no-control")
    http_port = free_port()
    try:
        (workdir / "config_server.json").write_text(json.dumps({
            "HTTPPort": str(http_port), "CounterPort": str(port),
            "Counters": {
                "UP-1": {"SerialNumber": "UP-1", "IPAddress": "127.0.0.41",
                         "Auth": {"Username": "admin", "Password": "wrong"}},
                # Nothing listens there: the check goes on after the failure.
                "UP-2": {"SerialNumber": "UP-2", "IPAddress": "127.0.0.42", "Name": "Склад",
                         "Auth": {"Check": True, "Username": "admin", "Password": "admin"}},
            }}))
        with running_tallyd(workdir) as proc:
            lines = []
            wait_for(lambda: lines.append(proc.stderr.readline()) or "serve http on" in lines[-1], timeout=30,
                     what="the server to listen")
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{http_port}/api/nothing", timeout=5)
                raise AssertionError("no 404")
            except urllib.error.HTTPError as e:
                assert e.code == 404
            # The default name is written with the next save, within five seconds.
            wait_for(lambda: saved_counters(workdir)["UP-1"]["Name"] == "Счётчик 041", timeout=15,
                     what="the default name")
            assert saved_counters(workdir)["UP-2"]["Name"] == "Склад"
    finally:
        sim.kill()
        sim.wait()

    text = [re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", line.rstrip("\n")) for line in lines]
    assert text == ["-- migrate sessions", "-- migrate tracks", "-- migrate intersects", "-- migrate reports",
                    "Администратор не задан, войти нельзя: остановите сервер и задайте логин и пароль "
                    "командой «tallyd set_admin <логин> <пароль>» в его рабочей папке",
                    "start counters chech auth",
                    ">> counter status 127.0.0.41 false",
                    ">> counter status 127.0.0.42 false",
                    "finish counters chech auth",
                    f"serve http on 0.0.0.0:{http_port}"]
