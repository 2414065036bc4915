#!/usr/bin/env bash
# copy-db of the benchmark year both ways, killed twice on the way and run again:
#
#   scripts/with-postgres.sh bench/copy_db_killed.sh <build directory with TALLY_BENCH=ON> [crossings]
#
# Builds the compacted year (5,000,000 crossings by default) as a SQLite directory, then
#   1. copies it into a PostgreSQL schema once without a stop (the time of an uninterrupted copy);
#   2. copies it into a second schema, killed (SIGKILL) in the middle of the hourly sums (the
#      largest table: 700,800 rows in batches of 10,000) after 30 batches, and again 20 batches
#      after it went on, then run to its end;
#   3. copies that schema back into a new SQLite directory the same way.
# Each completed run must end with "every table equal"; the script exits non-zero otherwise.
# PostgreSQL is the database TALLY_TEST_POSTGRES names (scripts/with-postgres.sh sets it).
set -euo pipefail

build=$(cd "${1:?the build directory}" && pwd)
crossings=${2:-5000000}
pg=${TALLY_TEST_POSTGRES:?TALLY_TEST_POSTGRES names no PostgreSQL database}
tallyd="$build/src/tallyd"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

schema() { printf '%s%sschema=%s' "$pg" "$([[ $pg == *\?* ]] && echo '&' || echo '?')" "$1"; }

# Runs copy-db and kills it once its log has `lines` progress lines of counter_hours.
copy_killed_after() {
    local lines=$1 from=$2 to=$3 log="$work/copy.log"
    : >"$log"
    "$build/src/tallyd" copy-db "$from" "$to" 2>"$log" &
    local pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        if (($(grep -c "counter_hours: .* rows copied" "$log" || true) >= lines)); then
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            echo "killed after: $(grep "counter_hours: .* rows copied" "$log" | tail -1 | sed 's/.*copy-db: //')"
            return
        fi
        sleep 0.02
    done
    wait "$pid" || true
    echo "ended before the kill"
}

copy_to_end() {
    "$tallyd" copy-db "$1" "$2" 2>"$work/end.log" || { cat "$work/end.log"; exit 1; }
    grep -q "every table equal" "$work/end.log" || { cat "$work/end.log"; exit 1; }
    grep "checksum" "$work/end.log" | sed 's/.*copy-db: /  /'
}

now() { date +%s.%N; }

"$build/bench/bench_postgres" --year-only "$work/year" "$crossings" >/dev/null 2>&1

t0=$(now)
"$tallyd" copy-db "$work/year" "$(schema copy_clean)" 2>"$work/clean.log"
t1=$(now)
grep -q "every table equal" "$work/clean.log" || { cat "$work/clean.log"; exit 1; }
echo "uninterrupted SQLite → PostgreSQL: $(awk "BEGIN { printf \"%.1f\", $t1 - $t0 }") s for $crossings crossings"

echo "SQLite → PostgreSQL, killed twice:"
copy_killed_after 30 "$work/year" "$(schema copy_killed)"
copy_killed_after 20 "$work/year" "$(schema copy_killed)"
copy_to_end "$work/year" "$(schema copy_killed)"

t0=$(now)
"$tallyd" copy-db "$(schema copy_clean)" "$work/back_clean" 2>"$work/clean.log"
t1=$(now)
grep -q "every table equal" "$work/clean.log" || { cat "$work/clean.log"; exit 1; }
echo "uninterrupted PostgreSQL → SQLite: $(awk "BEGIN { printf \"%.1f\", $t1 - $t0 }") s"

echo "PostgreSQL → SQLite, killed twice:"
copy_killed_after 30 "$(schema copy_killed)" "$work/back"
copy_killed_after 20 "$(schema copy_killed)" "$work/back"
copy_to_end "$(schema copy_killed)" "$work/back"

psql "$pg" -X -q -c "DROP SCHEMA copy_clean CASCADE; DROP SCHEMA copy_killed CASCADE;" \
    >/dev/null 2>&1 || true
echo "both ways: every table equal after two kills"
