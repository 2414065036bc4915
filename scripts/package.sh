#!/usr/bin/env bash
# Builds the Debian package of tallyd from a fresh build directory (default build-pkg/; its
# former contents are removed): a release build of the server alone, then CPack. Prints the
# path of the .deb. The front-end's libraries must be in static/vendor/ (scripts/install-deps.sh).
#   scripts/package.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$(realpath -m "${1:-$root/build-pkg}")"
for f in vue.esm-browser.prod.js chart.umd.min.js; do
  if [ ! -f "$root/static/vendor/$f" ]; then
    echo "static/vendor/$f is missing: run scripts/install-deps.sh first" >&2
    exit 1
  fi
done
rm -rf "$dir"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=OFF >/dev/null
cmake --build "$dir" -j2 --target tallyd package_changelog package_manpage >&2
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/tallyd_*.deb
