#!/bin/bash
# twinsieve over capture rings: a pcap file forwarded onto a veth with a
# 1 ms window leaves on the wire exactly what `editcap -w 0.001` keeps, in
# order, and the run ends by itself with counts from the file; without a
# window every frame goes out. Ingress files that cannot be read or are
# damaged are named with what is wrong and end the run with a failure. Bridge mode over two veth pairs forwards
# both ways without loops, bracket notation makes four segments, and
# command lines and egress devices that cannot work are refused.
set -euo pipefail
source "$(dirname "$0")/common.sh" twinsieve

rc_of() { local rc=0; "$@" >"$WORK/out" 2>&1 || rc=$?; echo "$rc"; }
bytes_of() { tcpdump -nn -t -xx -r "$1" 2>/dev/null; }
count_of() { { tcpdump -r "$1" -q -t 2>/dev/null || true; } | wc -l; }

check "-h: 0" [ "$(rc_of "$BIN" -h)" = 0 ]
check "usage title" grep -qx 'twinsieve v.3.11.261015 (r5652)' "$WORK/out"
check "--help: 0" [ "$(rc_of "$BIN" --help)" = 0 ]
check "--help: the usage" grep -qx 'twinsieve v.3.11.261015 (r5652)' "$WORK/out"
check "unknown long option: 255" [ "$(rc_of "$BIN" --bogus -i a -o b)" = 255 ]
check "two -i, one -o: 255" [ "$(rc_of "$BIN" -i a -i b -o c)" = 255 ]
check "... with the usage" grep -q '^Usage:  twinsieve -i <device> -o <device> -c <cluster id> \[-b\]$' "$WORK/out"
check "-d 0: 255" [ "$(rc_of "$BIN" -i a -o b -d 0)" = 255 ]
check "17 ingress devices: 255" [ "$(rc_of "$BIN" -i "x[0-16]" -o "y[0-16]")" = 255 ]
check "... the 17th refused" grep -qx 'Max number of interfaces exceeded, unable to run capture on x16' "$WORK/out"

lab_netns ns ts
lab_veth "$ns" tsA tsB
read -r _ nframes _ nbytes < <("$PY" "$SRC/tests/twinsieve/dups.py" file "$WORK/dups.pcap")
editcap -w 0.001 "$WORK/dups.pcap" "$WORK/want.pcap" >/dev/null 2>&1
nwant=$(count_of "$WORK/want.pcap")
ndups=$((nframes - nwant))
check "the fixture has duplicates and late repeats" [ "$ndups" -gt 20 -a "$nwant" -ge 150 ]

rx_packets() { ip netns exec "$ns" cat "/sys/class/net/$1/statistics/rx_packets"; }

# forward OUT.pcap ARGS...: twinsieve from the file onto tsA, tcpdump on tsB.
forward() {
  local out="$1"; shift
  lab_exec "$ns" tcpdump -i tsB -Z root -U -w "$out" 2>"$out.td" &
  local td=$!
  PIDS+=("$td")
  for _ in $(seq 1800); do grep -q listening "$out.td" && break; sleep 0.05; done
  local rc=0 rx0 rx1
  rx0=$(rx_packets tsB)
  timeout "$(scaled 60)" ip netns exec "$ns" "$BIN" -i "pcap:$WORK/dups.pcap" -o tsA "$@" >"$out.stdout" 2>"$out.stderr" || rc=$?
  # Every frame that reached tsB is in the capture before tcpdump stops.
  rx1=$(rx_packets tsB)
  wait_until 60 eval '[ "$(count_of "'"$out"'")" -ge '"$((rx1 - rx0))"' ]' || true
  kill "$td"; wait "$td" 2>/dev/null || true
  return $rc
}

check "-d 1 run ends by itself with 0" forward "$WORK/d1.pcap" -d 1
check "link speed" grep -qx 'Link speed: 10.00 Gbps' "$WORK/d1.pcap.stdout"
check "inter-packet time" grep -qx 'Min inter-packet time: 67 nsec' "$WORK/d1.pcap.stdout"
check "table size" grep -qx 'Allocating packet hash with 59701 buckets...' "$WORK/d1.pcap.stdout"
check "the wire holds what editcap -w 0.001 keeps, in order" cmp -s <(bytes_of "$WORK/want.pcap") <(bytes_of "$WORK/d1.pcap")
# Thousands separated by "'", as the statistics print them.
fmt() { echo "$1" | sed -e ':a' -e "s/\([0-9]\)\([0-9]\{3\}\)\($\|'\)/\1'\2\3/" -e 'ta'; }
want_line="Absolute Stats: $(fmt "$nframes") pkts (0 drops) ($(fmt "$ndups") dups) - $(fmt "$nbytes") bytes"
check "final statistics: $want_line" grep -qxF "$want_line" "$WORK/d1.pcap.stderr"
check "Leaving" grep -qx 'Leaving...' "$WORK/d1.pcap.stderr"

