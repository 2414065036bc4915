#!/usr/bin/env bash
# The page asks for every front-end file with the version of static/index.js (its SHA-1),
# so index.js carries a stamp of all the other files: run this after changing any of them.
# --check only tells (exit 1) whether the stamp is out of date.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
stamp=$(cat static/style.css static/js/*.js package-lock.json | sha1sum | cut -c1-16)
line="// frontend-stamp: $stamp"
if [ "${1:-}" = "--check" ]; then
  grep -qxF "$line" static/index.js || { echo "static/index.js: stale stamp, run scripts/stamp-frontend.sh" >&2; exit 1; }
  exit 0
fi
sed -i "s|^// frontend-stamp: .*|$line|" static/index.js
