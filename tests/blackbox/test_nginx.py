"""tallyd behind Debian's nginx with docs/nginx-tallyd.conf (a self-signed certificate, HTTP/2):
a login, a report and its export, a counter's live video and an event stream, all through
the proxy with a TLS client that checks the certificate; the client address and the Secure
cookie come from the trusted proxy's headers."""
import http.client
import json
import re
import shutil
import ssl
import subprocess
import time

import pytest

from api import ADMIN, PASSWORD, Server
from conftest import SOURCE_DIR, free_port, wait_for
from counters_env import Sim, counter_record

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def site_config(tallyd_port, port, cert, key):
    """The documented site, on a free loopback port, in front of this tallyd."""
    text = (SOURCE_DIR / "docs" / "nginx-tallyd.conf").read_text()
    text = re.sub(r"server \{\s*listen 80;.*?\n\}\n", "", text, flags=re.S)  # no port 80 here
    text = text.replace("server 127.0.0.1:8080;", f"server 127.0.0.1:{tallyd_port};")
    text = text.replace("listen 443 ssl http2;", f"listen 127.0.0.1:{port} ssl http2;")
    text = re.sub(r"\n\s*listen \[::\]:443 ssl http2;", "", text)
    text = text.replace("/etc/ssl/certs/tallyd.pem", str(cert)).replace("/etc/ssl/private/tallyd.key", str(key))
    return text


@pytest.fixture
def proxied(tmp_path, monkeypatch):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key),
                    "-out", str(cert)], check=True, capture_output=True)
    monkeypatch.setenv("TALLYD_TRUSTED_PROXIES", "127.0.0.1")
    sim_port = free_port()
    sim = Sim("127.0.0.97", sim_port, "N1", "--people", "0")
    (tmp_path / "server").mkdir()
    server = Server(tmp_path / "server", config={
        "CounterPort": str(sim_port), "Counters": {"N1": counter_record("N1", "127.0.0.97", "Вход", "Зал")}})
    server.start()
    port = free_port()
    temp = tmp_path / "nginx"
    temp.mkdir()
    (temp / "site.conf").write_text(site_config(server.port, port, cert, key))
    (temp / "nginx.conf").write_text(f"""
daemon off;
worker_processes 1;
pid {temp}/nginx.pid;
error_log {temp}/error.log;
user root;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    include {temp}/site.conf;
}}
""")
    nginx = subprocess.Popen([NGINX, "-c", str(temp / "nginx.conf"), "-p", str(temp)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    ctx = ssl.create_default_context(cafile=str(cert))
    ctx.set_alpn_protocols(["http/1.1"])

    def connect(source="127.0.0.1"):
        return http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30, source_address=(source, 0))

    def ready():
        try:
            c = connect()
            c.request("GET", "/api/session")
            return c.getresponse().status in (200, 403)
        except OSError:
            return False

    try:
        wait_for(ready, timeout=20, what="nginx to answer")
        yield server, connect, port, cert
    finally:
        nginx.terminate()
        nginx.wait(10)
        server.stop()
        sim.stop()


class Browser:
    """Cookies and the CSRF header over one HTTPS connection factory."""

    def __init__(self, connect, source="127.0.0.1"):
        self.connect, self.source, self.cookies, self.csrf = connect, source, {}, ""

    def request(self, method, target, body=None, stream=False):
        c = self.connect(self.source)
        headers = {"Cookie": "; ".join(f"{k}={v}" for k, v in self.cookies.items())}
        if self.csrf:
            headers["X-CSRF-Token"] = self.csrf
        if body is not None:
            body = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        c.request(method, target, body=body, headers=headers)
        r = c.getresponse()
        self.csrf = r.getheader("X-Csrf-Token") or self.csrf
        self.set_cookies = r.headers.get_all("Set-Cookie") or []
        for v in self.set_cookies:
            name, _, rest = v.partition("=")
            self.cookies[name] = rest.split(";", 1)[0]
        return r if stream else (r.status, r.read())


def test_login_report_export_video_and_events_through_nginx(proxied):
    server, connect, port, cert = proxied
    b = Browser(connect, source="127.0.0.9")
    assert b.request("GET", "/api/session")[0] == 403  # not logged in yet: the CSRF token comes
    status, _ = b.request("POST", "/api/session/login", {"Username": ADMIN, "Password": PASSWORD})
    assert status == 200
    session_cookie = [v for v in b.set_cookies if not v.startswith("_csrf")][0]
    assert "; Secure" in session_cookie and "HttpOnly" in session_cookie
    assert server.sessions()[-1][1] == "127.0.0.9", "the client nginx names, not nginx itself"

    status, body = b.request("GET", "/api/reports/filter")
    now = int(time.time())
    status, body = b.request("POST", "/api/reports", {"from": now - 3600, "to": now, "filter": json.loads(body)})
    assert status == 200, body
    report = json.loads(body)
    status, csv = b.request("GET", f"/api/reports/{report.get('id', report.get('ID'))}/export/csv")
    assert status == 200 and csv

    video = b.request("GET", "/api/counters/N1/video", stream=True)
    assert video.status == 200
    data = b""
    while data.count(b"\xff\xd9") < 2:
        chunk = video.read1(65536)
        assert chunk
        data += chunk
    video.close()

    events = b.request("GET", "/api/events", stream=True)
    assert events.status == 200 and events.getheader("Content-Type") == "text/event-stream"
    first = events.read1(1 << 20)
    assert first.startswith(b"event: live\n"), first[:100]
    # A change reaches the open stream at once through the proxy.
    b2 = Browser(connect)
    b2.cookies, b2.csrf = dict(b.cookies), b.csrf
    assert b2.request("PUT", "/api/occupancy/" + "%D0%97%D0%B0%D0%BB", {"inside": 7})[0] == 200
    deadline = time.monotonic() + 5
    seen = b""
    while b'"inside":7' not in seen and time.monotonic() < deadline:
        seen += events.read1(1 << 20)
    assert b'"inside":7' in seen
    events.close()

    # HTTP/2 with a client that checks the certificate.
    curl = subprocess.run(["curl", "-sS", "--http2", "--cacert", str(cert), "-o", "/dev/null", "-w",
                           "%{http_version} %{http_code}", f"https://127.0.0.1:{port}/api/openapi.json"],
                          capture_output=True, text=True, timeout=30)
    assert curl.stdout == "2 200", curl
