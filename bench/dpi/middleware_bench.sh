#!/bin/bash
# Classification of web-adjacent, data-format and messaging traffic by the
# library (lumo_netservices_bench: the capture in memory, library calls only)
# and by lumo_probe (reading the file, printing every flow), next to tcpdump
# copying the file (the floor of reading) and tshark, over two captures:
#  - live: the captures of tests/dpi_live/test_middleware_live.py (MQTT, Git,
#    HTTP/2, JSON over HTTP, WebSocket), repeated COPIES times, each
#    repetition on its own IPv4 addresses so that every flow is new;
#  - random: one-packet flows with 64 to 512 random payload bytes to the
#    ports of these protocols, the case where every candidate dissector runs.
# Then the protocol-buffer walk and the MessagePack search in ns per KB
# (lumo_middleware_bench). Figures are medians of RUNS turns, output to a
# file in the same temporary folder.
# Usage: middleware_bench.sh BUILD_DIR [COPIES] [RUNS]   (Release build with -DSUITE_BENCH=ON)
set -euo pipefail
build=$(realpath "${1:?build dir}")
copies=${2:-2000}
runs=${3:-5}
here=$(dirname "$(realpath "$0")")
source "$here/bench_lib.sh"
bench_work
mkdir "$work/live"
keep_live "$here/../../tests/dpi_live/test_middleware_live.py" MIDDLEWARE_LIVE_KEEP "$work/live"
/usr/bin/python3 - "$work" "$copies" <<'PY'
import glob, os, random, struct, sys
work, copies = sys.argv[1], int(sys.argv[2])
frames = []  # Ethernet frames carrying IPv4, in capture order
for path in sorted(glob.glob(os.path.join(work, "live", "*.pcap"))):
    blob = open(path, "rb").read()
    pos = 24
    while pos + 16 <= len(blob):
        (caplen,) = struct.unpack_from("<I", blob, pos + 8)
        frame = blob[pos + 16:pos + 16 + caplen]
        pos += 16 + caplen
        if frame[12:14] == b"\x08\x00":
            frames.append(frame)

def write(name, packets):
    with open(os.path.join(work, name + ".pcap"), "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for n, f in enumerate(packets):
            out.write(struct.pack("<IIII", 1700000000 + n // 100000, n % 100000, len(f), len(f)) + f)
    open(os.path.join(work, name + ".count"), "w").write(str(len(packets)))
    print(f"{name}: {len(packets)} packets")

def live():
    for copy in range(copies):
        tag = struct.pack("!H", copy)
        for frame in frames:
            # The middle two bytes of the source and destination address.
            yield frame[:27] + tag + frame[29:31] + tag + frame[33:]

def checksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack(f"!{len(b) // 2}H", b))
    s = (s >> 16) + (s & 0xffff)
    return ~(s + (s >> 16)) & 0xffff

def random_flows(n):
    rng = random.Random(30)
    tcp_ports = [1883, 9418, 8009, 6556, 61616, 61613, 6653, 4222, 9090, 5555, 8080, 2575, 9000]
    udp_ports = [7000, 9090, 5555, 4000]
    for i in range(n):
        payload = bytes(rng.randrange(256) for _ in range(rng.randint(64, 512)))
        udp = i % 4 == 3
        sport, dport = 30000 + i % 30000, rng.choice(udp_ports if udp else tcp_ports)
        if udp:
            l4 = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
        else:
            l4 = struct.pack("!HHIIBBHHH", sport, dport, 1000, 0, 0x50, 0x18, 65535, 0, 0) + payload
        src, dst = bytes([10, 1, (i >> 8) & 255, i & 255]), bytes([10, 99, (i >> 16) & 255, 3])
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), i & 0xffff, 0, 64, 17 if udp else 6, 0, src, dst)
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        yield b"\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00" + ip + l4

write("live", list(live()))
write("random", list(random_flows(200000)))
PY
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); machine shared with other builds and tests"
for name in live random; do
  pcap="$work/$name.pcap"
  count=$(cat "$work/$name.count")
  echo "$name: $(stat -c %s "$pcap") bytes on $(df --output=fstype "$work" | tail -1)"
  four_readers lumo_netservices_bench "$runs" "  "
  echo "$name median: library $b pkt/s ($((b / s))x tshark, target 20x), lumo_probe $l pkt/s ($((l / s))x)," \
    "tcpdump $c pkt/s, tshark $s pkt/s"
done
walk=()
for run in $(seq "$runs"); do
  walk+=("$("$build/bench/lumo_middleware_bench" 2>/dev/null | awk '/^BM_/ { for (i = 1; i <= NF; i++) if ($i ~ /^ns_per_KB=/) { sub("ns_per_KB=", "", $i); printf "%s=%s ", $1, $i } }')")
  echo "walks run $run: ${walk[-1]}"
done
