#!/usr/bin/env bash
# Runs one built libFuzzer target for the given time in a fresh work directory, with the seeds
# and regression inputs of fuzz/<name>_corpus (read, never written). New inputs and any crash-*
# file stay in the work directory, which is printed; a crash or sanitizer report fails the run.
#   fuzz/run.sh <program> <name> <seconds> [work directory]
set -euo pipefail
program="$1" name="$2" seconds="$3"
src="$(cd "$(dirname "$0")" && pwd)"
declare -A max_len=([route]=512 [multipart]=20000 [request]=72000 [forms]=4096 [config]=8192 [device]=8192)
work="${4:-$(mktemp -d "/tmp/tally-fuzz-$name.XXXXXX")}"
mkdir -p "$work/corpus"
echo "$name: work directory $work" >&2
cd "$work"
"$program" -max_total_time="$seconds" -max_len="${max_len[$name]:-4096}" -timeout=10 \
  -rss_limit_mb=1024 -print_final_stats=1 corpus "$src/${name}_corpus"
