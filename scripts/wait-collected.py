#!/usr/bin/env python3
"""Waits until a running tallyd has collected every counter's history, showing its progress.

    scripts/wait-collected.py PORT USER PASSWORD [TIMEOUT_SECONDS]

Logs in on 127.0.0.1:PORT as the administrator and asks /api/counters/live-days every two
seconds until each counter is caught up; prints a progress line at most every ten seconds (how
far each counter's collection has come) and logs out at the end. Exits 0 once all are
caught up, 1 on time-out or when the server stops answering.
"""
import http.client
import json
import sys
import time


class Browser:
    def __init__(self, port):
        self.port = port
        self.cookies = {}
        self.csrf = None

    def request(self, method, target, body=None):
        headers = {}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        if self.csrf and method != "GET":
            headers["X-CSRF-Token"] = self.csrf
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, target, body=data, headers=headers)
            resp = conn.getresponse()
            payload = resp.read()
            self.csrf = resp.getheader("X-Csrf-Token") or self.csrf
            for name, value in resp.getheaders():
                if name.lower() == "set-cookie":
                    key, _, rest = value.partition("=")
                    self.cookies[key.strip()] = rest.split(";", 1)[0]
            return resp.status, payload
        finally:
            conn.close()


def progress_line(days):
    parts = []
    for serial, day in sorted(days.items()):
        state = "done" if day.get("caught_up") else (day.get("collected_to") or "—")
        parts.append(f"{serial}: {state}")
    done = sum(1 for d in days.values() if d.get("caught_up"))
    return f"collecting history ({done}/{len(days)} counters done) " + ", ".join(parts)


def main():
    port, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
    deadline = time.monotonic() + (float(sys.argv[4]) if len(sys.argv) > 4 else 1800)
    browser = Browser(port)
    while True:
        try:
            browser.request("GET", "/api/session")
            status, _ = browser.request("POST", "/api/session/login",
                                        {"Username": user, "Password": password})
            if status == 200:
                break
        except OSError:
            pass
        if time.monotonic() > deadline:
            print("tallyd does not answer", file=sys.stderr)
            return 1
        time.sleep(0.5)
    shown, shown_at = None, 0.0
    while time.monotonic() < deadline:
        try:
            status, payload = browser.request("GET", "/api/counters/live-days")
        except OSError as e:
            print(f"tallyd stopped answering: {e}", file=sys.stderr)
            return 1
        if status == 200:
            days = json.loads(payload)
            if days and all(d.get("caught_up") for d in days.values()):
                browser.request("POST", "/api/session/logout")
                return 0
            line = progress_line(days)
            if line != shown and time.monotonic() - shown_at >= 10:
                print(line, flush=True)
                shown, shown_at = line, time.monotonic()
        time.sleep(2)
    print("the history did not arrive in time", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
