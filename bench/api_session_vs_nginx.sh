#!/usr/bin/env bash
# The whole request chain of the real tallyd against nginx in the same run, on loopback only:
# wrk -t2 -c64 against GET /api/session with a logged-in session's cookies, through Logging,
# Recover, CSRF, Session (a look-up in the in-memory session table) and AuthRequired, and
# against nginx (2 workers, `return 200` of the same body). Prints requests/s, p99 latency, server CPU per request and
# the ratios tallyd / nginx.
#
#   bench/api_session_vs_nginx.sh [build-dir]   (default: build-bench; DURATION=3s ROUNDS=3)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath -m "${1:-$ROOT/build-bench}")
DURATION=${DURATION:-3s}
ROUNDS=${ROUNDS:-3}

# shellcheck source=bench/wrk_common.sh
. "$ROOT/bench/wrk_common.sh"
build_tallyd
need_wrk_and_nginx

OURS=$(free_port)
THEIRS=$(free_port)

# tallyd in a working directory of its own, with an administrator.
mkdir "$tmp/tallyd"
echo "{\"HTTPPort\": \"$OURS\"}" >"$tmp/tallyd/config_server.json"
(cd "$tmp/tallyd" && "$BUILD/src/tallyd" set_admin admin bench-password 2>/dev/null)
(cd "$tmp/tallyd" && exec "$BUILD/src/tallyd" 2>"$tmp/tallyd.log") &
ours_pid=$!
pids+=("$ours_pid")

start_nginx "$THEIRS"

for port in "$OURS" "$THEIRS"; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/session" && break
    sleep 0.1
  done
done

login_admin "http://127.0.0.1:$OURS" bench-password

# Rounds alternate the two servers, so that a neighbour's load on this shared machine falls
# on both; each round prints its table, and the median ratios close the run.
ratios=()
cpu_ratios=()
for round in $(seq "$ROUNDS"); do
  read -r ours_rps ours_p99 ours_cpu < <(measure "$OURS" "$ours_pid" -H "Cookie: $cookie")
  read -r nginx_rps nginx_p99 nginx_cpu < <(measure "$THEIRS" "$nginx_pid" -H "Cookie: $cookie")
  [ -n "$ours_rps" ] && [ -n "$nginx_rps" ] || exit 1
  report "round $round: wrk -t2 -c64 -d$DURATION, GET /api/session with a session cookie, loopback" \
    "$ours_rps" "$ours_p99" "$ours_cpu" "$nginx_rps" "$nginx_p99" "$nginx_cpu"
  ratios+=("$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN {printf "%.2f", a / b}')")
  cpu_ratios+=("$(awk -v a="$ours_cpu" -v b="$nginx_cpu" 'BEGIN {printf "%.2f", a / b}')")
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "median over $ROUNDS rounds: throughput ratio tallyd / nginx $(median "${ratios[@]}")," \
  "cpu per request ratio $(median "${cpu_ratios[@]}")"
