#!/bin/sh
# kalmod@.service as cmake --install writes it: it names the installed kalmod and holds the
# directives kalmod needs; the completions are where bash looks for them; systemd-analyze
# (offline, no running systemd needed) verifies two instances, finds kalmod(8) among the
# installed pages and rates the hardening no worse than 2.0 ("OK").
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
# systemd-analyze verify passes any valid unit: the directives kalmod depends on, as the last
# assignment of each leaves them. kalmod says READY=1 and pings the watchdog; it opens the device
# for reading and writing; each instance keeps a store of its own.
for want in "Type=notify" "StateDirectory=kalmod/%i" "RuntimeDirectory=kalmod/%i"; do
    key=${want%%=*}
    got=$(grep "^$key=" "$unit" | tail -n 1)
    if [ "$got" != "$want" ]; then
        echo "kalmod@.service: $key is '${got#*=}', not '${want#*=}'" >&2
        exit 1
    fi
done
if ! grep -qxF "DeviceAllow=/%I rw" "$unit"; then
    echo "kalmod@.service does not allow the device for reading and writing; it holds:" >&2
    grep '^DeviceAllow=' "$unit" >&2 || true
    exit 1
fi
# bash-completion loads share/bash-completion/completions/NAME when NAME is first completed;
# that file must make the completion for NAME.
for name in kalmo kalmod; do
    file="$tmp/usr/share/bash-completion/completions/$name"
    if ! bash -c '. "$1" && complete -p "$2"' sh "$file" "$name" >/dev/null; then
        echo "no completion for $name in $file" >&2
        exit 1
    fi
done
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
