#!/usr/bin/env bash
# Fails when a C++ source of src, sim, tests, bench or fuzz differs from what clang-format
# (.clang-format) makes of it; `clang-format -i <file>` mends one.
set -euo pipefail
cd "$(dirname "$0")/.."
find src sim tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run --Werror
