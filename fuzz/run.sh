#!/usr/bin/env bash
# Builds the fuzz target with clang in its own build folder and runs it for a bounded time on a
# copy of the committed corpus (the fuzzer adds what it finds to the copy, never to the repository).
# Usage: fuzz/run.sh [BUILD_DIR]   (FUZZ_SECONDS overrides the 60 s run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${1:-${TMPDIR:-/tmp}/kalmotesk-fuzz-build}
seconds=${FUZZ_SECONDS:-60}

if ! command -v clang++ >/dev/null; then
    echo "$0: clang++ is not installed (Debian: apt-get install clang)" >&2
    exit 2
fi

cmake -S "$source_dir" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKALMOTESK_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target fuzz_replies -j8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$here/corpus" "$work/corpus"
mkdir -p "$build/fuzz-artifacts"

# A crash or a sanitizer report ends the run with a non-zero status; the input is kept.
"$build/fuzz/fuzz_replies" -max_total_time="$seconds" -max_len=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/" "$work/corpus"
