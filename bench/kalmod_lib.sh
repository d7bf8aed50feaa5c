# shellcheck shell=sh disable=SC2034,SC2154
# What bench/kalmod.sh and bench/kalmod_load.sh share: starting a simulator and kalmod on it,
# reading kalmod's status and its process, and the table's rows. Sourced, never run; the script
# sets $script (its name), $sim, $kalmod and $work (a directory it removes) first.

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

die() {
    echo "$script: $*" >&2
    for log in "$work"/*.err; do
        [ -s "$log" ] && { echo "--- $log" >&2; tail -n 5 "$log" >&2; }
    done
    exit 1
}

# start NAME SIM_OPTIONS... [-- KALMOD_OPTIONS...]: a simulator and kalmod on it, with its store
# in $work/NAME-data (made when absent); sets $url, $port, $kpid.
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
    port=${url##*:}
}
# status FIELD: a number from /api/v1/status.
status() {
    curl -sf --max-time 5 "$url/api/v1/status" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"
}
# status_within SECONDS FIELD: as status, asking again while kalmod does not answer.
status_within() {
    end=$(($(date +%s) + $1))
    until status "$2" 2>/dev/null; do
        [ "$(date +%s)" -lt "$end" ] || die "no answer from /api/v1/status within $1 s"
        sleep 0.5
    done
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
# Starts process $1's peak resident memory again from what it holds now (Linux 4.0 and later).
reset_peak_rss() { echo 5 >"/proc/$1/clear_refs"; }
# Resident memory of process $1 now, in MiB: "ANON FILE" (what it allocated, what it maps).
rss_parts() {
    awk '/^RssAnon:/ { a = $2 } /^RssFile:/ { f = $2 }
        END { printf "%.2f %.2f\n", a / 1024, f / 1024 }' "/proc/$1/status"
}
now() { date +%s.%N; }
# A figure nobody could measure is nan: its ratio is nan and its target not met.
calc() { python3 -c "nan = float('nan'); print('%.3f' % ($1))"; }
met() { python3 -c "nan = float('nan'); print('yes' if $1 else 'no')"; }
ok=0
header() { printf '%-52s %-12s %-52s %-7s %s\n' measure value "target" ratio met; }
row() { printf '%-52s %-12s %-52s %-7s %s\n' "$1" "$2" "$3" "$4" "$5"; [ "$5" = yes ] || ok=1; }
# wrk_latency PERCENT FILE: that percentile of wrk's latency (run with --latency), in ms.
wrk_latency() {
    # wrk prints latencies as 812.00us, 1.20ms or 1.01s.
    awk -v p="$1%" '$1 == p { v = $2; f = 1
        if (v ~ /us$/) f = 0.001; else if (v ~ /ms$/) f = 1; else if (v ~ /s$/) f = 1000
        sub(/[a-z]+$/, "", v); printf "%.3f\n", v * f }' "$2"
}
# wrk's figures in $1 (its output with --latency): sets $p50 and $p99 (ms), $rps and $non2xx.
wrk_figures() {
    p50=$(wrk_latency 50 "$1")
    p99=$(wrk_latency 99 "$1")
    rps=$(awk '$1 == "Requests/sec:" { printf "%.0f\n", $2 }' "$1")
    non2xx=$(awk '/Non-2xx/ { print $NF }' "$1")
    { [ -n "$p99" ] && [ -n "$rps" ]; } || die "wrk printed no latency or rate: $(cat "$1")"
}
