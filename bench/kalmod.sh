#!/bin/sh
# Measures kalmod against the virtual instrument and prints its rows of the benchmark table:
# /metrics under wrk, peak RSS after a long run, CPU a record with 10 stream clients.
# Usage (from the repository root, after a build): bench/kalmod.sh [BUILD_DIR]   (default: build)
# Exits 0 only when every target is met. Needs wrk, curl and python3; serves on 127.0.0.1 only.
# KALMOD_BENCH_STREAM_SECONDS (default 60) sets the length of the stream run;
# KALMOD_BENCH_RECORDS (default 100000) the long run's records, taken every KALMOD_BENCH_FAST_MS
# (default 50) ms: about 85 minutes; 0 leaves the long run out.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sim=$build/simulator/kalmotesk-sim
kalmod=$build/kalmod/kalmod
stream_seconds=${KALMOD_BENCH_STREAM_SECONDS:-60}
long_records=${KALMOD_BENCH_RECORDS:-100000}
# The framing waits 40 ms of quiet after each record, so a faster heartbeat needs a period above it.
fast_ms=${KALMOD_BENCH_FAST_MS:-50}

work=$(mktemp -d)
pids=
stop_all() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
        wait "$pid" 2>/dev/null || true
    done
    pids=
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

die() {
    echo "kalmod.sh: $*" >&2
    for log in "$work"/*.err; do
        [ -s "$log" ] && { echo "--- $log" >&2; tail -n 5 "$log" >&2; }
    done
    exit 1
}
for tool in wrk curl python3; do
    command -v "$tool" >/dev/null || die "needs $tool (apt-get install $tool)"
done

# start NAME SIM_OPTIONS... [-- KALMOD_OPTIONS...]: a simulator and kalmod on it; sets $url, $kpid.
start() {
    name=$1
    shift
    simargs=
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        simargs="$simargs $1"
        shift
    done
    [ $# -gt 0 ] && shift
    # shellcheck disable=SC2086
    "$sim" $simargs >"$work/$name-sim.out" 2>"$work/$name-sim.err" &
    pids="$pids $!"
    n=100
    while [ ! -s "$work/$name-sim.out" ]; do
        n=$((n - 1))
        [ "$n" -gt 0 ] || die "$name: the simulator printed no device path"
        sleep 0.1
    done
    dev=$(head -n 1 "$work/$name-sim.out")
    mkdir -p "$work/$name-data"
    "$kalmod" -d "$dev" --listen 127.0.0.1:0 --data "$work/$name-data" "$@" \
        2>"$work/$name-kalmod.err" &
    kpid=$!
    pids="$pids $kpid"
    n=100
    url=
    while [ -z "$url" ]; do
        n=$((n - 1))
        [ "$n" -gt 0 ] || die "$name: kalmod did not say where it serves"
        sleep 0.1
        url=$(sed -n 's|^kalmod: serving .* at \(http://127\.0\.0\.1:[0-9]*\)/$|\1|p' \
            "$work/$name-kalmod.err" | head -n 1)
    done
}
# status FIELD: a number from /api/v1/status.
status() {
    curl -sf --max-time 5 "$url/api/v1/status" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"
}
# records_at_least N SECONDS: waits until kalmod has stored N records, SECONDS at most.
records_at_least() {
    end=$(($(date +%s) + $2))
    while [ "$(status records_total)" -lt "$1" ]; do
        [ "$(date +%s)" -lt "$end" ] || die "fewer than $1 records within $2 s"
        sleep 0.2
    done
}
# CPU seconds (user + system) of process $1 so far.
cpu() {
    python3 -c '
import os,sys
f=open("/proc/%s/stat" % sys.argv[1]).read().rsplit(")",1)[1].split()
print("%.2f" % ((int(f[11])+int(f[12]))/os.sysconf("SC_CLK_TCK")))' "$1"
}
# On-CPU seconds of process $1's live threads, to the nanosecond (stat counts 10 ms ticks).
oncpu() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%.6f\n", s / 1e9 }'; }
# Peak resident memory of process $1 in MiB.
peak_rss() { awk '/^VmHWM:/ { printf "%.2f\n", $2 / 1024 }' "/proc/$1/status"; }
calc() { python3 -c "print('%.3f' % ($1))"; }
met() { python3 -c "print('yes' if $1 else 'no')"; }
ok=0
row() { printf '%-52s %-12s %-52s %-7s %s\n' "$1" "$2" "$3" "$4" "$5"; [ "$5" = yes ] || ok=1; }

# One kalmod at the instrument's own 1 Hz: /metrics under load, then 10 stream clients.
start main
records_at_least 3 15

missed0=$(status missed_records_total)
records0=$(status records_total)
wrk -t 2 -c 4 -d 10s --timeout 2s --latency "$url/metrics" >"$work/wrk.out" 2>"$work/wrk.err" ||
    die "wrk failed"
missed1=$(status missed_records_total)
records1=$(status records_total)
# wrk prints latencies as 812.00us, 1.20ms or 1.01s.
p99=$(awk '$1 == "99%" { v = $2; f = 1
    if (v ~ /us$/) f = 0.001; else if (v ~ /ms$/) f = 1; else if (v ~ /s$/) f = 1000
    sub(/[a-z]+$/, "", v); printf "%.3f\n", v * f }' "$work/wrk.out")
rps=$(awk '$1 == "Requests/sec:" { printf "%.0f\n", $2 }' "$work/wrk.out")
non2xx=$(awk '/Non-2xx/ { print $NF }' "$work/wrk.out")
{ [ -n "$p99" ] && [ -n "$rps" ]; } || die "wrk printed no latency or rate: $(cat "$work/wrk.out")"
[ -z "$non2xx" ] || die "wrk saw $non2xx answers other than 2xx"
missed=$((missed1 - missed0))
recs=$((records1 - records0))

printf '%-52s %-12s %-52s %-7s %s\n' measure value "target" ratio met
row "/metrics, wrk 4 connections 10 s: p99 latency" "${p99} ms" "<= 5 ms" \
    "$(calc "$p99 / 5")" "$(met "$p99 <= 5")"
row "/metrics, wrk 4 connections 10 s: requests/s" "$rps" ">= 2000" \
    "$(calc "$rps / 2000")" "$(met "$rps >= 2000")"
row "/metrics under wrk: heartbeat records missed" "$missed" "0 (of $recs stored meanwhile)" \
    "-" "$(met "$missed == 0 and $recs >= 8")"
if [ "$(met "$p99 > 5 or $rps < 2000")" = yes ]; then
    # Slow on kept-alive connections yet fast on new ones points at Nagle's delay, not the work.
    wrk -t 2 -c 4 -d 3s --timeout 2s --latency -H 'Connection: close' "$url/metrics" \
        >"$work/wrk-close.out" 2>&1 || true
    echo "  note: with Connection: close, $(awk '$1 == "99%" { print "p99 " $2 }' \
        "$work/wrk-close.out"), $(awk '$1 == "Requests/sec:" { print $2 " requests/s" }' \
        "$work/wrk-close.out") (a new connection each request)"
fi

i=0
while [ "$i" -lt 10 ]; do
    curl -sN --max-time $((stream_seconds + 30)) "$url/api/v1/stream" >"$work/stream$i.out" 2>/dev/null &
    pids="$pids $!"
    i=$((i + 1))
done
sleep 1
cpu0=$(cpu "$kpid")
ns0=$(oncpu "$kpid")
records0=$(status records_total)
sleep "$stream_seconds"
cpu1=$(cpu "$kpid")
ns1=$(oncpu "$kpid")
records1=$(status records_total)
recs=$((records1 - records0))
[ "$recs" -gt 0 ] || die "no record stored in the stream run"
got=$(cat "$work"/stream*.out | grep -c '^data:' || true)
per=$(calc "($cpu1 - $cpu0) * 1000 / $recs")
row "10 stream clients, $recs records: CPU a record" "${per} ms" \
    "<= 0.5 ms ($(calc "$cpu1 - $cpu0") s CPU, 10 ms ticks)" "$(calc "$per / 0.5")" \
    "$(met "$per <= 0.5 and $got >= 10 * ($recs - 2)")"
echo "  note: schedstat's on-CPU time gives $(calc "($ns1 - $ns0) * 1000 / $recs") ms a record;" \
    "the streams carried $got records in all"
if [ -x "$build/bench/kalmod-stream-floor" ]; then
    # On loopback the clients' side of TCP runs in kalmod's send: the kernel's share alone.
    echo "  note: a program that only sends one such event to 10 loopback clients once a second" \
        "spends $("$build/bench/kalmod-stream-floor" 10 20 1000) ms CPU a round," \
        "1 client: $("$build/bench/kalmod-stream-floor" 1 20 1000) ms"
fi
main_rss=$(peak_rss "$kpid")
main_records=$records1
stop_all

# Peak RSS after a long run: many records fast where the simulator can send them so.
if [ "$long_records" -eq 0 ]; then
    echo "  (the long run is left out: KALMOD_BENCH_RECORDS=0)"
elif "$sim" --help 2>&1 | grep -q -- '--heartbeat-period'; then
    start long --heartbeat-period "$fast_ms" -- --period "$fast_ms"
    bound=$((long_records * fast_ms * 3 / 2000 + 60))
    records_at_least "$long_records" "$bound"
    rss=$(peak_rss "$kpid")
    row "peak RSS after $(status records_total) records every $fast_ms ms" "${rss} MiB" "<= 20 MiB" \
        "$(calc "$rss / 20")" "$(met "$rss <= 20")"
    stop_all
else
    row "peak RSS, $main_records records at 1 Hz (no fast heartbeat)" "${main_rss} MiB" \
        "<= 20 MiB; whole run: wrk, then 10 streams" "$(calc "$main_rss / 20")" \
        "$(met "$main_rss <= 20")"
fi
echo "machine busy: load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
exit $ok
