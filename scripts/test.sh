#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# The sanitised build (clang with AddressSanitizer, UndefinedBehaviorSanitizer and the
# thread-safety analysis) runs the same tests with `scripts/build.sh --asan` and
# `cd build-asan && ctest`; scripts/test-tsan.sh runs the threaded suites under ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" --test
"$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -j2
