"""The report and mail-settings endpoints through the real tallyd: reports over crossings
stored in its database, their six files read back as their readers would, mail through a
real SMTP server, and the failures each endpoint lists."""
import base64
import contextlib
import csv
import datetime
import email
import io
import json
import socket
import subprocess
import urllib.parse
import xml.etree.ElementTree as ET
import zoneinfo

import pytest

import backend
from smtp_server import running_smtp
from conftest import SOURCE_DIR, free_port, wait_for

pytestmark = pytest.mark.storage

MOSCOW = zoneinfo.ZoneInfo("Europe/Moscow")
FORMATS = ["txt", "csv", "json", "xml", "xlsx", "pdf"]
NEED_DATA = "Введите необходимые данные"
BAD_INTERVAL = "Неверный интервал"
BAD_DATA = "Неверные данные"

COUNTERS = {
    "RC-1": {"SerialNumber": "RC-1", "Name": "Касса 1", "Room": "Зал 1", "IPAddress": "127.0.0.1",
             "Lines": {"Вход": "gate", "Проход": "pass"}},
    "RC-2": {"SerialNumber": "RC-2", "Name": "Касса 2", "Room": "Зал 2", "IPAddress": "127.0.0.1",
             "Lines": {"Вход": "gate"}},
}


def unix(*moment):
    return int(datetime.datetime(*moment, tzinfo=MOSCOW).timestamp())


DAY = (unix(2021, 3, 5), unix(2021, 3, 5, 23, 59, 59))
# A day of crossings: two enters and an exit in "Зал 1", one passer-by, one enter in "Зал 2".
CROSSINGS = [
    ("RC-1", unix(2021, 3, 5, 9, 0), "Вход", "gate", 1),
    ("RC-1", unix(2021, 3, 5, 9, 10), "Вход", "gate", 1),
    ("RC-1", unix(2021, 3, 5, 9, 30), "Вход", "gate", -1),
    ("RC-1", unix(2021, 3, 5, 9, 40), "Проход", "pass", 1),
    ("RC-2", unix(2021, 3, 5, 12, 0), "Вход", "gate", 1),
]
# Enough crossings in 2022 that a report over them takes a while.
BIG_YEAR = (unix(2022, 1, 1), unix(2022, 12, 31, 23, 59, 59))
BIG_COUNT = 300_000


@pytest.fixture(scope="module")
def smtp():
    with running_smtp() as server:
        yield server


def reports_config(smtp_port):
    return {
        "CounterPort": str(free_port()),  # nothing answers there: no counter is reached
        "Dir": {"Fonts": str(SOURCE_DIR / "fonts")},
        "SMTP": {"Username": "robot@mail.test", "Password": "", "Server": f"127.0.0.1:{smtp_port}"},
        "Counters": COUNTERS,
    }


def store_crossings(server, rows):
    with server.db() as conn:
        backend.insert_crossings(conn, rows)


def report_ids(server):
    with server.db() as conn:
        return [row[0] for row in conn.execute("select id from reports order by id")]


@pytest.fixture(scope="module")
def server(tmp_path_factory, smtp):
    from api import Server
    srv = Server(tmp_path_factory.mktemp("reports"), config=reports_config(smtp[1])).start()
    try:
        store_crossings(srv, CROSSINGS)
        step = (BIG_YEAR[1] - BIG_YEAR[0]) // BIG_COUNT
        store_crossings(srv, ((f"RC-{1 + i % 2}", BIG_YEAR[0] + i * step, "Вход", "gate", 1 - 2 * (i % 3 == 0))
                              for i in range(BIG_COUNT)))
        yield srv
    finally:
        srv.stop()


@pytest.fixture(scope="module")
def admin(server):
    return server.login()


@pytest.fixture(scope="module")
def day_report(admin):
    """A report over the day of CROSSINGS with the whole default filter."""
    tree = admin.get("/api/reports/filter").json()
    r = admin.post("/api/reports", json={"from": DAY[0], "to": DAY[1], "filter": tree})
    assert r.status == 200, r
    return r.json()


def year_row(report, room):
    [row] = [row for row in report["result_rows"] if row["Room"] == room and row["Month"] == -1]
    return row


