#!/bin/sh
# Measures kalmod on MQTT against Debian's mosquitto on 127.0.0.1 and prints its rows of the
# benchmark table:
#   - kalmod's on-CPU time a record at 20 Hz and at 1 Hz with --mqtt (a subscriber taking every
#     row), beside a kalmod without it, in the same run;
#   - a backlog of 12,000 rows (what a 10-minute outage at 20 Hz leaves in the store, put there
#     with python3's sqlite3 while kalmod is stopped) delivered to a persistent subscriber after
#     kalmod starts and connects; and a real outage (the broker stopped while kalmod records at
#     20 Hz, KALMOD_BENCH_OUTAGE_SECONDS, default 30) delivered after kalmod's reconnect;
#   - a fleet of 20 simulators and 20 kalmods at the instrument's own 1 Hz publishing to one
#     broker for KALMOD_BENCH_FLEET_SECONDS (default 120), one subscriber counting every row per
#     instrument: none missing; kalmod's on-CPU time a record there.
# Usage (from the repository root, after a build): bench/kalmod_mqtt.sh [BUILD_DIR] (default build)
# KALMOD_BENCH_MQTT_SECONDS (default 60) sets the CPU run, KALMOD_BENCH_FLEET (default 20) the
# fleet's size. Needs mosquitto, python3-paho-mqtt (for /usr/bin/python3, or KALMOD_BENCH_PYTHON),
# curl. Exits 0 only when every target is met.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sim=$build/simulator/kalmotesk-sim
kalmod=$build/kalmod/kalmod
cpu_seconds=${KALMOD_BENCH_MQTT_SECONDS:-60}
outage_seconds=${KALMOD_BENCH_OUTAGE_SECONDS:-30}
fleet_seconds=${KALMOD_BENCH_FLEET_SECONDS:-120}
fleet=${KALMOD_BENCH_FLEET:-20}
broker=${KALMOD_BENCH_MOSQUITTO:-/usr/sbin/mosquitto}
# Debian's python3, where python3-paho-mqtt is (a python3 earlier on PATH may lack it).
py=${KALMOD_BENCH_PYTHON:-/usr/bin/python3}

script=kalmod_mqtt.sh
work=$(mktemp -d)
# shellcheck source=bench/kalmod_lib.sh
. "$root/bench/kalmod_lib.sh"
bpid=
stop_broker() {
    if [ -n "$bpid" ]; then
        kill "$bpid" 2>/dev/null || true
        wait "$bpid" 2>/dev/null || true
        bpid=
    fi
}
trap 'stop_all; stop_broker; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for tool in curl python3 "$broker"; do
    command -v "$tool" >/dev/null || die "needs $tool (apt-get install mosquitto curl python3)"
done
"$py" -c 'import paho.mqtt.client' 2>/dev/null || die "needs python3-paho-mqtt"

# The broker: a port nothing used a moment ago, persistence for the subscribers' sessions.
mport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/broker"
cat >"$work/broker/mosquitto.conf" <<EOF
listener $mport 127.0.0.1
allow_anonymous true
persistence true
persistence_location $work/broker/
max_queued_messages 0
max_inflight_messages 100
user $(id -un)
EOF
start_broker() {
    "$broker" -c "$work/broker/mosquitto.conf" 2>>"$work/broker.err" &
    bpid=$!
    n=100
    until python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1)' \
        "$mport" 2>/dev/null; do
        n=$((n - 1))
        [ "$n" -gt 0 ] || die "mosquitto did not listen on $mport"
        sleep 0.05
    done
}
start_broker
murl=mqtt://127.0.0.1:$mport

# subscriber NAME CLIENT_ID TOPIC[,TOPIC...]: a python3-paho subscriber (a persistent session when
# CLIENT_ID is not empty) writing "TOPIC ID UNIXTIME" a row to $work/NAME.rows; sets $spid.
cat >"$work/sub.py" <<'EOF'
import json, sys, time, paho.mqtt.client as mqtt
port, cid, topics, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], open(sys.argv[4], "w")
c = mqtt.Client(client_id=cid, clean_session=(cid == ""))
c.on_connect = lambda client, u, f, rc: client.subscribe([(t, 1) for t in topics.split(",")])
def message(client, u, m):
    try:
        row = json.loads(m.payload)["id"]
    except Exception:
        return
    out.write("%s %d %.6f\n" % (m.topic, row, time.time()))
    out.flush()
