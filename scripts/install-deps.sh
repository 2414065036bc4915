#!/usr/bin/env bash
# Installs the Debian 12 packages tallyd needs to build, run and test.
# Run as root (or with sudo available). Packages already present are skipped.
set -euo pipefail

build_pkgs=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libsodium-dev libsqlite3-dev
  libcairo2-dev libpango1.0-dev libxlsxwriter-dev libstb-dev libpng-dev zlib1g-dev
  libbrotli-dev libfmt-dev nlohmann-json3-dev libctemplate-dev fonts-dejavu-core fonts-liberation2
  libpq-dev
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pytest python3-aiosmtpd
  python3-openpyxl iproute2 curl openssl poppler-utils tzdata chromium
  clang libclang-rt-14-dev clang-format strace sqlite3
  postgresql-15 postgresql-client-15 python3-psycopg2
  nginx-light prometheus
  lintian systemd
)
# The tests run a PostgreSQL cluster of their own (scripts/with-postgres.sh). Installing
# postgresql-15 may create and start Debian's cluster on port 5432: nothing here uses, stops or
# removes it.
# nginx runs in front of tallyd in a test (as docs/nginx-tallyd.conf sets it up), and promtool
# (from prometheus) checks the metrics' format; neither is started as a service by the tests.
# The package test (tests/package/check_package.sh) checks the .deb with lintian and the unit
# with systemd-analyze (the systemd package, which does not run in a container).
# The HTTP benchmarks in bench/ measure against nginx with wrk.
bench_pkgs=(wrk nginx-light)

want=("${build_pkgs[@]}")
for arg in "$@"; do
  case "$arg" in
    --test) want+=("${test_pkgs[@]}") ;;
    --bench) want+=("${bench_pkgs[@]}") ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# The report documents are set in Liberation Sans, read from the fonts directory beside the
# program.
root="$(cd "$(dirname "$0")/.." && pwd)"
font=/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf
cmp -s "$font" "$root/fonts/LiberationSans-Regular.ttf" || cp "$font" "$root/fonts/"


# The front-end's libraries, pinned in package-lock.json, and their browser builds in
# static/vendor/ (not kept in git). Node.js and npm come with the machine.
if command -v npm >/dev/null; then
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error >&2)
  mkdir -p "$root/static/vendor"
  for f in vue/dist/vue.esm-browser.prod.js chart.js/dist/chart.umd.min.js; do
    cmp -s "$root/node_modules/$f" "$root/static/vendor/$(basename "$f")" || cp "$root/node_modules/$f" "$root/static/vendor/"
  done
else
  echo "npm not found: the browser front-end's libraries are not installed" >&2
fi
