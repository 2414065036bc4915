"""The command line and the configuration file, through the real binary."""
import json
import os
import re
import stat

import pytest

import backend
from conftest import FIXTURES, free_port, run_tallyd, running_tallyd, wait_for

pytestmark = pytest.mark.storage

CONFIG = "config_server.json"
USAGE = "> tallyd set_admin <логин> <пароль>\n"
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


MIGRATE = "".join(f"-- migrate {table}\n" for table in ("sessions", "tracks", "intersects", "reports"))


def after_storage(stderr, workdir):
    """What a command wrote after the database's start-up lines, which come first: SQLite's
    migrations, or on PostgreSQL whatever names the server's schema or migrates it."""
    if backend.ON_POSTGRES:
        lines = stderr.splitlines(keepends=True)
        while lines and (lines[0].startswith("-- ") or backend.schema_of(workdir) in lines[0]):
            lines.pop(0)
        return "".join(lines)
    assert stderr.startswith(MIGRATE), stderr
    return stderr[len(MIGRATE):]


def read_config(workdir):
    return json.loads((workdir / CONFIG).read_text(encoding="utf-8"))


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.skipif(backend.ON_POSTGRES, reason="an empty directory has no database setting: "
                    "its server stores in SQLite")
def test_a_command_in_an_empty_directory_writes_every_default_exactly(workdir):
    result = run_tallyd(workdir, "set_admin")
    assert result.returncode == 0
    assert after_storage(result.stderr, workdir) == USAGE
    assert (workdir / CONFIG).read_bytes() == (FIXTURES / "config_default.json").read_bytes()
    assert mode_of(workdir / CONFIG) == 0o600


def test_server_start_rewrites_the_file_at_once_and_keeps_running(workdir):
    port = str(free_port())
    (workdir / CONFIG).write_text(json.dumps(backend.with_storage(workdir, {
        "httpport": port, "Bogus": 1,
        "Auth": {"Username": "boss", "Password": "plain secret"},
        "Counters": {"A1": {"SerialNumber": "A1", "LastTrackTime": 1614924462, "Lines": None}},
        "Reports": None,
    })))
    os.chmod(workdir / CONFIG, 0o644)
    with running_tallyd(workdir) as proc:
        wait_for(lambda: "Bogus" not in (workdir / CONFIG).read_text(), what="the first write")
        assert proc.poll() is None
        written = read_config(workdir)
    assert written["HTTPPort"] == port
    assert written["Auth"]["Username"] == "boss"
    assert written["Auth"]["Password"].startswith("$argon2id$")
    assert "plain secret" not in (workdir / CONFIG).read_text()
    assert written["Counters"]["A1"]["LastTrackTime"] == 1614924462
    assert written["Counters"]["A1"]["Lines"] == {}
    assert written["Reports"] == []
    assert mode_of(workdir / CONFIG) == 0o600
    assert sorted(p.name for p in workdir.iterdir() if p.name.startswith(".")) == []


def test_set_admin_sets_both_and_ignores_extra_arguments(workdir):
    backend.seed(workdir)
    result = run_tallyd(workdir, "set_admin", "boss", "s3cret", "extra")
    assert (result.returncode, after_storage(result.stderr, workdir)) == (0, "")
    auth = read_config(workdir)["Auth"]
    assert auth["Username"] == "boss"
    assert auth["Password"].startswith("$argon2id$")
    assert "s3cret" not in (workdir / CONFIG).read_text()
    assert mode_of(workdir / CONFIG) == 0o600


@pytest.mark.parametrize("args", [["set_admin"], ["set_admin", "other"]])
def test_set_admin_usage_changes_nothing(workdir, args):
    backend.seed(workdir)
    assert run_tallyd(workdir, "set_admin", "boss", "s3cret").returncode == 0
    before = read_config(workdir)["Auth"]
    result = run_tallyd(workdir, *args)
    assert (result.returncode, result.stdout, after_storage(result.stderr, workdir)) == (0, "", USAGE)
    assert read_config(workdir)["Auth"] == before


@pytest.mark.parametrize("word", ["SET_ADMIN", "Set_Admin", "setadmin", "--help"])
def test_unknown_command_word(workdir, word):
    backend.seed(workdir)
    result = run_tallyd(workdir, word, "boss", "s3cret")
    assert result.returncode == 1
    lines = after_storage(result.stderr, workdir).splitlines()
    assert len(lines) == 1 and LOG_LINE.match(lines[0]) and lines[0].endswith(" Command not found")
    assert read_config(workdir)["Auth"] == {"Username": "admin", "Password": ""}


BROKEN = {
    "not json": '{"Counters": {"A1": {"SerialNumber": "A1", "LastTrackTime": 1614924462}}',
    "wrong type": '{"Counters": {"A1": {"SerialNumber": "A1", "LastTrackTime": "1614924462"}}}',
}


@pytest.mark.parametrize("args", [[], ["set_admin", "boss", "s3cret"]], ids=["server", "set_admin"])
@pytest.mark.parametrize("kind", BROKEN)
def test_broken_file_stops_start_up_and_is_left_untouched(workdir, kind, args):
    original = BROKEN[kind].encode()
    (workdir / CONFIG).write_bytes(original)
    os.chmod(workdir / CONFIG, 0o640)
    result = run_tallyd(workdir, *args, timeout=30)
    assert result.returncode == 1
    assert LOG_LINE.match(result.stderr) and "config_server.json" in result.stderr
    assert (workdir / CONFIG).read_bytes() == original
    assert mode_of(workdir / CONFIG) == 0o640
    assert [p.name for p in workdir.iterdir()] == [CONFIG]
