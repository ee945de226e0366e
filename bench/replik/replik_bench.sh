#!/usr/bin/env bash
# replik beside tcpreplay on the same veth pair and the same files, in turns:
#
#   top speed   replik -I 0 -O against tcpreplay --topspeed, 64- and
#               1,500-byte frames, rate from the peer's RX counters
#   pacing      error of the peer's capture times against the schedule
#               (offset removed), p50/p99, at the recorded pace and at
#               10 k and 100 k packets/s, replik also with -g and -p
#   reader      replik's read rate (first pass into the buffer) for a plain
#               pcap with direct I/O against dd iflag=direct, and for the
#               same traffic as pkz against raw Snappy decompression
#   strace      the system calls of a replay: one send per frame
#
#   bench/replik/replik_bench.sh [BUILD_DIR] [TURNS]
#
# Needs root. The files go to a scratch directory on the disk under
# /var/tmp (about 2 GB), removed at the end, as does the namespace.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
TURNS=${2:-3}
REPLIK="$BUILD/tools/replik/replik"
FRAMES="$SRC/tests/replik/frames.py"
RATE="$SRC/bench/replik/rx_rate.py"
PY=/usr/bin/python3
WORK=$(mktemp -d /var/tmp/replik_bench.XXXXXX)
chmod 0755 "$WORK"
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
lab_init
trap 'lab_cleanup; rm -rf "$WORK"' EXIT
lab_netns ns bench
lab_veth "$ns" va vb
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) (shared with other work)"

echo "== top speed (peer RX counters; median of $TURNS turns)"
"$PY" "$FRAMES" udp "$WORK/f64.pcap" 500000 --size 64 --gap-us 1
"$PY" "$FRAMES" udp "$WORK/f1500.pcap" 200000 --size 1500 --gap-us 1
printf "%-6s %-10s %12s %10s\n" size tool pps Gbit/s
for size in 64 1500; do
  : >"$WORK/r.replik"
  : >"$WORK/r.tcpreplay"
  for _ in $(seq "$TURNS"); do
    ip netns exec "$ns" "$PY" "$RATE" vb "$REPLIK" -i va -f "$WORK/f$size.pcap" -I 0 -O >>"$WORK/r.replik"
    ip netns exec "$ns" "$PY" "$RATE" vb tcpreplay -i va --topspeed "$WORK/f$size.pcap" >>"$WORK/r.tcpreplay"
  done
  for tool in replik tcpreplay; do
    pps=$(awk '{print $3}' "$WORK/r.$tool" | median)
    gbit=$(awk '{print $5}' "$WORK/r.$tool" | median)
    printf "%-6s %-10s %12.0f %10.2f\n" "$size" "$tool" "$pps" "$gbit"
    eval "pps_$tool=$pps"
  done
  awk -v a="$pps_replik" -v b="$pps_tcpreplay" 'BEGIN {printf "%-6s ratio replik/tcpreplay %.2f\n", "", a / b}'
done

echo "== pacing (peer capture times against the schedule)"
"$PY" "$FRAMES" pacing "$WORK/pace.pcap" 2000
"$PY" "$FRAMES" udp "$WORK/p10k.pcap" 20000 --size 128 --gap-us 100
"$PY" "$FRAMES" udp "$WORK/p100k.pcap" 100000 --size 128 --gap-us 10
pace() { # name input mode value command...
  local name="$1" input="$2" mode="$3" value="$4"
  shift 4
  ip netns exec "$ns" tcpdump -U --immediate-mode --time-stamp-precision=nano -s 256 -B 262144 -i vb \
    -w "$WORK/peer.pcap" 2>"$WORK/td.log" &
  local td=$!
  for _ in $(seq 100); do grep -q "listening on" "$WORK/td.log" && break; sleep 0.05; done
  ip netns exec "$ns" "$@" >/dev/null 2>&1 || true
  sleep 0.5
  kill -INT "$td"
  wait "$td" || true
  printf "%-22s %s\n" "$name" "$("$PY" "$FRAMES" pacing-check "$input" "$WORK/peer.pcap" "$mode" "$value" || true)" |
    tee -a "$WORK/pace.txt"
}
for _ in $(seq "$TURNS"); do
  pace "tcpreplay 1x" "$WORK/pace.pcap" x 1 tcpreplay -i va "$WORK/pace.pcap"
  pace "replik 1x" "$WORK/pace.pcap" x 1 "$REPLIK" -i va -f "$WORK/pace.pcap" -O
  pace "replik 1x -g" "$WORK/pace.pcap" x 1 "$REPLIK" -i va -f "$WORK/pace.pcap" -O -g
  pace "replik 1x -p" "$WORK/pace.pcap" x 1 "$REPLIK" -i va -f "$WORK/pace.pcap" -O -p
  for k in 10 100; do
    pace "tcpreplay ${k}k pps" "$WORK/p${k}k.pcap" pps "${k}000" tcpreplay -i va --pps="${k}000" "$WORK/p${k}k.pcap"
    pace "replik ${k}k pps" "$WORK/p${k}k.pcap" pps "${k}000" "$REPLIK" -i va -f "$WORK/p${k}k.pcap" -O -x "${k}Kpps"
    pace "replik ${k}k pps -g" "$WORK/p${k}k.pcap" pps "${k}000" \
      "$REPLIK" -i va -f "$WORK/p${k}k.pcap" -O -x "${k}Kpps" -g
    pace "replik ${k}k pps -p" "$WORK/p${k}k.pcap" pps "${k}000" \
      "$REPLIK" -i va -f "$WORK/p${k}k.pcap" -O -x "${k}Kpps" -p
  done
