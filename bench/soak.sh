#!/usr/bin/env bash
# Soak: the real tallyd collecting from four tallyd-sim counters (a month of history) while wrk
# drives a mix of logged-in requests through the whole middleware chain for DURATION seconds
# over CONNECTIONS connections, on loopback only, ending by itself. Every second a sampler
# hands each counter one new crossing and one new track (so collection always has something to
# fetch) and records the server's resident memory, threads, open descriptors (all, sockets,
# database files) and the records stored against those the counters show. At the end it
# prints per request group the requests, p50/p99, answers other than 2xx and socket errors,
# then memory, descriptors, threads and collection, and exits 1 when a target is missed:
#   0 errors; memory (mean of the last 10 s against the 10 s after a 10 s warm-up) grows
#   < 10 %; descriptors SETTLE seconds after the load are back at their idle count (else what
#   is still open beyond the idle set is listed by kind); collection never stands still for
#   more than STALL seconds while the counters have records it lacks.
#
#   bench/soak.sh [build-dir]      (default: build-run; release, built here when missing)
#   DURATION=60 CONNECTIONS=256    load length in seconds and connections over all groups
#   RATE=20                        visitors per hour per counter in the history
#   DAYS=31                        days of history, collected before the load (~2.5 min at RATE=20)
#   PAGE=5000                      CounterCollectPage of the server
#   STALL=20 TIMEOUT=10            stall limit (s) and wrk's request time-out (s)
#   SETTLE=35                      seconds sampled after the load (idle HTTP workers end after 30 s)
#   ROUNDS=1                       load and settle this often; the figures are those of the last
#                                  round against the state before it (ROUNDS=2 tells a cache that
#                                  stays at its size from a leak that grows each round)
#   CSV=path                       keep the per-second samples there, with path.fds-idle and
#                                  path.fds-end listing the descriptors before and after
#   HALF_OPEN=0 VIEWERS=0          hostile clients beside each load (bench/soak_hostile.py): that
#                                  many never-finished request heads (from 127.0.0.7, reopened when
#                                  closed) and live video viewers (from 127.0.0.8); their line is
#                                  printed, the wrk groups' targets stay those above
# wrk: scripts/install-deps.sh --bench
#
# The mix: each group is one wrk process (wrk's callbacks cannot tell which request an answer
# belongs to, so one process per group counts every answer against its own path) with a share
# of the connections: GET /api/session 28 %, GET /api/counters 28 %, GET /api/reports/filter
# 18 %, the live heat map of each counter in turn 12 %, the export of one stored month report in
# each of the six formats in turn 11 %, and POST /api/reports over the last 30 days of all four
# counters 3 % of the connections, each waiting 1 s between its reports (a report is the
# heaviest request by far; unpaced it would be all the server does).
set -euo pipefail
# The whole script is one block, read before it runs: editing the file meanwhile cannot
# change a run under way.
{
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath -m "${1:-$ROOT/build-run}")
DURATION=${DURATION:-60}
CONNECTIONS=${CONNECTIONS:-256}
RATE=${RATE:-20}
PAGE=${PAGE:-5000}
STALL=${STALL:-20}
TIMEOUT=${TIMEOUT:-10}
DAYS=${DAYS:-31}
SETTLE=${SETTLE:-35}
ROUNDS=${ROUNDS:-1}
HALF_OPEN=${HALF_OPEN:-0}
VIEWERS=${VIEWERS:-0}
CATCH_UP_LIMIT=300 # seconds to collect the history before the load

# shellcheck source=bench/wrk_common.sh
. "$ROOT/bench/wrk_common.sh"
build_tallyd
ninja -C "$BUILD" tallyd-sim >/dev/null
command -v wrk >/dev/null || need_wrk_and_nginx
monitor() { python3 "$ROOT/bench/soak_monitor.py" "$@"; }
now() { date +%s.%N; }

# Four counters on 127.0.0.2-5, one port as on a real network, with a month of visitors
# behind them and more arriving at RATE an hour; each with its control endpoint on loopback.
counter_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.2", 0)); print(s.getsockname()[1])')
history_start=$(($(date +%s) - DAYS * 86400))
serials=()
controls=()
for i in 2 3 4 5; do
  "$BUILD/sim/tallyd-sim" --address "127.0.0.$i" --port "$counter_port" --serial "SOAK-00$i" --seed "$i" \
    --start "$history_start" --rate "$RATE" --control-port 0 >"$tmp/sim-$i.out" &
  pids+=($!)
  serials+=("SOAK-00$i")
