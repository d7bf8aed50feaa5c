#!/bin/sh
# Measures kalmotesk against the virtual instrument and prints the table.
# Usage (from the repository root): bench/run.sh [BUILD_DIR]   (default: build-bench)
# Without BUILD_DIR, or with one not configured yet, a RelWithDebInfo tree is configured there.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
        -DKALMOTESK_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target kalmotesk-bench -j "$(nproc 2>/dev/null || echo 4)" >/dev/null

exec "$build/bench/kalmotesk-bench"
