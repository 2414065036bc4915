"""The storage the servers of a test run on: SQLite (database/ in each working directory), or,
with TALLY_TEST_BACKEND=postgres and TALLY_TEST_POSTGRES set (scripts/with-postgres.sh sets the
latter), one PostgreSQL database where every working directory has a schema of its own.

    config = backend.with_storage(workdir, {"HTTPPort": "5000"})   # adds DB.Name on PostgreSQL
    with contextlib.closing(backend.connect(workdir)) as db, db:   # sqlite3-like on both
        db.execute("select count(*) from tracks where counter_id = ?", ("S1",)).fetchone()

A working directory's schema depends only on the directory and this test process, so a server
that is stopped and started again in one test finds its data again, and no two test runs share
a schema even when they share a database.
"""
import contextlib
import hashlib
import json
import os
import pathlib
import re
import secrets
import sqlite3
import subprocess
import urllib.parse

ON_POSTGRES = os.environ.get("TALLY_TEST_BACKEND", "sqlite") == "postgres"
POSTGRES_URI = os.environ.get("TALLY_TEST_POSTGRES", "")
PG_BIN = pathlib.Path(os.environ.get("TALLY_TEST_PG_BIN", "/usr/lib/postgresql/15/bin"))
PGDATA = os.environ.get("TALLY_TEST_PGDATA", "")
PG_LOG = os.environ.get("TALLY_TEST_PG_LOG", "")
PG_CTL_USER = os.environ.get("TALLY_TEST_PG_CTL_USER", "")

_run_salt = secrets.token_hex(8)


def schema_of(workdir):
    """The schema of the server in `workdir` (a valid unquoted PostgreSQL name)."""
    key = f"{_run_salt}:{pathlib.Path(workdir).resolve()}"
    return "t_" + hashlib.sha256(key.encode()).hexdigest()[:20]


def uri_with_schema(uri, schema):
    return uri + ("&" if "?" in uri else "?") + "schema=" + schema


def db_name(workdir):
    return uri_with_schema(POSTGRES_URI, schema_of(workdir))


def with_storage(workdir, settings):
    """`settings` (a configuration dict) with the database setting of this run added: on
    PostgreSQL `DB.Name` is the workdir's schema unless the test set one; nothing on SQLite."""
    if not ON_POSTGRES:
        return settings
    merged = dict(settings)
    db = dict(merged.get("DB") or {})
    db.setdefault("Name", db_name(workdir))
    merged["DB"] = db
    return merged


def seed(workdir):
    """On PostgreSQL, writes a configuration file holding only the database setting, so that a
    command run in an otherwise empty directory uses the run's database; nothing on SQLite."""
    if ON_POSTGRES:
        (pathlib.Path(workdir) / "config_server.json").write_text(json.dumps(with_storage(workdir, {})))


def password():
    """The password inside TALLY_TEST_POSTGRES (for tests that look for it in logs)."""
    return urllib.parse.urlsplit(POSTGRES_URI).password or ""


# ---- reading and writing a server's tables from a test ----

class _Rows:
    """A cursor's rows as sqlite3 gives them: tuples, byte columns as bytes."""

    def __init__(self, cursor):
        self._cursor = cursor

    @staticmethod
    def _plain(row):
        return None if row is None else tuple(bytes(v) if isinstance(v, memoryview) else v for v in row)

    def fetchone(self):
        return self._plain(self._cursor.fetchone()) if self._cursor.description else None

    def fetchall(self):
        return [self._plain(r) for r in self._cursor.fetchall()] if self._cursor.description else []

    def __iter__(self):
        return iter(self.fetchall())

    @property
    def rowcount(self):
        return self._cursor.rowcount


_VALUES = re.compile(r"^(?P<head>.*\bvalues\s*)(?P<row>\(.*\))\s*$", re.IGNORECASE | re.DOTALL)


def _placeholders(sql):
    return sql.replace("%", "%%").replace("?", "%s")


