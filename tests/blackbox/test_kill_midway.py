"""The real tallyd (and its set_admin command) killed with SIGKILL in the middle of writing: a
report being created, a scheduled report being mailed, the configuration file being written.
After each kill the stored state is the old or the new one, never a piece of either, and the
next start serves everything stored before."""
import contextlib
import datetime
import json
import os
import pathlib
import signal
import socket
import subprocess
import time
import zoneinfo

import pytest

import backend
from api import Server
from conftest import SOURCE_DIR, TALLYD, env, free_port, wait_for
from smtp_server import running_smtp

COUNTERS = {
    "KM-1": {"SerialNumber": "KM-1", "Name": "Касса 1", "Room": "Зал 1", "IPAddress": "127.0.0.1",
             "Lines": {"Вход": "gate"}},
    "KM-2": {"SerialNumber": "KM-2", "Name": "Касса 2", "Room": "Зал 2", "IPAddress": "127.0.0.1",
             "Lines": {"Вход": "gate"}},
}
YEAR = (1640984400, 1672520399)  # 2022 in Moscow time
CROSSINGS = 1_000_000


def kill(server):
    """SIGKILL, as a power cut would end it; the server object can start again."""
    server.proc.kill()
    server.proc.wait()
    server._log.close()
    server.proc = None


def stored_reports(server):
    """id → body of every stored report, read from the database; checks a SQLite file's
    integrity."""
    with contextlib.closing(backend.connect(server.workdir)) as db:
        if not backend.ON_POSTGRES:
            assert db.execute("pragma integrity_check").fetchone() == ("ok",)
        return dict(db.execute("select id, body from reports"))


def send_report_request(server, client, body):
    """Sends POST /api/reports on a raw socket and returns the socket without reading."""
    data = json.dumps(body).encode()
    head = (f"POST /api/reports HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(data)}\r\nX-CSRF-Token: {client.csrf}\r\n"
            f"Cookie: {'; '.join(f'{k}={v}' for k, v in client.cookies.items())}\r\n\r\n")
    s = socket.create_connection(("127.0.0.1", server.port))
    s.sendall(head.encode() + data)
    return s


@pytest.mark.storage
def test_sigkill_during_report_creation_stores_no_partial_report(tmp_path):
    server = Server(tmp_path, config={"CounterPort": str(free_port()), "Counters": COUNTERS}).start()
    try:
        step = (YEAR[1] - YEAR[0]) // CROSSINGS
        with server.db() as db:
            backend.insert_crossings(db, ((f"KM-{1 + i % 2}", YEAR[0] + i * step, "Вход", "gate",
                                           1 - 2 * (i % 3 == 0)) for i in range(CROSSINGS)))
        admin = server.login()
        tree = admin.get("/api/reports/filter").json()
        earlier = {}
        for day in range(3):
            r = admin.post("/api/reports", json={"from": YEAR[0] + day * 86400,
                                                 "to": YEAR[0] + (day + 1) * 86400 - 1, "filter": tree})
            assert r.status == 200, r
            earlier[r.json()["id"]] = r.json()
        year = {"from": YEAR[0], "to": YEAR[1], "filter": tree}
        started = time.monotonic()
        assert admin.post("/api/reports", json=year).status == 200
        duration = time.monotonic() - started
        complete = stored_reports(server)

        for fraction in (0.15, 0.4, 0.65, 0.9):
            with send_report_request(server, admin, year):
                time.sleep(duration * fraction)
                kill(server)
            after = stored_reports(server)
            # Either nothing new, or one whole report (the kill came after its commit).
            new = set(after) - set(complete)
            assert len(new) <= 1 and set(complete) <= set(after)
            for report_id in new:
                assert json.loads(after[report_id])["result_rows"]
            complete = after
            server.start()
            admin = server.login()
            for report_id, report in earlier.items():
                r = admin.get(f"/api/reports/{report_id}/export/json")
                assert r.status == 200, r
                assert len(r.json()) == len(report["result_rows"])
    finally:
        server.stop()


def prev_time(workdir):
    """The first schedule's previous time in the configuration file, which must parse."""
    return json.loads((workdir / "config_server.json").read_text(encoding="utf-8"))["Reports"][0]["prev_time"]


