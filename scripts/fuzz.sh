#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with CMake (clang, -DTALLY_FUZZ=ON, into build-fuzz/) and
# runs each named one for the given time (fuzz/run.sh). The sanitised build of the test command
# (build-asan/) builds them too and runs each for 30 seconds as a test (fuzz_smoke_<name>).
#   scripts/fuzz.sh [seconds] [route|multipart|request|forms|config|device ...]   (default 120 s, all targets)
# New inputs land in a work directory printed at the start, crashes there too (crash-*); the
# seeds and regression inputs in fuzz/<name>_corpus are read, never written.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-120}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(route multipart request forms config device); fi
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DCMAKE_C_FLAGS_DEBUG=-O1 \
  -DTALLY_FUZZ=ON -DTALLY_TESTS=OFF >/dev/null
cmake --build "$root/build-fuzz" -j2 --target "${targets[@]/%/_fuzz}"

work="$(mktemp -d /tmp/tally-fuzz.XXXXXX)"
echo "work directory: $work" >&2
for t in "${targets[@]}"; do
  "$root/fuzz/run.sh" "$root/build-fuzz/fuzz/${t}_fuzz" "$t" "$seconds" "$work/$t"
done
