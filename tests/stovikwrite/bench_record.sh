#!/bin/bash
# Recording speed of stovik against tcpdump and cp, simulation throughput,
# indexer-thread scaling and memory over a run. Not a test: prints figures.
#
# usage: bench_record.sh [GB per input file, default 2] [work directory on the disk to measure]
# Needs the Release build (BIN=... to override) and room for about 3x GB.
set -u
GB=${1:-2}
WORK=${2:-/tmp/stovikwrite_bench_$$}
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN=${BIN:-${SUITE_BINARY_DIR:-$CHECKOUT/build}/recorder/stovik}
PY=${PYTHON:-/usr/bin/python3}
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
[ -x "$BIN" ] || { echo "no $BIN"; exit 1; }

# A pcap of frames of one length, timestamps 1 us apart, made without scapy.
make_input() { # frame length, output
  "$PY" - "$1" "$2" "$GB" <<'PYEOF'
import struct, sys
flen, out, gb = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
frame = bytes.fromhex("000102030405000607080910" "0800" "4500") + bytes(flen - 16)
recs, t = [], 1700000000 * 1000000
for i in range(4096):
    recs.append(struct.pack("<IIII", t // 1000000, t % 1000000, flen, flen) + frame[:flen - 2] + struct.pack(">H", i))
    t += 1
block = b"".join(recs)
with open(out, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for _ in range(int(gb * (1 << 30)) // len(block)):
        f.write(block)
PYEOF
}

secs() { # command...: wall seconds
  local s e
  s=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  e=$(date +%s.%N)
  echo "$s $e" | awk '{printf "%.2f", $2 - $1}'
}

run_stovik() { # input, options...
  local in=$1; shift
  rm -rf "$WORK/out"
  secs "$BIN" -i "$in" -o "$WORK/out" -n 1 -m 100000 --dont-change-user "$@"
}

echo "== file to file ($GB GB inputs, $WORK on $(df --output=source "$WORK" | tail -1))"
for flen in 64 1500; do
  in="$WORK/in_$flen.pcap"
  make_input "$flen" "$in"
  cat "$in" > /dev/null
  t_cp=$(secs sh -c "cp '$in' '$WORK/copy' && sync")
  rm -f "$WORK/copy"
  t_td=$(secs sh -c "tcpdump -r '$in' -w '$WORK/copy' && sync")
  rm -f "$WORK/copy"
  printf "%5d-byte frames: cp+sync %6ss   tcpdump %6ss\n" "$flen" "$t_cp" "$t_td"
  for opts in "" "-I" "-M" "-I -M -z 0,1"; do
    # shellcheck disable=SC2086
    t=$(run_stovik "$in" $opts)
    echo "$t $t_td $t_cp" | awk -v o="${opts:-(plain)}" \
      '{printf "   stovik %-14s %6ss  vs tcpdump x%.2f  vs cp x%.2f\n", o, $1, $1 / $2, $1 / $3}'
  done
  # Disk taken out (-e 2) and 16 buffers, so that only the threads count.
  echo "   indexer/compressor threads (-I -Z -M -e 2 -p 64 -b 1024):"
  for cores in 0 0,1 0,1,2,3; do
    t=$(run_stovik "$in" -I -Z -M -e 2 -p 64 -b 1024 -k "$cores")
    echo "     -k $cores: ${t}s"
  done
  rm -f "$in"
done

echo "== simulation (10 s each)"
for mode in 4 1; do
  rm -rf "$WORK/out"
  "$BIN" -e "$mode" -o "$WORK/out" -n 1 -m 100000 --dont-change-user --trace-log "$WORK/sim.log" > /dev/null 2>&1 &
  pid=$!
  sleep 10
  kill -INT "$pid"
  wait "$pid"
  echo "   -e $mode: $(grep -h 'Total stats' "$WORK/sim.log" | tail -1 | sed 's/.*Total stats: //')"
done
echo "   memory copy: $(dd if=/dev/zero of=/dev/null bs=1M count=20000 2>&1 | tail -1 | sed 's/.*, //')"
echo "   dd oflag=direct: $(dd if=/dev/zero of="$WORK/dd" bs=1M count=2000 oflag=direct 2>&1 | tail -1 | sed 's/.*, //')"
rm -f "$WORK/dd"

echo "== memory over 60 s (RSS in kB every 10 s, -e 1 -I)"
rm -rf "$WORK/out"
"$BIN" -e 1 -I -o "$WORK/out" -n 1 -m 100000 -p 64 --dont-change-user > /dev/null 2>&1 &
pid=$!
line=""
for _ in 1 2 3 4 5 6; do
  sleep 10
  line="$line $(awk '/VmRSS/ {print $2}' /proc/$pid/status 2>/dev/null)"
done
kill -INT "$pid"
wait "$pid"
echo "  $line"
