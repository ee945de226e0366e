#!/bin/bash
# Long calls and STUN keep-alives: packets per second per core through the
# library (lumo_media_bench, with the packets that still reach a dissector
# after their flow is classified), then the same capture classified by
# lumo_probe next to tshark (-r F -q) and tcpdump (-r F -w FILE, the floor of
# reading), run in turns. The capture is made here: CALLS calls, each a STUN
# exchange naming a call service followed by 5,000 RTP packets (both
# directions), and 10 x CALLS keep-alive flows of 50 STUN binding requests and
# responses.
# Usage: media_bench.sh BUILD_DIR [CALLS]   (build with -DCMAKE_BUILD_TYPE=Release -DSUITE_BENCH=ON)
set -euo pipefail
build=$(realpath "${1:?build dir}")
calls=${2:-200}
here=$(dirname "$(realpath "$0")")
source "$here/bench_lib.sh"
bench_work
/usr/bin/python3 - "$work/media.pcap" "$calls" <<'PY'
import struct, sys
path, calls = sys.argv[1], int(sys.argv[2])
out = open(path, "wb")
out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
n = 0

def csum(h):
    s = sum(struct.unpack("!10H", h))
    s = (s >> 16) + (s & 0xffff)
    return ~(s + (s >> 16)) & 0xffff

def packet(src, dst, sport, dport, data):
    global n
    udp = struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    frame = b"\x02" * 6 + b"\x04" * 6 + b"\x08\x00" + ip + udp
    out.write(struct.pack("<IIII", 1000 + n // 1000, (n % 1000) * 1000, len(frame), len(frame)) + frame)
    n += 1

def stun(t, attrs=b""):
    return struct.pack("!HHI", t, len(attrs), 0x2112A442) + b"abcdefghijkl" + attrs

def xor_mapped(addr, port):
    v = struct.pack("!BBH4s", 0, 1, port ^ 0x2112, bytes(a ^ b for a, b in zip(addr, b"\x21\x12\xa4\x42")))
    return struct.pack("!HH", 0x0020, len(v)) + v

def rtp(seq):
    return struct.pack("!BBHII", 0x80, 120, seq & 0xffff, seq * 160, 0x11223344) + b"\x55" * 160

for c in range(calls):
    a, b = bytes([10, 80, c >> 8, c & 255]), bytes([10, 81, 0, 1])
    packet(a, b, 40000, 3478, stun(0x0001, struct.pack("!HH", 0x4002, 4) + b"xxxx"))
    packet(b, a, 3478, 40000, stun(0x0101, xor_mapped(a, 40000)))
    for i in range(2500):
        packet(a, b, 40000, 3478, rtp(i))
        packet(b, a, 3478, 40000, rtp(30000 + i))
for k in range(10 * calls):
    a, b = bytes([10, 82, k >> 8, k & 255]), bytes([10, 83, 0, 1])
    for i in range(25):
        packet(a, b, 41000, 3478, stun(0x0001))
        packet(b, a, 3478, 41000, stun(0x0101, xor_mapped(a, 41000)))
open(path + ".count", "w").write(str(n))
PY
pcap="$work/media.pcap"
count=$(cat "$pcap.count")
echo "capture: $count packets, $(stat -c %s "$pcap") bytes on $(df --output=fstype "$work" | tail -1)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
LUMO_MEDIA_PCAP="$pcap" "$build/bench/lumo_media_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "median|Benchmark"
reader_turns 3 per_second_cpu
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
