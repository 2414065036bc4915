"""tallyd behind a reverse proxy: the forwarding headers count only from the addresses of
TALLYD_TRUSTED_PROXIES, and only then does an HTTPS request get Secure cookies; without the
setting every request's headers count as they always did."""
import pytest

from api import Client, Server


def login(server, source, headers):
    """The session cookie of a login from `source` with `headers`, and the address stored."""
    c = Client(server.port, source=source)
    c.fetch_csrf()
    r = c.login(headers=headers)
    assert r.status == 200, r
    cookie = [v for k, v in r.headers if k.lower() == "set-cookie" and not v.startswith("_csrf")]
    return cookie[0], server.sessions()[-1][1]


@pytest.fixture
def proxied(tmp_path, monkeypatch):
    monkeypatch.setenv("TALLYD_TRUSTED_PROXIES", "127.0.0.1, 127.0.0.3")
    server = Server(tmp_path).start()
    yield server
    server.stop()


@pytest.mark.parametrize("source, headers, address, secure", [
    # Not a proxy: its headers are its own words.
    ("127.0.0.2", {"X-Forwarded-For": "203.0.113.9", "X-Real-IP": "203.0.113.8",
                   "X-Forwarded-Proto": "https"}, "127.0.0.2", False),
    # A proxy: the client it names, over HTTPS.
    ("127.0.0.1", {"X-Forwarded-For": "203.0.113.9", "X-Forwarded-Proto": "https"}, "203.0.113.9", True),
    # The nearest address that is no proxy; an earlier one could be made up by the client.
    ("127.0.0.1", {"X-Forwarded-For": "198.51.100.1, 203.0.113.9, 127.0.0.3"}, "203.0.113.9", False),
    ("127.0.0.1", {}, "127.0.0.1", False),
])
def test_forwarding_headers_count_only_from_the_listed_proxies(proxied, source, headers, address, secure):
    cookie, stored = login(proxied, source, headers)
    assert stored == address
    assert ("; Secure" in cookie) == secure, cookie


def test_without_the_setting_the_headers_count_as_before(tmp_path, monkeypatch):
    monkeypatch.delenv("TALLYD_TRUSTED_PROXIES", raising=False)
    server = Server(tmp_path).start()
    try:
        cookie, stored = login(server, "127.0.0.2", {"X-Forwarded-For": "203.0.113.9, 10.0.0.1",
                                                     "X-Forwarded-Proto": "https"})
        assert stored == "203.0.113.9" and "Secure" not in cookie
    finally:
        server.stop()
