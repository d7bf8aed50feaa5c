#!/bin/sh
# The drop-in that the README, kalmod(8) and the unit's comment give for a second instrument, read
# by systemd's own parser: the same line in all three; systemd-analyze verify finds nothing
# invalid or ignored in it; and systemd --test (offline, as an unprivileged user) shows
# KALMOD_OPTIONS holding the whole value and ExecStart passing the unbraced $KALMOD_OPTIONS, which
# systemd splits at whitespace into words when it starts kalmod. That split itself is seen only
# by a running systemd: nothing offline shows the expanded command line.
# Usage: tests/kalmod_system_dropin.sh BUILD_DIR SOURCE_DIR
set -eu
if [ $# -ne 2 ] || [ ! -f "$1/CMakeCache.txt" ] || [ ! -f "$2/README.md" ]; then
    echo "usage: tests/kalmod_system_dropin.sh BUILD_DIR SOURCE_DIR" >&2
    exit 2
fi
build=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/usr" >/dev/null
unit="$tmp/usr/lib/systemd/system/kalmod@.service"

# Each document's line that sets KALMOD_OPTIONS (the README's in backquotes, the page's with
# roff's \- for -, the unit's in its comment).
grep -o 'Environment=[^`]*KALMOD_OPTIONS=[^`]*' "$source/README.md" | sort -u >"$tmp/readme"
sed -n 's/\\-/-/g; /^Environment=.*KALMOD_OPTIONS=./p' "$source/man/kalmod.8" | sort -u >"$tmp/page"
sed -n 's/^#  *\(Environment=.*KALMOD_OPTIONS=.*\)/\1/p' "$unit" | sort -u >"$tmp/comment"
for doc in readme page comment; do
    if [ "$(wc -l <"$tmp/$doc")" -ne 1 ] || ! cmp -s "$tmp/readme" "$tmp/$doc"; then
        echo "the documented KALMOD_OPTIONS lines differ or are missing:" >&2
        head "$tmp/readme" "$tmp/page" "$tmp/comment" >&2
        exit 1
    fi
done
line=$(cat "$tmp/readme")
echo "documented: $line"

mkdir "$tmp/units"
ln -s "$unit" "$tmp/units/kalmod@dev-ttyUSB0.service"
mkdir "$tmp/units/kalmod@dev-ttyUSB0.service.d"
printf '[Service]\n%s\n' "$line" >"$tmp/units/kalmod@dev-ttyUSB0.service.d/options.conf"
MANPATH="$tmp/usr/share/man" systemd-analyze verify "$tmp/units/kalmod@dev-ttyUSB0.service" \
    >"$tmp/verify" 2>&1 || { cat "$tmp/verify" >&2; exit 1; }
if grep -Ei 'invalid|ignoring' "$tmp/verify" >&2; then
    echo "systemd-analyze verify does not take the documented line as it is" >&2
    exit 1
fi

# systemd refuses its test mode to root; nobody reads the units.
chmod 0755 "$tmp"
as=""
if [ "$(id -u)" -eq 0 ]; then
    as="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
SYSTEMD_UNIT_PATH="$tmp/units:" timeout 30 $as /usr/lib/systemd/systemd --test --system \
    --unit=kalmod@dev-ttyUSB0.service >"$tmp/dump" 2>"$tmp/dump.err" ||
    { cat "$tmp/dump.err" >&2; exit 1; }
sed -n '/^\t-> Unit kalmod@dev-ttyUSB0.service:/,/^\t-> Unit /p' "$tmp/dump" >"$tmp/unit"
value=$(printf '%s\n' "$line" | sed 's/^Environment=//; s/^"\(.*\)"$/\1/')
if ! grep -qxF "$(printf '\t\tEnvironment: %s' "$value")" "$tmp/unit"; then
    echo "systemd does not hold KALMOD_OPTIONS as the whole documented value ($value):" >&2
    grep 'Environment' "$tmp/unit" >&2 || true
    exit 1
fi
if ! grep -qE "Command Line: $tmp/usr/bin/kalmod -d /dev/ttyUSB0 \"?\\\\?\\\$KALMOD_OPTIONS\"?\$" \
    "$tmp/unit"; then
    echo "ExecStart does not end in the unbraced \$KALMOD_OPTIONS, which splits into words:" >&2
    grep 'Command Line' "$tmp/unit" >&2 || true
    exit 1
fi
case "$value" in
    "KALMOD_OPTIONS=--listen 127.0.0.1:7422") ;;
    *) echo "the documented value is not --listen 127.0.0.1:7422: $value" >&2; exit 1 ;;
esac
echo "the documented drop-in: parsed, $value, ExecStart ... \$KALMOD_OPTIONS"
