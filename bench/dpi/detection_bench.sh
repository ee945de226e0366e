#!/bin/bash
# Per-packet detection next to tcpdump (reading floor) and tshark (full
# dissection) on one capture of new flows: TCP SYNs, small UDP datagrams and
# ICMP echoes between random public addresses, one packet per flow.
# Usage: detection_bench.sh BUILD_DIR [PACKETS]   (build with -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
build=$(realpath "${1:?build dir}")
count=${2:-262144}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pcap="$work/flows.pcap"
/usr/bin/python3 - "$pcap" "$count" <<'PY'
import random, struct, sys
path, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
def addr():
    return (11 + rng.randrange(89)) << 24 | rng.getrandbits(24)
with open(path, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(count):
        sport, dport = 1024 + rng.randrange(60000), 1 + rng.randrange(65000)
        kind = i % 3
        if kind == 0:
            l4, proto = struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 0x50, 0x02, 65535, 0, 0), 6
        elif kind == 1:
            data = b"abcdefgh" * 4
            l4, proto = struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data, 17
        else:
            l4, proto = struct.pack("!BBHHH", 8, 0, 0, 1, 1) + bytes(range(56)), 1
        ip = struct.pack("!BBHHHBBHII", 0x45, 0, 20 + len(l4), 0, 0x4000, 64, proto, 0, addr(), addr()) + l4
        frame = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip
        f.write(struct.pack("<IIII", 1000 + i // 1000, (i % 1000) * 1000, len(frame), len(frame)) + frame)
PY
echo "capture: $count packets, $(stat -c %s "$pcap") bytes (work directory on $(df --output=fstype "$work" | tail -1))"
per_packet() {  # command... -> ns per packet of its wall time
  local s e
  s=$(date +%s%N)
  "$@" >/dev/null 2>&1
  e=$(date +%s%N)
  echo $(((e - s) / count))
}
for run in 1 2 3; do
  echo "run $run: tcpdump -r F -w FILE $(per_packet tcpdump -Z root -r "$pcap" -w "$work/copy.pcap") ns/packet," \
    "tshark -r F -q $(per_packet tshark -r "$pcap" -q) ns/packet"
done
LUMO_BENCH_PCAP="$pcap" "$build/bench/lumo_detection_bench" --benchmark_filter='NewFlows|Finished' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
"$build/bench/lumo_detection_bench" --benchmark_filter='CreateFinalise|Ptree|BinarySearch' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null | grep -v '^\[LUMO\]'
# Peak resident memory of a process that makes one module, without and with the lists.
for arg in 0 1; do
  /usr/bin/time -f "peak RSS, one module (lists $arg): %M KiB" "$build/bench/lumo_detection_bench" \
    --benchmark_filter="CreateFinalise/$arg" >/dev/null 2>"$work/time.txt" ||
    { echo "the module benchmark failed (lists $arg):" >&2; cat "$work/time.txt" >&2; exit 1; }
  tail -1 "$work/time.txt"
done
