#!/bin/sh
# kalmod@.service as cmake --install writes it: it names the installed kalmod, and
# systemd-analyze (offline, no running systemd needed) verifies two instances, finds kalmod(8)
# among the installed pages and rates the hardening no worse than 2.0 ("OK").
# Usage: tests/kalmod_system_unit.sh BUILD_DIR
set -eu
if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
    echo "usage: tests/kalmod_system_unit.sh BUILD_DIR (a configured and built tree)" >&2
    exit 2
fi
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/usr" >/dev/null
unit="$tmp/usr/lib/systemd/system/kalmod@.service"
expected="ExecStart=$tmp/usr/bin/kalmod -d /%I \$KALMOD_OPTIONS"
if ! grep -qxF "$expected" "$unit"; then
    echo "kalmod@.service does not name the installed kalmod; it holds:" >&2
    grep '^ExecStart=' "$unit" >&2 || true
    exit 1
fi
# An instance for a kernel name and one for the stable name kalmo udev-rule gives.
mkdir "$tmp/units"
ln -s "$unit" "$tmp/units/kalmod@dev-ttyUSB0.service"
ln -s "$unit" "$tmp/units/kalmod@dev-kalmotesk_A1B2C3.service"
MANPATH="$tmp/usr/share/man" systemd-analyze verify "$tmp"/units/*.service
for u in "$tmp"/units/*.service; do
    systemd-analyze security --offline=yes --threshold=20 "$u" >"$tmp/security" 2>&1 ||
        { cat "$tmp/security" >&2; exit 1; }
    grep 'Overall exposure' "$tmp/security"
done
echo "kalmod@.service: verified"
