"""Report heat maps through the real tallyd, over tracks it collected from a tallyd-sim
counter: the filter a client sends is cleaned before it is computed and stored, and the
drawing stops when the client goes away."""
import contextlib
import json
import socket

import pytest

import backend
from api import Server
from conftest import free_port, wait_for
from counters_env import Sim, sim_records

pytestmark = pytest.mark.storage

START = 1700000000  # 2023-11-15, Moscow
RECORDS = 40
SPAN = (START - 60, START + 10 * RECORDS + 60)
SERIAL = "HM-1"


def stored_report(server, report_id):
    with server.db() as conn:
        [body] = conn.execute("select body from reports where id = ?", (report_id,)).fetchone()
    return body


@pytest.fixture(scope="module")
def collected(tmp_path_factory):
    """A server that has collected RECORDS tracks and crossings of one counter, and that counter."""
    workdir = tmp_path_factory.mktemp("heatmaps")
    records = workdir / "records.json"
    records.write_text(json.dumps(sim_records(START, RECORDS)))
    port = free_port()
    sim = Sim("127.0.42.1", port, SERIAL, "--people", "0", "--records", records)
    counters = {SERIAL: {"SerialNumber": SERIAL, "IPAddress": "127.0.42.1", "Name": "Вход", "Room": "Зал",
                         "Auth": {"Username": "admin", "Password": "admin"}}}
    server = Server(workdir, config={"CounterPort": str(port), "CounterCollectTimeout": 100,
                                     "Counters": counters}).start()
    try:
        def tracks():
            # Read-only: a writable connection closing beside the server has been seen to
            # take the server's unsaved log with it.
            with contextlib.closing(backend.connect(server.workdir, readonly=True)) as conn:
                return conn.execute("select count(*) from tracks").fetchone()[0]
        wait_for(lambda: tracks() == RECORDS, timeout=60, what="the tracks to be collected")
        yield server, sim
    finally:
        server.stop()
        sim.stop()


def test_a_client_filter_keeps_known_counters_once_and_no_picture(collected):
    server, _ = collected
    admin = server.login()
    tree = admin.get("/api/reports/filter").json()
    clean = admin.post("/api/reports", json={"from": SPAN[0], "to": SPAN[1], "filter": tree}).json()

    node = tree[0]["items"][0]
    sent = dict(node, heat_map="iVBORw0KGgo=", items=node["items"] * 5)
    stranger = dict(node, serial="NOBODY", name="Чужой")
    tree[0]["items"] = [sent] * 300 + [stranger]
    r = admin.post("/api/reports", json={"from": SPAN[0], "to": SPAN[1], "filter": tree})
    assert r.status == 200, r
    made = r.json()
    assert made["filter"] == clean["filter"]
    assert made["result_rows"] == clean["result_rows"]
    assert "iVBORw0KGgo" not in stored_report(server, made["id"])

    r = admin.get(f"/api/reports/{made['id']}/heatmap")
    assert r.status == 200
    [counter] = r.json()["filter"][0]["items"]
    assert counter["serial"] == SERIAL and counter["heat_map"].startswith("iVBORw0KGgo")


def test_heat_maps_are_not_drawn_for_a_client_that_went_away(collected):
    server, sim = collected
    admin = server.login()
    tree = admin.get("/api/reports/filter").json()
    made = admin.post("/api/reports", json={"from": SPAN[0], "to": SPAN[1], "filter": tree}).json()
    target = f"/api/reports/{made['id']}/heatmap"
    sim.ctl("/mode?set=slow&delay=2000&only=/camshot")
    try:
        head = (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Cookie: {'; '.join(f'{k}={v}' for k, v in admin.cookies.items())}\r\n\r\n")
        with socket.create_connection(("127.0.0.1", server.port)) as s:
            s.sendall(head.encode())
        # The request log line comes when the handler returns; it wrote nothing (status 0).
        wait_for(lambda: f"GET 0 {target}" in "\n".join(server.log_lines()), timeout=30,
                 what="the abandoned heat-map request to end")
    finally:
        sim.ctl("/mode?set=ok")
    assert '"heat_map":""' in stored_report(server, made["id"])
    assert "iVBORw0KGgo" not in stored_report(server, made["id"])
    r = admin.get(target)
    assert r.status == 200 and r.json()["filter"][0]["items"][0]["heat_map"]