c.on_message = message
c.reconnect_delay_set(0.1, 1)
c.connect("127.0.0.1", port, 10)
c.loop_forever(retry_first_connection=True)
EOF
subscriber() {
    : >"$work/$1.rows"
    "$py" "$work/sub.py" "$mport" "$2" "$3" "$work/$1.rows" 2>"$work/$1-sub.err" &
    spid=$!
    pids="$pids $spid"
    sleep 1
}
# mqtt FIELD: a field of /api/v1/status's mqtt object.
mqtt() {
    curl -sf --max-time 5 "$url/api/v1/status" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["mqtt"][sys.argv[1]])' "$1"
}
# connected_line N: waits until kalmod's standard error says "MQTT: connected" N times; the time.
connected_line() {
    n=3000
    while [ "$(grep -c 'MQTT: connected' "$work/$name-kalmod.err")" -lt "$1" ]; do
        n=$((n - 1))
        [ "$n" -gt 0 ] || die "$name: kalmod did not connect to the broker"
        sleep 0.01
    done
    now
}
# delivered FILE FROM TO SECONDS: waits until FILE holds every id FROM..TO; the time the last
# of them came, or nothing.
delivered() {
    python3 - "$@" <<'EOF'
import sys, time
path, lo, hi, bound = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
end = time.time() + bound
while time.time() < end:
    got = {}
    for line in open(path):
        f = line.split()
        if len(f) == 3 and lo <= int(f[1]) <= hi:
            got.setdefault(int(f[1]), float(f[2]))
    if len(got) == hi - lo + 1:
        print("%.6f" % max(got.values()))
        sys.exit(0)
    time.sleep(0.1)
EOF
}

header

# --- CPU a record, MQTT off and on, side by side at 20 Hz.
start off --heartbeat-period 50 --serial 0000000000000a -- --period 50
off_pid=$kpid
off_url=$url
subscriber cpu "" 'kalmotesk/+/records'
start on --heartbeat-period 50 --serial 0000000000000b -- --period 50 --mqtt "$murl"
on_pid=$kpid
on_url=$url
connected_line 1 >/dev/null
sleep 3
url=$off_url
r0_off=$(status records_total)
url=$on_url
r0_on=$(status records_total)
c0_off=$(oncpu "$off_pid")
c0_on=$(oncpu "$on_pid")
sleep "$cpu_seconds"
url=$off_url
r1_off=$(status records_total)
c1_off=$(oncpu "$off_pid")
url=$on_url
r1_on=$(status records_total)
c1_on=$(oncpu "$on_pid")
published=$(mqtt published_total)
per_off=$(calc "($c1_off - $c0_off) * 1e6 / ($r1_off - $r0_off)")
per_on=$(calc "($c1_on - $c0_on) * 1e6 / ($r1_on - $r0_on)")
ratio=$(calc "$per_on / $per_off")
echo "  note: ${cpu_seconds} s at 20 Hz: MQTT off $((r1_off - r0_off)) records, $(calc "$c1_off - $c0_off") s on-CPU;" \
    "MQTT on $((r1_on - r0_on)) records, $(calc "$c1_on - $c0_on") s on-CPU, $published rows acknowledged"
row "on-CPU a record at 20 Hz, MQTT off" "${per_off} us" "(the floor, same run)" "-" yes
row "on-CPU a record at 20 Hz, MQTT on" "${per_on} us" "<= 1.2 x MQTT off" "$ratio" \
    "$(met "$ratio <= 1.2")"
stop_all

# --- The same at the instrument's own 1 Hz, where no two rows go out together.
subscriber cpu1 "" 'kalmotesk/+/records'
start off1 --serial 0000000000001a
off_pid=$kpid
off_url=$url
start on1 --serial 0000000000001b -- --mqtt "$murl"
on_pid=$kpid
on_url=$url
connected_line 1 >/dev/null
sleep 2
url=$off_url
r0_off=$(status records_total)
url=$on_url
r0_on=$(status records_total)
c0_off=$(oncpu "$off_pid")
c0_on=$(oncpu "$on_pid")
sleep "$cpu_seconds"
url=$off_url
r1_off=$(status records_total)
c1_off=$(oncpu "$off_pid")
url=$on_url
r1_on=$(status records_total)
c1_on=$(oncpu "$on_pid")
per_off=$(calc "($c1_off - $c0_off) * 1e6 / ($r1_off - $r0_off)")
per_on=$(calc "($c1_on - $c0_on) * 1e6 / ($r1_on - $r0_on)")
ratio=$(calc "$per_on / $per_off")
row "on-CPU a record at 1 Hz, MQTT off" "${per_off} us" "(the floor, same run)" "-" yes
row "on-CPU a record at 1 Hz, MQTT on" "${per_on} us" "<= 1.2 x MQTT off" "$ratio" \
    "$(met "$ratio <= 1.2")"
stop_all

