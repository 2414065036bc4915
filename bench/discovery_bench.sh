#!/bin/bash
# Counter discovery benchmark, run inside a network namespace of its own (never on the
# host's networks):
#   bench/discovery_bench.sh BUILD_DIR        (as root; needs unshare, ip, a tun device)
#
# A tun interface carries the test network; 5 simulated counters listen on addresses of
# it, every other address is silent (its packets vanish, like a host that is off).
#   /24: 5 counters + 249 silent addresses, the search as built (all probes at once) and,
#        for comparison, with at most 64 probes at once;
#   /16: the same 5 counters among 65,529 silent addresses, the search as built (at most
#        4096 probes at once) and with 8192 at once.
# Wall times are given against the probe time-out (2 s), peak memory against the /24 run.
set -euo pipefail

build=$(cd "${1:?usage: discovery_bench.sh BUILD_DIR}" && pwd)
if [ "${TALLY_DISCOVERY_BENCH_NS:-}" != 1 ]; then
    exec unshare --net -- env TALLY_DISCOVERY_BENCH_NS=1 bash "$0" "$build"
fi

# Inside the new namespace only loopback may exist; anything else means we are not in it.
if [ "$(ip -o link show | awk -F': ' '{print $2}')" != "lo" ]; then
    echo "discovery_bench: not in a fresh network namespace; stopping" >&2
    exit 1
fi

sim="$build/sim/tallyd-sim"
discover="$build/tests/workers/workers_discover"
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
ip tuntap add tally0 mode tun
ip addr add 10.201.7.1/24 dev tally0
ip link set tally0 up
for host in 10 20 30 40 50; do
    ip addr add "10.201.7.$host/32" dev tally0
    "$sim" --address "10.201.7.$host" --port 3000 --no-control --serial "BENCH-$host" >"$work/sim$host.out" 2>/dev/null &
    pids+=($!)
done
for host in 10 20 30 40 50; do
    for _ in $(seq 100); do grep -q listening "$work/sim$host.out" && break; sleep 0.05; done
done

search() {  # label, extra options
    local label=$1
    shift
    echo '{"CounterPort": "3000"}' >"$work/config.json"
    printf '%s %s\n' "$label" "$("$discover" --config "$work/config.json" "$@")"
}

{
    search "/24"
    search "/24-bound64" --in-flight 64
    ip addr del 10.201.7.1/24 dev tally0
    ip addr add 10.201.0.1/16 dev tally0
    search "/16"
    search "/16-bound8192" --in-flight 8192
} >"$work/results"

python3 - "$work/results" <<'PY'
import json, sys
rows = [(line.split(" ", 1)[0], json.loads(line.split(" ", 1)[1])) for line in open(sys.argv[1])]
base_rss = rows[0][1]["max_rss_kb"]
print(f"{'search':<14}{'addresses':>10}{'found':>7}{'wall s':>9}{'÷ 2 s time-out':>16}{'peak MB':>9}{'÷ /24 peak':>12}")
for label, r in rows:
    wall = r["elapsed_ms"] / 1000
    print(f"{label:<14}{r['candidates']:>10}{r['found']:>7}{wall:>9.2f}{wall / 2:>16.2f}"
          f"{r['max_rss_kb'] / 1024:>9.1f}{r['max_rss_kb'] / base_rss:>12.2f}")
PY
