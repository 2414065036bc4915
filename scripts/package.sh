#!/usr/bin/env bash
# Builds the Debian package of tallyd and prints the path of the .deb. The front-end's libraries
# must be in static/vendor/ (scripts/install-deps.sh).
#   scripts/package.sh [build-dir]
#       a release build of the server alone in a fresh build directory (default build-pkg/; its
#       former contents are removed), then CPack; the .deb lands in that directory
#   scripts/package.sh --built <build-dir> <out-dir>
#       CPack on a release tree that is already built (build/ of scripts/build.sh): its own
#       objects, nothing compiled again; the .deb lands in <out-dir> (emptied first)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
for f in vue.esm-browser.prod.js chart.umd.min.js; do
  if [ ! -f "$root/static/vendor/$f" ]; then
    echo "static/vendor/$f is missing: run scripts/install-deps.sh first" >&2
    exit 1
  fi
done
if [ "${1:-}" = "--built" ]; then
  dir="$(realpath "${2:?usage: $0 --built <build-dir> <out-dir>}")"
  out="$(realpath -m "${3:?usage: $0 --built <build-dir> <out-dir>}")"
  grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$dir/CMakeCache.txt" ||
    { echo "$dir is not a release build" >&2; exit 1; }
  rm -rf "$out" && mkdir -p "$out"
  cmake --build "$dir" -j2 --target tallyd package_changelog package_manpage >&2
  (cd "$dir" && cpack -G DEB -B "$out" >&2)
  rm -rf "$out/_CPack_Packages"
  ls "$out"/tallyd_*.deb
  exit 0
fi
dir="$(realpath -m "${1:-$root/build-pkg}")"
rm -rf "$dir"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=OFF >/dev/null
cmake --build "$dir" -j2 --target tallyd package_changelog package_manpage >&2
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/tallyd_*.deb
