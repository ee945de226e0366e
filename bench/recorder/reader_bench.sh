#!/bin/bash
# Reader-path figures of stovik: file to file against tcpdump's plain copy
# and cp (the disk/memory ceiling), and the simulation modes' throughput.
# Usage: reader_bench.sh [BUILD_DIR] [SIZE_MB] [WORK_DIR]
# Not run by the tests; prints one line per measurement.
set -u
# The build of the checkout this script lies in, unless named.
BUILD="${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
SIZE_MB="${2:-1024}"
WORK=$(mktemp -d "${3:-/tmp}/stovikread_bench_XXXX")
trap 'rm -rf "$WORK"' EXIT
BIN="$BUILD/recorder/stovik"
[ -x "$BIN" ] || { echo "no $BIN"; exit 1; }

# A pcap file of SIZE_MB of identical frames of the given length.
make_pcap() { # path, frame length
  /usr/bin/python3 - "$1" "$2" "$SIZE_MB" <<'PY'
import struct, sys
path, length, size_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
frame = bytes(range(256)) * (length // 256 + 1)
rec = struct.pack('<IIII', 1700000000, 0, length, length) + frame[:length]
n = size_mb * 1024 * 1024 // len(rec)
with open(path, 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    block = rec * 4096
    for _ in range(n // 4096):
        f.write(block)
    f.write(rec * (n % 4096))
PY
}

seconds() { # command...: wall seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' 
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }

for len in 64 1500; do
  big="$WORK/big_$len.pcap"
  make_pcap "$big" "$len"
  sync
  rm -rf "$WORK/out"; mkdir -p "$WORK/out"
  t_cp=$(seconds cp "$big" "$WORK/out/copy.pcap"); rm -rf "$WORK/out"/*; sync
  t_tcpdump=$(seconds tcpdump -r "$big" -w "$WORK/out/td.pcap"); rm -rf "$WORK/out"/*; sync
  t_plain=$(seconds "$BIN" -i "$big" -o "$WORK/out" -s 1600 -p 256 --dont-change-user); rm -rf "$WORK/out"/*; sync
  t_index=$(seconds "$BIN" -i "$big" -o "$WORK/out" -s 1600 -p 256 -I --dont-change-user); rm -rf "$WORK/out"/*; sync
  printf '%s-byte frames, %s MB: cp %.2fs, tcpdump %.2fs, stovik %.2fs (%.2fx tcpdump, %.2fx cp), stovik -I %.2fs (%.2fx tcpdump, %.2fx cp)\n' \
    "$len" "$SIZE_MB" "$t_cp" "$t_tcpdump" "$t_plain" "$(ratio "$t_plain" "$t_tcpdump")" "$(ratio "$t_plain" "$t_cp")" \
    "$t_index" "$(ratio "$t_index" "$t_tcpdump")" "$(ratio "$t_index" "$t_cp")"
  # The reader thread's own CPU time ("0-Capture"), from perf samples at
  # 4000 Hz: the reader path alone, without start-up and the writer.
  if command -v perf > /dev/null; then
    perf record -q -F 4000 -o "$WORK/perf.data" "$BIN" -i "$big" -o "$WORK/out" -s 1600 -p 256 --dont-change-user \
      > /dev/null 2>&1
    samples=$(perf report -i "$WORK/perf.data" --no-children --sort comm -F sample,comm 2>/dev/null |
              awk '$2 == "0-Capture" { print $1 }')
    packets=$(( SIZE_MB * 1024 * 1024 / (len + 16) ))
    awk -v s="${samples:-0}" -v p="$packets" -v l="$len" 'BEGIN {
      t = s / 4000; if (t <= 0) { print "reader thread: no samples"; exit }
      printf "  reader thread: %.2fs CPU, %.2f Mpps, %.2f Gbit/s of packet bytes\n", t, p / t / 1e6, p * l * 8 / t / 1e9 }'
    rm -rf "$WORK/out"/* "$WORK/perf.data"
  fi
  rm -f "$big"
done

for mode in 1 4; do
  rm -rf "$WORK/out"; mkdir -p "$WORK/out"
  timeout -s INT 10 "$BIN" -i none -e "$mode" -o "$WORK/out" -p 256 --dont-change-user > "$WORK/sim.log" 2>&1
  echo "simulation -e $mode: $(grep -o 'Average Capture Throughput: .*' "$WORK/sim.log" | tail -1)"
done
