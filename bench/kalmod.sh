#!/bin/sh
# Measures kalmod against the virtual instrument and prints its rows of the benchmark table:
# /metrics under wrk, alone and beside Debian's node exporter serving a page of the same size;
# CPU a record with 10 stream clients, alone and as what they add beside the kernel's floor for
# the same sends (kalmod-stream-floor); peak RSS after a long run.
# Usage (from the repository root, after a build): bench/kalmod.sh [BUILD_DIR]   (default: build)
# Exits 0 only when every target is met. Needs wrk, curl, python3 and prometheus-node-exporter
# (KALMOD_BENCH_EXPORTER names another path); serves on 127.0.0.1 only.
# KALMOD_BENCH_STREAM_SECONDS (default 60) sets the length of each stream run (none, then 10);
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

script=kalmod.sh
work=$(mktemp -d)
# shellcheck source=bench/kalmod_lib.sh
. "$root/bench/kalmod_lib.sh"
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for tool in wrk curl python3; do
    command -v "$tool" >/dev/null || die "needs $tool (apt-get install $tool)"
done
exporter=${KALMOD_BENCH_EXPORTER:-/usr/bin/prometheus-node-exporter}

# One kalmod at the instrument's own 1 Hz: /metrics under load beside a peer that serves a page
# of the same size, then CPU a record without and with 10 stream clients.
start main
records_at_least 3 15

missed0=$(status missed_records_total)
records0=$(status records_total)
wrk -t 2 -c 4 -d 10s --timeout 2s --latency "$url/metrics" >"$work/wrk.out" 2>"$work/wrk.err" ||
    die "wrk failed"
missed1=$(status missed_records_total)
records1=$(status records_total)
wrk_figures "$work/wrk.out"
[ -z "$non2xx" ] || die "wrk saw $non2xx answers other than 2xx"
missed=$((missed1 - missed0))
recs=$((records1 - records0))

header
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

# The peer: Debian's node exporter with its textfile collector alone, its page padded with
# families shaped like kalmod's to about the size of kalmod's page, under the same wrk.
if [ -x "$exporter" ]; then
    kp50=$p50
    kp99=$p99
    krps=$rps
    curl -sf --max-time 5 "$url/metrics" >"$work/kalmod.metrics" || die "no /metrics from kalmod"
    ksize=$(wc -c <"$work/kalmod.metrics")
    mkdir "$work/textfile"
    : >"$work/textfile/peer.prom"
    # start_exporter [OPTION]: sets $epid and $eurl.
    start_exporter() {
        eport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
        # shellcheck disable=SC2086
        "$exporter" --collector.disable-defaults --collector.textfile \
            --collector.textfile.directory "$work/textfile" \
            --web.listen-address "127.0.0.1:$eport" ${1:-} 2>"$work/exporter.err" &
        epid=$!
        pids="$pids $epid"
        eurl=http://127.0.0.1:$eport
        n=100
        until curl -sf --max-time 1 "$eurl/metrics" >/dev/null 2>&1; do
            n=$((n - 1))
            [ "$n" -gt 0 ] || die "the node exporter did not serve on $eurl"
            sleep 0.1
        done
    }
    start_exporter
    eoptions="textfile collector only"
    if [ "$(curl -sf --max-time 5 "$eurl/metrics" | wc -c)" -gt "$ksize" ]; then
        # Its own Go runtime's metrics alone outweigh kalmod's page.
        kill "$epid"
        wait "$epid" 2>/dev/null || true
        start_exporter --web.disable-exporter-metrics
        eoptions="textfile collector only, --web.disable-exporter-metrics"
    fi
    # The collector reads the file at every scrape: add a family at a time until the sizes meet.
    esize=$(python3 - "$eurl/metrics" "$work/kalmod.metrics" "$work/textfile" "$ksize" <<'PY'
import os, re, sys, urllib.request
url, page, folder, want = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
families = re.findall(r"(# HELP (\S+) .*\n# TYPE \S+ .*\n(?:[^#].*\n)*)", open(page).read())
size = lambda: len(urllib.request.urlopen(url, timeout=5).read())
text, got = "", size()
for i in range(500):
    body, name = families[i % len(families)]
    family = body.replace(name, "peer_%s_%d" % (name, i))
    if got + len(family) / 2 > want:
        break
    text += family
    with open(os.path.join(folder, "peer.prom.tmp"), "w") as f:
        f.write(text)
    os.rename(os.path.join(folder, "peer.prom.tmp"), os.path.join(folder, "peer.prom"))
    got = size()
print(got)
PY
)
    wrk -t 2 -c 4 -d 10s --timeout 2s --latency "$eurl/metrics" >"$work/wrk-exporter.out" \
        2>"$work/wrk-exporter.err" || die "wrk failed on the node exporter"
    kill "$epid"
    wait "$epid" 2>/dev/null || true
    wrk_figures "$work/wrk-exporter.out"
    [ -z "$non2xx" ] || die "wrk saw $non2xx answers other than 2xx from the node exporter"
    row "/metrics beside node-exporter: requests/s" "$krps" \
        ">= 2 x the exporter's $rps" "$(calc "$krps / $rps")" "$(met "$krps >= 2 * $rps")"
    row "/metrics beside node-exporter: p99 latency" "${kp99} ms" \
        "<= 0.6 x the exporter's $p99 ms" "$(calc "$kp99 / $p99")" \
        "$(met "$kp99 <= 0.6 * $p99")"
    echo "  note: pages of $ksize bytes (kalmod) and $esize bytes (the exporter, $eoptions," \
        "$("$exporter" --version 2>&1 | head -n 1 | cut -d' ' -f1-3)); p50 latency" \
        "$kp50 ms (kalmod) and $p50 ms (the exporter)"
