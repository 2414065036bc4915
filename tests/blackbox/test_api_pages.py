"""The front-end's page, the not-found answers and the files beside the program."""
import hashlib
import re

import pytest

PAGE_TYPE = "text/html; charset=utf8"


def page_data(r):
    """Version and IsAuth as the shipped index.html shows them."""
    version = re.search(r'index\.js\?v=([^"]*)"', r.text).group(1)
    auth = re.search(r'data-auth="([^"]*)"', r.text).group(1)
    return version, auth


NOT_FOUND_CASES = [
    # target, status, what: "page", "404 page" or the plain text
    ("/reports", 200, "page"),
    ("/counters/123", 200, "page"),
    ("/reports/today.html", 404, "404 page"),
    ("/some/page?v=1.2", 404, "404 page"),
    ("/favicon.ico", 404, "404 page"),  # no public/favicon.png at start
    ("/api/nothing", 404, "Not Found"),
    ("/apix", 404, "Not Found"),
    ("/api", 404, "Not Found"),
    ("/static/", 200, "page"),  # the tail needs at least one byte
    ("/static/../config_server.json", 404, "Not Found"),
    ("/static/..%2f..%2fconfig_server.json", 404, "Not Found"),
]


@pytest.mark.parametrize("target,status,what", NOT_FOUND_CASES)
def test_not_found_answers(api_server_shared, target, status, what):
    api_server = api_server_shared
    r = api_server.client().get(target)
    assert r.status == status, r
    if what == "page":
        assert r.header("Content-Type") == PAGE_TYPE and page_data(r) == ("0", "false")
    elif what == "404 page":
        assert r.header("Content-Type") == PAGE_TYPE
        assert r.text == (api_server.workdir / "template" / "404.html").read_text(encoding="utf-8")
    else:
        assert (r.header("Content-Type"), r.text) == ("text/plain; charset=utf8", what)


def test_page_shows_the_login_and_the_front_end_stamp(api_server_factory):
    server = api_server_factory()
    static = server.workdir / "static"
    static.mkdir()
    script = b"console.log('v1')\n"
    (static / "index.js").write_bytes(script)
    (server.workdir / "public").mkdir()
    (server.workdir / "public" / "favicon.png").write_bytes(b"\x89PNG\r\n\x1a\nfake")
    server.start()
    stamp = hashlib.sha1(script).hexdigest()

    stranger = server.client()
    r = stranger.get("/")
    assert (r.status, r.header("Content-Type")) == (200, PAGE_TYPE)
    assert page_data(r) == (stamp, "false")
    admin = server.login()
    assert page_data(admin.get("/")) == (stamp, "true")
    assert page_data(admin.get("/reports")) == (stamp, "true")
    # Methods without a route on "/" get the page from the not-found handler.
    for method in ("DELETE", "PATCH", "PUT"):
        r = admin.request(method, "/")
        assert (r.status, page_data(r)) == (200, (stamp, "true")), method
    assert stranger.request("DELETE", "/", csrf=False).text == "invalid csrf token"

    # Files: the favicon held in memory, the directories read on each request.
    r = stranger.get("/favicon.ico")
    assert (r.status, r.header("Content-Type"), r.body) == (200, "image/png", b"\x89PNG\r\n\x1a\nfake")
    assert stranger.get("/static/index.js").body == script
    (server.workdir / "public" / "new.txt").write_text("fresh")
    assert stranger.get("/public/new.txt").text == "fresh"

    # The stamp is taken at start: a new index.js shows only after a restart.
    (static / "index.js").write_bytes(b"console.log('v2')\n")
    assert page_data(stranger.get("/"))[0] == stamp
    server.stop()
    server.start()
    assert page_data(server.client().get("/"))[0] == hashlib.sha1(b"console.log('v2')\n").hexdigest()


def test_without_templates_pages_answer_errors_and_the_api_still_works(api_server_factory):
    server = api_server_factory(templates=False).start()
    c = server.client()
    assert (c.get("/").status, c.get("/").text) == (500, "Internal Server Error")
    assert (c.get("/reports").status, c.get("/reports").text) == (500, "Internal Server Error")
    assert (c.get("/x.html").status, c.get("/x.html").text) == (404, "Not Found")
    assert server.login().get("/api/session").status == 200


def test_a_broken_template_answers_an_error(api_server_factory):
    server = api_server_factory()
    (server.workdir / "template" / "index.html").write_text("<p>{{#IsAuth}}unclosed</p>")
    server.start()
    r = server.client().get("/")
    assert (r.status, r.text) == (500, "Internal Server Error")
    assert server.alive()


def test_links_inside_the_served_directories_stay_inside(api_server_factory, tmp_path):
    """The directories may themselves be links (as run/ links them); a link inside one that
    leads out of it is not followed."""
    server = api_server_factory()
    real = tmp_path / "front-end"
    (real / "js").mkdir(parents=True)
    (real / "js" / "app.js").write_text("app")
    (real / "also.js").symlink_to(real / "js" / "app.js")
    (real / "config.js").symlink_to(server.workdir / "config_server.json")
    (real / "etc").symlink_to("/etc")
    (real / "up").symlink_to(real.parent)
    (tmp_path / "outside.txt").write_text("outside")
    (server.workdir / "static").symlink_to(real)
    (server.workdir / "public").mkdir()
    (server.workdir / "public" / "secret").symlink_to(server.workdir / "database" / "tallyd.db")
    server.start()
    c = server.client()
    cases = [
        ("/static/js/app.js", 200, b"app"),
        ("/static/also.js", 200, b"app"),
        ("/static/config.js", 404, b"Not Found"),
        ("/static/etc/hostname", 404, b"Not Found"),
        ("/static/up/front-end/js/app.js", 200, b"app"),  # out and back in
        ("/static/up/outside.txt", 404, b"Not Found"),
        ("/public/secret", 404, b"Not Found"),
    ]
    for target, status, body in cases:
        r = c.get(target)
        assert (r.status, r.body) == (status, body), target