def test_the_filter_tree_lists_every_room_counter_and_line_checked(admin):
    r = admin.get("/api/reports/filter")
    assert r.status == 200 and r.header("Content-Type") == "application/json; charset=utf8"

    def counter(name, serial, lines):
        return {"name": name, "serial": serial, "check": True, "heat_map": "",
                "items": [{"name": n, "type": t, "check": True} for n, t in lines]}
    assert r.json() == [
        {"name": "Зал 1", "check": True, "items": [counter("Касса 1", "RC-1", [("Вход", "gate"), ("Проход", "pass")])]},
        {"name": "Зал 2", "check": True, "items": [counter("Касса 2", "RC-2", [("Вход", "gate")])]},
    ]


def test_a_report_over_stored_crossings_is_saved_and_answered(server, day_report):
    assert day_report["id"] in report_ids(server)
    assert (day_report["from"], day_report["to"]) == ("05.03.2021 00:00", "05.03.2021 23:59")
    hall1, hall2 = year_row(day_report, "Зал 1"), year_row(day_report, "Зал 2")
    assert (hall1["Year"], hall1["Counts"]["Enters"], hall1["Counts"]["Exits"]) == (2021, 2, 1)
    assert (hall1["Counts"]["Visitors"], hall1["Counts"]["DurationAverage"]) == (1, 1800)
    assert hall2["Counts"]["Enters"] == 1
    assert {row["Room"] for row in day_report["result_rows"]} == {"Зал 1", "Зал 2"}
    assert day_report["result_chart"], "the charts come with the report"


def read_back(fmt, data):
    """The report's rows as the format's reader sees them: a list of rows of texts."""
    if fmt == "txt":
        return [line.split("|") for line in data.decode().splitlines()]
    if fmt == "csv":
        return list(csv.reader(io.StringIO(data.decode(), newline="")))
    if fmt == "json":
        return [[row["Room"], str(row["Year"])] for row in json.loads(data)]
    if fmt == "xml":
        root = ET.fromstring(data)
        assert root.tag == "rows"
        return [[row.get("room"), row.get("year")] for row in root.iter("row")]
    if fmt == "xlsx":
        openpyxl = pytest.importorskip("openpyxl")
        sheet = openpyxl.load_workbook(io.BytesIO(data)).worksheets[0]
        assert sheet.title == "Лист 1"
        return [[cell.value for cell in row] for row in sheet.iter_rows()]
    if fmt == "pdf":
        done = subprocess.run(["pdftotext", "-layout", "-", "-"], input=data, capture_output=True)
        assert done.returncode == 0 and data.startswith(b"%PDF-")
        return done.stdout.decode()
    raise AssertionError(fmt)


def download_name(r):
    """The file name of a download as a browser takes it: filename*, else filename."""
    value = r.header("Content-Disposition").encode("latin-1").decode("utf-8")
    msg = email.message.EmailMessage()
    msg["Content-Disposition"] = value
    assert msg.get_content_disposition() == "attachment"
    return msg.get_filename(), msg.get_param("filename", header="Content-Disposition")


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_report_downloads_in_every_format(admin, day_report, fmt):
    r = admin.get(f"/api/reports/{day_report['id']}/export/{fmt}")
    assert r.status == 200, r
    assert r.header("Content-Length") == str(len(r.body))
    stamp = day_report["created_at"].replace(":", "")
    name = f"Отчёт {stamp}.{fmt}"
    assert download_name(r) == (name, name)
    rows = len(day_report["result_rows"])
    content = read_back(fmt, r.body)
    if fmt == "pdf":
        assert "Зал 1" in content and "Зал 2" in content
        return
    if fmt != "json":  # the tables begin with their column titles
        assert content[0][:2] == ["Помещение", "Год"]
        content = content[1:]
    assert len(content) == rows
    assert [line[:2] for line in content if line[0] == "Зал 2"][0] == ["Зал 2", "2021"]


def kept_files(server, report_id):
    """format → bytes of the files the server keeps for a report."""
    with contextlib.closing(server.db()) as conn:
        return dict(conn.execute("select format, bytes from report_files where report_id = ?",
                                 (report_id,)))


def answer(r):
    """What a client sees of a download, but for the moment it was sent (its date, and the
    session cookie renewed with an expiry counted from that moment)."""
    return r.status, [(k, v) for k, v in r.headers if k.lower() not in ("date", "set-cookie")], r.body


