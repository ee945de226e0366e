#!/bin/bash
# One family's live captures classified by the library (BENCH, a Google
# Benchmark program reading LUMO_BENCH_PCAP: the capture in memory, library
# calls only) and by lumo_probe (reading the file, printing every flow), next
# to tcpdump copying the file (the floor of reading) and tshark. The
# captures are those the family's live test (LIVE_TEST, keeping them in the
# folder named by KEEP_ENV; several tests and variables may be given, ':'
# between them) writes, their IPv4 frames repeated COPIES times,
# each repetition on its own IPv4 addresses so that every flow is new to the
# library. Figures are medians of RUNS turns, output to a file in the same
# temporary folder. The family's own script names the four.
# Usage: live_capture_bench.sh BUILD_DIR LIVE_TEST KEEP_ENV BENCH [COPIES] [RUNS]   (Release build)
set -euo pipefail
build=$(realpath "${1:?build dir}")
live_test=${2:?live test}
keep_env=${3:?variable}
bench=${4:?benchmark program}
copies=${5:-3000}
runs=${6:-5}
source "$(dirname "$(realpath "$0")")/bench_lib.sh"
bench_work
IFS=: read -ra live_tests <<<"$live_test"
IFS=: read -ra keep_envs <<<"$keep_env"
for i in "${!live_tests[@]}"; do
  mkdir -p "$work/live/$i"
  keep_live "${live_tests[$i]}" "${keep_envs[$i]}" "$work/live/$i"
done
/usr/bin/python3 - "$work" "$copies" <<'PY'
import glob, os, struct, sys
work, copies = sys.argv[1], int(sys.argv[2])
frames = []  # Ethernet frames carrying IPv4, in capture order
for path in sorted(glob.glob(os.path.join(work, "live", "**", "*.pcap"), recursive=True)):
    blob = open(path, "rb").read()
    pos = 24
    while pos + 16 <= len(blob):
        (caplen,) = struct.unpack_from("<I", blob, pos + 8)
        frame = blob[pos + 16:pos + 16 + caplen]
        pos += 16 + caplen
        if frame[12:14] == b"\x08\x00":
            frames.append(frame)
with open(os.path.join(work, "capture.pcap"), "wb") as out:
    out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    total = 0
    for copy in range(copies):
        tag = struct.pack("!H", copy)
        for frame in frames:
            # The middle two bytes of the source and destination address.
            f = frame[:27] + tag + frame[29:31] + tag + frame[33:]
            out.write(struct.pack("<IIII", 1700000000 + total // 100000, total % 100000, len(f), len(f)) + f)
            total += 1
open(os.path.join(work, "count"), "w").write(str(total))
print(f"capture: {total} packets, {len(frames)} per copy")
PY
pcap="$work/capture.pcap"
count=$(cat "$work/count")
# BENCH_KEEP_CAPTURE=FILE keeps a copy of the mixed capture, for profiling.
if [ -n "${BENCH_KEEP_CAPTURE:-}" ]; then cp "$pcap" "$BENCH_KEEP_CAPTURE"; fi
echo "file: $(stat -c %s "$pcap") bytes on $(df --output=fstype "$work" | tail -1); load: $(cut -d' ' -f1-3 /proc/loadavg)"
four_readers "$bench" "$runs"
echo "median: library $b pkt/s ($((b / s))x tshark, target 20x), lumo_probe $l pkt/s ($((l / s))x)," \
  "tcpdump $c pkt/s, tshark $s pkt/s"
