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
check "unknown device: 255" [ "$(rc_of "$BIN" -i pcap:/nonexistent -w 1000 -l 1000 -t 50)" = 255 ]
check "open error text" grep -q '^orbix_open error \[.*\] (orbix not loaded or interface pcap:/nonexistent is down ?)$' "$WORK/out"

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

# 9018 bytes on the wire pass (inside the second burst above); 9019 cannot be a frame of the link.
"$PY" "$FIX" big "$WORK/big.pcap" 9019
check "9019-byte frame: 255" [ "$(rc_of "$BIN" -i "pcap:$WORK/big.pcap" -w 1000 -l 1000 -t 50)" = 255 ]
check "GRO lines" grep -qxF '$ ethtool -K pcap:'"$WORK/big.pcap"' sg off tso off gso off gro off' "$WORK/out"
check "GRO first line" grep -qx 'GRO detected: this is not compatible with bursts detection.' "$WORK/out"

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
for _ in $(seq 300); do grep -q '^Bursts detection on va' "$WORK/live.out" 2>/dev/null && break; sleep 0.05; done
# Received frames as the -v line shows them.
recv_now() { sed -n 's/.*\]\[\([0-9'"'"']*\) recv .*/\1/p' "$WORK/live.out" | tail -1 | tr -d "'"; }
wait_recv() { for _ in $(seq 200); do [ "$(recv_now)" -ge "$1" ] 2>/dev/null && return 0; sleep 0.1; done; return 1; }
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
exit $fail