done

# Per setting: medians of the turns' p50 and p99, frames the peer missed.
echo "-- medians of $TURNS turns: p50 us, p99 us, frames not seen (all turns)"
for name in $(sed 's/ \{2,\}.*//; s/ /_/g' "$WORK/pace.txt" | awk '!seen[$0]++'); do
  lines=$(grep "^${name//_/ }  " "$WORK/pace.txt")
  p50=$(sed -n 's/.*p50 \([0-9.]*\) us.*/\1/p' <<<"$lines" | median)
  p99=$(sed -n 's/.*p99 \([0-9.]*\) us.*/\1/p' <<<"$lines" | median)
  lost=$(sed -n 's/.*, \([0-9]*\) of [0-9]* frames not seen/\1/p' <<<"$lines" | awk '{n += $1} END {print n + 0}')
  printf "%-22s %10s %10s %8s\n" "${name//_/ }" "$p50" "$p99" "$lost"
done

echo "== reader (first pass into the buffer; page cache as it is for pkz, bypassed for pcap)"
"$PY" - "$WORK/big.pcap" <<'PYEOF'
import os, struct, sys
# About 1 GB of 1,500-byte frames, half random, half repetitive text: it
# compresses to about half, as recorded traffic does.
text = (b"GET /index.html HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\n" * 20)[:700]
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    for i in range(680000):
        frame = bytes(12) + b"\x08\x00" + struct.pack("!I", i) + os.urandom(700) + text + bytes(82)
        f.write(struct.pack("<IIII", 1700000000 + i // 100000, (i % 100000) * 10, len(frame), len(frame)) + frame)
PYEOF
"$PY" "$SRC/tests/pkzformat/pkzcheck.py" encode "$WORK/big.pcap" "$WORK/big.pkz" >/dev/null
ls -l "$WORK/big.pcap" "$WORK/big.pkz" | awk '{print "   ", $5, $NF}'
for _ in $(seq "$TURNS"); do
  dd if="$WORK/big.pcap" of=/dev/null bs=1M iflag=direct 2>&1 | awk '/copied/ {printf "dd iflag=direct      %.2f Gbit/s\n", $(NF-1) * ($NF == "GB/s" ? 8 : 0.008)}'
  for f in pcap pkz; do
    # The throughput line is printed only for a file read whole: no line, or
    # a failed run, is no figure.
    if ! ip netns exec "$ns" "$REPLIK" -i va -f "$WORK/big.$f" -O -I 0 -b 2048 -v >"$WORK/read.log" 2>&1 ||
      ! grep -q '\[[0-9.]* Gbit\]' "$WORK/read.log"; then
      echo "replik failed to read big.$f whole:" >&2
      tail -n 5 "$WORK/read.log" >&2
      exit 1
    fi
    printf "replik %-14s %s Gbit/s\n" "$f" "$(grep -m1 -o '\[[0-9.]* Gbit\]' "$WORK/read.log" | tr -d '[]' | cut -d' ' -f1)"
  done
  "$PY" - "$WORK/big.pkz" <<'PYEOF'
import struct, sys, time, snappy
data = open(sys.argv[1], "rb").read()
n = struct.unpack_from("<I", data, 60)[0]
pos, chunks = 64 + 8 * n, []
for i in range(n):
    e = struct.unpack_from("<Q", data, 64 + 8 * i)[0]
    stored = (e >> 4) & 0xFFFFFFF
    chunks.append((e & 0xF, data[pos:pos + stored]))
    pos += stored
t0, out = time.perf_counter(), 0
for codec, c in chunks:
    out += len(snappy.uncompress(c)) if codec == 2 else len(c)
secs = time.perf_counter() - t0
print(f"raw Snappy            {out * 8 / secs / 1e9:.2f} Gbit/s (one core, same chunks)")
PYEOF
done

echo "== strace of a replay of 100,000 frames: the system calls of the thread that sends"
"$PY" "$FRAMES" udp "$WORK/s.pcap" 100000 --size 200 --gap-us 1
mkdir "$WORK/strace"
ip netns exec "$ns" strace -ff -qq -o "$WORK/strace/t" "$REPLIK" -i va -f "$WORK/s.pcap" -O -I 0 -b 64 >/dev/null 2>&1
sender=$(grep -c '^sendto(' "$WORK"/strace/t.* | sort -t: -k2 -rn | head -1 | cut -d: -f1)
sed -n 's/^\([a-z_0-9]*\)(.*/\1/p' "$sender" | sort | uniq -c | sort -rn