done
for i in 2 3 4 5; do
  for _ in $(seq 100); do grep -q listening "$tmp/sim-$i.out" && break; sleep 0.1; done
  controls+=("$(grep -o 'control http://[^ ]*' "$tmp/sim-$i.out" | cut -d' ' -f2)")
done

# tallyd in its own working directory: two rooms of two counters, the shortest collection
# pause (1 s) and PAGE records a page, so the history is in before the load starts.
work="$tmp/tallyd"
mkdir "$work"
cp -r "$ROOT/template" "$work/template"
port=$(free_port)
python3 - "$work/config_server.json" "$port" "$counter_port" "$ROOT" "$PAGE" "${serials[@]}" <<'PY'
import json, os, sys
path, port, counter_port, root, page, *serials = sys.argv[1:]
counters = {}
for n, serial in enumerate(serials):
    counters[serial] = {"SerialNumber": serial, "IPAddress": f"127.0.0.{n + 2}", "Name": f"Вход {n + 1}",
                        "Room": "Торговый зал" if n < 2 else "Кафе", "Lines": {},
                        "Auth": {"Check": True, "Username": "admin", "Password": "admin"}}
config = {"HTTPPort": port, "CounterPort": counter_port, "CounterCollectTimeout": 1000,
          "CounterCollectPage": int(page), "Counters": counters,
          "Dir": {"Static": f"{root}/static", "Public": f"{root}/public", "Fonts": f"{root}/fonts"}}
with open(path, "w", encoding="utf-8") as f:
    json.dump(config, f, ensure_ascii=False)
os.chmod(path, 0o600)
PY
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
(cd "$work" && "$BUILD/src/tallyd" set_admin admin "$password" 2>/dev/null)
(cd "$work" && exec "$BUILD/src/tallyd" 2>"$tmp/tallyd.log") &
tallyd_pid=$!
pids+=("$tallyd_pid")
db="$work/database/tallyd.db"
base="http://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -s -o /dev/null "$base/api/session" && [ -f "$db" ] && break
  sleep 0.1
done

login_admin "$base" "$password"

# The history first: wait until the stored records are within a minute's arrivals of those
# the counters show.
echo "collecting a month of history from 4 counters ($RATE visitors an hour each)..."
catch_up_start=$(date +%s)
while :; do
  read -r got_i got_t sim_i sim_t < <(monitor lag "$db" "${controls[@]}" || echo 0 0 0 0)
  if [ "$sim_i" -gt 0 ] && [ $((sim_i - got_i)) -le $((RATE * 4 / 60 + 4)) ] && [ $((sim_t - got_t)) -le $((RATE * 4 / 60 + 4)) ]; then
    break
  fi
  if [ $(($(date +%s) - catch_up_start)) -gt $CATCH_UP_LIMIT ]; then
    echo "collection did not catch up within $CATCH_UP_LIMIT s: $got_i/$sim_i crossings, $got_t/$sim_t tracks" >&2
    exit 1
  fi
  sleep 2
done
echo "stored $got_i crossings and $got_t tracks in $(($(date +%s) - catch_up_start)) s"

# One month report to export, and the body that makes the others.
curl -s -H "Cookie: $cookie" -o "$tmp/filter.json" "$base/api/reports/filter"
python3 - "$tmp/filter.json" >"$tmp/report.json" <<'PY'
import json, sys, time
now = int(time.time())
print(json.dumps({"from": now - 30 * 86400, "to": now, "filter": json.load(open(sys.argv[1]))}))
PY
created=$(curl -s -w '\n%{http_code} %{time_total}' -H "Cookie: $cookie" -H "X-CSRF-Token: $token" \
  -H 'Content-Type: application/json' --data-binary "@$tmp/report.json" "$base/api/reports")
read -r code seconds < <(tail -n1 <<<"$created")
report_id=$(head -n -1 <<<"$created" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])' 2>/dev/null || true)
if [ "$code" != 200 ] || [ -z "$report_id" ]; then
  echo "report creation failed ($code): $(head -c 300 <<<"$created")" >&2
  exit 1
