#!/usr/bin/env bash
# Installs what is missing, builds tallyd and starts it on port 5000.
# The working directory is run/: it holds config_server.json and the database,
# and links to the front-end directories beside the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" --no-tests
mkdir -p "$root/run"
for d in template static public fonts; do
  ln -sfn "$root/$d" "$root/run/$d"
done
cp "$root/build-run/src/tallyd" "$root/run/tallyd"
cd "$root/run"
exec ./tallyd "$@"
