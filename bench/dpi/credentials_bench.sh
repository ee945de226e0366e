#!/bin/bash
# The login dissectors (SSH, Kerberos, IMAP, POP3, SMTP, FTP): flows per
# second per core through the library, then a merged capture classified by
# lumo_probe next to tshark (-r F -q) and tcpdump (-r F -w FILE, the floor of
# reading), run in turns. The captures come from the live tests
# (tests/dpi_live/test_mail_live.py, test_ssh_kerberos_live.py); the merged
# file repeats each of their flows COPIES times on distinct address pairs.
# Usage: credentials_bench.sh BUILD_DIR [COPIES]   (build with -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
build=$(realpath "${1:?build dir}")
copies=${2:-2000}
here=$(dirname "$(realpath "$0")")
source "$here/bench_lib.sh"
bench_work
for t in test_mail_live.py test_ssh_kerberos_live.py; do
  CRED_LIVE_KEEP="$work" SUITE_BINARY_DIR="$build" /usr/bin/python3 "$here/../../tests/dpi_live/$t" >/dev/null
done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
LUMO_CRED_PCAP_DIR="$work" "$build/bench/lumo_credentials_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "median|Benchmark"
/usr/bin/python3 - "$work" "$copies" <<'PY'
import glob, os, struct, sys
work, copies = sys.argv[1], int(sys.argv[2])
flows = []
for path in sorted(glob.glob(os.path.join(work, "*.pcap"))):
    data = open(path, "rb").read()
    at, frames = 24, []
    while at + 16 <= len(data):
        caplen = struct.unpack("<I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if len(frame) > 38 and frame[12:14] == b"\x08\x00" and frame[23] in (6, 17):
            frames.append(frame)
    flows.append(frames)
out = open(os.path.join(work, "merged.pcap"), "wb")
out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
n = 0
for c in range(copies):
    for frames in flows:
        for frame in frames:
            f = bytearray(frame)
            # Every copy on its own address (both ends of the loopback
            # captures share it); the ports stay as captured.
            f[27] = f[31] = (c >> 8) & 0xff
            f[28] = f[32] = c & 0xff
            out.write(struct.pack("<IIII", 1000 + n // 1000, (n % 1000) * 1000, len(f), len(f)) + bytes(f))
            n += 1
print(f"merged capture: {n} packets")
open(os.path.join(work, "count"), "w").write(str(n))
PY
pcap="$work/merged.pcap"
count=$(cat "$work/count")
echo "file: $(stat -c %s "$pcap") bytes on $(df --output=fstype "$work" | tail -1)"
reader_turns 3 per_second_cpu
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