else
    row "/metrics beside node-exporter" "-" "needs $exporter" "-" \
        "no (apt-get install prometheus-node-exporter)"
fi

# CPU a record with no stream client, then with 10: what the clients add, beside what the kernel
# alone charges for the same fan-out. Scheduler time, since 10 ms ticks are too coarse for the
# difference.
cpu0=$(cpu "$kpid")
ns0=$(oncpu "$kpid")
records0=$(status records_total)
sleep "$stream_seconds"
ns1=$(oncpu "$kpid")
records1=$(status records_total)
idle_recs=$((records1 - records0))
[ "$idle_recs" -gt 0 ] || die "no record stored in the run without stream clients"
idle_per=$(calc "($ns1 - $ns0) * 1000 / $idle_recs")
idle_ticks=$(calc "($(cpu "$kpid") - $cpu0) * 1000 / $idle_recs")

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
ten_per=$(calc "($ns1 - $ns0) * 1000 / $recs")
# The CPU a record in all has no target of its own: the kernel's floor and the store's append
# already take more than any fixed figure would allow here; what the clients add is the row.
echo "  note: 10 stream clients, $recs records: CPU a record $per ms ($(calc "$cpu1 - $cpu0") s" \
    "CPU, 10 ms ticks), $ten_per ms on-CPU (schedstat); the streams carried $got records in all"
if [ -x "$build/bench/kalmod-stream-floor" ]; then
    # On loopback the clients' side of TCP runs in kalmod's send: the kernel's share alone.
    floor=$("$build/bench/kalmod-stream-floor" 10 20 1000)
    added=$(calc "$ten_per - $idle_per")
    row "10 stream clients: CPU they add a record" "${added} ms" \
        "<= 1.3 x the kernel's $floor ms for 10 sends" "$(calc "$added / $floor")" \
        "$(met "$added <= 1.3 * $floor and $got >= 10 * ($recs - 2)")"
    echo "  note: kalmod's on-CPU time a record (schedstat): $ten_per ms with 10 clients," \
        "$idle_per ms with none ($idle_recs records; ticks: $idle_ticks ms); the floor:" \
        "kalmod-stream-floor sends one such event to 10 loopback clients for $floor ms a round," \
        "to 1 client for $("$build/bench/kalmod-stream-floor" 1 20 1000) ms"
else
    row "10 stream clients: CPU they add a record" "-" \
        "needs $build/bench/kalmod-stream-floor" "-" "no"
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
