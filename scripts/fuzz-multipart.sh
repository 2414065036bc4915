#!/usr/bin/env bash
# Runs the multipart form parser's libFuzzer target (see scripts/fuzz.sh).
#   scripts/fuzz-multipart.sh [seconds]      (default 120)
exec "$(dirname "$0")/fuzz.sh" "${1:-120}" multipart
