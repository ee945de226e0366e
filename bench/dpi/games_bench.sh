#!/bin/bash
# Classification of game, device and discovery traffic next to tcpdump
# (reading floor) and tshark. The capture: the captures and fixtures of
# tests/dpi_live/test_games_devices_live.py (SSDP, MikroTik, SLP, TiVoConnect,
# RakNet, game flows) and flows of random first payloads on game and device
# ports, all copied COPIES times on distinct address pairs, plus as many flows
# of random first payloads on random ports. lumo_probe classify (one thread:
# the rate is per core) reads the file with every dissector registered and
# prints one line per flow. Output files are written to the same disk as the
# capture.
# Usage: games_bench.sh BUILD_DIR [COPIES]   (build with -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
build=$(realpath "${1:?build dir}")
copies=${2:-2000}
here=$(dirname "$(realpath "$0")")
source "$here/bench_lib.sh"
bench_work "${TMPDIR:-/var/tmp}"
keep_live "$here/../../tests/dpi_live/test_games_devices_live.py" GAMES_LIVE_KEEP "$work"
/usr/bin/python3 - "$work/gameports.pcap" <<'PY'
import random, struct, sys
ports = [3074, 1119, 19132, 27015, 27036, 5678, 1900, 427, 2190, 22023, 10012, 61088, 7351, 10001, 3702, 6667,
         9999, 5222, 11095, 4403, 5100, 7777, 20011, 22102, 6112, 5055, 24100, 5555, 3724, 7500, 12301, 7080]
rng = random.Random(7)
out = open(sys.argv[1], "wb")
out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
n = 0
for i in range(4 * len(ports)):
    dport, proto = ports[i % len(ports)], (17, 17, 17, 6)[i % 4]
    sport = 40000 + i
    for k in range(rng.randrange(1, 4)):
        payload = bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 1400)))
        if proto == 6:
            l4 = struct.pack("!HHIIBBHHH", sport, dport, 1 + k * 2000, 0, 0x50, 0x18, 65535, 0, 0) + payload
        else:
            l4 = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
        # Each flow its own address pair (the mixer rewrites the middle bytes).
        ip = struct.pack("!BBHHHBBHII", 0x45, 0, 20 + len(l4), 0, 0x4000, 64, proto, 0, 0x0a000000 | i,
                         0x0b000000 | i) + l4
        frame = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip
        out.write(struct.pack("<IIII", 1000 + n, 0, len(frame), len(frame)) + frame)
        n += 1
PY
mixed_capture "$work" "$copies"
echo "file: $(stat -c %s "$pcap") bytes on $(df --output=fstype "$work" | tail -1), load: $(cut -d' ' -f1-3 /proc/loadavg)"
reader_turns 5 per_second
flows_by_protocol 20
