#!/usr/bin/env bash
# One pcap file through orbixhx, softflowd -r and pmacctd -I, in turns, on
# one core, the file in the page cache; prints packets per CPU second of
# each (median of RUNS; CPU time, since pmacctd sleeps on its way out). Not run by the tests.
#
#   bench/hx/compare.sh [BUILD_DIR] [PACKETS] [FLOWS] [CORE] [RUNS]
set -euo pipefail
BUILD=${1:-build}
PACKETS=${2:-2000000}
FLOWS=${3:-100000}
CORE=${4:-6}
RUNS=${5:-3}
ORBIXHX=$BUILD/tools/test/orbixhx
TMP=$(mktemp -d /tmp/hxcompare.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
PCAP=$TMP/flows.pcap

# 64-byte IPv4/UDP frames of FLOWS random 5-tuples, 100k packets per second.
/usr/bin/python3 - "$PCAP" "$PACKETS" "$FLOWS" <<'EOF'
import random, struct, sys
out, n, flows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(5)
frames = []
for _ in range(flows):
    src, dst = rng.getrandbits(32) | 0x0a000000, rng.getrandbits(32) | 0x0b000000
    sp, dp = rng.randrange(1024, 65536), rng.randrange(1, 1024)
    eth = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00"
    ip = struct.pack(">BBHHHBBHII", 0x45, 0, 50, 0, 0, 64, 17, 0, src, dst)
    udp = struct.pack(">HHHH", sp, dp, 30, 0) + bytes(22)
    frames.append(eth + ip + udp)
with open(out, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(n):
        fr = frames[i % flows]
        f.write(struct.pack("<IIII", 1700000000 + i // 100000, i % 100000 * 10, len(fr), len(fr)) + fr)
EOF
cat "$PCAP" >/dev/null

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
cpu() {  # CPU seconds (user + system, children included) of one run of "$@"
  /usr/bin/time -f "%U %S" -o "$TMP/time" taskset -c "$CORE" "$@" </dev/null >/dev/null 2>&1 || true
  awk '{print $1 + $2}' "$TMP/time"
}
declare -A secs
for ((r = 0; r < RUNS; r++)); do
  secs[orbixhx]+="$(cpu "$ORBIXHX" "$PCAP")"$'\n'
  secs[softflowd]+="$(cpu softflowd -d -r "$PCAP" -n 127.0.0.1:9 -m 1000000 -p "$TMP/sf.pid" -c "$TMP/sf.ctl")"$'\n'
  secs[pmacctd]+="$(cpu pmacctd -I "$PCAP" -P print -c src_host,dst_host,src_port,dst_port,proto -r 0 \
                     -F "$TMP/pm.pid")"$'\n'
done
printf "%-10s %12s %14s\n" program cpu-seconds packets/s
for p in orbixhx softflowd pmacctd; do
  s=$(printf "%s" "${secs[$p]}" | grep . | median)
  printf "%-10s %12.2f %14.0f\n" "$p" "$s" "$(echo "$PACKETS / $s" | bc -l)"
done
