#!/usr/bin/env bash
# Builds the route matching libFuzzer target with clang and runs it.
#   scripts/fuzz.sh [seconds]      (default 120)
# Crashes land in the work directory printed at the start, with the input that caused them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-120}"
work="$(mktemp -d /tmp/fuzz-route.XXXXXX)"
echo "work directory: $work" >&2

web="$root/src/web"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -DBOOST_BEAST_USE_STD_STRING_VIEW -I"$root/src" \
  "$root/fuzz/route_fuzz.cpp" "$web/router.cpp" "$web/router_node.cpp" "$web/context.cpp" \
  "$web/serve_file.cpp" "$web/headers.cpp" "$root/src/log/log.cpp" -lfmt -o "$work/route_fuzz"

mkdir -p "$work/corpus"
printf '\x00/api/counters/r1/lines' >"$work/corpus/a"
printf '\x03/api/counters/rooms/x' >"$work/corpus/b"
printf '\x00/static/a/../b?c' >"$work/corpus/c"
printf '\x00/t/12/x/y' >"$work/corpus/d"
cd "$work"
./route_fuzz -max_total_time="$seconds" -max_len=512 -timeout=10 -print_final_stats=1 corpus
