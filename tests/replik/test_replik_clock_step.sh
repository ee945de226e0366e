#!/bin/bash
# replik over a timeline where the clock stepped back 1290 s: a file first
# stamped T+100 goes on at T-1190, after files of the slots in between that
# state later times. The range [T-1195, T-1185) replays its 3 records, each
# once, as editcap keeps them from the input; recorded by stovik with index
# and as pkz.
source "$(dirname "$0")/common.sh"
STOVIK="$BIN/recorder/stovik"
[ -x "$STOVIK" ] || die "no $STOVIK"

lab_netns ns step
lab_veth "$ns" va vb
# T = 1797170400 = 2026-12-13 14:00:00 UTC; every frame is told apart by
# its destination address.
"$PY" - "$WORK/in.pcap" <<'PY'
import struct, sys
T = 1797170400
times = [T - 700, T - 500, T - 100, T + 100, T + 100.5, T - 1190, T - 1189, T - 1188, T - 1100]
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    for i, t in enumerate(times):
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 8 + 30, i, 0, 64, 17, 0, bytes([10, 0, 0, 1]),
                         bytes([10, 0, 1, i + 1]))
        frame = b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00" + ip + \
            struct.pack("!HHHH", 4000, 53, 38, 0) + b"w" * 30
        sec = int(t)
        f.write(struct.pack("<IIII", sec, int(round((t - sec) * 1e6)), len(frame), len(frame)) + frame)
PY
editcap -A "2026-12-13 13:40:05" -B "2026-12-13 13:40:15" "$WORK/in.pcap" "$WORK/want.pcap" 2>/dev/null
want=$(count_of "$WORK/want.pcap")
check "editcap keeps the 3 records of the range" [ "$want" = 3 ]

for opts in "-I" "--pcap-compression"; do
  name=rec${opts//[^a-z]/}
  mkdir -p "$WORK/$name/st" "$WORK/$name/tl"
  timeout -k 5 120 "$STOVIK" -i "pcap:$WORK/in.pcap" -o "$WORK/$name/st" -A "$WORK/$name/tl" --dont-change-user \
    $opts >"$WORK/$name.stovik.log" 2>&1
  check "$opts: stovik recorded" [ $? -eq 0 ]
  peer_start "$ns" vb "$WORK/peer-$name.pcap"
  run_replik "$ns" "$name" -i va -A "$WORK/$name/tl" -B "2026-12-13 13:40:05" -E "2026-12-13 13:40:15" -O -I 0 -b 8 -u root
  peer_stop "$WORK/peer-$name.pcap" "$want"
  check "$opts: exit status 0" [ "$RC" -eq 0 ]
  check "$opts: the stepped file added once" [ "$(grep -c 'addded to list' "$WORK/$name.log")" -eq 1 ]
  check "$opts: peer saw the range's 3 records" same_frames "$WORK/peer-$name.pcap" "$WORK/want.pcap"
done
exit $fail
