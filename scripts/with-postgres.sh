#!/usr/bin/env bash
# Runs a command beside a throw-away PostgreSQL 15 cluster, then removes the cluster:
#
#   scripts/with-postgres.sh psql "$TALLY_TEST_POSTGRES" -c 'select 1'   # (quote the $ from the shell)
#   scripts/with-postgres.sh ctest --output-on-failure -R blackbox_pg
#
# The cluster lives in a temporary directory, listens on 127.0.0.1 only (and on a Unix socket in
# that directory), on a free port below the kernel's ephemeral range, and lets in over TCP only
# with a password (scram-sha-256). The command sees
#
#   TALLY_TEST_POSTGRES     postgres://tally:<random password>@127.0.0.1:<port>/tally
#                           the role `tally` owns the database `tally` and may create roles
#                           (the reader role of docs/postgres-reader.sql); tests add
#                           ?schema=<a name of their own>
#   TALLY_TEST_PG_BIN       /usr/lib/postgresql/15/bin (pg_ctl, psql)
#   TALLY_TEST_PGDATA       the cluster's data directory
#   TALLY_TEST_PG_LOG       the cluster's log file
#   TALLY_TEST_PG_CTL_USER  the system user that owns the cluster and must run pg_ctl: `postgres`
#                           when this script runs as root (initdb refuses root), else the caller
#
# A test may take the database away and bring it back; every setting is in the data directory's
# postgresql.conf, so a plain start comes back on the same port:
#
#   runuser -u "$TALLY_TEST_PG_CTL_USER" -- "$TALLY_TEST_PG_BIN/pg_ctl" -D "$TALLY_TEST_PGDATA" \
#       stop -m immediate
#   runuser -u "$TALLY_TEST_PG_CTL_USER" -- "$TALLY_TEST_PG_BIN/pg_ctl" -D "$TALLY_TEST_PGDATA" \
#       -l "$TALLY_TEST_PG_LOG" -w start
#
# (runuser only when the test runs as root; as the cluster's owner call pg_ctl directly). Every
# test of the run shares the cluster, so such a test must run alone (CTest: RUN_SERIAL).
#
# The cluster is stopped (fast, then immediate) and its directory removed on every way out: the
# command's end, a failure of this script, Ctrl-C and SIGTERM (which is handed on to the
# command first). The exit status is the command's. Debian's own cluster (port 5432), if any,
# is neither used nor touched.
#
# Tuned for tests: 400 connections (ten servers with their pools beside each other), small
# shared buffers, fsync off. The tests stop the cluster with `pg_ctl stop -m immediate`, which
# ends processes but leaves the kernel's page cache, so without fsync every committed
# transaction survives it all the same (synchronous_commit stays on); only a machine crash
# would lose data, and then the cluster is gone anyway.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <command> [arguments...]" >&2
  exit 2
fi

pg_bin=/usr/lib/postgresql/15/bin
if [ ! -x "$pg_bin/initdb" ]; then
  echo "$0: $pg_bin/initdb not found (Debian package postgresql-15; scripts/install-deps.sh --test)" >&2
  exit 1
fi

if [ "$(id -u)" -eq 0 ]; then
  pg_user=postgres
  as_pg=(runuser -u postgres --)
else
  pg_user="$(id -un)"
  as_pg=()
fi

dir="$(mktemp -d "${TMPDIR:-/tmp}/tally-pg.XXXXXX")"
data="$dir/data"
log="$dir/postgresql.log"
child=""

# The cluster's programs run from its own directory: the owner may not be allowed into the
# caller's working directory.
as_owner() { (cd "$dir" && "${as_pg[@]}" "$@"); }
pg_ctl() { as_owner "$pg_bin/pg_ctl" -D "$data" "$@"; }

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  if [ -f "$data/postmaster.pid" ]; then
    local postmaster
    postmaster="$(head -n1 "$data/postmaster.pid" 2>/dev/null || true)"
    pg_ctl stop -m fast -w -t 20 >/dev/null 2>&1 || pg_ctl stop -m immediate -w -t 20 >/dev/null 2>&1 || true
    # pg_ctl returns once the PID file is gone, a moment before the process itself.
    for _ in $(seq 50); do
      [ -n "$postmaster" ] && kill -0 "$postmaster" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -rf "$dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ ${#as_pg[@]} -gt 0 ]; then chown "$pg_user:" "$dir"; fi
chmod 700 "$dir"

# The password goes to initdb and psql through files in the private directory, never as an
# argument that `ps` would show.
password="$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')"
as_owner "$pg_bin/initdb" -D "$data" -U "$pg_user" --auth-local=peer --auth-host=scram-sha-256 \
  -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }

bindable() {
  /usr/bin/python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}

started=""
for _ in $(seq 20); do
  port=$((10000 + RANDOM % 22000))
  bindable "$port" || continue
  # Settings go into postgresql.conf, so that a test's plain `pg_ctl start` keeps them.
  cp "$data/postgresql.conf" "$dir/postgresql.conf.orig"
  cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
max_connections = 400
shared_buffers = 32MB
fsync = off
log_min_messages = warning
log_connections = off
EOF
  if pg_ctl -l "$log" -w -t 60 start >/dev/null 2>&1; then
    started=yes
    break
  fi
  # Someone may have taken the port between the check and the start: then try another.
  grep -q "could not bind\|could not create any TCP/IP sockets" "$log" 2>/dev/null || break
  cp "$dir/postgresql.conf.orig" "$data/postgresql.conf"
  : >"$log"
done
if [ -z "$started" ]; then
  echo "$0: the PostgreSQL cluster did not start:" >&2
  cat "$log" >&2 || true
  exit 1
fi

# The superuser (the cluster's owner) comes in over the private socket only.
printf '%s\n' "\\set pw '$password'" \
  "CREATE ROLE tally LOGIN CREATEROLE PASSWORD :'pw';" \
  "CREATE DATABASE tally OWNER tally;" |
  as_owner "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -d postgres >/dev/null

export TALLY_TEST_POSTGRES="postgres://tally:$password@127.0.0.1:$port/tally"
export TALLY_TEST_PG_BIN="$pg_bin"
export TALLY_TEST_PGDATA="$data"
export TALLY_TEST_PG_LOG="$log"
export TALLY_TEST_PG_CTL_USER="$pg_user"

# In the background, so that a signal to this script is handled at once (and handed on) rather
# than after the command's end; standard input stays the caller's.
exec 3<&0
"$@" <&3 3<&- &
child=$!
set +e
wait "$child"
status=$?
set -e
child=""
exit "$status"