# --- 12,000 rows of backlog in the store, sent after kalmod starts and connects.
name=backlog
subscriber backlog bench-backlog 'kalmotesk/+/records,kalmotesk/+/events'
start backlog --heartbeat-period 50 --serial 0000000000000c -- --period 50 --mqtt "$murl"
connected_line 1 >/dev/null
records_at_least 5 15
kill "$kpid"
wait "$kpid" 2>/dev/null || true
range=$(python3 - "$work/backlog-data/kalmod.sqlite" <<'EOF'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
# The store writes its counters only now and then and tells the rest from the rows after its
# mark: the rows put in after the last id it gave are counted by kalmod itself when it opens.
last = max(db.execute("SELECT value FROM counters WHERE name = 'last_id'").fetchone()[0],
           db.execute("SELECT coalesce(max(id), 0) FROM records").fetchone()[0],
           db.execute("SELECT coalesce(max(id), 0) FROM events").fetchone()[0])
start = int(time.time() * 1000) - 600000
rows = [(start + 50 * i, last + 1 + i, i % 7, None) for i in range(12000)]
db.executemany("INSERT INTO records (time_ms, id, cps, cpm, gap) VALUES (?, ?, ?, ?, NULL)", rows)
db.commit()
print(last + 1, last + 12000)
EOF
)
lo=${range% *}
hi=${range#* }
rm -f "$work/backlog-sim.out"
start backlog --heartbeat-period 50 --serial 0000000000000c -- --period 50 --mqtt "$murl"
t0=$(connected_line 1)
t1=$(delivered "$work/backlog.rows" "$lo" "$hi" 60)
[ -n "$t1" ] || die "the 12,000 rows did not all reach the subscriber within 60 s"
took=$(calc "$t1 - $t0")
row "12,000 rows of backlog delivered after the connect" "${took} s" "<= 5 s" \
    "$(calc "$took / 5")" "$(met "$took <= 5")"

# --- A real outage: the broker stopped while kalmod records at 20 Hz, then started again.
before=$(python3 -c 'import sys; print(max([int(l.split()[1]) for l in open(sys.argv[1])] or [0]))' \
    "$work/backlog.rows")
stop_broker
sleep "$outage_seconds"
backlog=$(mqtt backlog_rows)
start_broker
t0=$(connected_line 2)
top=$((before + backlog))
t1=$(delivered "$work/backlog.rows" "$lo" "$top" 60)
[ -n "$t1" ] || die "the outage's rows did not all reach the subscriber within 60 s"
# Both ends as seen here (a 10 ms poll of kalmod's line): a backlog delivered within the poll
# shows as 0.
took=$(calc "max(0, $t1 - $t0)")
row "outage of ${outage_seconds} s at 20 Hz: $backlog rows after the reconnect" "${took} s" \
    "<= 5 s" "$(calc "$took / 5")" "$(met "$took <= 5")"
stop_all

# --- A fleet: $fleet simulators and kalmods at 1 Hz on one broker, one subscriber.
subscriber fleet "" 'kalmotesk/+/records,kalmotesk/+/events'
urls=
kpids=
i=0
while [ "$i" -lt "$fleet" ]; do
    start "fleet$i" --serial "$(printf '%014x' $((0x10000 + i)))" -- --mqtt "$murl"
    urls="$urls $url"
    kpids="$kpids $kpid"
    i=$((i + 1))
done
sleep 3
c0=0
for p in $kpids; do c0=$(calc "$c0 + $(oncpu "$p")"); done
r0=0
for u in $urls; do url=$u; r0=$((r0 + $(status records_total))); done
sleep "$fleet_seconds"
c1=0
for p in $kpids; do c1=$(calc "$c1 + $(oncpu "$p")"); done
r1=0
for u in $urls; do url=$u; r1=$((r1 + $(status records_total))); done
# Every kalmod caught up, then every instrument's ids from 1 to its highest, none missing.
for u in $urls; do
    url=$u
    n=100
    until [ "$(mqtt backlog_rows)" -eq 0 ]; do
        n=$((n - 1))
        [ "$n" -gt 0 ] || die "a kalmod of the fleet kept a backlog"
        sleep 0.1
    done
done
sleep 1
missing=$(python3 - "$work/fleet.rows" "$fleet" <<'EOF'
import sys
ids = {}
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) == 3 and (f[0].endswith("/records") or f[0].endswith("/events")):
        ids.setdefault(f[0].split("/")[1], set()).add(int(f[1]))
missing = sum(max(s) - len(s) for s in ids.values())
print(missing if len(ids) == int(sys.argv[2]) else "%d instruments of %s" % (len(ids), sys.argv[2]))
EOF
)
rows=$(wc -l <"$work/fleet.rows")
per=$(calc "($c1 - $c0) * 1e6 / ($r1 - $r0)")
echo "  note: fleet of $fleet for ${fleet_seconds} s: $((r1 - r0)) records stored, $rows messages" \
    "at the subscriber (records and events), $(calc "$c1 - $c0") s on-CPU in all kalmods"
row "fleet of $fleet, ${fleet_seconds} s: rows missing at the subscriber" "$missing" "0" "-" \
    "$(met "'$missing' == '0'")"
row "fleet of $fleet: on-CPU a record, each kalmod" "${per} us" "(no target; printed)" "-" yes
stop_all
echo "machine busy: load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
exit $ok
