#!/bin/bash
# spikewatch end to end: a pcap file's bursts against a sliding window
# computed in Python from the same file, the frame-size limit, the command
# line, and a live veth pair fed by tcpreplay (slow: no burst; top speed: a
# burst that is still open when SIGINT comes and is logged at the end),
# with -v statistics printed and published in the run directory.
set -euo pipefail
SRC="${SUITE_SOURCE_DIR:?}"
BIN="$SUITE_BINARY_DIR/tools/spikewatch/spikewatch"
PY="${PYTHON:-/usr/bin/python3}"
FIX="$SRC/tests/spikewatch/bursts.py"
WORK=$(mktemp -d /tmp/spikewatch.XXXXXX)
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
source "$SRC/tests/lab/check.sh"
pid=""
on_exit() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  lab_cleanup
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
lab_init
trap on_exit EXIT

rc_of() { local rc=0; "$@" >"$WORK/out" 2>&1 || rc=$?; echo "$rc"; }

check "-h exits 0 with the usage" [ "$(rc_of "$BIN" -h)" = 0 ]
check "usage lines padded" grep -qx -- '-w <usec>       Window size (usec)' "$WORK/out"
check "no device: 255" [ "$(rc_of "$BIN" -w 1000 -l 1000 -t 50)" = 255 ]
check "zero threshold: 255" [ "$(rc_of "$BIN" -i lo -w 1000 -l 1000 -t 0)" = 255 ]
check "--help exits 0 with the usage" [ "$(rc_of "$BIN" --help)" = 0 ]
check "--help usage" grep -qx -- '-w <usec>       Window size (usec)' "$WORK/out"
check "unknown long option: 255" [ "$(rc_of "$BIN" --bogus)" = 255 ]

# Files that cannot be read, and damaged ones: each names the file and what
# is wrong with it. The damaged copies are cut from a three-frame file.
"$PY" "$FIX" gaps "$WORK/gaps.pcap"
"$PY" - "$WORK" <<'PYEOF'
import struct, sys
d = sys.argv[1]
good = open(d + "/gaps.pcap", "rb").read()
second = 24 + 16 + 1442  # the second record's header
open(d + "/cut.pcap", "wb").write(good[:second + 16 + 100])
open(d + "/cuthdr.pcap", "wb").write(good[:second + 9])
for name, caplen in (("caplen31", 2**31), ("caplenfff0", 0xFFFFFFF0)):
    b = bytearray(good)
    struct.pack_into("<I", b, second + 8, caplen)
    open(d + "/" + name + ".pcap", "wb").write(b)
open(d + "/empty.pcap", "wb").close()
open(d + "/text.pcap", "w").write("not a capture at all\n")
PYEOF
cp "$WORK/gaps.pcap" "$WORK/locked.pcap"
chmod 000 "$WORK/locked.pcap"
mkdir "$WORK/adir"
chmod 755 "$WORK"
# nobody may not be able to enter the checkout (a clone under /root, mode
# 700): the unreadable-file case runs a copy of the program from here.
install -m 755 "$BIN" "$WORK/spikewatch-copy"
as_nobody=yes
# Asked of the machine, not of the program: a spikewatch that fails still
# runs the case and fails it.
if ! su nobody -s /bin/sh -c 'test -x "$0"' "$WORK/spikewatch-copy" >/dev/null 2>&1; then
  as_nobody=""
  echo "SKIP case $WORK/locked.pcap: a copy of spikewatch in $WORK does not run as nobody" >&2
fi
# device|status|message on standard error
while IFS='|' read -r dev want msg; do
  rc=0
  if [ "$dev" = "$WORK/locked.pcap" ]; then
    [ -n "$as_nobody" ] || continue
    su nobody -s /bin/sh -c '"$0" -i "pcap:$1" -w 100 -l 10 -t 50' "$WORK/spikewatch-copy" "$dev" >"$WORK/out" 2>"$WORK/err" || rc=$?
  else
    "$BIN" -i "pcap:$dev" -w 100 -l 10 -t 50 >"$WORK/out" 2>"$WORK/err" || rc=$?
  fi
  check "pcap:$dev: status $want" [ "$rc" = "$want" ]
  check "pcap:$dev: $msg" grep -qxF "$msg" "$WORK/err"
