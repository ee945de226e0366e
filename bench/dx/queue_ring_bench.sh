#!/bin/bash
# Packets per second from a queue ring into orbixcap, and the CPU a waiting
# consumer burns. Run as root on a machine with free 2 MiB hugepages and a
# hugetlbfs mount:  bash bench/dx/queue_ring_bench.sh [BUILD_DIR] [PACKETS]
set -euo pipefail
BIN="${1:-build}"
N="${2:-2000000}"
ORBIXDX="$BIN/tools/test/orbixdx"
ORBIXCAP="$BIN/tools/test/orbixcap"
WORK=$(mktemp -d /tmp/dxringbench.XXXXXX)
export ORBIX_RUN_DIR="$WORK/run"
trap 'kill $CREATOR 2>/dev/null; rm -rf "$WORK"' EXIT
ID=$((80000 + $$ % 10000))
/usr/bin/python3 - "$WORK/in.pcap" "$N" <<'PY'
import struct, sys
n = int(sys.argv[2])
frame = bytes(12) + b"\x08\x00" + bytes(50)
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 1))
    rec = struct.pack("<IIII", 1700000000, 0, len(frame), len(frame)) + frame
    f.write(rec * n)
PY
"$ORBIXDX" create --cluster "$ID" --buffers 16384 --queue-pool 4096:8 --pool 10:8 --hold > "$WORK/create.log" &
CREATOR=$!
until grep -q ready "$WORK/create.log" 2>/dev/null; do sleep 0.05; done
for run in 1 2 3; do
  "$ORBIXCAP" -i "dx:$ID@0" -q -c "$N" 2> "$WORK/cap.log" &
  CAP=$!
  until grep -q ready "$WORK/cap.log" 2>/dev/null; do sleep 0.05; done
  start=$(date +%s.%N)
  "$ORBIXDX" feed --cluster "$ID" --queue 0 --pool 10 "$WORK/in.pcap" > /dev/null &
  FEED=$!
  wait $CAP
  end=$(date +%s.%N)
  wait $FEED
  got=$(awk '/^captured/ {print $2}' "$WORK/cap.log")
  if [ "$got" != "$N" ]; then
    cat "$WORK/cap.log" >&2
    echo "queue_ring_bench.sh: run $run received ${got:-nothing} of $N packets; no figure is kept" >&2
    exit 1
  fi
  awk -v r="$run" -v n="$N" -v a="$start" -v b="$end" 'BEGIN { printf "run %d: %d 64-byte packets fed and received in %.2f s: %.2f M packets/s\n", r, n, b - a, n / (b - a) / 1e6 }'
done
# A consumer waiting on an empty queue.
"$ORBIXCAP" -i "dx:$ID@0" -q 2> "$WORK/idle.log" &
IDLE=$!
until grep -q ready "$WORK/idle.log" 2>/dev/null; do sleep 0.05; done
t0=$(awk '{print $14 + $15}' /proc/$IDLE/stat)
sleep 10
t1=$(awk '{print $14 + $15}' /proc/$IDLE/stat)
kill -INT $IDLE
wait $IDLE || true
awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "idle consumer: %.1f %% of one core over 10 s\n", (b - a) / hz / 10 * 100 }'