fi
echo "one month report (id $report_id) took ${seconds} s alone"

# The sampler, a few idle seconds, then the load.
csv="$tmp/samples.csv"
marks="$tmp/marks"
python3 "$ROOT/bench/soak_monitor.py" sample "$tallyd_pid" "$db" "$csv" "${controls[@]}" &
sampler_pid=$!
pids+=("$sampler_pid")
sleep 5

groups=(session counters filter heatmap export report)
declare -A share=([session]=28 [counters]=28 [filter]=18 [heatmap]=12 [export]=11 [report]=3)
declare -A pause=([report]=1000)
declare -A conns=()
rest=$CONNECTIONS
for g in "${groups[@]:1}"; do
  conns[$g]=$((CONNECTIONS * share[$g] / 100))
  [ "${conns[$g]}" -ge 1 ] || conns[$g]=1
  rest=$((rest - conns[$g]))
done
conns[session]=$((rest > 0 ? rest : 1))

for round in $(seq "$ROUNDS"); do
  echo "load $round/$ROUNDS: ${DURATION} s, $CONNECTIONS connections ($(for g in "${groups[@]}"; do printf '%s %s ' "$g" "${conns[$g]}"; done))"
  monitor fds "$tallyd_pid" "$csv.fds-idle"
  echo "load_start $(now)" >>"$marks"
  hostile_pid=""
  if [ "$HALF_OPEN" -gt 0 ] || [ "$VIEWERS" -gt 0 ]; then
    python3 "$ROOT/bench/soak_hostile.py" "$port" "$DURATION" "$HALF_OPEN" "$VIEWERS" "$cookie" \
      "$(IFS=,; echo "${serials[*]}")" >"$tmp/hostile.txt" 2>&1 &
    hostile_pid=$!
    pids+=($!)
  fi
  wrk_pids=()
  for g in "${groups[@]}"; do
    wrk -t1 -c"${conns[$g]}" -d"${DURATION}s" --timeout "${TIMEOUT}s" -s "$ROOT/bench/soak_mix.lua" "$base" -- \
      "$g" "$cookie" "$token" "$report_id" "$(IFS=,; echo "${serials[*]}")" "$tmp/report.json" "${pause[$g]:-0}" \
      >"$tmp/wrk-$g.txt" 2>&1 &
    wrk_pids+=($!)
    pids+=($!)
  done
  for p in "${wrk_pids[@]}"; do wait "$p" || true; done
  if [ -n "$hostile_pid" ]; then wait "$hostile_pid" || true; fi
  echo "load_end $(now)" >>"$marks"
  sleep "$SETTLE"
done
monitor fds "$tallyd_pid" "$csv.fds-end" || true
kill "$sampler_pid"
wait "$sampler_pid" || true

: >"$tmp/wrk.txt"
for g in "${groups[@]}"; do
  line=$(grep '^soak ' "$tmp/wrk-$g.txt" || true)
  if [ -z "$line" ]; then
    echo "wrk of group $g printed no result:" >&2
    cat "$tmp/wrk-$g.txt" >&2
    exit 1
  fi
  echo "$g ${conns[$g]} $line" >>"$tmp/wrk.txt"
done

echo
echo "soak: tallyd on loopback, 4 tallyd-sim counters, ${DURATION} s at $CONNECTIONS connections (2-core shared machine: figures are noisy)"
status=0
monitor summary "$csv" "$marks" "$tmp/wrk.txt" "$STALL" || status=$?
kill -0 "$tallyd_pid" 2>/dev/null || {
  echo "tallyd is no longer running" >&2
  status=1
}
failed=$(grep -cE ' (5[0-9][0-9]) /' "$tmp/tallyd.log" || true)
echo "server log: $(wc -l <"$tmp/tallyd.log") lines, $failed with a 5xx status"
if [ -f "$tmp/hostile.txt" ]; then cat "$tmp/hostile.txt"; fi
if [ -n "${CSV:-}" ]; then
  cp "$csv" "$CSV"
  for listing in fds-idle fds-end; do cp "$csv.$listing" "$CSV.$listing" 2>/dev/null || true; done
  echo "samples: $CSV"
fi
exit "$status"
}