def test_downloads_are_kept_until_the_report_is_saved_again(server, admin):
    tree = admin.get("/api/reports/filter").json()
    made = admin.post("/api/reports", json={"from": DAY[0], "to": DAY[1], "filter": tree}).json()
    first = {}
    for fmt in FORMATS:
        first[fmt] = admin.get(f"/api/reports/{made['id']}/export/{fmt}")
        assert first[fmt].status == 200, (fmt, first[fmt])
        assert answer(admin.get(f"/api/reports/{made['id']}/export/{fmt}")) == answer(first[fmt]), fmt
    assert kept_files(server, made["id"]) == {fmt: first[fmt].body for fmt in FORMATS}

    # Drawing the heat maps saves the report again: its files go, and the PDF shows the maps.
    assert admin.get(f"/api/reports/{made['id']}/heatmap").status == 200
    assert kept_files(server, made["id"]) == {}
    again = admin.get(f"/api/reports/{made['id']}/export/pdf")
    assert again.status == 200 and again.body != first["pdf"].body
    assert "Тепловые карты отсутствуют" not in read_back("pdf", again.body)
    assert kept_files(server, made["id"]) == {"pdf": again.body}


ROOM = [{"name": "Зал 1", "check": True}]
CREATE_FAILURES = [
    # body, message
    ({"from": DAY[1], "to": DAY[0], "filter": ROOM}, BAD_INTERVAL),
    ({"from": DAY[1], "to": DAY[0], "filter": []}, BAD_INTERVAL),
    ({"from": DAY[1], "to": DAY[0]}, BAD_INTERVAL),
    ({"from": DAY[0], "to": DAY[0], "filter": ROOM}, NEED_DATA),
    ({"from": 0, "to": DAY[1], "filter": ROOM}, NEED_DATA),
    ({"from": -5, "to": DAY[1], "filter": ROOM}, NEED_DATA),
    ({"to": DAY[1], "filter": ROOM}, NEED_DATA),
    ({"from": DAY[0], "to": DAY[1], "filter": []}, NEED_DATA),
    ({"from": DAY[0], "to": DAY[1]}, NEED_DATA),
    ({"from": str(DAY[0]), "to": DAY[1], "filter": ROOM}, NEED_DATA),
    ({"from": DAY[0] + 0.5, "to": DAY[1], "filter": ROOM}, NEED_DATA),
    ({"from": DAY[0], "to": DAY[1], "filter": {"name": "Зал 1"}}, NEED_DATA),
    ({"from": DAY[0], "to": DAY[1], "filter": [{"name": "Зал 1", "check": "yes"}]}, NEED_DATA),
    ({"from": DAY[1], "to": DAY[0], "filter": "Зал 1"}, NEED_DATA),  # not decoded: no interval
    ([DAY[0], DAY[1]], NEED_DATA),
    ('{"from": 1, "to": 2, "filter": [{}]', NEED_DATA),
    ("", NEED_DATA),
]


@pytest.mark.parametrize("body,message", CREATE_FAILURES)
def test_report_creation_refuses_bad_input_and_stores_nothing(server, admin, body, message):
    before = report_ids(server)
    r = admin.post("/api/reports", body=body) if isinstance(body, str) else \
        admin.post("/api/reports", json=body)
    assert (r.status, r.text) == (400, message)
    assert r.header("Content-Type") == "text/plain; charset=utf8"
    assert report_ids(server) == before


def test_a_report_whose_client_goes_away_is_not_saved(server, admin):
    before = report_ids(server)
    tree = admin.get("/api/reports/filter").json()
    body = json.dumps({"from": BIG_YEAR[0], "to": BIG_YEAR[1], "filter": tree}).encode()
    head = (f"POST /api/reports HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nX-CSRF-Token: {admin.csrf}\r\n"
            f"Cookie: {'; '.join(f'{k}={v}' for k, v in admin.cookies.items())}\r\n\r\n")
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(head.encode() + body)
    # The request log line comes when the handler returns; it wrote nothing (status 0).
    wait_for(lambda: any(line.startswith("POST 0 /api/reports ") for line in server.log_lines()),
             timeout=120, what="the abandoned report request to end")
    assert report_ids(server) == before
    # The same report for a client that waits is computed and saved.
    r = admin.post("/api/reports", json={"from": BIG_YEAR[0], "to": BIG_YEAR[1], "filter": tree})
    assert r.status == 200 and year_row(r.json(), "Зал 1")["Counts"]["Enters"] > 0
    assert report_ids(server) == before + [r.json()["id"]]