done <<CASES
$WORK/missing.pcap|255|Unable to read pcap:$WORK/missing.pcap: No such file or directory
missing-in-cwd.pcap|255|Unable to read pcap:missing-in-cwd.pcap: No such file or directory
$WORK/locked.pcap|255|Unable to read pcap:$WORK/locked.pcap: Permission denied
$WORK/adir|255|Unable to read pcap:$WORK/adir: Is a directory
$WORK/empty.pcap|255|Unable to read pcap:$WORK/empty.pcap: an empty file, not a pcap file
$WORK/text.pcap|255|Unable to read pcap:$WORK/text.pcap: not a pcap file
$WORK/cut.pcap|1|pcap:$WORK/cut.pcap is damaged: it ends inside a record
$WORK/cuthdr.pcap|1|pcap:$WORK/cuthdr.pcap is damaged: it ends inside a record
$WORK/caplen31.pcap|1|pcap:$WORK/caplen31.pcap is damaged: a record's captured length is larger than any frame
$WORK/caplenfff0.pcap|1|pcap:$WORK/caplenfff0.pcap is damaged: a record's captured length is larger than any frame
CASES
"$BIN" -i "pcap:$WORK/cut.pcap" -w 100 -l 10 -t 50 >"$WORK/out" 2>/dev/null || true
check "damaged: the packets before the damage are counted" grep -qx '1 packets processed, 1 bursts detected.' "$WORK/out"

# An idle gap ends a burst: three frames a second apart are three bursts of
# one window each, not one burst of two seconds.
check "gaps: exit 0" [ "$(rc_of "$BIN" -i "pcap:$WORK/gaps.pcap" -w 100 -l 10 -t 50 -p "$WORK/gaps.log")" = 0 ]
check "gaps: three bursts" grep -qx '3 packets processed, 3 bursts detected.' "$WORK/out"
"$PY" "$FIX" expect "$WORK/gaps.pcap" 100 10 50 | grep -v '^bursts' >"$WORK/gaps.expect"
check "gaps: the log is the window's" cmp -s <(tail -n +2 "$WORK/gaps.log") "$WORK/gaps.expect"
check "gaps: each one window long" [ "$(cut -f3 "$WORK/gaps.log" | tail -n +2 | sort -u)" = 0.000100000 ]

# A nanosecond file is measured at its own times: the log is the detector's
# over the nanoseconds, which differs from the same file cut to microseconds.
"$PY" "$FIX" nano "$WORK/nano.pcap"
check "nano: exit 0" [ "$(rc_of "$BIN" -i "pcap:$WORK/nano.pcap" -w 5 -l 10000 -t 50 -p "$WORK/nano.log")" = 0 ]
"$PY" "$FIX" expect "$WORK/nano.pcap" 5 10000 50 >"$WORK/nano.expect"
check "nano: bursts at nanosecond times" cmp -s <(tail -n +2 "$WORK/nano.log") <(grep -v '^bursts' "$WORK/nano.expect")
check "nano: burst count" grep -qx "400 packets processed, $(sed -n 's/^bursts //p' "$WORK/nano.expect") bursts detected." "$WORK/out"

# The burst log follows the rule for every output: never through a symbolic
# link (the target stays as it was), never into a file with other hard links,
# never a directory or socket; a write that fails is an error.
echo keep >"$WORK/target"
ln -s "$WORK/target" "$WORK/link.log"
ln "$WORK/target" "$WORK/hard.log"
"$PY" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$WORK/sock.log"
# path|reason
while IFS='|' read -r log why; do
  check "-p $log: 255" [ "$(rc_of "$BIN" -i "pcap:$WORK/gaps.pcap" -w 100 -l 10 -t 50 -p "$log")" = 255 ]
  check "-p $log: $why" grep -qxF "Refusing the burst log $log: $why" "$WORK/out"
