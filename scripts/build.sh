#!/usr/bin/env bash
# Configures and builds tallyd:
#   scripts/build.sh              release build with the tests and benchmarks into build/ (g++)
#   scripts/build.sh --no-tests   only the programs into build-run/ (so a run never reconfigures
#                                 the test build)
#   scripts/build.sh --asan       clang with AddressSanitizer, UndefinedBehaviorSanitizer and the
#                                 thread-safety analysis, with the tests and the fuzz targets
#                                 (their smoke runs are tests there), into build-asan/
#   scripts/build.sh --tsan       clang with ThreadSanitizer, with the tests, into build-tsan/
# Extra arguments after the mode are passed to `cmake --build` (e.g. --target test_web).
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-}"
if [ $# -gt 0 ]; then shift; fi
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# ccache keeps the compilations that use the precompiled headers only when told that their
# macros and time stamps may be taken as they are.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
# The instrumented builds are Debug builds at -O1: fast enough to run, quick to compile.
clang_debug=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
  -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DCMAKE_C_FLAGS_DEBUG=-O1 -DTALLY_TESTS=ON)
case "$mode" in
  "") dir=build; opts=(-DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=ON -DTALLY_BENCH=ON) ;;
  --no-tests) dir=build-run; opts=(-DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=OFF) ;;
  --asan) dir=build-asan; opts=("${clang_debug[@]}" -DTALLY_SANITIZE=ON -DTALLY_FUZZ=ON) ;;
  --tsan) dir=build-tsan; opts=("${clang_debug[@]}" -DTALLY_TSAN=ON) ;;
  *) echo "usage: $0 [--no-tests|--asan|--tsan] [cmake --build arguments]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir" -j2 "$@"