check "no window: run ends with 0" forward "$WORK/d0.pcap"
check "no window: the message" grep -qx 'Window size not configured, running without deduplication' "$WORK/d0.pcap.stdout"
check "no window: every frame" cmp -s <(bytes_of "$WORK/dups.pcap") <(bytes_of "$WORK/d0.pcap")
check "no window: 0 dups" grep -q "^Absolute Stats: $(fmt "$nframes") pkts (0 drops) (0 dups) - " "$WORK/d0.pcap.stderr"

# With the time-pulse thread the window runs on the clock, not on the file:
# read at once, every repeat falls within a 1 s window.
"$PY" - "$WORK/dups.pcap" "$WORK/first.pcap" <<'PYEOF'
import sys
from scapy.all import rdpcap, wrpcap
seen, out = set(), []
for p in rdpcap(sys.argv[1]):
    if bytes(p) not in seen:
        seen.add(bytes(p))
        out.append(p)
wrpcap(sys.argv[2], out)
PYEOF
check "-S 0: run ends with 0" forward "$WORK/pulse.pcap" -d 1000 -s 0.1 -S 0
check "-S 0: timer line" grep -qx 'Timer running on core 0' "$WORK/pulse.pcap.stdout"
check "-S 0: each frame once, in order" cmp -s <(bytes_of "$WORK/first.pcap") <(bytes_of "$WORK/pulse.pcap")

# A file cannot be an egress, whether it exists or not: the reason, then the
# ring's own line.
for egress in "$WORK/dups.pcap" "$WORK/out.pcap"; do
  check "pcap:$egress as egress: 255" [ "$(rc_of "$BIN" -i "pcap:$WORK/dups.pcap" -o "pcap:$egress")" = 255 ]
  check "... the reason" grep -qxF "pcap:$egress cannot send: a pcap: device only reads a file, an egress must be a network device" "$WORK/out"
  check "... the ring's line" grep -qx 'Unable to enable TX ring :-(' "$WORK/out"
  [ "$egress" = "$WORK/dups.pcap" ] || check "... no file made" [ ! -e "$egress" ]
done

# Error exits after the duplicate tables were taken free them: in the
# sanitizer build a leak turns 255 into 1 with a report.
while IFS='|' read -r what args; do
  rc=0
  # shellcheck disable=SC2086
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1" ip netns exec "$ns" "$BIN" $args >"$WORK/out" 2>&1 || rc=$?
  check "$what: 255" [ "$rc" = 255 ]
  check "$what: nothing left behind" sh -c '! grep -q "LeakSanitizer" "$1"' - "$WORK/out"
done <<CASES
ingress file missing, with a window|-i pcap:$WORK/missing.pcap -o tsA -d 1000
egress that does not exist, with a window|-i tsA -o nosuchdev -d 1000
CASES

# Ingress files that cannot be read or are damaged: the file and what is
# wrong with it, and a status that is not 0.
"$PY" - "$WORK" <<'PYEOF'
import struct, sys
d = sys.argv[1]
good = open(d + "/dups.pcap", "rb").read()
off = 24
for _ in range(14):
    off += 16 + struct.unpack_from("<I", good, off + 8)[0]
open(d + "/cut.pcap", "wb").write(good[:off + 16 + 10])
for name, caplen in (("caplen31", 2**31), ("caplenfff0", 0xFFFFFFF0)):
    b = bytearray(good)
    struct.pack_into("<I", b, off + 8, caplen)
    open(d + "/" + name + ".pcap", "wb").write(b[:off + 100])
open(d + "/empty.pcap", "wb").close()
open(d + "/text.pcap", "w").write("not a capture\n")
PYEOF
mkdir "$WORK/adir"
while IFS='|' read -r dev want msg; do
  rc=0
  timeout "$(scaled 60)" ip netns exec "$ns" "$BIN" -i "pcap:$dev" -o tsA >"$WORK/out" 2>"$WORK/err" || rc=$?
  check "pcap:$dev: status $want" [ "$rc" = "$want" ]
  check "pcap:$dev: $msg" grep -qxF "$msg" "$WORK/err"
done <<CASES
$WORK/missing.pcap|255|Unable to read pcap:$WORK/missing.pcap: No such file or directory
$WORK/adir|255|Unable to read pcap:$WORK/adir: Is a directory
$WORK/empty.pcap|255|Unable to read pcap:$WORK/empty.pcap: an empty file, not a pcap file
$WORK/text.pcap|255|Unable to read pcap:$WORK/text.pcap: not a pcap file
$WORK/cut.pcap|1|pcap:$WORK/cut.pcap is damaged: it ends inside a record (after 14 packets)
$WORK/caplen31.pcap|1|pcap:$WORK/caplen31.pcap is damaged: a record's captured length is larger than any frame (after 14 packets)
$WORK/caplenfff0.pcap|1|pcap:$WORK/caplenfff0.pcap is damaged: a record's captured length is larger than any frame (after 14 packets)
CASES