done <<CASES
$WORK/link.log|it is a symbolic link
$WORK/hard.log|it has other hard links
$WORK/adir|it is a directory
$WORK/sock.log|it is a socket
CASES
check "-p: the linked file untouched" [ "$(cat "$WORK/target")" = keep ]
if [ -w /dev/full ]; then
  check "-p /dev/full: 1" [ "$(rc_of "$BIN" -i "pcap:$WORK/gaps.pcap" -w 100 -l 10 -t 50 -p /dev/full)" = 1 ]
  check "-p /dev/full: said so" grep -qxF "Unable to write the burst log /dev/full: No space left on device" "$WORK/out"
  rc=0; "$BIN" -i "pcap:$WORK/gaps.pcap" -w 100 -l 10 -t 50 >/dev/full 2>"$WORK/err" || rc=$?
  check "log on a full standard output: 1" [ "$rc" = 1 ]
  check "... said so" grep -qxF "Unable to write the burst log (standard output): No space left on device" "$WORK/err"
fi

# An earlier log is never lost: moved aside to the first free .N before the
# run writes, and said; a run that fails keeps it there too. Another user's
# file in a sticky directory is not the run's to move: refused (spikewatch
# runs as root, which the kernel would let through).
ok_log=$(printf 'Start            \tEnd              \tDuration\tKbit\tPeak-Mbit/s')
# case|pcap|status|earlier .N already there
while IFS='|' read -r name pcap want taken; do
  log=$WORK/$name.log
  echo "earlier $name" >"$log"
  [ -z "$taken" ] || echo "older $name" >"$log.1"
  n=1; [ -z "$taken" ] || n=2
  check "$name: status $want" [ "$(rc_of "$BIN" -i "pcap:$WORK/$pcap" -w 100 -l 10 -t 50 -p "$log")" = "$want" ]
  check "$name: moved, and said" grep -qxF "Earlier burst log $log moved to $log.$n" "$WORK/out"
  check "$name: the earlier log kept" [ "$(cat "$log.$n")" = "earlier $name" ]
  [ -z "$taken" ] || check "$name: .1 left as it was" [ "$(cat "$log.1")" = "older $name" ]
  check "$name: this run's log at the path" [ "$(head -1 "$log")" = "$ok_log" ]
done <<CASES
again|gaps.pcap|0|
again-numbered|gaps.pcap|0|yes
cut|cut.pcap|1|
CASES
check "no burst: no log, the earlier one as it was" sh -c 'echo earlier >"$1" && "$2" -i "pcap:$3" -w 100000 -l 100000 -t 99 -p "$1" >/dev/null && [ "$(cat "$1")" = earlier ] && [ ! -e "$1.1" ]' - "$WORK/quiet.log" "$BIN" "$WORK/gaps.pcap"
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  # A full disk: a tmpfs of this run in a mount namespace of its own.
  rc=0
  unshare -m --propagation private sh -c '
    mount -t tmpfs -o size=64k tmpfs "$1" || exit 77
    echo earlier >"$1/full.log"
    head -c 1M /dev/zero >"$1/filler" 2>/dev/null
    "$2" -i "pcap:$3" -w 100 -l 10 -t 50 -p "$1/full.log" >"$4" 2>&1; echo $? >"$5"
    cat "$1/full.log.1" >"$6" 2>/dev/null
    exit 0' - "$(mkdir -p "$WORK/fullvol" && echo "$WORK/fullvol")" "$BIN" "$WORK/gaps.pcap" "$WORK/out" \
    "$WORK/full.rc" "$WORK/full.kept" || rc=$?
  if [ "$rc" = 77 ]; then
    echo "SKIP full disk: tmpfs cannot be mounted here" >&2
  else
    check "full disk: status 1" [ "$(cat "$WORK/full.rc")" = 1 ]
    check "full disk: said so" grep -qxF "Unable to write the burst log $WORK/fullvol/full.log: No space left on device" "$WORK/out"
    check "full disk: the earlier log kept beside it" [ "$(cat "$WORK/full.kept")" = earlier ]
  fi
  mkdir -m 1777 "$WORK/sticky"
  echo theirs >"$WORK/sticky/bursts.log"
  chown nobody "$WORK/sticky/bursts.log"
  check "another user's file in a sticky directory: 255" [ "$(rc_of "$BIN" -i "pcap:$WORK/gaps.pcap" -w 100 -l 10 -t 50 -p "$WORK/sticky/bursts.log")" = 255 ]
  check "... said so" grep -qxF "Refusing the burst log $WORK/sticky/bursts.log: it belongs to another user in a sticky directory" "$WORK/out"
  check "... left as it was" [ "$(cat "$WORK/sticky/bursts.log")" = theirs ]
  check "... and not moved" [ ! -e "$WORK/sticky/bursts.log.1" ]
