#!/usr/bin/env bash
# Makes the Debian package from the release build directory $1, as it is built (CPack through
# scripts/package.sh --built), into $2, and checks it without installing it: its files and control fields (dpkg-deb), lintian (no error;
# the warnings are printed) and the systemd unit (systemd-analyze verify: no complaint at all;
# the offline security exposure is printed). Exit status 77 (a skip) without the tools.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?usage: $0 <build-dir> <out-dir>}"
dir="${2:?usage: $0 <build-dir> <out-dir>}"
for tool in dpkg-deb lintian systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh --test)"; exit 77; }
done
fail() { echo "FAIL: $*" >&2; exit 1; }

deb="$("$root/scripts/package.sh" --built "$build" "$dir" | tail -n 1)"
echo "package: $deb"

# The files: name (and link target) of each entry.
listing="$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')"
for want in ./usr/bin/tallyd ./lib/systemd/system/tallyd.service \
    ./usr/share/tallyd/template/index.html ./usr/share/tallyd/template/404.html \
    ./usr/share/tallyd/template/500.html ./usr/share/tallyd/static/index.js \
    ./usr/share/tallyd/static/vendor/vue.esm-browser.prod.js \
    ./usr/share/tallyd/static/vendor/chart.umd.min.js ./usr/share/tallyd/public/ \
    "./usr/share/tallyd/fonts/LiberationSans-Regular.ttf -> ../../fonts/truetype/liberation2/LiberationSans-Regular.ttf" \
    ./usr/share/doc/tallyd/copyright ./usr/share/doc/tallyd/changelog.Debian.gz \
    ./usr/share/doc/tallyd/docs/admin.md ./usr/share/doc/tallyd/docs/api.md \
    ./usr/share/man/man1/tallyd.1.gz; do
  grep -qxF -- "$want" <<<"$listing" || fail "the package lacks $want"
done
if grep -E 'tallyd-sim|/sim/|\.keep$|\.a$|/include/' <<<"$listing"; then fail "the package holds files it should not"; fi
if grep -vE '^\./(usr/(bin|share)|lib/systemd/system)/' <<<"$listing" | grep -vxE '\./(usr|usr/share|lib|lib/systemd)/'; then
  fail "files outside /usr/bin, /usr/share and /lib/systemd/system"
fi
# Only root's files: nothing in the package belongs to the user who built it.
if dpkg-deb -c "$deb" | awk '$2 != "root/root"' | grep .; then fail "files not owned by root"; fi

# The control fields: runtime libraries from dpkg-shlibdeps, never a -dev package.
info="$(dpkg-deb -I "$deb")"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for want in adduser fonts-liberation2 libsqlite3-0 libsodium23 libcurl4 libpq5; do
  grep -qE "(^|, )$want( |,|$)" <<<"$depends" || fail "Depends lacks $want"
done
if grep -E -- '-dev( |,|$)' <<<"$depends"; then fail "Depends names a -dev package"; fi
for script in postinst prerm postrm; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" || fail "no executable $script"
done

# lintian: no error.
lintian --no-tag-display-limit "$deb" | tee "$dir/lintian.txt" || true
if grep -q '^E:' "$dir/lintian.txt"; then fail "lintian reports errors"; fi

# The unit, as installed: ExecStart pointed at the packaged program, since verify checks it.
unpacked="$dir/unpacked"
rm -rf "$unpacked" && dpkg-deb -x "$deb" "$unpacked"
mkdir -p "$dir/unit"
sed "s|^ExecStart=/usr/bin/tallyd|ExecStart=$unpacked/usr/bin/tallyd|" \
  "$unpacked/lib/systemd/system/tallyd.service" >"$dir/unit/tallyd.service"
complaints="$(systemd-analyze verify "$dir/unit/tallyd.service" 2>&1)" || fail "systemd-analyze verify: $complaints"
[ -z "$complaints" ] || fail "systemd-analyze verify: $complaints"
systemd-analyze security --offline=true "$dir/unit/tallyd.service" 2>&1 | grep 'Overall exposure' || true
echo "package checked"
