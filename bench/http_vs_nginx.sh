#!/usr/bin/env bash
# HTTP throughput of the web framework against nginx in the same run, on loopback only:
# wrk -t2 -c64 -d10s against GET /api/session ({"Username":"admin"} through two
# pass-through middlewares) and against nginx (2 workers, `return 200` of the same body).
# Prints requests/s, p99 latency, server CPU per request, the ratio to nginx, and the
# resident memory of our server holding 1,000 idle keep-alive connections.
#
#   bench/http_vs_nginx.sh [build-dir]      (default: build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
DURATION=${DURATION:-10s}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLY_BENCH=ON -DTALLY_TESTS=OFF >/dev/null
ninja -C "$BUILD" bench_web >/dev/null

# shellcheck source=bench/wrk_common.sh
. "$ROOT/bench/wrk_common.sh"
need_wrk_and_nginx

OURS=$(free_port)
THEIRS=$(free_port)

"$BUILD/bench/bench_web" serve "$OURS" &
ours_pid=$!
pids+=("$ours_pid")

start_nginx "$THEIRS"

for port in "$OURS" "$THEIRS"; do
  for _ in $(seq 50); do
    curl -sf "http://127.0.0.1:$port/api/session" >/dev/null && break
    sleep 0.1
  done
done

read -r ours_rps ours_p99 ours_cpu < <(measure "$OURS" "$ours_pid")
read -r nginx_rps nginx_p99 nginx_cpu < <(measure "$THEIRS" "$nginx_pid")

# Resident memory of our server before and while it holds 1,000 idle keep-alive connections.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
rss_before=$(rss_kb "$ours_pid")
python3 - "$OURS" "$tmp/held" <<'EOF' &
import socket, sys, time
port, flag = int(sys.argv[1]), sys.argv[2]
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/session HTTP/1.1\r\nHost: bench\r\n\r\n")
    conns.append(s)
for s in conns:
    data = b""
    while b'"admin"' not in data:
        data += s.recv(4096)
open(flag, "w").close()
time.sleep(30)
EOF
holder=$!
pids+=("$holder")
for _ in $(seq 300); do [ -e "$tmp/held" ] && break; sleep 0.1; done
sleep 1
rss_held=$(rss_kb "$ours_pid")
kill "$holder" 2>/dev/null || true

report "wrk -t2 -c64 -d$DURATION, GET /api/session, loopback" \
  "$ours_rps" "$ours_p99" "$ours_cpu" "$nginx_rps" "$nginx_p99" "$nginx_cpu"
awk -v a="$rss_before" -v b="$rss_held" \
  'BEGIN {printf "RSS: %.1f MB idle, %.1f MB with 1000 idle keep-alive connections\n", a / 1024, b / 1024}'