EXPORT_FAILURES = [
    # format as sent in the path, status, body
    ("PDF", 400, "Bad Request"),
    ("Csv", 400, "Bad Request"),
    ("doc", 400, "Bad Request"),
    ("pdf.pdf", 400, "Bad Request"),
    ("pdf%00", 400, "Bad Request"),
    ("..", 400, "Bad Request"),
    ("%2E%2E", 400, "Bad Request"),
    # The route is matched on the decoded path: an encoded "/" makes another segment.
    ("%2E%2E%2Fpdf", 404, "Not Found"),
    ("..%2F..%2Fconfig_server.json", 404, "Not Found"),
    ("../../smtp", 404, "Not Found"),
    ("pdf/x", 404, "Not Found"),
    ("", 404, "Not Found"),
]


@pytest.mark.parametrize("fmt,status,text", EXPORT_FAILURES)
def test_export_refuses_unknown_formats_and_path_tricks(admin, day_report, fmt, status, text):
    r = admin.get(f"/api/reports/{day_report['id']}/export/{fmt}")
    assert (r.status, r.text) == (status, text)
    assert r.header("Content-Disposition") is None


def test_export_trims_blanks_around_the_format(admin, day_report):
    r = admin.get(f"/api/reports/{day_report['id']}/export/%20csv%09")
    assert r.status == 200 and download_name(r)[0].endswith(".csv")


@pytest.mark.parametrize("target", [
    "/api/reports/99999/export/csv", "/api/reports/99999/heatmap", "/api/reports/abc/heatmap",
    "/api/reports/abc/export/csv", "/api/reports/1.5/export/csv",
])
def test_a_missing_report_is_not_found(admin, target):
    r = admin.get(target)
    assert (r.status, r.text) == (404, "Not Found")


def test_heat_maps_are_drawn_for_the_selected_counters_and_saved(server, admin):
    tree = admin.get("/api/reports/filter").json()
    tree[1]["items"][0]["check"] = False  # "Касса 2" left out
    made = admin.post("/api/reports", json={"from": DAY[0], "to": DAY[1], "filter": tree}).json()
    r = admin.get(f"/api/reports/{made['id']}/heatmap")
    assert r.status == 200, r
    maps = {c["serial"]: c["heat_map"] for room in r.json()["filter"] for c in room["items"]}
    assert base64.b64decode(maps["RC-1"]).startswith(b"\x89PNG\r\n\x1a\n")
    assert maps["RC-2"] == ""
    with server.db() as conn:
        [body] = conn.execute("select body from reports where id = ?", (made["id"],)).fetchone()
    assert maps["RC-1"] in body


def moscow_now():
    return datetime.datetime.now(MOSCOW)


def test_a_report_is_mailed_with_the_chosen_formats(admin, day_report, smtp):
    inbox, _ = smtp
    sent = len(inbox.messages)
    before = moscow_now()
    r = admin.post(f"/api/reports/{day_report['id']}/send",
                   json={"email": "  boss@example.org ", "formats": ["PDF", "csv", "doc", " txt", "Xlsx"]})
    after = moscow_now()
    assert (r.status, r.text) == (200, "OK")
    wait_for(lambda: len(inbox.messages) > sent, what="the report mail")
    rcpt, msg = inbox.messages[-1]
    assert rcpt == ["boss@example.org"]
    # Files and subject are named after the moment of sending, not the report's creation.
    stamps = {t.strftime("%d.%m.%Y %H:%M") for t in (before, after)}
    subject_stamp = msg["Subject"].removeprefix("Отчёт видеосчётчика от ")
    assert subject_stamp in stamps
    files = {part.get_filename(): part.get_content() for part in msg.iter_attachments()}
    stamp = subject_stamp.replace(":", "")
    assert set(files) == {f"Отчёт {stamp}.{ext}" for ext in ("pdf", "csv", "xlsx")}
    assert "Зал 1" in read_back("pdf", files[f"Отчёт {stamp}.pdf"])
    assert read_back("xlsx", files[f"Отчёт {stamp}.xlsx"])[0][0] == "Помещение"


