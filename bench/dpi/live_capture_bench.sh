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
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
IFS=: read -ra live_tests <<<"$live_test"
IFS=: read -ra keep_envs <<<"$keep_env"
for i in "${!live_tests[@]}"; do
  mkdir -p "$work/live/$i"
  env "${keep_envs[$i]}=$work/live/$i" SUITE_BINARY_DIR="$build" /usr/bin/python3 "${live_tests[$i]}" >/dev/null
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
rate() {  # command... -> packets per second of its wall time
  local start=$EPOCHREALTIME
  "$@" >"$work/out.txt" 2>&1
  awk -v n="$count" -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d\n", n / (b - a) }'
}
median() { tr ' ' '\n' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
library() {  # packets per second of CPU time, in memory
  LUMO_BENCH_PCAP="$pcap" "$build/bench/$bench" --benchmark_min_time=2 2>/dev/null |
    sed -n 's/.*items_per_second=\([0-9.]*\)\([kM]\)\/s.*/\1 \2/p' |
    awk '{ printf "%d\n", $1 * ($2 == "M" ? 1000000 : 1000) }'
}
lib=() lumo=() copy=() shark=()
for run in $(seq "$runs"); do
  lib+=("$(library)")
  lumo+=("$(rate "$build/tools/test/lumo_probe" classify "$pcap")")
  copy+=("$(rate tcpdump -Z root -r "$pcap" -w "$work/copy.pcap")")
  shark+=("$(rate tshark -r "$pcap" -q)")
  echo "run $run: library ${lib[-1]} pkt/s, lumo_probe classify ${lumo[-1]} pkt/s, tcpdump -r F -w FILE ${copy[-1]} pkt/s, tshark -r F -q ${shark[-1]} pkt/s"
done
b=$(echo "${lib[*]}" | median) l=$(echo "${lumo[*]}" | median)
c=$(echo "${copy[*]}" | median) s=$(echo "${shark[*]}" | median)
echo "median: library $b pkt/s ($((b / s))x tshark, target 20x), lumo_probe $l pkt/s ($((l / s))x)," \
  "tcpdump $c pkt/s, tshark $s pkt/s"
