"""A running tallyd with an administrator, and a small HTTP client that keeps its cookies.

    def test_something(api_server):            # fixture from conftest.py
        admin = api_server.login()             # logged in, CSRF cookie and header kept
        r = admin.get("/api/session")
        assert r.status == 200 and r.json() == {"Username": "admin"}
        r = api_server.client().post("/api/counters/search")   # a stranger: 403

Each server runs in a temporary working directory of its own, on a free loopback port,
with its log (standard error) in tallyd.log there. Stopped by its own PID.
"""
import hashlib
import http.client
import json as jsonlib
import pathlib
import re
import shutil
import socket
import subprocess
import time

import backend
from conftest import SOURCE_DIR, TALLYD, env, free_port, wait_for

ADMIN = "admin"
PASSWORD = "секрет-123"
LOG_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) as received
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return jsonlib.loads(self.body)

    def header(self, name):
        """The first value of a header (any letter case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def set_cookies(self):
        """name → (value, {attribute name in lower case: value or True}) of every Set-Cookie."""
        out = {}
        for key, value in self.headers:
            if key.lower() != "set-cookie":
                continue
            first, *attrs = [part.strip() for part in value.split(";")]
            name, _, val = first.partition("=")
            parsed = {}
            for attr in attrs:
                k, eq, v = attr.partition("=")
                parsed[k.lower()] = v if eq else True
            out[name] = (val, parsed)
        return out

    def __repr__(self):
        return f"<Response {self.status} {self.body[:200]!r}>"


class Client:
    """One browser: its cookies (kept and dropped as the answers say) and the CSRF header."""

    def __init__(self, port, host="127.0.0.1", source=None):
        self.port = port
        self.host = host
        self.source = (source, 0) if source else None  # the address the connections come from
        self.cookies = {}
        self.csrf = None

    def request(self, method, target, body=None, json=None, headers=None, csrf=True, cookies=True):
        """Sends one request on a new connection; `target` goes out exactly as given.
        csrf=False leaves out the CSRF header, cookies=False every cookie."""
        if json is not None:
            body = jsonlib.dumps(json, ensure_ascii=False)
        if isinstance(body, str):
            body = body.encode("utf-8")
        sent = dict(headers or {})
        if cookies and self.cookies:
            sent.setdefault("Cookie", "; ".join(f"{k}={v}" for k, v in self.cookies.items()))
        if csrf and self.csrf and method not in ("GET", "HEAD", "OPTIONS", "TRACE"):
            sent.setdefault("X-CSRF-Token", self.csrf)
        if body is not None:
            sent.setdefault("Content-Type", "application/json")
        conn = http.client.HTTPConnection(self.host, self.port, timeout=30,
                                          source_address=self.source)
        try:
            conn.putrequest(method, target, skip_accept_encoding=True)
            for k, v in sent.items():
                conn.putheader(k, v)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders()
            if body is not None:
                conn.send(body)
            resp = conn.getresponse()
            result = Response(resp.status, resp.getheaders(), resp.read())
        finally:
            conn.close()
        self._remember(result)
        return result

    def _remember(self, r):
        if r.header("X-Csrf-Token"):
            self.csrf = r.header("X-Csrf-Token")
        for name, (value, attrs) in r.set_cookies().items():
            expires = attrs.get("expires")
            gone = attrs.get("max-age") == "0" or (expires and "1970" in expires)
            if gone:
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = value

    def get(self, target, **kw):
        return self.request("GET", target, **kw)

    def post(self, target, **kw):
        return self.request("POST", target, **kw)

    def put(self, target, **kw):
        return self.request("PUT", target, **kw)

    def delete(self, target, **kw):
        return self.request("DELETE", target, **kw)

    def fetch_csrf(self):
        """A first GET hands out the CSRF token (cookie and header)."""
        self.get("/api/session")
        assert self.csrf and "_csrf" in self.cookies
        return self

    def login(self, username=ADMIN, password=PASSWORD, **kw):
        if not self.csrf:
            self.fetch_csrf()
        return self.post("/api/session/login", json={"Username": username, "Password": password}, **kw)


class Server:
    """tallyd serving in `workdir` on `port`; see the module's text."""

    def __init__(self, workdir, config=None, templates=True, admin=(ADMIN, PASSWORD), times=None):
        self.workdir = pathlib.Path(workdir)
        self.times = times
        self.port = free_port()
        settings = {"HTTPPort": str(self.port)}
        settings.update(config or {})
        settings = backend.with_storage(self.workdir, settings)
        (self.workdir / "config_server.json").write_text(jsonlib.dumps(settings), encoding="utf-8")
        if templates:
            shutil.copytree(SOURCE_DIR / "template", self.workdir / "template")
        if admin:
            done = subprocess.run([str(TALLYD), "set_admin", *admin], cwd=self.workdir, env=env(),
                                  capture_output=True, text=True, timeout=60)
            assert done.returncode == 0, done.stderr
        self.log_path = self.workdir / "tallyd.log"
        self.proc = None

    def start(self):
        self._log = open(self.log_path, "ab")
        offset = self.log_path.stat().st_size
        self.proc = subprocess.Popen([str(TALLYD)], cwd=self.workdir, env=env(self.times),
                                     stdout=subprocess.DEVNULL, stderr=self._log)
        wait_for(lambda: "serve http on" in self.log()[offset:] or self.proc.poll() is not None,
                 what="tallyd to listen")
        assert self.proc.poll() is None, self.log()
        # The line comes just before the listening socket is open.
        wait_for(self._accepts, what="tallyd to accept connections")
        return self

    def _accepts(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self._log.close()
        self.proc = None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def log(self):
        return self.log_path.read_text(encoding="utf-8", errors="replace")

    def log_lines(self):
        """The log's lines without their date and time."""
        return [LOG_PREFIX.sub("", line) for line in self.log().splitlines()]

    def client(self):
        return Client(self.port)

    def login(self, username=ADMIN, password=PASSWORD):
        c = self.client()
        r = c.login(username, password)
        assert r.status == 200, r
        return c

    def db(self):
        """A connection to the server's database (sqlite3's calls, on either storage: see
        backend.py)."""
        return backend.connect(self.workdir)

    def sessions(self):
        """(stored key hash, address) of every session, oldest first (the hash as text: PostgreSQL
        keeps it as bytes)."""
        with self.db() as conn:
            rows = conn.execute("select key, real_ip from sessions order by id").fetchall()
        return [(key.decode() if isinstance(key, bytes) else key, ip) for key, ip in rows]

    def config(self):
        return jsonlib.loads((self.workdir / "config_server.json").read_text(encoding="utf-8"))


def key_hash(key):
    """How a session key is stored: its SHA-256 in hex."""
    return hashlib.sha256(key.encode()).hexdigest()


def wait_quiet(server, predicate, timeout=10.0, what="log lines"):
    """Waits until predicate(log lines) holds, then a moment more so stragglers show."""
    wait_for(lambda: predicate(server.log_lines()), timeout=timeout, what=what)
    time.sleep(0.2)
    return server.log_lines()
