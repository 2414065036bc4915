#!/usr/bin/env bash
# Builds the multipart form parser's libFuzzer target with clang and runs it.
#   scripts/fuzz-multipart.sh [seconds]      (default 120)
# The parser builds on its own (no server), so this needs only clang and libfmt.
# Crashes land in the work directory printed at the start, with the input that caused them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-120}"
work="$(mktemp -d /tmp/fuzz-multipart.XXXXXX)"
echo "work directory: $work" >&2

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root/src" \
  "$root/fuzz/multipart_fuzz.cpp" "$root/src/web/multipart.cpp" "$root/src/web/headers.cpp" \
  -lfmt -o "$work/multipart_fuzz"

mkdir -p "$work/corpus"
cp "$root"/fuzz/multipart_corpus/* "$work/corpus/"
cd "$work"
./multipart_fuzz -max_total_time="$seconds" -max_len=20000 -timeout=10 -rss_limit_mb=1024 \
  -print_final_stats=1 corpus
