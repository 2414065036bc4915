#!/usr/bin/env bash
# The whole request chain of the real tallyd against nginx in the same run, on loopback only:
# wrk -t2 -c64 against GET /api/session with a logged-in session's cookies, through Logging,
# Recover, CSRF, Session (a database look-up) and AuthRequired, and against nginx (2 workers,
# `return 200` of the same body). Prints requests/s, p99 latency, server CPU per request and
# the ratios tallyd / nginx.
#
#   bench/api_session_vs_nginx.sh [build-dir]      (default: build-bench; DURATION=5s)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath -m "${1:-$ROOT/build-bench}")
DURATION=${DURATION:-5s}

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [ ! -x "$BUILD/src/tallyd" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=OFF >/dev/null
fi
ninja -C "$BUILD" tallyd >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
OURS=$(free_port)
THEIRS=$(free_port)

# tallyd in a working directory of its own, with an administrator.
mkdir "$tmp/tallyd"
echo "{\"HTTPPort\": \"$OURS\"}" >"$tmp/tallyd/config_server.json"
(cd "$tmp/tallyd" && "$BUILD/src/tallyd" set_admin admin bench-password 2>/dev/null)
(cd "$tmp/tallyd" && exec "$BUILD/src/tallyd" 2>"$tmp/tallyd.log") &
ours_pid=$!
pids+=("$ours_pid")

cat >"$tmp/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$THEIRS;
    location / {
      default_type "application/json; charset=utf8";
      return 200 '{"Username":"admin"}\n';
    }
  }
}
CONF
"$NGINX" -p "$tmp" -c "$tmp/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")

for port in "$OURS" "$THEIRS"; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/session" && break
    sleep 0.1
  done
done

# Log in: the CSRF token from a first answer, then the login with it; the cookie jar keeps both.
jar="$tmp/cookies"
token=$(curl -s -c "$jar" -D - -o /dev/null "http://127.0.0.1:$OURS/api/session" |
  awk -F': ' 'tolower($1) == "x-csrf-token" {print $2}' | tr -d '\r')
curl -s -b "$jar" -c "$jar" -H "X-CSRF-Token: $token" -o /dev/null \
  -d '{"Username":"admin","Password":"bench-password"}' "http://127.0.0.1:$OURS/api/session/login"
session=$(awk '$6 == "session_id" {print $7}' "$jar")
cookie="session_id=$session; _csrf=$token"
body=$(curl -s -H "Cookie: $cookie" "http://127.0.0.1:$OURS/api/session")
if [ "$body" != '{"Username":"admin"}' ]; then
  echo "login failed: $body" >&2
  exit 1
fi

# CPU ticks (user + system) of a process and its children.
ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    read -r -a f <"/proc/$p/stat"
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}
HZ=$(getconf CLK_TCK)

# Runs wrk against a port; prints "requests/s p99 µs-cpu-per-request".
measure() {
  local port=$1 pid=$2 url="http://127.0.0.1:$1/api/session"
  wrk -t2 -c64 -d1s -H "Cookie: $cookie" "$url" >/dev/null  # warm-up
  local before after out
  before=$(ticks "$pid")
  out=$(wrk -t2 -c64 -d"$DURATION" --latency -H "Cookie: $cookie" "$url")
  after=$(ticks "$pid")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "non-2xx answers from port $port" >&2
    exit 1
  fi
  local rps p99 requests cpu_us
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu_us=$(awk -v t=$((after - before)) -v hz="$HZ" -v n="$requests" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}')
  echo "$rps $p99 $cpu_us"
}

read -r ours_rps ours_p99 ours_cpu < <(measure "$OURS" "$ours_pid")
read -r nginx_rps nginx_p99 nginx_cpu < <(measure "$THEIRS" "$nginx_pid")

echo "wrk -t2 -c64 -d$DURATION, GET /api/session with a session cookie, loopback"
printf '%-8s %12s %10s %14s\n' server "requests/s" p99 "cpu µs/req"
printf '%-8s %12s %10s %14s\n' tallyd "$ours_rps" "$ours_p99" "$ours_cpu"
printf '%-8s %12s %10s %14s\n' nginx "$nginx_rps" "$nginx_p99" "$nginx_cpu"
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN {printf "throughput ratio tallyd / nginx: %.2f\n", a / b}'
awk -v a="$ours_cpu" -v b="$nginx_cpu" 'BEGIN {printf "cpu per request ratio tallyd / nginx: %.2f\n", a / b}'
