#!/usr/bin/env bash
# The whole exercise against the virtual instrument under valgrind's memcheck: passes only when
# valgrind reports no error and nothing definitely lost.
# Usage: tests/valgrind_exercise.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
sim="$build/simulator/kalmotesk-sim"
exerciser="$build/exerciser/kalmotesk"
for program in "$sim" "$exerciser"; do
    if [ ! -x "$program" ]; then
        echo "$0: $program is missing; build the project in $build first" >&2
        exit 2
    fi
done
if ! command -v valgrind >/dev/null; then
    echo "$0: valgrind is not installed (Debian: apt-get install valgrind)" >&2
    exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log="$work/memcheck.log"

# The exerciser's transcript is not what this checks; valgrind's own report goes to its log file.
status=0
"$sim" -- valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite --log-file="$log" \
    "$exerciser" </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?

grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|All heap blocks were freed' "$log" \
    | sed 's/^==[0-9]*== //' || true

if [ "$status" -ne 0 ]; then
    echo "FAIL: the exercise under valgrind ended with status $status" >&2
    tail -n 20 "$work/stderr" >&2
    cat "$log" >&2
    exit 1
fi
if ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
    echo "FAIL: valgrind reported errors" >&2
    cat "$log" >&2
    exit 1
fi
if ! grep -qE 'definitely lost: 0 bytes in 0 blocks|All heap blocks were freed' "$log"; then
    echo "FAIL: memory definitely lost" >&2
    cat "$log" >&2
    exit 1
fi
if ! grep -q 'USB is opened' "$work/stdout"; then
    echo "FAIL: the exerciser never opened the virtual instrument" >&2
    cat "$work/stdout" >&2
    exit 1
fi
echo "PASS: the exercise under memcheck: no errors, nothing definitely lost"
