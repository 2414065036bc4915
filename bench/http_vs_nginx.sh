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

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLY_BENCH=ON -DTALLY_TESTS=OFF >/dev/null
ninja -C "$BUILD" bench_web >/dev/null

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

"$BUILD/bench/bench_web" serve "$OURS" &
ours_pid=$!
pids+=("$ours_pid")

cat >"$tmp/nginx.conf" <<EOF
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
EOF
"$NGINX" -p "$tmp" -c "$tmp/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")

for port in "$OURS" "$THEIRS"; do
  for _ in $(seq 50); do
    curl -sf "http://127.0.0.1:$port/api/session" >/dev/null && break
    sleep 0.1
  done
done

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
  wrk -t2 -c64 -d2s "$url" >/dev/null  # warm-up
  local before after out
  before=$(ticks "$pid")
  out=$(wrk -t2 -c64 -d"$DURATION" --latency "$url")
  after=$(ticks "$pid")
  echo "$out" >"$tmp/wrk-$port.txt"
  local rps p99 requests
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  local cpu_us
  cpu_us=$(awk -v t=$((after - before)) -v hz="$HZ" -v n="$requests" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}')
  echo "$rps $p99 $cpu_us"
}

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

echo "wrk -t2 -c64 -d$DURATION, GET /api/session, loopback"
printf '%-8s %12s %10s %14s\n' server "requests/s" p99 "cpu µs/req"
printf '%-8s %12s %10s %14s\n' tallyd "$ours_rps" "$ours_p99" "$ours_cpu"
printf '%-8s %12s %10s %14s\n' nginx "$nginx_rps" "$nginx_p99" "$nginx_cpu"
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN {printf "throughput ratio tallyd / nginx: %.2f\n", a / b}'
awk -v a="$ours_cpu" -v b="$nginx_cpu" 'BEGIN {printf "cpu per request ratio tallyd / nginx: %.2f\n", a / b}'
awk -v a="$rss_before" -v b="$rss_held" \
  'BEGIN {printf "RSS: %.1f MB idle, %.1f MB with 1000 idle keep-alive connections\n", a / 1024, b / 1024}'