class PostgresConnection:
    """The few sqlite3.Connection calls the tests make (execute, executemany, `with` for a
    transaction, close), on the workdir's schema; `?` placeholders as in SQLite, sent as
    parameters."""

    def __init__(self, uri, schema):
        import psycopg2
        self._conn = psycopg2.connect(uri, options=f"-c search_path={schema}")

    def execute(self, sql, params=()):
        cursor = self._conn.cursor()
        cursor.execute(_placeholders(sql), tuple(params))
        return _Rows(cursor)

    def executemany(self, sql, rows):
        """Many rows of one INSERT ... VALUES (...) in few round trips."""
        from psycopg2.extras import execute_batch, execute_values
        cursor = self._conn.cursor()
        match = _VALUES.match(sql)
        if match:
            execute_values(cursor, _placeholders(match["head"]) + "%s", rows,
                           template=_placeholders(match["row"]), page_size=5000)
        else:
            execute_batch(cursor, _placeholders(sql), rows)
        return _Rows(cursor)

    def table_exists(self, name):
        return self.execute("select to_regclass(?) is not null", (name,)).fetchone()[0]

    def commit(self):
        self._conn.commit()

    def close(self):
        self._conn.close()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is None:
            self._conn.commit()
        else:
            self._conn.rollback()


class SqliteConnection(sqlite3.Connection):
    def table_exists(self, name):
        return self.execute("select 1 from sqlite_master where name = ?", (name,)).fetchone() is not None


def _storage(workdir):
    """Where the server in `workdir` stores, as its configuration file says (or, before there
    is one, as this run would set it): ("postgres", URI without the schema, schema) or
    ("sqlite", path of the database file)."""
    workdir = pathlib.Path(workdir)
    try:
        name = json.loads((workdir / "config_server.json").read_text(encoding="utf-8"))["DB"]["Name"]
    except (OSError, ValueError, KeyError, TypeError):
        name = db_name(workdir) if ON_POSTGRES else "database"
    if name.startswith(("postgres://", "postgresql://")):
        parts = urllib.parse.urlsplit(name)
        query = urllib.parse.parse_qs(parts.query)
        [schema] = query.pop("schema")
        uri = urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query, doseq=True)))
        return "postgres", uri, schema
    return "sqlite", workdir / name / "tallyd.db"


def exists(workdir):
    """Whether the server in `workdir` has created its storage yet."""
    kind, *where = _storage(workdir)
    if kind == "sqlite":
        return where[0].exists()
    import psycopg2
    uri, schema = where
    with contextlib.closing(psycopg2.connect(uri)) as conn, conn.cursor() as cursor:
        cursor.execute("select 1 from information_schema.schemata where schema_name = %s", (schema,))
        return cursor.fetchone() is not None


def connect(workdir, readonly=False):
    """A connection to the storage of the server in `workdir` (the one its configuration file
    names); see the module's text."""
    kind, *where = _storage(workdir)
    if kind == "postgres":
        return PostgresConnection(*where)
    path = where[0]
    if readonly:
        return sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10, factory=SqliteConnection)
    return sqlite3.connect(path, timeout=10, factory=SqliteConnection)


def insert_crossings(db, rows):
    """Stores crossing rows (counter_id, time_in, line_name, type, count) with ids after the
    highest, as the server numbers them (on PostgreSQL the table has no default for the id)."""
    first = db.execute("select coalesce(max(id), 0) + 1 from intersects").fetchone()[0]
    db.executemany("insert into intersects (id, counter_id, time_in, line_name, type, count) "
                   "values (?, ?, ?, ?, ?, ?)", ((first + i, *row) for i, row in enumerate(rows)))


# ---- the PostgreSQL server itself ----

def pg_ctl(*args, timeout=120):
    """Runs pg_ctl on the run's cluster as its owner (see scripts/with-postgres.sh)."""
    command = [str(PG_BIN / "pg_ctl"), "-D", PGDATA, *args]
    if os.geteuid() == 0 and PG_CTL_USER not in ("", "root"):
        command = ["runuser", "-u", PG_CTL_USER, "--", *command]
    subprocess.run(command, check=True, timeout=timeout, stdout=subprocess.DEVNULL,
                   cwd=pathlib.Path(PGDATA).parent)


def stop_postgres():
    """Takes the database away as a crash would: every connection ends at once."""
    pg_ctl("stop", "-m", "immediate", "-w")


def start_postgres():
    pg_ctl("-l", PG_LOG or os.devnull, "-w", "start")


def backend_missing(tallyd):
    """Why the PostgreSQL runs cannot happen, or None: no cluster given, or a tallyd built
    without the PostgreSQL storage (it does not load libpq)."""
    if not POSTGRES_URI:
        return ("TALLY_TEST_BACKEND=postgres without TALLY_TEST_POSTGRES: "
                "run under scripts/with-postgres.sh to test on PostgreSQL")
    if b"libpq.so" not in pathlib.Path(tallyd).read_bytes():
        return f"{tallyd} is built without the PostgreSQL storage (it does not load libpq)"
    return None
