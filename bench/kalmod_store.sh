#!/bin/sh
# kalmod's store with a month of 1 Hz records: the one-day read as JSON, the month in minute
# buckets, the file's size. Prints its rows of the benchmark table; exits 0 only when all are met.
# Usage (from the repository root, after a build): bench/kalmod_store.sh [BUILD_DIR]   (default: build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/kalmod-store-bench" "$work"
