#!/bin/sh
# Measures kalmo against the virtual instrument and prints its rows of the benchmark table.
# Usage (from the repository root, after a build): bench/kalmo.sh [BUILD_DIR]   (default: build)
# Exits 0 only when every target is met, and fails when a measured kalmo run did not end with 0.
# Wall time and peak RSS come from time(1); CPU from wait4(2) on time(1), in microseconds (time(1)
# itself prints 10 ms steps), so it counts time(1)'s own fraction of a millisecond too.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sim=$build/simulator/kalmotesk-sim
kalmo=$build/kalmo/kalmo
work=$(mktemp -d)
trap '[ -z "$simpid" ] || kill "$simpid" 2>/dev/null; rm -rf "$work"' EXIT
simpid=

serve() {  # serve FAULTS...: starts the simulator, sets $dev
    rm -f "$work/sim.out"
    "$sim" "$@" --log "$work/frames.log" >"$work/sim.out" &
    simpid=$!
    while [ ! -s "$work/sim.out" ]; do sleep 0.01; done
    dev=$(head -n 1 "$work/sim.out")
}
unserve() { kill "$simpid"; wait "$simpid" 2>/dev/null || true; simpid=; }
# Commands whose operation drains first: all but the heartbeat switch-on, power-off and keys.
drains() { grep -cv -e '^<HEARTBEAT1>>' -e '^<POWEROFF>>' -e '^<KEY' "$work/frames.log"; }
wall() {  # wall COMMAND...: prints wall seconds, CPU seconds, peak RSS in KiB, exit status
    python3 -c '
import os,sys
pid=os.posix_spawn("/usr/bin/time",["/usr/bin/time","-f","%e %M","-o",sys.argv[1]]+sys.argv[2:],os.environ,
                   file_actions=[(os.POSIX_SPAWN_OPEN,1,os.devnull,os.O_WRONLY,0)])
_,status,use=os.wait4(pid,0)
wall,rss=open(sys.argv[1]).read().split()[-2:]
print(wall,"%.6f" % (use.ru_utime+use.ru_stime),rss,os.waitstatus_to_exitcode(status))' "$work/time" "$@"
}
# The bytes of every command in the log (each \xNN stands for one byte).
sent() { python3 -c '
import re,sys
print(sum(len(re.sub(r"\\x[0-9a-fA-F]{2}","_",l.rstrip("\n"))) for l in open(sys.argv[1])))' "$work/frames.log"; }
ran() { [ "$1" = 0 ] || { echo "kalmo $2 ended with status $1" >&2; ok=1; }; }

# One 0.5 s line timeout as this kernel times it: a VTIME 5 read on an idle line.
serve
timeout=$(python3 -c '
import os,termios,time,sys
fd=os.open(sys.argv[1],os.O_RDWR|os.O_NOCTTY); a=termios.tcgetattr(fd)
a[3]=0; a[6][termios.VMIN]=0; a[6][termios.VTIME]=5; termios.tcsetattr(fd,termios.TCSANOW,a)
s=[]
for i in range(5):
    t=time.monotonic(); os.read(fd,1); s.append(time.monotonic()-t)
print("%.4f" % sorted(s)[2])' "$dev")
ok=0
set -- $(wall "$kalmo" -d "$dev" info); info=$1; ran "$4" info
n=$(drains); unserve
row() { printf '%-40s %-10s %-58s %-7s %s\n' "$1" "$2" "$3" "$4" "$5"; [ "$5" = yes ] || ok=1; }
ratio() { python3 -c "print('%.3f' % ($1))"; }
met() { python3 -c "print('yes' if $1 else 'no')"; }
printf '%-40s %-10s %-58s %-7s %s\n' measure value "floor / target" ratio met
r=$(ratio "$info / ($n * $timeout)")
row "kalmo info: wall time" "${info} s" "$n drains x ${timeout} s = $(ratio "$n*$timeout") s; <= 0.15" "$r" "$(met "$r <= 0.15")"

serve --pace
set -- $(wall "$kalmo" -d "$dev" config set save-type=cpm data-save-address=0x10); cfg=$1; ran "$4" "config set"
n=$(drains); unserve
r=$(ratio "$cfg / ($n * $timeout)")
row "kalmo config set, wire pace: wall time" "${cfg} s" "$n drains x ${timeout} s = $(ratio "$n*$timeout") s; <= 0.12" "$r" "$(met "$r <= 0.12")"

serve --pace
set -- $(wall "$kalmo" -d "$dev" history --all -o "$work/h.bin"); hist=$1; ran "$4" "history --all"
unserve
# 65536 bytes, the open's version and configuration replies, and every command sent, at 5760
# bytes a second (57600 baud, ten bits a byte).
bytes=$((65536 + 14 + 256 + $(sent)))
floor=$(ratio "$bytes / 5760")
r=$(ratio "$hist / $floor")
row "kalmo history --all, wire pace: wall" "${hist} s" "wire time of $bytes bytes = ${floor} s; <= 1.10" "$r" "$(met "$r <= 1.10")"

# Version, configuration and the heartbeat switch-off answered, then nothing: the download must
# give up in seconds, not after a timeout for every missing byte.
serve --silent-after 3
set -- $(wall "$kalmo" -d "$dev" history --all -o "$work/s.bin" 2>"$work/silent.err"); silent=$1
[ "$4" = 1 ] || { echo "kalmo history --all from a silent instrument ended with status $4, not 1" >&2; ok=1; }
unserve
row "kalmo history --all, silent after open" "${silent} s" "<= 10 s" "$(ratio "$silent / 10")" "$(met "$silent <= 10")"

serve
set -- $(wall "$kalmo" -d "$dev" watch -n 60 --csv); ran "$4" watch
cpu=$(ratio "$2 / 60 * 1000"); rss=$(ratio "$3 / 1024")
unserve
row "kalmo watch, 60 records: CPU a record" "${cpu} ms" "<= 1 ms" "$(ratio "$cpu / 1")" "$(met "$cpu <= 1")"
row "kalmo watch, 60 records: peak RSS" "${rss} MiB" "<= 5 MiB" "$(ratio "$rss / 5")" "$(met "$rss <= 5")"
exit $ok
