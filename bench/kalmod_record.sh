#!/bin/sh
# What a record costs kalmod at the instrument's 1 Hz with no client, and retention on a year's
# store; prints its rows of the benchmark table, each ratio's two figures from this one run.
#   - CPU a record beside the floor: kalmod-record-floor, one timer-woken INSERT and COMMIT in WAL
#     mode a period, run beside kalmod for the same seconds (on-CPU time from schedstat);
#   - bytes written to disk a record (/proc/PID/io write_bytes), kalmod's and the floor's;
#   - a year of 1 Hz records (filled in bulk by kalmod-store-bench, the store's own code, a day a
#     transaction), kalmod started on it with --retention 30: how soon it serves, how long the
#     prune takes behind it, and the file with its WAL against a month's store once it is done.
# Usage (from the repository root, after a build): bench/kalmod_record.sh [BUILD_DIR]
# KALMOD_BENCH_RECORD_SECONDS (default 60) sets the length of the 1 Hz run; KALMOD_BENCH_YEAR_DAYS
# (default 365) the days of the big store, 0 leaves the retention run out. Exits 0 only when
# every target is met. Needs curl and python3; serves on 127.0.0.1 only.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sim=$build/simulator/kalmotesk-sim
kalmod=$build/kalmod/kalmod
floor_bin=$build/bench/kalmod-record-floor
filler=$build/bench/kalmod-store-bench
seconds=${KALMOD_BENCH_RECORD_SECONDS:-60}
year_days=${KALMOD_BENCH_YEAR_DAYS:-365}

script=kalmod_record.sh
work=$(mktemp -d)
# shellcheck source=bench/kalmod_lib.sh
. "$root/bench/kalmod_lib.sh"
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for tool in curl python3; do
    command -v "$tool" >/dev/null || die "needs $tool (apt-get install $tool)"
done
for bin in "$floor_bin" "$filler"; do
    [ -x "$bin" ] || die "needs $bin: build the tree first"
done
# Bytes process $1 has had written to disk so far.
written() { awk '/^write_bytes:/ { print $2 }' "/proc/$1/io"; }
# sql FILE QUERY: the first column of the first row (python3's own SQLite; read-only unless the
# query is a checkpoint).
sql() {
    python3 -c '
import sqlite3, sys
f, q = sys.argv[1], sys.argv[2]
db = sqlite3.connect(f if "checkpoint" in q else "file:%s?mode=ro" % f, uri="checkpoint" not in q)
row = db.execute(q).fetchone()
print("" if row is None or row[0] is None else row[0])' "$1" "$2"
}

# kalmod at 1 Hz with no client, and the floor beside it on the same disk.
start main
records_at_least 3 15
# Both floors: the row kalmod stores for a record in its table's layout, and a plain rowid row.
"$floor_bin" "$work/floor.sqlite" 1000 records >"$work/floor.out" 2>"$work/floor.err" &
fpid=$!
"$floor_bin" "$work/plain.sqlite" 1000 plain >"$work/plain.out" 2>"$work/plain.err" &
ppid=$!
pids="$pids $fpid $ppid"
sleep 3
rows_in() { sql "$1" 'SELECT count(*) FROM records'; }
k_ns0=$(oncpu "$kpid")
k_w0=$(written "$kpid")
k_r0=$(status records_total)
f_ns0=$(oncpu "$fpid")
f_w0=$(written "$fpid")
f_r0=$(rows_in "$work/floor.sqlite")
p_ns0=$(oncpu "$ppid")
p_w0=$(written "$ppid")
p_r0=$(rows_in "$work/plain.sqlite")
sleep "$seconds"
k_ns1=$(oncpu "$kpid")
k_w1=$(written "$kpid")
k_r1=$(status records_total)
f_ns1=$(oncpu "$fpid")
f_w1=$(written "$fpid")
f_r1=$(rows_in "$work/floor.sqlite")
p_ns1=$(oncpu "$ppid")
p_w1=$(written "$ppid")
p_r1=$(rows_in "$work/plain.sqlite")
k_recs=$((k_r1 - k_r0))
f_recs=$((f_r1 - f_r0))
p_recs=$((p_r1 - p_r0))
[ "$k_recs" -gt 0 ] || die "kalmod stored no record in $seconds s"
[ "$f_recs" -gt 0 ] && [ "$p_recs" -gt 0 ] || die "a floor kept no row in $seconds s"
k_cpu=$(calc "($k_ns1 - $k_ns0) * 1000 / $k_recs")
f_cpu=$(calc "($f_ns1 - $f_ns0) * 1000 / $f_recs")
p_cpu=$(calc "($p_ns1 - $p_ns0) * 1000 / $p_recs")
k_bytes=$(calc "($k_w1 - $k_w0) / $k_recs")
f_bytes=$(calc "($f_w1 - $f_w0) / $f_recs")
p_bytes=$(calc "($p_w1 - $p_w0) / $p_recs")
stop_all

