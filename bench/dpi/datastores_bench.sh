#!/bin/bash
# Classification of database, cache, directory and service traffic next to
# tcpdump (the floor of reading) and tshark, over two captures:
#  - live: the captures and fixtures of tests/dpi_live/test_datastores_live.py
#    (PostgreSQL in clear and over TLS, RESP, Memcached, LDAP, and the scapy
#    fixtures of DCE/RPC, MongoDB, TDS, TNS, CQL, DRDA, MySQL, collectd),
#    copied COPIES times, each copy on its own address pair;
#  - random: RANDOM one-packet flows of random payloads (1 to 600 bytes) sent
#    to the ports of these protocols, TCP and UDP, each on its own address
#    pair: every packet is a first payload that all candidate dissectors see.
# Rates are packets per second of wall time on one core: the library alone
# (lumo_netservices_bench: the capture in memory, one detection call per
# packet), lumo_probe classify (reading the file, one line per flow),
# tcpdump -r F -w FILE and tshark -r F -q, run in turns, RUNS times; medians.
# Output files go to the same disk as the capture. With far more random flows
# than the default, the library figure is mostly the allocation of new flow
# records (one per packet there), not the dissectors.
# Usage: datastores_bench.sh BUILD_DIR [COPIES] [RANDOM] [RUNS]   (Release build)
set -euo pipefail
build=$(realpath "${1:?build dir}")
copies=${2:-1000}
random_flows=${3:-30000}
runs=${4:-5}
here=$(dirname "$(realpath "$0")")
source "$here/bench_lib.sh"
bench_work "${TMPDIR:-/var/tmp}"
mkdir "$work/live"
keep_live "$here/../../tests/dpi_live/test_datastores_live.py" DATASTORES_LIVE_KEEP "$work/live"
/usr/bin/python3 - "$work" "$copies" "$random_flows" <<'PY'
import glob, os, random, struct, sys
work, copies, flows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
header = struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1)

def write(path, frames):
    with open(path, "wb") as out:
        out.write(header)
        for n, f in enumerate(frames):
            out.write(struct.pack("<IIII", 1700000000 + n // 100000, n % 100000 * 10, len(f), len(f)) + f)
    open(path + ".count", "w").write(str(len(frames)))

live = []
for path in sorted(glob.glob(os.path.join(work, "live", "*.pcap"))):
    blob, at = open(path, "rb").read(), 24
    while at + 16 <= len(blob):
        (caplen,) = struct.unpack_from("<I", blob, at + 8)
        frame = blob[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if len(frame) > 38 and frame[12:14] == b"\x08\x00" and frame[23] in (6, 17):
            live.append(frame)

def copies_of(frames):
    for c in range(copies):
        for frame in frames:
            f = bytearray(frame)
            f[27] = f[31] = (c >> 8) & 0xff
            f[28] = f[32] = c & 0xff
            yield bytes(f)

write(os.path.join(work, "live.pcap"), list(copies_of(live)))
tcp_ports = [5432, 3306, 11211, 27017, 1433, 4949, 1521, 6379, 210, 10050, 548, 5672, 9042, 6789, 135, 4730, 1972,
             1099, 9092, 389, 988, 1494, 2598, 104, 1352, 50000]
udp_ports = [11211, 135, 389, 25826, 8612, 5683, 6000]
rng = random.Random(1)
frames = []
for i in range(flows):
    proto = 6 if i % 3 else 17
    dport = rng.choice(tcp_ports if proto == 6 else udp_ports)
    sport = 1024 + rng.randrange(60000)
    payload = rng.randbytes(rng.randrange(1, 600))
    if proto == 6:
        l4 = struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 0x50, 0x18, 65535, 0, 0) + payload
    else:
        l4 = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBHII", 0x45, 0, 20 + len(l4), 0, 0x4000, 64, proto, 0, 0x0b000000 | i, 0x0c000000 | i) + l4
    frames.append(b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip)
write(os.path.join(work, "random.pcap"), frames)
PY
echo "machine shared with other jobs; load: $(cut -d' ' -f1-3 /proc/loadavg); disk: $(df --output=fstype "$work" | tail -1)"
for name in live random; do
  pcap="$work/$name.pcap"
  count=$(cat "$pcap.count")
  echo "$name: $count packets, $(stat -c %s "$pcap") bytes"
  four_readers lumo_netservices_bench "$runs" "  "
  echo "  median: library $b pkt/s ($((b / s))x tshark), lumo_probe classify $l pkt/s ($((l / s))x tshark)," \
    "tcpdump -r F -w FILE $c pkt/s, tshark -r F -q $s pkt/s"
  echo "  flows by protocol (last lumo_probe run):"
  "$build/tools/test/lumo_probe" classify "$pcap" | cut -f6 | sort | uniq -c | sort -rn | head -8 | sed 's/^/   /'
done