@pytest.mark.storage
def test_sigkill_during_a_scheduled_mail_leaves_the_old_or_the_new_previous_time(tmp_path):
    old = "2020-01-01T12:00:00+03:00"
    with running_smtp() as (inbox, smtp_port):
        server = Server(tmp_path, config={
            "CounterPort": str(free_port()), "Counters": COUNTERS,
            "Dir": {"Fonts": str(SOURCE_DIR / "fonts")},
            "SMTP": {"Username": "robot@mail.test", "Password": "", "Server": f"127.0.0.1:{smtp_port}"},
            "Reports": [{"prev_time": old, "interval": "day", "email": "boss@example.org"}],
        }, times="report_pass=2s")
        try:
            # While the files are built: the first pass comes 2 s after the start (30 s in service).
            server.start()
            wait_for(lambda: "Генерация отчёта от" in server.log(), timeout=90, what="the schedule's report")
            kill(server)
            assert prev_time(tmp_path) == old
            # After the mail left, before the saver wrote the file: the schedule is due again.
            server.start()
            wait_for(lambda: inbox.messages, timeout=90, what="the scheduled mail")
            kill(server)
            today = datetime.datetime.now(zoneinfo.ZoneInfo("Europe/Moscow")).date().isoformat()
            assert prev_time(tmp_path) == old or prev_time(tmp_path).startswith(today)
            # Undisturbed, the mail leaves and the new time is saved.
            server.start()
            wait_for(lambda: prev_time(tmp_path) != old, timeout=90, what="the new previous time")
            assert server.alive()
        finally:
            server.stop()
    assert 1 <= len(inbox.messages) <= 3
    assert all(rcpt == ["boss@example.org"] for rcpt, _ in inbox.messages)


def temporary_files(workdir):
    """What interrupted writes of the configuration left: a copy each, passwords included."""
    return list(workdir.glob(".config_server.json.??????"))


def kill_held_in(workdir, syscall, command):
    """Runs `command` under strace, which holds its first `syscall` for a minute; kills it there."""
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={syscall}",
                               "-e", f"inject={syscall}:delay_enter=60000000:when=1", "--", *command],
                              cwd=workdir, env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        sizes = []

        def held():  # a temporary file whose size has not changed for a while
            sizes.append(tuple(f.stat().st_size for f in temporary_files(workdir)))
            return len(sizes) > 6 and sizes[-1] and len(set(sizes[-6:])) == 1
        wait_for(held, timeout=30, what=f"the write to be held in {syscall}")
        children = pathlib.Path(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read_text().split()
        assert len(children) == 1
        os.kill(int(children[0]), signal.SIGKILL)
    finally:
        tracer.kill()  # it would sit out the delay it holds
        tracer.wait(timeout=30)


def test_sigkill_while_the_configuration_is_written_leaves_the_old_or_the_new_file(tmp_path):
    # A large table of counters makes the file long, so the kills land inside its writing.
    counters = {f"CFG-{i:04d}": {"SerialNumber": f"CFG-{i:04d}", "Name": f"Вход {i}", "Room": f"Зал {i % 40}",
                                 "IPAddress": f"127.1.{i // 250}.{i % 250 + 1}",
                                 "Auth": {"Check": True, "Username": "admin", "Password": f"secret-{i}"},
                                 "Lines": {f"Линия {n}": "gate" for n in range(8)}}
                for i in range(3000)}
    path = tmp_path / "config_server.json"
    path.write_text(json.dumps(backend.with_storage(tmp_path, {
        "HTTPPort": str(free_port()), "CounterPort": str(free_port()), "Counters": counters})),
        encoding="utf-8")

    def set_admin(password):
        return subprocess.Popen([str(TALLYD), "set_admin", "admin", password], cwd=tmp_path, env=env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    assert set_admin("first").wait(timeout=60) == 0  # also creates the database
    started = time.monotonic()
    assert set_admin("second").wait(timeout=60) == 0
    duration = time.monotonic() - started  # the file is written in the last part of it
    counters = json.loads(path.read_text(encoding="utf-8"))["Counters"]  # as the server writes them
    for round_ in range(24):
        before = path.read_bytes()
        proc = set_admin(f"password-{round_}")
        time.sleep(duration * (0.3 + round_ / 30))
        proc.kill()
        proc.wait()
        text = path.read_bytes()
        saved = json.loads(text)
        assert saved["Counters"] == counters
        assert text == before or saved["Auth"]["Password"] != json.loads(before).get("Auth", {}).get("Password")
    print(f"kills inside the file's writing: {len(temporary_files(tmp_path))} of 24")
    # Held inside the writing (strace delays a call of it), then killed: before anything was
    # written into the temporary file, and when it was written and flushed but not renamed.
    for held in ("fchmod", "rename"):
        before = path.read_bytes()
        kill_held_in(tmp_path, held, [str(TALLYD), "set_admin", "admin", f"held-in-{held}"])
        assert path.read_bytes() == before
        assert temporary_files(tmp_path), "the kill came after the write"
    # What the kills left is a file the command (and so the server) reads and writes again.
    assert set_admin("final").wait(timeout=60) == 0
    assert json.loads(path.read_text(encoding="utf-8"))["Counters"] == counters
    assert path.stat().st_mode & 0o777 == 0o600
    # The server starts from it and removes what interrupted writes left.
    with open(tmp_path / "tallyd.log", "wb") as log:
        proc = subprocess.Popen([str(TALLYD)], cwd=tmp_path, env=env(), stdout=subprocess.DEVNULL, stderr=log)
    try:
        wait_for(lambda: "serve http on" in (tmp_path / "tallyd.log").read_text(), what="tallyd to start")
        assert temporary_files(tmp_path) == []
    finally:
        proc.terminate()
        proc.wait(timeout=10)
