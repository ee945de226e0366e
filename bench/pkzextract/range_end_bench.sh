#!/bin/bash
# What a one-second range reads from an ordinary indexed store, past the
# range's end included.
#
# Traffic: 2.8 M Ethernet/IPv4 frames of 60 to 1514 bytes (2.1 GB), one
# every 51 us from 2026-12-13 14:00:00.123457 UTC, TCP and UDP between 200
# hosts. Two stores the recorder of BUILD_DIR makes of it, each linked into
# its own timeline: `-N 20000 -I` (the default index, without digest times)
# and `-N 20000 -I -E 1` (digest times): 140 files of 15 MB, 1.02 s each.
#
# Ranges (pkzextract -t, one second each): RANGES (default three, in the
# middle of the recording). Per run: the bytes the process read (read and
# pread calls of every thread, summed by strace -f), its CPU time (user +
# sys) and peak memory over ROUNDS runs without strace (default 5), and
# the packets it wrote. BASE=<build directory> reads the same stores with
# that build's pkzextract too; the outputs of both must be the same bytes,
# else the script exits 1. A run that does not end 0, writes no packet, or
# (timed) writes other bytes than its build's first run ends the script
# with status 1 before its figures are shown.
#
#   bench/pkzextract/range_end_bench.sh [WORK_DIR]        # BUILD_DIR=build
#   BASE=/tmp/build-before bench/pkzextract/range_end_bench.sh /data/scratch
# Needs 4.5 GB in WORK_DIR (default a new directory under /tmp), strace and
# tcpdump. Not run by the tests.
set -u
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD_DIR:-$SRC/build}
case "$BUILD" in /*) ;; *) BUILD=$SRC/$BUILD ;; esac
ROUNDS=${ROUNDS:-5}
RANGES=${RANGES:-"1797170470 1797170471,1797170500.3 1797170501.3,1797170520.9 1797170521.9"}
WORK=${1:-$(mktemp -d /tmp/range_end_XXXX)}
for t in strace tcpdump; do command -v $t > /dev/null || { echo "needs $t"; exit 1; }; done
mkdir -p "$WORK" && cd "$WORK" || exit 1

[ -s in.pcap ] || /usr/bin/python3 - in.pcap <<'EOF'
import random, struct, sys
rnd = random.Random(89)
N, T0 = 2800000, 1797170400
sizes = [60, 74, 66, 590, 1514, 1514, 1514, 120, 300, 1514]
with open(sys.argv[1], 'wb', buffering=1 << 22) as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    pay = bytes(rnd.getrandbits(8) for _ in range(1600))
    for i in range(N):
        us = T0 * 1000000 + 123457 + i * 51
        size = sizes[i % 10] if i % 7 else rnd.randint(60, 1514)
        src, dst = 0x0a000000 | rnd.randrange(200), 0x0a010000 | rnd.randrange(200)
        proto = 6 if i % 3 else 17
        l4 = struct.pack('!HHIIBBHHH', 1024 + i % 5000, 443, i, 0, 0x50, 0x18, 65535, 0, 0) if proto == 6 \
            else struct.pack('!HHHH', 1024 + i % 5000, 53, size - 34, 0)
        ip = struct.pack('!BBHHHBBHII', 0x45, 0, size - 14, i & 0xffff, 0, 64, proto, 0, src, dst)
        frame = b'\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00' + ip + l4
        frame += pay[:size - len(frame)]
        f.write(struct.pack('<IIII', us // 1000000, us % 1000000, len(frame), len(frame)) + frame)
EOF

fail=0
for store in plain digest-times; do
  if [ ! -d "$store/tl" ]; then
    extra=(); [ "$store" = digest-times ] && extra=(-E 1)
    mkdir -p "$store"
    TZ=UTC "$BUILD/recorder/stovik" -i in.pcap -o "$store/st" -N 20000 -I "${extra[@]}" -A "$store/tl" -u root \
      > "$store/record.log" 2>&1 || { echo "recording $store failed"; exit 1; }
  fi
  IFS=, read -ra ranges <<< "$RANGES"
  for r in "${ranges[@]}"; do
    read -r b e <<< "$r"
    for x in ${BASE:+"$BASE"} "$BUILD"; do
      p="$x/tools/pkzextract/pkzextract" tag=build
      [ "$x" = "${BASE:-}" ] && tag=base
      rm -f out.pcap
      # strace ends with the status of the program it ran.
      strace -f -qq -e trace=read,pread64,readv,preadv,preadv2 -o trace.txt "$p" -t "$store/tl" -b "$b" -e "$e" \
        -o out.pcap -u root -v 0 > run.log 2>&1
      rc=$?
      pkts=$(tcpdump -nn -r out.pcap 2>/dev/null | wc -l)
      # Only a run that ended 0 and wrote packets tcpdump reads counts.
      if [ $rc -ne 0 ] || [ "$pkts" -eq 0 ]; then
        echo "FAIL: $x: pkzextract on $store [$b, $e] ended $rc with $pkts packets:"
        tail -n 5 run.log
        exit 1
      fi
      bytes=$(grep -oE '= [0-9]+$' trace.txt | awk '{s += $2} END {print s}')
      cp out.pcap "out-$tag.pcap"
      cpu="" rss=""
      for _ in $(seq "$ROUNDS"); do
        rm -f out.pcap
        /usr/bin/time -f "%U %S %M" -o time.txt "$p" -t "$store/tl" -b "$b" -e "$e" -o out.pcap -u root -v 0 \
          > run.log 2>&1
        rc=$?
        if [ $rc -ne 0 ] || ! cmp -s out.pcap "out-$tag.pcap"; then
          echo "FAIL: $x: a timed run on $store [$b, $e] ended $rc or wrote other packets than the first run"
          tail -n 5 run.log
          exit 1
        fi
        read -r u s m < time.txt
        cpu="$cpu $(echo "$u + $s" | bc)" rss="$rss $m"
      done
      echo "$store [$b, $e] $x: read $bytes bytes, $pkts packets; CPU-s$cpu; peak KB$rss"
    done
    if [ -n "${BASE:-}" ] && ! cmp -s out-base.pcap out-build.pcap; then
      echo "FAIL: the two builds wrote different packets for $store [$b, $e]"
      fail=1
    fi
  done
done
exit $fail
