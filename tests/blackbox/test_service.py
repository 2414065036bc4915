"""What an operator of the installed service sees: the start-up's word on a missing
administrator, and the health check."""
import pytest

import backend

from api import ADMIN, PASSWORD, Server

NO_ADMIN = ("Администратор не задан, войти нельзя: остановите сервер и задайте логин и пароль "
            "командой «tallyd set_admin <логин> <пароль>» в его рабочей папке")


@pytest.mark.parametrize("admin, said", [(None, True), (("", ""), True), ((ADMIN, PASSWORD), False)],
                         ids=["fresh", "emptied", "set"])
def test_start_says_once_when_no_administrator_can_log_in(tmp_path, admin, said):
    server = Server(tmp_path, admin=admin).start()
    try:
        assert server.log_lines().count(NO_ADMIN) == (1 if said else 0), server.log()
    finally:
        server.stop()


def test_health_check_answers_without_a_session(api_server):
    r = api_server.client().get("/healthz")
    assert (r.status, r.header("Content-Type"), r.text) == (200, "text/plain; charset=utf8", "ok")


@pytest.mark.skipif(backend.ON_POSTGRES, reason="breaks the SQLite file")
def test_health_check_fails_with_the_reason_when_the_database_cannot_be_read(api_server):
    database = api_server.workdir / "database"
    for path in database.iterdir():  # the file, its log and index: as a failed disk leaves them
        path.write_bytes(b"\0" * path.stat().st_size)
    r = api_server.client().get("/healthz")
    assert r.status == 503
    assert r.text.startswith("database: file is not a database"), r.text
    assert api_server.alive()