fi

# A FIFO whose reader reads to the end (cat): the descriptor of the start-up
# check becomes the log, so the reader never sees an end before the lines.
# spikewatch starts once cat waits in its open, so that the check finds it.
# Where cat waits shows in its system call (open or openat) or its wait
# channel; a kernel may hide both, and then the case cannot be set up.
in_open() {
  local call chan
  call=$(cut -d' ' -f1 "/proc/$1/syscall" 2>/dev/null || true)
  chan=$(cat "/proc/$1/wchan" 2>/dev/null || true)
  [ "$call" = 257 ] || [ "$call" = 2 ] || [ "$chan" = wait_for_partner ]
}
# Whether a process asleep in a known call shows it, asked of a sleep.
sleep 60 &
probe=$!
wait_until 10 grep -q '^[0-9]* ([^)]*) S' "/proc/$probe/stat" || true
probe_call=$(cut -d' ' -f1 "/proc/$probe/syscall" 2>/dev/null || true)
probe_chan=$(cat "/proc/$probe/wchan" 2>/dev/null || true)
kill "$probe" 2>/dev/null || true
wait "$probe" 2>/dev/null || true
fifo_skip=""
case "$probe_call" in
  35 | 230) ;;
  *) [ -n "$probe_chan" ] && [ "$probe_chan" != 0 ] ||
       fifo_skip="the -p FIFO case: this kernel shows neither /proc/PID/syscall nor /proc/PID/wchan, so the test cannot tell when cat waits in its open" ;;
esac
if [ -z "$fifo_skip" ]; then
  mkfifo "$WORK/bursts.fifo"
  cat "$WORK/bursts.fifo" >"$WORK/fifo.got" &
  pid=$!
  check "-p FIFO: cat waits for a writer" wait_until 30 in_open "$pid"
  check "-p FIFO read by cat: exit 0" [ "$(rc_of timeout -k 5 60 "$BIN" -i "pcap:$WORK/gaps.pcap" -w 100 -l 10 -t 50 -p "$WORK/bursts.fifo")" = 0 ]
  check "-p FIFO read by cat: cat ends" timeout -k 5 30 tail --pid="$pid" -f /dev/null
  pid=""
  check "-p FIFO read by cat: it got the log" cmp -s "$WORK/fifo.got" "$WORK/gaps.log"
fi

# A file: every burst as a sliding window over the file sees it.
"$PY" "$FIX" make "$WORK/b.pcap"
"$PY" "$FIX" expect "$WORK/b.pcap" 1000 1000 50 >"$WORK/expect"
rc=$(rc_of "$BIN" -i "pcap:$WORK/b.pcap" -w 1000 -l 1000 -t 50 -p "$WORK/log")
cp "$WORK/out" "$WORK/file.out"
check "file run exits 0" [ "$rc" = 0 ]
check "banner" grep -qx 'Welcome to spikewatch v.3.11.261015 (r5652)' "$WORK/file.out"
check "detection line" grep -qxF "Bursts detection on pcap:$WORK/b.pcap [link: 1000 Mbit/s][window: 1.000 mSec][threshold: 50%][max window Kbit: 500.000]" "$WORK/file.out"
npk=$(tcpdump -r "$WORK/b.pcap" 2>/dev/null | wc -l)
nb=$(sed -n 's/^bursts //p' "$WORK/expect")
check "three bursts expected" [ "$nb" = 3 ]
check "packets and bursts counted" grep -qx "$npk packets processed, $nb bursts detected." "$WORK/file.out"
check "log header" [ "$(head -1 "$WORK/log")" = "$(printf 'Start            \tEnd              \tDuration\tKbit\tPeak-Mbit/s')" ]
check "log lines are the sliding window's" cmp -s <(tail -n +2 "$WORK/log") <(grep -v '^bursts' "$WORK/expect")

