#!/usr/bin/env bash
# Configures and builds tallyd in release mode into build/ (tests included unless --no-tests).
set -euo pipefail
cd "$(dirname "$0")/.."
tests=ON
if [ "${1:-}" = "--no-tests" ]; then tests=OFF; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS="$tests" >/dev/null
cmake --build build
