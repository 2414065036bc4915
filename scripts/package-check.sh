#!/usr/bin/env bash
# Installs the Debian package on this machine and runs the installed program as the service
# would, without systemd (a container has none): as the system user tallyd in /var/lib/tallyd,
# on a free loopback port. Checks the user and the directory, the page, a static file, the
# health check and a login; stops the program (by its PID), removes the package (the working
# directory stays), purges it (the directory goes) and, when this run made the user, deletes
# the user again. Needs root. Commands run as the user through runuser, the server through
# setpriv.
#   scripts/package-check.sh [tallyd_….deb]     (without one, scripts/package.sh builds it)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then echo "run as root" >&2; exit 1; fi
if dpkg-query -W -f='${Status}' tallyd 2>/dev/null | grep -q installed; then
  echo "tallyd is installed on this machine already: not touching it" >&2
  exit 1
fi
if [ -e /var/lib/tallyd ]; then echo "/var/lib/tallyd exists already: not touching it" >&2; exit 1; fi
started=$SECONDS
deb="$(realpath "${1:-$("$root/scripts/package.sh" | tail -n 1)}")"
made_user=1
if getent passwd tallyd >/dev/null; then made_user=0; fi

server=""  # the installed program's PID (runuser's child)
stop_server() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    kill "$server"
    for _ in $(seq 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  fi
  if [ -n "$server" ]; then wait "$server" || true; fi
  server=""
}
cleanup() {
  stop_server
  if dpkg-query -W -f='${Status}' tallyd 2>/dev/null | grep -q installed; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tallyd >/dev/null || true
  fi
  if [ "$made_user" = 1 ] && getent passwd tallyd >/dev/null; then deluser --system --quiet tallyd 2>/dev/null || true; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
as_tallyd() { runuser -u tallyd -- env -C /var/lib/tallyd "$@"; }

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
getent passwd tallyd >/dev/null || fail "no user tallyd"
[ "$(stat -c '%a %U %G' /var/lib/tallyd)" = "700 tallyd tallyd" ] || fail "/var/lib/tallyd: $(stat -c '%a %U %G' /var/lib/tallyd)"
for d in template static public fonts; do
  [ "$(readlink /var/lib/tallyd/$d)" = "/usr/share/tallyd/$d" ] || fail "no link $d"
done
[ -r /var/lib/tallyd/fonts/LiberationSans-Regular.ttf ] || fail "the report font is not there"
[ ! -e /usr/bin/tallyd-sim ] || fail "the simulator is installed"

port=""
for _ in $(seq 50); do
  p=$((20000 + RANDOM % 10000))
  if ! ss -Hltn "sport = :$p" | grep -q .; then port=$p; break; fi
done
[ -n "$port" ] || fail "no free port"
password="$(head -c 12 /dev/urandom | base64)"
as_tallyd sh -c "umask 077 && printf '{\"HTTPPort\": \"%s\"}' $port > config_server.json"
as_tallyd tallyd set_admin admin "$password" 2>/dev/null
log="$(mktemp)"
# The server as this shell's own child (setpriv changes user and execs, where runuser would
# stay between, as a parent of its own), so its PID is the one to stop and this shell reaps it.
setpriv --reuid=tallyd --regid=tallyd --init-groups --inh-caps=-all \
  env -C /var/lib/tallyd tallyd >"$log" 2>&1 &
server=$!
for _ in $(seq 100); do
  if [ "$(curl -s "http://127.0.0.1:$port/healthz")" = ok ]; then break; fi
  sleep 0.1
done
[ "$(curl -s "http://127.0.0.1:$port/healthz")" = ok ] || fail "no health: $(cat "$log")"
curl -sf "http://127.0.0.1:$port/" | grep -q '<script' || fail "the page is not served"
curl -sf -o /dev/null "http://127.0.0.1:$port/static/vendor/vue.esm-browser.prod.js" || fail "no static files"
jar="$(mktemp)"
token="$(curl -s -c "$jar" -D - -o /dev/null "http://127.0.0.1:$port/api/session" | tr -d '\r' |
  awk -F': ' 'tolower($1)=="x-csrf-token"{print $2}')"
login="$(curl -s -o /dev/null -w '%{http_code}' -b "$jar" -c "$jar" -H "X-CSRF-Token: $token" \
  -d "{\"Username\":\"admin\",\"Password\":\"$password\"}" "http://127.0.0.1:$port/api/session/login")"
[ "$login" = 200 ] || fail "login answered $login"
rm -f "$jar"
[ "$(stat -c '%a %U' /var/lib/tallyd/database)" = "700 tallyd" ] || fail "database directory"
stop_server
grep -q "serve http on 0.0.0.0:$port" "$log" || fail "unexpected log: $(cat "$log")"
rm -f "$log"

if ps -u tallyd -o pid= | grep -q .; then fail "processes of tallyd are left: $(ps -u tallyd -o pid=,cmd=)"; fi
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq tallyd >/dev/null
[ -f /var/lib/tallyd/database/tallyd.db ] || fail "remove took the working directory"
[ ! -e /usr/bin/tallyd ] || fail "remove left the program"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tallyd >/dev/null
[ ! -e /var/lib/tallyd ] || fail "purge left /var/lib/tallyd"
echo "package checked: installed, served, removed and purged in $((SECONDS - started)) s"
