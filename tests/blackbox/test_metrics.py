"""Monitoring through the real tallyd: GET /metrics for an API token (and nothing without
one), the same text on the local monitoring port (loopback only, no login, no other route),
in the Prometheus text format as promtool checks it, with the counts moving as requests,
crossings, reports and mails happen."""
import re
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from api import Server
from conftest import free_port, wait_for
from counters_env import Sim, counter_record


@pytest.fixture
def monitored(tmp_path, monkeypatch):
    metrics_port = free_port()
    monkeypatch.setenv("TALLYD_METRICS_PORT", str(metrics_port))
    sim_port = free_port()
    sim = Sim("127.0.0.98", sim_port, "M1", "--rate", "3600")
    (tmp_path / "server").mkdir()
    server = Server(tmp_path / "server", config={
        "CounterPort": str(sim_port), "CounterCollectTimeout": 300,
        "Counters": {"M1": counter_record("M1", "127.0.0.98", "Вход", "Зал")}})
    server.start()
    try:
        yield server, metrics_port
    finally:
        server.stop()
        sim.stop()


def values(text):
    """{"name{labels}": value} of the sample lines."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def test_metrics_for_a_token_and_on_the_local_port_pass_promtool(monitored):
    server, metrics_port = monitored
    admin = server.login()
    token = admin.post("/api/tokens", json={"name": "prometheus"}).json()["token"]
    assert server.client().get("/metrics").status == 403
    wait_for(lambda: 'tallyd_crossings_stored_total 0' not in
             server.client().get("/metrics", headers={"Authorization": f"Bearer {token}"}).text,
             timeout=30, what="the counter collected")
    tree = admin.get("/api/reports/filter").json()
    now = int(time.time())
    assert admin.post("/api/reports", json={"from": now - 3600, "to": now, "filter": tree}).status == 200

    def scrape():
        return server.client().get("/metrics", headers={"Authorization": f"Bearer {token}"})

    # A request is counted once its answer has left, which the client may see first.
    wait_for(lambda: 'route="/api/reports",status="200"' in scrape().text, timeout=10, what="the report counted")
    r = scrape()
    assert r.status == 200 and r.header("Content-Type").startswith("text/plain; version=0.0.4")
    check = subprocess.run(["promtool", "check", "metrics"], input=r.body, capture_output=True, timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr
    v = values(r.text)
    assert v['tallyd_http_requests_total{route="/api/reports",status="200"}'] == 1
    assert v['tallyd_http_request_duration_seconds_count{route="/api/reports"}'] == 1
    assert v["tallyd_reports_built_total"] == 1
    assert v["tallyd_devices"] == 1 and v["tallyd_devices_disconnected"] == 0
    assert v["tallyd_database_size_bytes"] > 0
    assert v['tallyd_device_last_success_timestamp_seconds{serial="M1"}'] >= now - 60
    assert 0 <= v['tallyd_device_collection_lag_seconds{serial="M1"}'] < 3600
    assert v['tallyd_mails_total{result="sent"}'] == 0

    local = urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10)
    text = local.read()
    assert subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True).returncode == 0
    assert b"tallyd_crossings_stored_total" in text
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/api/session", timeout=10)
    assert e.value.code == 404
    listening = subprocess.run(["ss", "-Hltn", f"sport = :{metrics_port}"], capture_output=True, text=True).stdout
    assert re.search(rf"127\.0\.0\.1:{metrics_port}\b", listening), listening