MAIL_TYPES = {  # format: (content type, charset)
    "txt": ("text/plain", "utf-8"),
    "csv": ("text/csv", "utf-8"),
    "json": ("application/json", None),
    "xml": ("text/xml", "utf-8"),
    "xlsx": ("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", None),
    "pdf": ("application/pdf", None),
}


def test_every_format_is_mailed_in_the_chosen_order_with_its_content_type(admin, day_report, smtp):
    inbox, _ = smtp
    sent = len(inbox.messages)
    r = admin.post(f"/api/reports/{day_report['id']}/send",
                   json={"email": "boss@example.org", "formats": list(MAIL_TYPES)})
    assert (r.status, r.text) == (200, "OK")
    wait_for(lambda: len(inbox.messages) > sent, what="the report mail")
    _, msg = inbox.messages[-1]
    parts = [(part.get_filename().rsplit(".", 1)[1], (part.get_content_type(), part.get_content_charset()))
             for part in msg.iter_attachments()]
    assert parts == list(MAIL_TYPES.items())


SEND_FAILURES = [
    # report id (None: the day report), body, status, text
    (None, {"email": "boss@example", "formats": ["pdf"]}, 400, BAD_DATA),
    (None, {"email": "boss@ example.org", "formats": ["pdf"]}, 400, BAD_DATA),
    (None, {"email": "   ", "formats": ["pdf"]}, 400, BAD_DATA),
    (None, {"email": "boss@example.org", "formats": []}, 400, BAD_DATA),
    (None, {"email": "boss@example.org"}, 400, BAD_DATA),
    (None, {"email": "boss@example.org", "formats": "pdf"}, 400, BAD_DATA),
    (None, {"email": ["boss@example.org"], "formats": ["pdf"]}, 400, BAD_DATA),
    (None, '{"email": "boss@example.org", "formats": ["pdf"]', 400, BAD_DATA),
    (99999, {"email": "boss@example.org", "formats": ["pdf"]}, 404, "Not Found"),
]


@pytest.mark.parametrize("report_id,body,status,text", SEND_FAILURES)
def test_sending_refuses_bad_input(admin, day_report, smtp, report_id, body, status, text):
    inbox, _ = smtp
    sent = len(inbox.messages)
    target = f"/api/reports/{report_id or day_report['id']}/send"
    r = admin.post(target, body=body) if isinstance(body, str) else admin.post(target, json=body)
    assert (r.status, r.text) == (status, text)
    assert len(inbox.messages) == sent


def test_a_mail_that_cannot_leave_answers_a_send_error(api_server_factory, smtp):
    config = reports_config(smtp[1])
    config["SMTP"]["Server"] = f"127.0.0.1:{free_port()}"  # nothing listens there
    srv = api_server_factory(config=config).start()
    store_crossings(srv, CROSSINGS)
    admin = srv.login()
    tree = admin.get("/api/reports/filter").json()
    made = admin.post("/api/reports", json={"from": DAY[0], "to": DAY[1], "filter": tree}).json()
    r = admin.post(f"/api/reports/{made['id']}/send", json={"email": "boss@example.org", "formats": ["csv"]})
    assert (r.status, r.text) == (400, "Ошибка отправки")
    assert "Ошибка отправки письма на boss@example.org" in srv.log()


def saved_config(server, predicate):
    """The configuration file once it satisfies predicate (the saver writes within seconds)."""
    holder = {}

    def check():
        holder["c"] = server.config()
        return predicate(holder["c"])
    wait_for(check, timeout=15, what="the configuration file")
    return holder["c"]


