#!/bin/bash
# The naming dissectors next to tcpdump (the floor of reading) and tshark.
# The capture: the captures of tests/dpi_live/test_naming_live.py (dnsmasq
# and dig over UDP and TCP, mDNS, LLMNR, tftpd-hpa and curl, the NetBIOS,
# NFS, Whois, RADIUS, PFCP and NAT-PMP fixtures) copied COPIES times, each
# copy on its own address pair. `lumo_probe classify` reads it with all
# dissectors registered, writing its flow lines to a file on the same disk;
# tcpdump and tshark read the same file in turns. Then lumo_naming_bench
# (library calls only, packets in memory): DNS responses of eight answers
# each in a new flow, the whole capture, and what DNS over TCP allocates.
# Usage: naming_bench.sh BUILD_DIR [COPIES]   (configured with -DSUITE_BENCH=ON)
set -euo pipefail
build=$(realpath "${1:?build dir}")
copies=${2:-3000}
here=$(dirname "$(realpath "$0")")
source "$here/bench_lib.sh"
bench_work
keep_live "$here/../../tests/dpi_live/test_naming_live.py" NAMING_LIVE_KEEP "$work"
/usr/bin/python3 - "$work" "$copies" <<'PY'
import glob, os, struct, sys
work, copies = sys.argv[1], int(sys.argv[2])
flows = []
for path in sorted(glob.glob(os.path.join(work, "*.pcap"))):
    data, at, frames = open(path, "rb").read(), 24, []
    while at + 16 <= len(data):
        caplen = struct.unpack("<I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if len(frame) > 34 and frame[12:14] == b"\x08\x00" and frame[23] in (6, 17):
            frames.append(frame)
    flows.append(frames)

def writer(name):
    out = open(os.path.join(work, name), "wb")
    out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    return out

def put(out, n, frame):
    out.write(struct.pack("<IIII", 1000 + n // 1000, (n % 1000) * 1000, len(frame), len(frame)) + frame)

out, n = writer("naming.pcap"), 0
for c in range(copies):
    for frames in flows:
        for frame in frames:
            f = bytearray(frame)
            # The copy number in the middle bytes of both addresses; the
            # multicast groups keep their destination.
            f[27], f[28] = (c >> 8) & 0xff, c & 0xff
            if f[30] < 224:
                f[31], f[32] = (c >> 8) & 0xff, c & 0xff
            put(out, n, bytes(f))
            n += 1
open(os.path.join(work, "count"), "w").write(str(n))

def name(i):
    return b"".join(bytes([len(l)]) + l for l in (b"host%d" % i, b"example", b"test")) + b"\0"

out = writer("dns8.pcap")
for i in range(4096):
    dns = struct.pack("!HHHHHH", i, 0x8180, 1, 8, 0, 0) + name(i) + struct.pack("!HH", 1, 1)
    dns += b"".join(b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 300, 4) + bytes([192, 0, 2, a]) for a in range(1, 9))
    udp = struct.pack("!HHHH", 53, 1024 + i, 8 + len(dns), 0) + dns
    ip = struct.pack("!BBHHHBBHII", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0, 0x0a000035, 0x0b000000 | i) + udp
    put(out, i, b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip)
print(f"capture: {n} packets")
PY
pcap="$work/naming.pcap"
count=$(cat "$work/count")
echo "file: $count packets, $(stat -c %s "$pcap") bytes on $(df --output=fstype "$work" | tail -1); load: $(cut -d' ' -f1-3 /proc/loadavg)"
probe() { "$build/tools/test/lumo_probe" classify "$pcap" >"$work/flows.txt"; }
reader_turns 3 per_second probe
echo "flows: $(wc -l <"$work/flows.txt"), by protocol:"
cut -f6 "$work/flows.txt" | sort | uniq -c | sort -rn
if [ -x "$build/bench/lumo_naming_bench" ]; then
  LUMO_BENCH_PCAP="$pcap" LUMO_BENCH_DNS8_PCAP="$work/dns8.pcap" "$build/bench/lumo_naming_bench" \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
fi
