#!/usr/bin/env bash
# Installs the project from BUILD into a scratch prefix and builds a small program against it,
# once through find_package and once through pkg-config, then runs both against the virtual
# instrument.
set -euo pipefail
build=$(cd "${1:?usage: check.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