def test_mail_schedules_are_replaced_checked_and_saved(api_server):
    admin = api_server.login()
    r = admin.get("/api/reports/auto")
    assert (r.status, r.json()) == (200, [])
    before = moscow_now().replace(microsecond=0)
    r = admin.put("/api/reports/auto", json=[
        {"interval": " day ", "email": " boss@example.org "},
        {"interval": "week", "email": "  "},
        {"prev_time": "2021-03-05T09:07:42+03:00", "interval": "Month", "email": "a@b.c, d@e.f"},
    ])
    assert (r.status, r.text) == (200, "OK")
    first, second = admin.get("/api/reports/auto").json()
    assert datetime.datetime.fromisoformat(first.pop("prev_time")) >= before
    assert first == {"interval": "day", "email": "boss@example.org"}
    assert second == {"prev_time": "2021-03-05T09:07:42+03:00", "interval": "Month", "email": "a@b.c, d@e.f"}
    saved = saved_config(api_server, lambda c: len(c.get("Reports") or []) == 2)
    assert saved["Reports"][1] == second

    stored = admin.get("/api/reports/auto").json()
    for body in ([{"interval": "day", "email": "x@y.z"}, {"interval": "  ", "email": "x@y.z"}],
                 [{"interval": "day", "email": "x@y.z", "prev_time": "yesterday"}],
                 {"interval": "day", "email": "x@y.z"}, [{"interval": 1}], "[{", ""):
        r = admin.put("/api/reports/auto", body=body) if isinstance(body, str) else \
            admin.put("/api/reports/auto", json=body)
        assert (r.status, r.text) == (400, BAD_DATA), body
    assert admin.get("/api/reports/auto").json() == stored

    assert admin.put("/api/reports/auto", json=[]).text == "OK"
    assert admin.get("/api/reports/auto").json() == []


def test_mail_settings_keep_the_password_on_the_server(api_server):
    admin = api_server.login()
    assert admin.get("/api/smtp").json() == {"Username": "", "Password": "", "Server": ""}
    r = admin.put("/api/smtp", json={"username": " robot@mail.test ", "Password": "s3cret", "Server": " smtp.test:2525 "})
    assert (r.status, r.text) == (200, "OK")
    shown = {"Username": "robot@mail.test", "Password": "", "Server": "smtp.test:2525"}
    r = admin.get("/api/smtp")
    assert r.json() == shown and "s3cret" not in r.text
    saved_config(api_server, lambda c: c["SMTP"] == {**shown, "Password": "s3cret"})

    # An empty password keeps the stored one.
    assert admin.put("/api/smtp", json={"Username": "other@mail.test", "Password": "", "Server": "x"}).text == "OK"
    saved_config(api_server, lambda c: c["SMTP"] == {"Username": "other@mail.test", "Password": "s3cret", "Server": "x"})

    for body in ({"Username": "robot", "Password": "p", "Server": "s"},
                 {"Username": "robot@", "Password": "p", "Server": "s"},
                 {"Username": " robot@ ", "Password": "p", "Server": "s"},
                 # Line breaks inside would reach the mail dialogue as commands of their own.
                 {"Username": "robot@mail.test\r\nRCPT TO:<x@evil.test>", "Password": "p", "Server": "s"},
                 {"Username": "robot@mail.test", "Password": "p", "Server": "smtp.test:25\r\nQUIT"},
                 {"Username": "robot@mail\ttest", "Password": "p", "Server": "s"},
                 {"Username": "robot@mail.test", "Password": "p", "Server": "smtp\x00.test"},
                 {"Password": "p", "Server": "s"},
                 {"Username": 5, "Password": "p", "Server": "s"},
                 ["robot@mail.test"], '{"Username": "robot@mail.test"', ""):
        r = admin.put("/api/smtp", body=body) if isinstance(body, str) else admin.put("/api/smtp", json=body)
        assert (r.status, r.text) == (400, BAD_DATA), body
    assert admin.get("/api/smtp").json() == {"Username": "other@mail.test", "Password": "", "Server": "x"}
    assert "s3cret" not in api_server.log()


def test_a_stored_heat_map_that_does_not_decode_fails_the_pdf_with_an_error(server, admin, smtp):
    tree = admin.get("/api/reports/filter").json()
    made = admin.post("/api/reports", json={"from": DAY[0], "to": DAY[1], "filter": tree}).json()
    # A client cannot send a picture any more: spoilt in the stored report itself.
    with server.db() as conn:
        [body] = conn.execute("select body from reports where id = ?", (made["id"],)).fetchone()
        assert '"heat_map":""' in body
        conn.execute("update reports set body = ? where id = ?",
                     (body.replace('"heat_map":""', '"heat_map":"no picture at all"', 1), made["id"]))
    broken = "Не удалось построить файл отчёта"
    r = admin.get(f"/api/reports/{made['id']}/export/pdf")
    assert (r.status, r.text) == (500, broken)
    r = admin.post(f"/api/reports/{made['id']}/send", json={"email": "boss@example.org", "formats": ["pdf"]})
    assert (r.status, r.text) == (500, broken)
    assert admin.get(f"/api/reports/{made['id']}/export/csv").status == 200
    assert broken in server.log()
