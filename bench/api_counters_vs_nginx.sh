#!/usr/bin/env bash
# GET /api/counters with 20 counters through the whole request chain of the real tallyd
# (Logging, Recover, CSRF, Session with its in-memory look-up, AuthRequired, the list copied
# under the configuration lock and written as JSON) against nginx answering `return 200` with
# a body of the same bytes, in the same run, on loopback only. wrk -t2 -c64; prints
# requests/s, p99 latency, server CPU per request and the ratios tallyd / nginx.
#
#   bench/api_counters_vs_nginx.sh [build-dir]   (default: build-bench; DURATION=3s ROUNDS=3)
# wrk and nginx: scripts/install-deps.sh --bench
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath -m "${1:-$ROOT/build-bench}")
DURATION=${DURATION:-3s}
ROUNDS=${ROUNDS:-3}
COUNTERS=20

# shellcheck source=bench/wrk_common.sh
. "$ROOT/bench/wrk_common.sh"
build_tallyd
need_wrk_and_nginx

OURS=$(free_port)
THEIRS=$(free_port)

# tallyd with 20 counters on loopback addresses where nothing listens, without credentials:
# the collection task leaves them alone, so the list is all the server works on.
mkdir "$tmp/tallyd"
python3 - "$OURS" "$(free_port)" "$COUNTERS" >"$tmp/tallyd/config_server.json" <<'PY'
import json, sys
port, device_port, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
counters = {}
for i in range(1, n + 1):
    serial = f"BENCH-{i:04d}"
    counters[serial] = {"SerialNumber": serial, "IPAddress": f"127.0.43.{i}", "Name": f"Вход {i}",
                        "Room": f"Зал {(i - 1) // 4 + 1}", "Auth": {"Check": False, "Username": "", "Password": ""}}
print(json.dumps({"HTTPPort": port, "CounterPort": device_port, "Counters": counters}, ensure_ascii=False))
PY
(cd "$tmp/tallyd" && "$BUILD/src/tallyd" set_admin admin bench-password 2>/dev/null)
(cd "$tmp/tallyd" && exec "$BUILD/src/tallyd" 2>"$tmp/tallyd.log") &
ours_pid=$!
pids+=("$ours_pid")

for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$OURS/api/session" && break
  sleep 0.1
done

login_admin "http://127.0.0.1:$OURS" bench-password
curl -s -H "Cookie: $cookie" -o "$tmp/list.json" "http://127.0.0.1:$OURS/api/counters"
listed=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$tmp/list.json" 2>/dev/null || echo 0)
if [ "$listed" != "$COUNTERS" ]; then
  echo "the counter list failed: $(head -c 200 "$tmp/list.json")" >&2
  exit 1
fi
size=$(stat -c %s "$tmp/list.json")
# nginx answers the very same bytes (its line feed written as \n in its configuration).
start_nginx "$THEIRS" "$(python3 -c 'import sys; sys.stdout.write(open(sys.argv[1], encoding="utf-8").read().replace(chr(10), "\\n"))' "$tmp/list.json")"
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$THEIRS/" && break
  sleep 0.1
done
cmp -s "$tmp/list.json" <(curl -s "http://127.0.0.1:$THEIRS/api/counters") || {
  echo "nginx does not answer the same body" >&2
  exit 1
}

export BENCH_PATH=/api/counters
ratios=()
cpu_ratios=()
for round in $(seq "$ROUNDS"); do
  read -r ours_rps ours_p99 ours_cpu < <(measure "$OURS" "$ours_pid" -H "Cookie: $cookie")
  read -r nginx_rps nginx_p99 nginx_cpu < <(measure "$THEIRS" "$nginx_pid" -H "Cookie: $cookie")
  [ -n "$ours_rps" ] && [ -n "$nginx_rps" ] || exit 1
  report "round $round: wrk -t2 -c64 -d$DURATION, GET /api/counters ($COUNTERS counters, $size bytes), loopback" \
    "$ours_rps" "$ours_p99" "$ours_cpu" "$nginx_rps" "$nginx_p99" "$nginx_cpu"
  ratios+=("$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN {printf "%.2f", a / b}')")
  cpu_ratios+=("$(awk -v a="$ours_cpu" -v b="$nginx_cpu" 'BEGIN {printf "%.2f", a / b}')")
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "median over $ROUNDS rounds: throughput ratio tallyd / nginx $(median "${ratios[@]}")," \
  "cpu per request ratio $(median "${cpu_ratios[@]}")"
