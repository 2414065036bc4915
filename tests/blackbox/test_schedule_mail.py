"""The scheduled report mail of a running tallyd: a due schedule gets one mail with six files,
sent to a real SMTP server, and its previous time moves on in the configuration file."""
import io
import json
import re
import sqlite3
import subprocess

import pytest

from smtp_server import running_smtp
from conftest import BINARY_DIR, SOURCE_DIR, free_port, running_tallyd, wait_for
from netns import start_simulator

SIM = BINARY_DIR / "sim" / "tallyd-sim"


@pytest.fixture
def smtp():
    with running_smtp() as server:
        yield server


# The schedules are looked at every 2 s (30 s in service), and the next one mailed 1 s after
# the last (10 s).
TIMES = "report_pass=2s,report_send_pause=1s"


def test_a_due_schedule_mails_six_files_and_moves_its_previous_time(workdir, smtp):
    inbox, smtp_port = smtp
    sim, sim_port = start_simulator(SIM, "--address", "127.0.0.51", "--port", 0, "--serial", "MAIL-1",
                                    "--no-control")
    try:
        (workdir / "config_server.json").write_text(json.dumps({
            "HTTPPort": str(free_port()), "CounterPort": str(sim_port), "CounterCollectTimeout": 1000,
            "Dir": {"Fonts": str(SOURCE_DIR / "fonts")},
            "SMTP": {"Username": "robot@mail.test", "Password": "", "Server": f"127.0.0.1:{smtp_port}"},
            "Reports": [
                {"prev_time": "2020-01-01T12:00:00+03:00", "interval": "day", "email": "boss@example.org"},
                {"prev_time": "2020-01-01T12:00:00+03:00", "interval": "Day", "email": "never@example.org"},
            ],
            "Counters": {"MAIL-1": {"SerialNumber": "MAIL-1", "IPAddress": "127.0.0.51", "Room": "Зал",
                                    "Auth": {"Username": "admin", "Password": "admin"}}},
        }))
        with running_tallyd(workdir, times=TIMES) as proc:
            wait_for(lambda: inbox.messages, timeout=90, what="the scheduled mail")
            saved = {}

            def prev_time_moved():
                saved.update(json.loads((workdir / "config_server.json").read_text(encoding="utf-8")))
                return saved["Reports"][0]["prev_time"] != "2020-01-01T12:00:00+03:00"
            wait_for(prev_time_moved, timeout=15, what="the schedule's new previous time")
            assert saved["Reports"][1]["prev_time"] == "2020-01-01T12:00:00+03:00"
            proc.terminate()
            log = proc.communicate(timeout=10)[1]
    finally:
        sim.kill()
        sim.wait()

    assert len(inbox.messages) == 1
    rcpt, msg = inbox.messages[0]
    assert rcpt == ["boss@example.org"]
    created = re.search(r"Генерация отчёта от (\d\d\.\d\d\.\d{4} \d\d:\d\d):\d\d", log)
    assert created and "Конец генерации отчёта" in log, log
    assert msg["Subject"] == "Отчёт видеосчётчика от " + created.group(1)

    files = [(part.get_filename(), part.get_content()) for part in msg.iter_attachments()]
    stamp = created.group(1).replace(":", "")
    assert [name for name, _ in files] == [f"Отчёт {stamp}.{ext}"
                                           for ext in ("txt", "xlsx", "csv", "json", "xml", "pdf")]
    data = dict((name.rsplit(".", 1)[1], body) for name, body in files)
    assert isinstance(json.loads(data["json"]), list)
    pdf_text = subprocess.run(["pdftotext", "-", "-"], input=data["pdf"], capture_output=True).stdout.decode()
    assert "Зал" in pdf_text and "Часовая посещаемость" in pdf_text and "Тепловые карты маршрутов" in pdf_text
    openpyxl = pytest.importorskip("openpyxl")
    sheet = openpyxl.load_workbook(io.BytesIO(data["xlsx"])).worksheets[0]
    assert sheet.title == "Лист 1"


def test_a_schedule_that_asks_for_it_gets_an_overview_page_and_the_others_do_not(workdir, smtp):
    inbox, smtp_port = smtp
    sim, sim_port = start_simulator(SIM, "--address", "127.0.0.52", "--port", 0, "--serial", "MAIL-2",
                                    "--no-control")
    due = "2020-01-01T12:00:00+03:00"
    try:
        (workdir / "config_server.json").write_text(json.dumps({
            "HTTPPort": str(free_port()), "CounterPort": str(sim_port), "CounterCollectTimeout": 1000,
            "Dir": {"Fonts": str(SOURCE_DIR / "fonts")},
            "SMTP": {"Username": "robot@mail.test", "Password": "", "Server": f"127.0.0.1:{smtp_port}"},
            "Reports": [{"prev_time": due, "interval": "week", "email": "boss@example.org"},
                        {"prev_time": due, "interval": "week", "email": "clerk@example.org"}],
            "Counters": {"MAIL-2": {"SerialNumber": "MAIL-2", "IPAddress": "127.0.0.52", "Room": "Зал",
                                    "Auth": {"Username": "admin", "Password": "admin"}}},
        }))
        # The choice lives in the database: made by a first start (a command), then stored.
        done = subprocess.run([str(BINARY_DIR / "src" / "tallyd"), "set_admin", "admin", "secret-1"],
                              cwd=workdir, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        with sqlite3.connect(workdir / "database" / "tallyd.db") as conn:
            conn.execute("insert into schedule_overviews values ('week', 'boss@example.org')")
        with running_tallyd(workdir, times=TIMES):
            wait_for(lambda: len(inbox.messages) == 2, timeout=120, what="the two scheduled mails")
    finally:
        sim.kill()
        sim.wait()

    mails = {rcpt[0]: msg for rcpt, msg in inbox.messages}
    names = {who: [part.get_filename() for part in msg.iter_attachments()] for who, msg in mails.items()}
    # The two mails are built one after the other: their files may be named a minute apart.
    kinds = {who: [n.split(" ", 1)[0] + "." + n.rsplit(".", 1)[1] for n in files] for who, files in names.items()}
    six = [f"Отчёт.{ext}" for ext in ("txt", "xlsx", "csv", "json", "xml", "pdf")]
    assert kinds["clerk@example.org"] == six
    assert kinds["boss@example.org"] == six + ["Обзор.pdf"]
    overview = list(mails["boss@example.org"].iter_attachments())[6]
    assert overview.get_content_type() == "application/pdf"
    (workdir / "overview.pdf").write_bytes(overview.get_content())  # kept with the test's files
    text = subprocess.run(["pdftotext", "-", "-"], input=overview.get_content(), capture_output=True).stdout.decode()
    assert "Обзор посещаемости" in text and "Вошли" in text and "Прошлый период" in text, text
    # The week before had no visits: no average stay to show or to compare with.
    assert "0:00:00" not in text, text
    pages = subprocess.run(["pdfinfo", "-"], input=overview.get_content(), capture_output=True).stdout.decode()
    assert re.search(r"Pages:\s+1\b", pages), pages
