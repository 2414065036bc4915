"""What an operator of the installed service sees: the start-up's word on a missing
administrator, and the health check."""
import pytest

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
