#!/usr/bin/env bash
# Configures and builds tallyd in release mode: everything with the tests into build/, or with
# --no-tests only the programs into build-run/ (so a run never reconfigures the test build).
set -euo pipefail
cd "$(dirname "$0")/.."
tests=ON
dir=build
if [ "${1:-}" = "--no-tests" ]; then tests=OFF; dir=build-run; fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS="$tests" >/dev/null
cmake --build "$dir"