# 9018 bytes on the wire pass (inside the second burst above); 9019 cannot be
# a frame of the link. In a file that is the file's frame, said by number and
# length (offloads, which the live message names, do not apply to a file).
"$PY" "$FIX" big "$WORK/big.pcap" 9019 2
check "9019-byte frame: 255" [ "$(rc_of "$BIN" -i "pcap:$WORK/big.pcap" -w 1000 -l 1000 -t 50)" = 255 ]
check "9019-byte frame: which one" grep -qxF "Frame 3 of pcap:$WORK/big.pcap is 9019 bytes long: the detector takes frames of at most 9018 bytes on the wire" "$WORK/out"
check "9019-byte frame: no offload hint for a file" sh -c '! grep -q "GRO\|ethtool" "$1"' - "$WORK/out"

# Live: a veth pair, spikewatch on one end, tcpreplay on the other.
lab_netns ns sw
lab_veth "$ns" va vb
"$PY" - "$WORK" <<'PYEOF'
import sys
from scapy.all import Ether, IP, UDP, Raw, wrpcap
d = sys.argv[1]
def f(n, size):
    h = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(src="10.1.0.1", dst="10.1.0.2") / UDP(sport=n, dport=9)
    return h / Raw(b"\0" * (size - len(h)))
wrpcap(d + "/slow.pcap", [f(i, 100) for i in range(15)])
wrpcap(d + "/fast.pcap", [f(i, 1500) for i in range(3000)])
PYEOF
ip netns exec "$ns" "$BIN" -i va -w 1000 -l 1000 -t 50 -p "$WORK/live.log" -v >"$WORK/live.out" 2>"$WORK/live.err" &
pid=$!
for _ in $(seq 1800); do grep -q '^Bursts detection on va' "$WORK/live.out" 2>/dev/null && break; sleep 0.05; done
# Received frames as the -v line shows them.
recv_now() { sed -n 's/.*\]\[\([0-9'"'"']*\) recv .*/\1/p' "$WORK/live.out" | tail -1 | tr -d "'"; }
wait_recv() { for _ in $(seq 900); do [ "$(recv_now)" -ge "$1" ] 2>/dev/null && return 0; sleep 0.1; done; return 1; }
lab_exec "$ns" tcpreplay -q -i vb --pps 10 "$WORK/slow.pcap" >/dev/null 2>&1
check "slow frames seen" wait_recv 15
check "10 pps: no burst" [ ! -s "$WORK/live.log" ]
lab_exec "$ns" tcpreplay -q -i vb --topspeed "$WORK/fast.pcap" >/dev/null 2>&1
check "fast frames seen" wait_recv 3015
statsfile=$(ls "$ORBIX_RUN_DIR"/stats/* 2>/dev/null | head -1)
check "published statistics" grep -q '^Duration: ' "$statsfile"
check "published packets" grep -qE '^Packets:  [0-9]+$' "$statsfile"
check "published dropped and bytes" grep -qE '^Bytes:    [0-9]+$' "$statsfile"
kill -INT "$pid"
rc=0; wait "$pid" || rc=$?; pid=""
check "live run exits 0 on SIGINT" [ "$rc" = 0 ]
# Whether a burst is still open at SIGINT depends on the last frames' spacing;
# either way every burst opened must be in the log once the run ends.
after=$(grep -c '^[0-9]' "$WORK/live.log" || true)
opened=$(sed -n 's/^[0-9]* packets processed, \([0-9]*\) bursts detected\.$/\1/p' "$WORK/live.out")
check "every burst opened is logged, one open at SIGINT too" [ -n "$opened" -a "$after" = "$opened" ]
check "Leaving" grep -qx 'Leaving...' "$WORK/live.out"
check "-v rate lines" grep -qE '^\[[0-9'"'"']+ total\]\[.* recv \(.* bytes\)\]\[.* lost \([0-9.]+%\)\]\[.* pps\]\[.* Gbps\]$' "$WORK/live.out"
check "processed line" grep -qE '^3015 packets processed, [1-9][0-9]* bursts detected\.$' "$WORK/live.out"
[ "$fail" = 0 ] || { for f in "$WORK"/*.out "$WORK"/*.err "$WORK"/*log "$WORK/expect"; do echo "== $f"; cat "$f"; done; } >&2
# Every other case ran; the one that could not be set up makes it a skip.
if [ "$fail" = 0 ] && [ -n "$fifo_skip" ]; then echo "skipped: $fifo_skip"; exit 77; fi
exit $fail
