#!/usr/bin/env bash
# Builds the threaded suites with ThreadSanitizer (clang, build-tsan/) and runs them; any
# report fails the run.
#   scripts/test-tsan.sh [ctest -R pattern]    (default: the threaded suites)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
suites=(test_web test_server test_workers test_db test_middleware test_reports test_toolbox)
"$root/scripts/build.sh" --tsan --target tallyd-sim "${suites[@]}"
pattern="${1:-^(web|server|workers|db|middleware|reports|toolbox)$}"
cd "$root/build-tsan"
ctest --output-on-failure -j2 -R "$pattern"
