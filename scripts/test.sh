#!/usr/bin/env bash
# Installs what is missing, checks the C++ sources' format, builds everything twice and runs
# every test on both builds: the release build (g++, build/, the benchmarks built, not run) and
# the sanitised one (clang with AddressSanitizer, UndefinedBehaviorSanitizer and the
# thread-safety analysis, build-asan/, the fuzz targets each run 30 seconds there), where any
# sanitizer report fails the run. scripts/test-tsan.sh runs the threaded suites under
# ThreadSanitizer. Each run has a throw-away PostgreSQL cluster of its own
# (scripts/with-postgres.sh), for the storage and black-box suites on that backend: a fresh one
# per build, so that the second run does not start on what the first left behind, and none sits
# idle through the sanitised build. Run as root, the Debian package built by the release run is
# installed, started and purged again in between (scripts/package-check.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" --test
"$root/scripts/check-format.sh"
"$root/scripts/build.sh"
(cd "$root/build" && "$root/scripts/with-postgres.sh" ctest --output-on-failure -j2)
# The package the release run built (test package_deb) installed on this machine, its program
# started as the service's user, then removed and purged (as root only: it installs).
if [ "$(id -u)" -eq 0 ]; then
  "$root/scripts/package-check.sh" "$(ls "$root"/build/package-test/tallyd_*.deb | head -n 1)"
fi
"$root/scripts/build.sh" --asan
(cd "$root/build-asan" && "$root/scripts/with-postgres.sh" ctest --output-on-failure -j2)
