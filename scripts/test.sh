#!/usr/bin/env bash
# Installs what is missing, checks the C++ sources' format, builds everything twice and runs
# every test: the release build (g++, build/, the benchmarks built, not run) runs every
# GoogleTest, black-box and browser test and the documentation's runnable blocks; the sanitised
# one (clang with AddressSanitizer, UndefinedBehaviorSanitizer and the thread-safety analysis,
# build-asan/, the fuzz targets each run 30 seconds there) runs every GoogleTest and black-box
# test again, and any sanitizer report fails the run. scripts/test-tsan.sh runs the threaded
# suites under ThreadSanitizer. Each run has a throw-away PostgreSQL cluster of its own
# (scripts/with-postgres.sh), for the storage tests on that backend: a fresh one per build, so
# that the second run does not start on what the first left behind, and none sits idle through
# the sanitised build. Run as root, the Debian package made by the release run is installed,
# started and purged again in between (scripts/package-check.sh). Each part's minutes are
# printed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
started=$SECONDS
summary=()
minutes() { awk -v n="$1" -v s="$(( SECONDS - $2 ))" 'BEGIN { printf "%-16s %5.1f min", n, s / 60 }'; }
part() {  # part <name> <command...>: runs it and notes its minutes
  local name="$1" from=$SECONDS
  shift
  echo "== $name" >&2
  "$@"
  summary+=("$(minutes "$name" "$from")")
}
part installs "$root/scripts/install-deps.sh" --test
part format "$root/scripts/check-format.sh"
part "release build" "$root/scripts/build.sh"
part "release tests" sh -c "cd '$root/build' && '$root/scripts/with-postgres.sh' ctest --output-on-failure -j2"
# The package the release run made (test package_deb) installed on this machine, its program
# started as the service's user, then removed and purged (as root only: it installs).
if [ "$(id -u)" -eq 0 ]; then
  part package "$root/scripts/package-check.sh" "$(ls "$root"/build/package-test/tallyd_*.deb | head -n 1)"
fi
part "sanitised build" "$root/scripts/build.sh" --asan
part "sanitised tests" sh -c "cd '$root/build-asan' && '$root/scripts/with-postgres.sh' ctest --output-on-failure -j2"
printf '%s\n' "${summary[@]}" "$(minutes total "$started")" >&2
