#!/bin/sh
# Writes NAME.expected for NAME.ktlog from one replay through the built programs. Read it before
# you commit it: it becomes what every later replay must give.
# usage: tests/recordings/expected.sh BUILD_DIR NAME.ktlog [REPLAY OPTIONS] -- PROGRAM [ARGS...]
set -eu
usage="usage: $0 BUILD_DIR NAME.ktlog [--fast] [--strict] -- kalmotesk|kalmo [ARGS...]"
[ $# -ge 4 ] || { echo "$usage" >&2; exit 2; }
build=$1 log=$2
shift 2
options=
while [ $# -gt 0 ] && [ "$1" != "--" ]; do options="$options $1"; shift; done
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
shift
program=$1
shift
case $program in
    kalmotesk) path=$build/exerciser/kalmotesk ;;
    kalmo) path=$build/kalmo/kalmo ;;
    *) echo "$usage" >&2; exit 2 ;;
esac
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
# shellcheck disable=SC2086
timeout 300 "$build/simulator/kalmotesk-sim" --replay "$log" $options -- "$path" "$@" \
    </dev/null >"$out" 2>"$err" || status=$?
{
    echo "\$ kalmotesk-sim --replay LOG$options -- $program${*:+ $*}"
    sed -E 's#/dev/pts/[0-9]+#{}#g' "$out"
    echo "--- kalmotesk-sim reports ---"
    grep '^kalmotesk-sim: replay ' "$err" || true
    echo "--- exit status $status ---"
} >"${log%.ktlog}.expected"
echo "${log%.ktlog}.expected: exit status $status"
