#!/bin/sh
# Runs clang-tidy (the checks in .clang-tidy) over the project's own sources, as compiled in
# BUILD_DIR (its compile_commands.json), and over the simulator's tests; fails on any finding.
# Usage: tests/tidy.sh BUILD_DIR
set -eu
if [ $# -ne 1 ] || [ ! -f "$1/compile_commands.json" ]; then
    echo "usage: tests/tidy.sh BUILD_DIR (a configured build with compile_commands.json)" >&2
    exit 2
fi
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
files=$(git ls-files 'driver/*.cpp' 'exerciser/*.cpp' 'common/*.cpp' 'kalmo/*.cpp' 'kalmod/*.cpp' 'simulator/*.cpp' 'tests/sim_*.cpp')
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# One process a file, in parallel; the findings are gathered and shown once, each only once.
printf '%s\n' $files | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet --extra-arg=-Wno-error >"$out" 2>/dev/null || true
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$out" | sort -u || true)
if [ -n "$findings" ]; then
    printf '%s\n' "$findings"
    echo "tidy: $(printf '%s\n' "$findings" | wc -l) finding(s)" >&2
    exit 1
fi
echo "tidy: clean ($(printf '%s\n' $files | wc -l) files)"
