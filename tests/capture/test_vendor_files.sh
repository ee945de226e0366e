#!/bin/bash
# "fbcard:" and "nt:" rings on pcap:FILE ports of the stand-in libraries:
# packet, chunk and segment receive give the file byte for byte with its
# nanosecond times (Napatech timestamp types 6, 2 and 1, segment types 5
# and 4); an unknown segment type is refused with the adapter hint; a
# refused segment interface falls back to packets; port lists within and
# across adapters; the device list; a missing library.
source "$(dirname "$0")/common.sh"

"$PY" "$SRC/tests/capture/mkvendor.py" "$WORK/v.pcap" --count 500
"$PY" "$SRC/tests/capture/mkvendor.py" "$WORK/w.pcap" --count 300 --seed 2 --start 1700000100
F="pcap:$WORK/v.pcap"
export FB_STANDIN_PORTS="$F;$F" FB_STANDIN_RINGS=2 NT_STANDIN_ADAPTERS="$F,pcap:$WORK/w.pcap;$F"

# Microsecond copy of the input: what a microsecond segment can carry.
"$PY" - "$WORK/v.pcap" "$WORK/v_us.pcap" <<'PYEOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
out = bytearray(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
off = 24
while off < len(data):
    sec, ns, cap, ln = struct.unpack_from("<IIII", data, off)
    out += struct.pack("<IIII", sec, ns // 1000, cap, ln) + data[off + 16:off + 16 + cap]
    off += 16 + cap
open(sys.argv[2], "wb").write(out)
PYEOF

# Two ring buffers share card 0's traffic by flow hash: together, in time
# order, they are the input.
for flags in 0 800; do
  cap -i fbcard:0:a00 --flags $flags -w "$WORK/a.pcap" -T 0.7 2>/dev/null
  cap -i fbcard:0:a01 --flags $flags -w "$WORK/b.pcap" -T 0.7 2>/dev/null
  mergecap -w "$WORK/ab.pcap" "$WORK/a.pcap" "$WORK/b.pcap"
  check "fbcard flags $flags: both ring buffers have frames" [ "$(count_of "$WORK/a.pcap")" -gt 0 -a "$(count_of "$WORK/b.pcap")" -gt 0 ]
  check "fbcard flags $flags: frames as in the file" same_frames "$WORK/v.pcap" "$WORK/ab.pcap"
  check "fbcard flags $flags: times as in the file" same_times "$WORK/v.pcap" "$WORK/ab.pcap"
done

for t in 6 2 1; do
  NT_STANDIN_TSTYPE=$t cap -i nt:2 -w "$WORK/o.pcap" -T 0.7 2>/dev/null
  check "nt timestamp type $t: frames as in the file" same_frames "$WORK/v.pcap" "$WORK/o.pcap"
  check "nt timestamp type $t: times as in the file" same_times "$WORK/v.pcap" "$WORK/o.pcap"
done
for s in 5 4; do
  want="$WORK/v.pcap"
  [ $s = 4 ] && want="$WORK/v_us.pcap"
  NT_STANDIN_SEGMENT_TS=$s cap -i nt:2 --flags 800 -w "$WORK/o.pcap" -T 0.7 2>/dev/null
  check "nt segment type $s: frames as in the file" same_frames "$WORK/v.pcap" "$WORK/o.pcap"
  check "nt segment type $s: times as the segment carries them" same_times "$want" "$WORK/o.pcap"
done

NT_STANDIN_SEGMENT_TS=3 cap -i nt:2 --flags 800 -T 0.7 >"$WORK/s3.out" 2>&1 && rc=0 || rc=$?
check "segment type 3 fails" [ $rc -ne 0 ]
check "segment type 3 prints the adapter hint" grep -q "^Segment type not supported, please configure the adapter with:" "$WORK/s3.out"
NT_STANDIN_NO_SEGMENTS=1 cap -i nt:2 --flags 800 -w "$WORK/o.pcap" -T 0.7 2>/dev/null
check "refused segments fall back to packets" same_frames "$WORK/v.pcap" "$WORK/o.pcap"

# nt:0,1: both ports of adapter 0 reach one stream; nt:0,2 spans adapters.
cap -i nt:0,1 -w "$WORK/o.pcap" -T 0.7 2>/dev/null
mergecap -w "$WORK/vw.pcap" "$WORK/v.pcap" "$WORK/w.pcap"
reordercap "$WORK/o.pcap" "$WORK/o_sorted.pcap" >/dev/null
check "nt:0,1 gets both ports" same_frames "$WORK/vw.pcap" "$WORK/o_sorted.pcap"
cap -i nt:0,2 -c 1 >"$WORK/x.out" 2>&1 && rc=0 || rc=$?
check "nt:0,2 across adapters fails" [ $rc -ne 0 ]
check "and says why" grep -q "Port 2 is on adapter 1, not on adapter 0" "$WORK/x.out"
cap -i nt:5 -c 1 >"$WORK/x.out" 2>&1 && rc=0 || rc=$?
check "nt:5, a port the system lacks, fails" [ $rc -ne 0 ]
check "and says why" grep -q "NT_InfoRead() failed: .*no port 5" "$WORK/x.out"

cap --list >"$WORK/list.txt"
check "device list: fbcard:0:a00 of module fiberblaze" grep -qP '^fbcard:0:a00\t.*\tfiberblaze\t' "$WORK/list.txt"
check "device list: fbcard:1:a01" grep -qP '^fbcard:1:a01\t' "$WORK/list.txt"
check "device list: nt:0 to nt:2 of module napatech" \
  [ "$(grep -cP '^nt:[0-2]\t.*\tnapatech\t' "$WORK/list.txt")" -eq 3 ]

# Without the libraries (outside the namespace) the devices name the cause.
"$ORBIXCAP" -i fbcard:0:a00 -c 1 >"$WORK/nolib.out" 2>&1 && rc=0 || rc=$?
check "no Fiberblaze library: the open fails with ELIBACC" grep -q "Can not access a needed shared library" "$WORK/nolib.out"
exit $fail
