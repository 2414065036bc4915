#!/usr/bin/env bash
# A demonstration: four simulated counters (tallyd-sim on 127.0.0.2 to 127.0.0.5) in two
# rooms with three weeks of visitors behind them, and a tallyd that knows them, in its own
# working directory run/demo/ with a fresh administrator password, printed below with the
# address once the history is collected (its progress shown until then). Ctrl-C stops
# everything this script started.
#   scripts/demo.sh [HTTP port, default 5000]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
http_port="${1:-5000}"
# Installs what is missing and builds the programs (tallyd and tallyd-sim) into build-run/.
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" --no-tests >/dev/null
build="$root/build-run"

# One port for all four counters, as on a real network; a free one, so the demo does not
# collide with anything listening on loopback.
counter_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.2", 0)); print(s.getsockname()[1])')
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | head -c 14)
work="$root/run/demo"
rm -rf "$work"
mkdir -p "$work"
cp -r "$root/template" "$work/template"

pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 0' INT TERM

start=$(( $(date +%s) - 21 * 86400 ))
declare -A rooms=([2]="Торговый зал" [3]="Торговый зал" [4]="Кафе" [5]="Кафе")
declare -A names=([2]="Главный вход" [3]="Боковой вход" [4]="Вход в кафе" [5]="Терраса")
for i in 2 3 4 5; do
  "$build/sim/tallyd-sim" --address "127.0.0.$i" --port "$counter_port" --serial "DEMO-00$i" --seed "$i" \
    --start "$start" --rate $(( 20 + 10 * i )) --firmware "demo firmware 1.$i" --no-control >"$work/sim-$i.out" &
  pids+=($!)
done
# tallyd checks its counters once at start: let them listen first.
for i in 2 3 4 5; do
  for _ in $(seq 100); do grep -q listening "$work/sim-$i.out" && break; sleep 0.1; done
done
counters=$(python3 - "${rooms[2]}" "${names[2]}" "${rooms[3]}" "${names[3]}" "${rooms[4]}" "${names[4]}" \
  "${rooms[5]}" "${names[5]}" <<'PY'
import json, sys
table = {}
for n, i in enumerate(range(2, 6)):
    room, name = sys.argv[1 + 2 * n], sys.argv[2 + 2 * n]
    table[f"DEMO-00{i}"] = {"Room": room, "Name": name, "SerialNumber": f"DEMO-00{i}", "IPAddress": f"127.0.0.{i}",
                            "Auth": {"Check": True, "Username": "admin", "Password": "admin"}, "Lines": {}}
print(json.dumps(table, ensure_ascii=False))
PY
)

python3 - "$work/config_server.json" "$http_port" "$counter_port" "$root" "$counters" <<'PY'
import json, os, sys
path, http_port, counter_port, root, counters = sys.argv[1:]
# The demo collects its three weeks of history in minutes: the shortest pause (1000 ms) and
# pages of 1000 records instead of the defaults (3000 ms, 50).
config = {"HTTPPort": http_port, "CounterPort": counter_port,
          "CounterCollectTimeout": 1000, "CounterCollectPage": 1000,
          "Dir": {"Static": f"{root}/static", "Public": f"{root}/public", "Fonts": f"{root}/fonts"},
          "Counters": json.loads(counters)}
with open(path, "w", encoding="utf-8") as f:
    json.dump(config, f, ensure_ascii=False)
os.chmod(path, 0o600)
PY

(cd "$work" && "$build/src/tallyd" set_admin admin "$password" >/dev/null 2>&1)
(cd "$work" && exec "$build/src/tallyd" 2>"$work/tallyd.log") &
pids+=($!)

echo "tallyd demo: collecting the counters' history, a few minutes..."
"$root/scripts/wait-collected.py" "$http_port" admin "$password" ||
  echo "tallyd demo: the history is not all in yet (see $work/tallyd.log); the server goes on"

cat <<EOF_INFO
tallyd demo: http://127.0.0.1:$http_port/
  user name: admin
  password:  $password
  counters:  127.0.0.2-127.0.0.5 port $counter_port (tallyd-sim), rooms «Торговый зал» and «Кафе»
  work dir:  $work (log in tallyd.log)
Ctrl-C stops the demo.
EOF_INFO
wait
