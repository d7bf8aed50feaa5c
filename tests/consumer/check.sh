#!/usr/bin/env bash
# Installs the project from BUILD into a scratch prefix and builds a small program against it,
# once through find_package and once through pkg-config, then runs both against the virtual
# instrument; then moves the installed tree and has its kalmo go through its kalmod.
set -euo pipefail
build=$(cd "${1:?usage: check.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait; rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/share/man/man1/kalmotesk.1"
test -f "$work/prefix/share/man/man1/kalmotesk-sim.1"
test -x "$work/prefix/bin/kalmotesk"

cmake -S "$here" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null

libdir=$(ls -d "$work/prefix"/lib*/pkgconfig | head -n 1)
export PKG_CONFIG_PATH="$libdir"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/pc-consumer" "$here/main.cpp" $(pkg-config --cflags --libs kalmotesk)

for program in "$work/cmake-build/consumer" "$work/pc-consumer"; do
    out=$("$work/prefix/bin/kalmotesk-sim" -- "$program")
    echo "$out"
    grep -qx "version KalmoTesk 4.20" <<<"$out"
done
echo "consumer: find_package and pkg-config builds both work"

# kalmo loads its module for going through kalmod from LIBDIR/kalmotesk, found from where kalmo
# itself is: the tree moved elsewhere, it still does, and goes through the kalmod that holds the
# device (connected to it, so holding its lock: kalmo cannot have used the line).
module="${libdir%/pkgconfig}/kalmotesk/kalmo-kalmod.so"
test -f "$module"
moved="$work/moved"
mv "$work/prefix" "$moved"
mkdir -m 0700 "$work/runtime" "$work/data"
export XDG_RUNTIME_DIR="$work/runtime"
"$moved/bin/kalmotesk-sim" >"$work/sim.out" &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/sim.out" ] && break
    sleep 0.1
done
dev=$(head -n 1 "$work/sim.out")
"$moved/bin/kalmod" -d "$dev" --listen 127.0.0.1:0 --data "$work/data" 2>"$work/kalmod.err" &
pids+=($!)
held=
for _ in $(seq 100); do
    url=$(sed -n 's/^url=//p' "$work"/runtime/kalmod/*.url 2>/dev/null || true)
    if [ -n "$url" ] && curl -sS --max-time 2 "${url}api/v1/status" | grep -q '"connected":true'
    then
        held=yes
        break
    fi
    sleep 0.1
done
[ -n "$held" ] || { echo "kalmod did not hold $dev within 10 s" >&2; cat "$work/kalmod.err" >&2; exit 1; }
out=$(KALMOTESK_DEVICE= "$moved/bin/kalmo" -d "$dev" read volts)
[ "$out" = 4.2 ] || { echo "installed kalmo through kalmod read '$out', not 4.2" >&2; exit 1; }
echo "consumer: the installed kalmo, moved, loads its module and goes through kalmod"