# Bridge: pA - tA [twinsieve] tB - pB, traffic from both ends.
lab_veth "$ns" pA tA
lab_veth "$ns" tB pB
"$PY" "$SRC/tests/twinsieve/dups.py" pairs "$WORK/pairs.pcap" 100
ip netns exec "$ns" "$BIN" -i tA -o tB -b -d 100 -s 1 -v >"$WORK/br.stdout" 2>"$WORK/br.stderr" &
tw=$!
PIDS+=("$tw")
for _ in $(seq 1800); do grep -q '^Absolute Stats' "$WORK/br.stderr" && break; sleep 0.05; done
lab_exec "$ns" tcpdump -i pB -Z root -U -w "$WORK/atB.pcap" 2>"$WORK/atB.td" &
td1=$!
lab_exec "$ns" tcpdump -i pA -Z root -U -w "$WORK/atA.pcap" 2>"$WORK/atA.td" &
td2=$!
PIDS+=("$td1" "$td2")
for _ in $(seq 1800); do grep -q listening "$WORK/atB.td" && grep -q listening "$WORK/atA.td" && break; sleep 0.05; done
lab_exec "$ns" tcpreplay -q -i pA "$WORK/pairs.pcap" >/dev/null 2>&1
lab_exec "$ns" tcpreplay -q -i pB "$WORK/pairs.pcap" >/dev/null 2>&1
"$PY" - "$WORK/pairs.pcap" "$WORK/uniq.pcap" <<'PYEOF'
import sys
from scapy.all import rdpcap, wrpcap
seen, out = set(), []
for p in rdpcap(sys.argv[1]):
    b = bytes(p)
    if b not in seen:
        seen.add(b)
        out.append(p)
wrpcap(sys.argv[2], out)
PYEOF
# All that is due: pA's own 300 sends and the 200 unique frames from pB;
# at pB its 300 sends and the 200 unique frames from pA.
both_arrived() { [ "$(count_of "$WORK/atB.pcap")" -ge 500 ] && [ "$(count_of "$WORK/atA.pcap")" -ge 500 ]; }
wait_until 120 both_arrived || true
kill -INT "$tw"
rc=0; wait "$tw" || rc=$?
kill "$td1" "$td2"; wait "$td1" "$td2" 2>/dev/null || true
check "bridge: exit 0 on SIGINT" [ "$rc" = 0 ]
# pB sees the unique frames once; pA sees its own 300 sends and the 200 from pB.
check "bridge: A to B without the copies" cmp -s <(bytes_of "$WORK/uniq.pcap") <(bytes_of "$WORK/atB.pcap" | head -n "$(bytes_of "$WORK/uniq.pcap" | wc -l)")
check "bridge: nothing sent back or twice" [ "$(count_of "$WORK/atB.pcap")" = 500 ] && [ "$(count_of "$WORK/atA.pcap")" = 500 ]
check "bridge: per-direction lines" grep -qx 'Device tA tB -> Packets: 300' "$WORK/br.stderr"
check "bridge: reverse line" grep -qx 'Device tA tB <- Packets: 300' "$WORK/br.stderr"
check "bridge: 200 dups in all" grep -q "^Absolute Stats: 600 pkts (0 drops) (200 dups) - " "$WORK/br.stderr"

# Bracket notation: four segments.
for i in 0 1 2 3; do lab_veth "$ns" "a$i" "ap$i"; lab_veth "$ns" "b$i" "bp$i"; done
ip netns exec "$ns" "$BIN" -i "a[0-3]" -o "b[0-3]" -v >"$WORK/four.stdout" 2>"$WORK/four.stderr" &
tw=$!
PIDS+=("$tw")
for _ in $(seq 1800); do grep -q '^Absolute Stats' "$WORK/four.stderr" && break; sleep 0.05; done
lab_exec "$ns" tcpreplay -q -i ap2 --limit 7 "$WORK/pairs.pcap" >/dev/null 2>&1
for _ in $(seq 900); do grep -q '^Device a2 b2 -> Packets: 7$' "$WORK/four.stderr" && break; sleep 0.1; done
kill -INT "$tw"; wait "$tw" || true
for i in 0 1 3; do check "four segments: a$i -> b$i" grep -q "^Device a$i b$i -> Packets: 0$" "$WORK/four.stderr"; done
check "four segments: a2 -> b2 forwarded 7" grep -q '^Device a2 b2 -> Packets: 7$' "$WORK/four.stderr"

[ "$fail" = 0 ] || { for f in "$WORK"/*.stdout "$WORK"/*.stderr "$WORK/out"; do echo "== $f"; cat "$f"; done; } >&2
exit $fail
