#!/bin/sh
# The recording relay's added latency: round trips of <GETVOLT>> and its one-byte reply on the
# virtual instrument's line, then through kalmotesk-sim --through --record to it. A round trip
# crosses the relay twice (command, reply), so a crossing adds half the difference. Target: a
# byte crosses the relay in under 1 ms. Exits 0 only when it does.
# usage (from the repository root): bench/relay.sh [BUILD_DIR]   (default: build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target kalmotesk-sim kalmotesk-relay-latency >/dev/null
sim=$build/simulator/kalmotesk-sim
probe=$build/bench/kalmotesk-relay-latency
log=$(mktemp)
trap 'rm -f "$log"' EXIT
direct=$(timeout 120 "$sim" -- "$probe" {} 2000)
relayed=$(timeout 120 "$sim" -- sh -c "exec '$sim' --through \"\$0\" --record '$log' -- '$probe' {} 2000")
echo "$direct $relayed" | awk '{
    added = ($3 - $1) / 2; added99 = ($4 - $2) / 2
    printf "| measure | median | p99 |\n|---|---|---|\n"
    printf "| round trip, direct | %.1f us | %.1f us |\n", $1, $2
    printf "| round trip, through the relay | %.1f us | %.1f us |\n", $3, $4
    printf "| added per crossing (half the difference) | %.1f us | %.1f us |\n", added, added99
    printf "target: a crossing under 1000 us at p99: %s\n", added99 < 1000 ? "met" : "NOT met"
    exit added99 < 1000 ? 0 : 1
}'