header
row "CPU a record at 1 Hz, no client" "${k_cpu} ms" \
    "<= 1.5 x the floor's $f_cpu ms (INSERT+COMMIT)" "$(calc "$k_cpu / $f_cpu")" \
    "$(met "$k_cpu <= 1.5 * $f_cpu")"
row "bytes written to disk a record at 1 Hz" "$k_bytes" "<= 5000" \
    "$(calc "$k_bytes / 5000")" "$(met "$k_bytes <= 5000")"
echo "  note: on-CPU time (schedstat) over the same $seconds s: kalmod $k_recs records," \
    "the floor (kalmod's record row and layout) $f_recs rows, $f_bytes bytes written a row;" \
    "a plain rowid row $p_recs rows, $p_cpu ms and $p_bytes bytes a row" \
    "(kalmod $(calc "$k_cpu / $p_cpu") x that)"

if [ "$year_days" -eq 0 ]; then
    row "retention on a year's store" "-" "KALMOD_BENCH_YEAR_DAYS=0: left out" "-" "no"
    exit "$ok"
fi
# A month as kalmod keeps it, and a year ending now.
mkdir -p "$work/month-data" "$work/year-data"
t=$(now)
"$filler" --fill "$work/month-data" 30 >/dev/null || die "cannot fill a month's store"
sql "$work/month-data/kalmod.sqlite" 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null
month=$(stat -c %s "$work/month-data/kalmod.sqlite")
month_s=$(calc "$(now) - $t")
t=$(now)
"$filler" --fill "$work/year-data" "$year_days" >/dev/null || die "cannot fill a year's store"
year_s=$(calc "$(now) - $t")
sql "$work/year-data/kalmod.sqlite" 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null
year=$(stat -c %s "$work/year-data/kalmod.sqlite")
page=$(sql "$work/year-data/kalmod.sqlite" 'PRAGMA page_size')
vacuum=$(sql "$work/year-data/kalmod.sqlite" 'PRAGMA auto_vacuum')
echo "  note: filled a month ($month bytes) in $month_s s and $year_days days ($year bytes," \
    "page_size $page, auto_vacuum $vacuum) in $year_s s"

store_bytes() {
    f=$work/year-data/kalmod.sqlite
    echo $(($(stat -c %s "$f") + $( [ -e "$f-wal" ] && stat -c %s "$f-wal" || echo 0)))
}
# Seconds since process $1 started (its start time in the kernel's ticks).
age() {
    python3 -c '
import os, sys
start = int(open("/proc/%s/stat" % sys.argv[1]).read().rsplit(")", 1)[1].split()[19])
print("%.3f" % (float(open("/proc/uptime").read().split()[0]) - start / os.sysconf("SC_CLK_TCK")))' "$1"
}
t0=$(now)
start year -- --retention 30
until curl -sf --max-time 1 "$url/api/v1/status" >/dev/null; do
    [ "$(met "$(now) - $t0 < 30")" = yes ] || die "kalmod on the year's store did not answer within 30 s"
    sleep 0.02
done
served=$(age "$kpid")
# Done once nothing older than 30 days is left and no page is free (the records go on meanwhile,
# so the size never holds still); the WAL is then emptied at once.
cut=$(python3 -c 'import time; print(int((time.time() - 30 * 86400 - 60) * 1000))')
peak=0
end=$(($(date +%s) + 3600))
while :; do
    [ "$(date +%s)" -lt "$end" ] || die "the prune was not done within an hour"
    size=$(store_bytes)
    [ "$size" -gt "$peak" ] && peak=$size
    oldest=$(sql "$work/year-data/kalmod.sqlite" 'SELECT min(time_ms) FROM records' 2>/dev/null || echo 0)
    free=$(sql "$work/year-data/kalmod.sqlite" 'PRAGMA freelist_count' 2>/dev/null || echo -1)
    if [ "${oldest:-0}" -ge "$cut" ] && [ "$free" = 0 ]; then
        break
    fi
    sleep 1
done
sleep 2
pruned=$(calc "$(now) - $t0")
answers=$(curl -sf --max-time 2 "$url/api/v1/status" >/dev/null && echo yes || echo no)
recs=$(status records_total)
stop_all
after=$(store_bytes)
row "a year's store, --retention 30: serving after start" "${served} s" "<= 1 s" \
    "$(calc "$served / 1")" "$(met "$served <= 1 and '$answers' == 'yes'")"
row "a year's store pruned: file and WAL" "$after" "<= 1.2 x a month's $month" \
    "$(calc "$after / $month")" "$(met "$after <= 1.2 * $month")"
echo "  note: the prune was done $pruned s after the start, serving throughout ($answers at the" \
    "end, $recs records stored); the file and its WAL were $year bytes before and peaked at $peak"
exit "$ok"
