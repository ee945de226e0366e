#!/bin/bash
# Classification of web traffic next to tcpdump (reading floor) and tshark.
# The capture: the live captures of tests/dpi_live (HTTP, TLS 1.3 and 1.2,
# DTLS, QUIC) copied COPIES times with distinct client ports, plus as many
# flows of random first payloads (TCP and UDP), each flow's packets kept
# together. lumo_detection_bench's ClassifyCapture runs every packet, from
# memory, through lumo_detection_process_packet with all dissectors
# registered (library calls only); web_dump does the same from the file with
# its own flow table and prints every flow (a whole program, for scale).
# Then the per-step rates on the live captures' packets (new flows with
# random first payloads, client hello with JA4, hello and certificate
# flight, QUIC Initial) next to openssl speed.
# Usage: web_bench.sh BUILD_DIR [COPIES]   (build with -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
build=$(realpath "${1:?build dir}")
copies=${2:-2000}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
WEB_LIVE_KEEP="$work" SUITE_BINARY_DIR="$build" /usr/bin/python3 "$here/../../tests/dpi_live/test_web_live.py" >/dev/null
/usr/bin/python3 - "$work" "$copies" <<'PY'
import glob, os, random, struct, sys
work, copies = sys.argv[1], int(sys.argv[2])
records = []
for path in sorted(glob.glob(os.path.join(work, "*.pcap"))):
    data = open(path, "rb").read()
    at = 24
    flow = []
    while at + 16 <= len(data):
        caplen = struct.unpack("<I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if len(frame) > 38 and frame[12:14] == b"\x08\x00" and frame[23] in (6, 17):
            flow.append(frame)
    records.append(flow)
rng = random.Random(1)
out = open(os.path.join(work, "mixed.pcap"), "wb")
out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
n = 0
def write(frame):
    global n
    out.write(struct.pack("<IIII", 1000 + n // 1000, (n % 1000) * 1000, len(frame), len(frame)) + frame)
    n += 1
for c in range(copies):
    for flow in records:
        # Every copy on its own address pair; the ports stay as captured.
        for frame in flow:
            f = bytearray(frame)
            f[26 + 1] = f[30 + 1] = (c >> 8) & 0xff
            f[26 + 2] = f[30 + 2] = c & 0xff
            write(bytes(f))
    for proto in (6, 17):
        sport, dport = 1024 + rng.randrange(60000), 1 + rng.randrange(65000)
        payload = bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 600)))
        if proto == 6:
            l4 = struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 0x50, 0x18, 65535, 0, 0) + payload
        else:
            l4 = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBHII", 0x45, 0, 20 + len(l4), 0, 0x4000, 64, proto, 0,
                         0x0b000000 | rng.getrandbits(24), 0x0c000000 | rng.getrandbits(24)) + l4
        write(b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip)
print(f"capture: {n} packets")
open(os.path.join(work, "count"), "w").write(str(n))
PY
pcap="$work/mixed.pcap"
count=$(cat "$work/count")
echo "file: $(stat -c %s "$pcap") bytes on $(df --output=fstype "$work" | tail -1)"
# command... -> packets per second of its wall time and of its CPU time
# (user + system): on a shared machine the second is the fairer one, and it
# is what the benchmark library reports for lumo_detection_bench.
per_second() {
  local s e
  s=$(date +%s%N)
  /usr/bin/time -f "%U %S" -o "$work/cpu.txt" "$@" >/dev/null 2>&1
  e=$(date +%s%N)
  echo "$((count * 1000000000 / (e - s))) (cpu $(awk -v n="$count" '{ t = $1 + $2; printf "%d", (t > 0 ? n / t : 0) }' "$work/cpu.txt"))"
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in 1 2 3; do
  echo "run $run: web_dump $(per_second "$build/dpi/web_dump" "$pcap") pkt/s," \
    "tcpdump -r F -w FILE $(per_second tcpdump -Z root -r "$pcap" -w "$work/copy.pcap") pkt/s," \
    "tshark -r F -q $(per_second tshark -r "$pcap" -q) pkt/s"
  LUMO_BENCH_PCAP="$pcap" "$build/bench/lumo_detection_bench" --benchmark_filter='ClassifyCapture' 2>/dev/null |
    grep -o 'BM_ClassifyCapture.*'
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
LUMO_BENCH_PCAP="$pcap" LUMO_BENCH_DIR="$work" "$build/bench/lumo_detection_bench" \
  --benchmark_filter='WebStep|RandomPayload' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -v '^\[LUMO\]'
for run in 1 2 3; do
  echo "run $run: openssl speed (1 s each):"
  openssl speed -seconds 1 -evp aes-128-gcm 2>/dev/null | tail -1
  openssl speed -seconds 1 -evp sha256 2>/dev/null | tail -1
done
