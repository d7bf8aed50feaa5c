#!/bin/sh
# A real Prometheus scrapes two kalmods, each on a simulated instrument, with the scrape config
# made from examples/prometheus; promtool checks the examples and runs their alert tests.
# Usage: tests/kalmod_prometheus.sh SIM KALMOD PROMETHEUS PROMTOOL EXAMPLES_DIR
# Everything listens on 127.0.0.1; every wait is bounded; every process started is ended.
set -eu
sim=$1
kalmod=$2
prometheus=$3
promtool=$4
examples=$5
serial=4b54201905a73c

work=$(mktemp -d)
pids=
cleanup() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/*.err "$work"/prometheus.log; do
        [ -s "$log" ] || continue
        echo "--- $log" >&2
        tail -n 20 "$log" >&2
    done
    exit 1
}

# wait_for TENTHS COMMAND...: runs COMMAND every 0.1 s until it succeeds, at most TENTHS times.
wait_for() {
    n=$1
    shift
    while [ "$n" -gt 0 ]; do
        if "$@"; then
            return 0
        fi
        n=$((n - 1))
        sleep 0.1
    done
    return 1
}

echo "== promtool on the examples"
"$promtool" check config "$examples/prometheus.yml" || fail "promtool check config"
"$promtool" check rules "$examples/kalmotesk.rules.yml" || fail "promtool check rules"
(cd "$examples" && "$promtool" test rules kalmotesk.rules.test.yml) || fail "promtool test rules"

# start_instrument NAME: a simulator and a kalmod on it; sets $port to kalmod's port.
start_instrument() {
    "$sim" >"$work/$1-sim.out" 2>"$work/$1-sim.err" &
    pids="$pids $!"
    wait_for 100 test -s "$work/$1-sim.out" || fail "$1: the simulator printed no device path"
    dev=$(head -n 1 "$work/$1-sim.out")
    mkdir "$work/$1-data"
    "$kalmod" -d "$dev" --listen 127.0.0.1:0 --data "$work/$1-data" 2>"$work/$1-kalmod.err" &
    pids="$pids $!"
    wait_for 100 grep -qs '^kalmod: serving .* at http://127\.0\.0\.1:[0-9]*/$' \
        "$work/$1-kalmod.err" || fail "$1: kalmod did not say where it serves"
    port=$(sed -n 's|^kalmod: serving .* at http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' \
        "$work/$1-kalmod.err" | head -n 1)
}
start_instrument bench
bench=$port
start_instrument door
door=$port
echo "kalmod on 127.0.0.1:$bench and 127.0.0.1:$door"

# The example's job and rules, scraped every second, its two targets the two kalmods here.
cp "$examples/kalmotesk.rules.yml" "$work/"
sed -e 's/scrape_interval: 15s/scrape_interval: 1s/' \
    -e 's/evaluation_interval: 15s/evaluation_interval: 1s/' \
    -e 's/scrape_timeout: 5s/scrape_timeout: 1s/' \
    -e "s/127\\.0\\.0\\.1:7421/127.0.0.1:$bench/" \
    -e "s/127\\.0\\.0\\.1:7422/127.0.0.1:$door/" \
    "$examples/prometheus.yml" >"$work/prometheus.yml"
grep -q "127.0.0.1:$bench" "$work/prometheus.yml" && grep -q "127.0.0.1:$door" "$work/prometheus.yml" \
    || fail "the example's targets were not found to replace"
"$promtool" check config "$work/prometheus.yml" >/dev/null || fail "promtool check config (test's)"

# Prometheus takes no port 0: a free port is found by binding one, and another is tried when
# something took it in between.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
ready() { curl -sf --max-time 1 "http://127.0.0.1:$prom/-/ready" >/dev/null 2>&1; }
running() { kill -0 "$1" 2>/dev/null; }
tries=0
while :; do
    tries=$((tries + 1))
    [ "$tries" -le 5 ] || fail "Prometheus did not start on a free port in 5 tries"
    prom=$(free_port)
    rm -rf "$work/tsdb"
    "$prometheus" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
        --web.listen-address="127.0.0.1:$prom" >"$work/prometheus.log" 2>&1 &
    prompid=$!
    pids="$pids $prompid"
    n=150
    while [ "$n" -gt 0 ] && running "$prompid" && ! ready; do
        n=$((n - 1))
        sleep 0.1
    done
    if ready; then
        break
    fi
    if running "$prompid"; then
        fail "Prometheus on 127.0.0.1:$prom was not ready within 15 s"
    fi
    wait "$prompid" 2>/dev/null || true
    grep -q 'address already in use' "$work/prometheus.log" || fail "Prometheus ended"
done
echo "Prometheus on 127.0.0.1:$prom"

# check QUERY: the result of an instant query has a sample for both instruments, each with the
# simulator's serial and a number; for kalmotesk_up the number is 1. Keeps it in QUERY.json.
check() {
    curl -sf --max-time 2 --get --data-urlencode "query=$1" \
        "http://127.0.0.1:$prom/api/v1/query" >"$work/$1.json" 2>/dev/null || return 1
    python3 - "$1" "$serial" "$work/$1.json" <<'EOF'
import json, math, sys
query, serial, path = sys.argv[1:]
answer = json.load(open(path))
if answer.get("status") != "success" or answer["data"]["resultType"] != "vector":
    sys.exit(1)
rooms = set()
for sample in answer["data"]["result"]:
    labels, value = sample["metric"], float(sample["value"][1])
    if labels.get("serial") != serial or labels.get("job") != "kalmotesk" or math.isnan(value):
        sys.exit(1)
    if query == "kalmotesk_up" and value != 1:
        sys.exit(1)
    rooms.add(labels.get("room"))
sys.exit(0 if rooms == {"bench", "door"} else 1)
EOF
}
both() { check kalmotesk_up && check kalmotesk_cps; }
# 20 s at most in all: about 80 rounds of up to 2 curls and a sleep.
end=$(($(date +%s) + 20))
until both; do
    if [ "$(date +%s)" -ge "$end" ]; then
        for query in kalmotesk_up kalmotesk_cps; do
            echo "last answer to $query: $(cat "$work/$query.json" 2>/dev/null)" >&2
        done
        fail "Prometheus had no good samples of kalmotesk_up and kalmotesk_cps from both kalmods within 20 s"
    fi
    sleep 0.25
done
for query in kalmotesk_up kalmotesk_cps; do
    echo "$query: $(cat "$work/$query.json")"
done
echo "PASS: Prometheus scraped kalmotesk_up = 1 and kalmotesk_cps from both kalmods"
