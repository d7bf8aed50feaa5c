#!/bin/sh
# kalmod under hostile clients, on a store that holds a month of 1 Hz records (filled in bulk
# before kalmod starts) and the simulator's 1 Hz heartbeat. Prints its rows of the benchmark
# table: the month of raw records streamed to one client with kalmod's peak RSS; then the mix
# of 200 sockets sending a request head a byte a second, 1000 idle connections and four clients
# reading the month over and over, while /api/v1/status is sampled: its latency and misses,
# kalmod's peak RSS, the heartbeat records missed.
# Usage (from the repository root, after a build): bench/kalmod_load.sh [BUILD_DIR]
#   (default: build). Exits 0 only when every target is met. Needs curl and python3; serves
# and sends on 127.0.0.1 only. KALMOD_BENCH_MIX_SECONDS (default 30) sets how long the status
# is sampled; the mix lasts 10 s longer. About two minutes in all.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sim=$build/simulator/kalmotesk-sim
kalmod=$build/kalmod/kalmod
filler=$build/bench/kalmod-store-bench
load=$root/bench/kalmod_load.py
mix_seconds=${KALMOD_BENCH_MIX_SECONDS:-30}
rss_target=48

script=kalmod_load.sh
work=$(mktemp -d)
# shellcheck source=bench/kalmod_lib.sh
. "$root/bench/kalmod_lib.sh"
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for tool in curl python3; do
    command -v "$tool" >/dev/null || die "needs $tool (apt-get install $tool)"
done
[ -x "$filler" ] || die "needs $filler: build the tree first"

# get KEY FILE: a value from kalmod_load.py's key=value lines.
get() { sed -n "s/^$1=//p" "$2" | head -n 1; }

mkdir "$work/load-data"
t=$(now)
range=$("$filler" --fill "$work/load-data") || die "cannot fill the store"
from_ms=${range% *}
to_ms=${range#* }
expected=$(((to_ms - from_ms) / 1000))
echo "  note: filled $expected records in $(calc "$(now) - $t") s, $(calc \
    "$(wc -c <"$work/load-data/kalmod.sqlite") / 1e6") MB; kalmod then starts on them"

start load
base=$(status_within 30 records_total)
records_at_least $((base + 2)) 15

header
# One day of raw records over HTTP, from the middle of the month: the store's own read of a day
# is kalmod_store.sh's row.
day_from=$(((from_ms + to_ms) / 2000 / 86400 * 86400))
curl -sf --max-time 30 -o "$work/day.json" -w '%{time_total}\n' \
    "$url/api/v1/records?from=$day_from&to=$((day_from + 86400))" >"$work/day.time" ||
    die "no day of records from kalmod"
echo "  note: one day of raw records over HTTP ($(grep -o '{"time":"' "$work/day.json" | wc -l)" \
    "records, $(wc -c <"$work/day.json") bytes): $(calc "$(cat "$work/day.time") * 1000") ms"

# The month to one client alone, following each answer's next.
rss_at=$(peak_rss "$kpid")
reset_peak_rss "$kpid"
python3 "$load" read "$port" "$from_ms" "$to_ms" "$expected" 120 >"$work/read.out" \
    2>"$work/read.err" || true
rss=$(peak_rss "$kpid")
error=$(get error "$work/read.out")
whole=False
[ -n "$error" ] || whole=True
row "30 days raw, one client: kalmod's peak RSS" "${rss} MiB" \
    "<= $rss_target MiB (the whole month read)" "$(calc "$rss / $rss_target")" \
    "$(met "$rss <= $rss_target and $whole")"
echo "  note: $(get records "$work/read.out") records in $(get pages "$work/read.out")" \
    "answers, $(calc "$(get bytes "$work/read.out") / 1e6") MB in $(get seconds \
    "$work/read.out") s${error:+; failed: $error}; peak RSS before it $rss_at MiB"
[ -s "$work/read.err" ] && echo "  note: the reader said: $(tail -n 1 "$work/read.err")"

# The hostile mix.
reset_peak_rss "$kpid"
records0=$(status_within 30 records_total)
missed0=$(status_within 30 missed_records_total)
t0=$(now)
python3 "$load" mix "$port" "$from_ms" "$to_ms" "$expected" "$mix_seconds" >"$work/mix.out" \
    2>"$work/mix.err" || die "the load generator failed: $(tail -n 3 "$work/mix.err")"
rss=$(peak_rss "$kpid")
parts=$(rss_parts "$kpid")
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$kpid/status")
records1=$(status_within 30 records_total)
missed1=$(status_within 30 missed_records_total)
elapsed=$(calc "$(now) - $t0")
m=$work/mix.out
samples=$(get samples "$m")
p50=$(get p50_ms "$m")
p99=$(get p99_ms "$m")
missed=$(get missed "$m")
recs=$((records1 - records0))
lost=$((missed1 - missed0))
row "hostile mix: /api/v1/status p99, $samples samples" "${p99} ms" \
    "<= 50 ms (p50 $p50 ms, max $(get max_ms "$m") ms)" "$(calc "$p99 / 50")" \
    "$(met "$p99 <= 50")"
row "hostile mix: /api/v1/status missed (5 s bound)" "$missed" "0 of $samples" "-" \
    "$(met "$missed == 0")"
[ "$missed" -eq 0 ] || echo "  note: $(get missed_timeout "$m") timed out, $(get \
    missed_refused "$m") refused or closed unanswered, $(get missed_status "$m") not 200"
row "hostile mix: kalmod's peak RSS" "${rss} MiB" "<= $rss_target MiB" \
    "$(calc "$rss / $rss_target")" "$(met "$rss <= $rss_target")"
row "hostile mix: heartbeat records missed" "$lost" "0 ($recs stored in $elapsed s)" "-" \
    "$(met "$lost == 0 and $recs >= int($elapsed) - 1")"
# What the mix held, so that a fast status cannot come from a load that never was. kalmod ends
# each slow socket at its head's deadline and the generator opens a new one at once: the few
# between the two are why the slow count is held to 90 %.
row "hostile mix: sockets held (least in the window)" \
    "$(get slow_open_least "$m")+$(get idle_open_least "$m")" \
    ">= 180 slow + 950 idle of 200 + 1000" \
    "-" "$(met "$(get slow_open_least "$m") >= 180 and $(get idle_open_least "$m") >= 950")"
row "hostile mix: months of raw records read" "$(get reads_months "$m")" \
    ">= 4 (one a reader), no answer failed" "-" \
    "$(met "$(get reads_months "$m") >= 4 and $(get reads_errors "$m") == 0")"
echo "  note: at the window's start $(get slow_open_at_start "$m") slow and" \
    "$(get idle_open_at_start "$m") idle sockets open; kalmod closed $(get slow_closed "$m")" \
    "slow and $(get idle_closed "$m") idle ones (each reopened), answered $(get slow_answered \
    "$m") slow heads; $(get connect_failed "$m") connects failed or took over 5 s"
reads_error=$(get reads_error "$m")
echo "  note: the readers took $(get reads_records "$m") records in $(get reads_pages "$m")" \
    "answers, $(calc "$(get reads_bytes "$m") / 1e6") MB; $(get reads_errors "$m") months" \
    "failed, $(get reads_cut "$m") cut at the end${reads_error:+ (first: $reads_error)}"
echo "  note: after the mix kalmod holds $parts MiB (anonymous, file-mapped) in $threads" \
    "threads; its descriptor limit: $(awk '/^Max open files/ { print $4 }' \
    "/proc/$kpid/limits")"
stop_all
echo "machine busy: load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
exit $ok
