# Shared by the HTTP benchmarks: wrk and nginx on loopback, CPU accounting, the report.
# Sourcing it makes the scratch directory `tmp` and the list `pids`: the processes listed
# there are ended and the directory removed when the script exits.

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Builds tallyd into $BUILD (release, without the tests) from $ROOT unless it is there.
build_tallyd() {
  if [ ! -x "$BUILD/src/tallyd" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=OFF >/dev/null
  fi
  ninja -C "$BUILD" tallyd >/dev/null
}

# Installs wrk and nginx when missing; sets NGINX.
need_wrk_and_nginx() {
  local missing=() sudo=""
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
  if [ ${#missing[@]} -gt 0 ]; then
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts nginx (2 workers) on 127.0.0.1:$1 answering every request with 200 and the JSON
# body $2 (default {"Username":"admin"} and a line feed; no single quotes or "$" in it);
# sets nginx_pid.
start_nginx() {
  local body=${2:-'{"Username":"admin"}\n'}
  cat >"$tmp/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$1;
    location / {
      default_type "application/json; charset=utf8";
      return 200 '$body';
    }
  }
}
CONF
  "$NGINX" -p "$tmp" -c "$tmp/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
}

# CPU ticks (user + system) of a process and its children.
ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    read -r -a f <"/proc/$p/stat"
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}

# measure PORT PID [wrk options...]: wrk -t2 -c64 on GET $BENCH_PATH (default /api/session)
# for DURATION after a warm-up; prints "requests/s p99 µs-cpu-per-request". Answers other
# than 2xx are an error.
measure() {
  local port=$1 pid=$2
  shift 2
  local url="http://127.0.0.1:$port${BENCH_PATH:-/api/session}" hz before after out
  hz=$(getconf CLK_TCK)
  wrk -t2 -c64 -d1s "$@" "$url" >/dev/null  # warm-up
  before=$(ticks "$pid")
  out=$(wrk -t2 -c64 -d"$DURATION" --latency "$@" "$url")
  after=$(ticks "$pid")
  echo "$out" >"$tmp/wrk-$port.txt"
  if grep -q "Non-2xx" <<<"$out"; then
    echo "answers other than 2xx from port $port" >&2
    return 1
  fi
  local rps p99 requests cpu_us
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu_us=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}')
  echo "$rps $p99 $cpu_us"
}

# report TITLE OURS_RPS OURS_P99 OURS_CPU NGINX_RPS NGINX_P99 NGINX_CPU
report() {
  echo "$1"
  printf '%-8s %12s %10s %14s\n' server "requests/s" p99 "cpu µs/req"
  printf '%-8s %12s %10s %14s\n' tallyd "$2" "$3" "$4"
  printf '%-8s %12s %10s %14s\n' nginx "$5" "$6" "$7"
  awk -v a="$2" -v b="$5" 'BEGIN {printf "throughput ratio tallyd / nginx: %.2f\n", a / b}'
  awk -v a="$4" -v b="$7" 'BEGIN {printf "cpu per request ratio tallyd / nginx: %.2f\n", a / b}'
}

# Logs in to the tallyd at base URL $1 as admin with password $2: the CSRF token from a first
# answer, then the login with it. Sets `token` (for the X-CSRF-Token header) and `cookie` (the
# Cookie header: session and CSRF cookie); exits when the session does not answer as admin.
login_admin() {
  local jar="$tmp/cookies" body
  token=$(curl -s -c "$jar" -D - -o /dev/null "$1/api/session" |
    awk -F': ' 'tolower($1) == "x-csrf-token" {print $2}' | tr -d '\r')
  curl -s -b "$jar" -c "$jar" -H "X-CSRF-Token: $token" -o /dev/null \
    -d "{\"Username\":\"admin\",\"Password\":\"$2\"}" "$1/api/session/login"
  cookie="session_id=$(awk '$6 == "session_id" {print $7}' "$jar"); _csrf=$token"
  body=$(curl -s -H "Cookie: $cookie" "$1/api/session")
  if [ "$body" != '{"Username":"admin"}' ]; then
    echo "login failed: $body" >&2
    exit 1
  fi
}
