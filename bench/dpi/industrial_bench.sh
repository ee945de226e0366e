#!/bin/bash
# Classification of industrial, building-control, grid and metering traffic
# next to tcpdump (reading floor) and tshark. The capture: the live captures
# and fixtures of tests/dpi_live/test_industrial_live.py (pymodbus client and
# server, and the fixtures of the other protocols) copied COPIES times on
# distinct address pairs, plus as many flows of random first payloads.
# lumo_probe classify reads the file with every dissector registered and
# prints one line per flow; the three programs run in turns, RUNS times, and
# the medians are printed. Output files are written to the same disk as the
# capture. lumo_probe is single-threaded: its rate is the rate per core,
# its own flow table and output included; the library's rate alone on the
# same capture (in memory, flows in a flat table) comes from
# lumo_detection_bench's BM_ClassifyCapture (target lumo_detection_bench).
# Usage: industrial_bench.sh BUILD_DIR [COPIES] [RUNS]   (build with -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
build=$(realpath "${1:?build dir}")
copies=${2:-2000}
runs=${3:-5}
here=$(dirname "$(realpath "$0")")
source "$here/bench_lib.sh"
live_mix "$here/../../tests/dpi_live/test_industrial_live.py" INDUSTRIAL_LIVE_KEEP "$copies"
echo "file: $count packets, $(stat -c %s "$pcap") bytes on $(df --output=fstype "$work" | tail -1), load: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/lumo"; : >"$work/tcpdump"; : >"$work/tshark"
for run in $(seq "$runs"); do
  per_second "$build/tools/test/lumo_probe" classify "$pcap" >>"$work/lumo"
  per_second tcpdump -Z root -r "$pcap" -w "$work/copy.pcap" >>"$work/tcpdump"
  per_second tshark -r "$pcap" -q >>"$work/tshark"
done
lumo=$(median <"$work/lumo"); td=$(median <"$work/tcpdump"); ts=$(median <"$work/tshark")
echo "medians of $runs runs (pkt/s): lumo_probe classify $lumo, tcpdump -r F -w FILE $td, tshark -r F -q $ts"
awk -v l="$lumo" -v d="$td" -v s="$ts" 'BEGIN {printf "lumo/tshark %.1fx, lumo/tcpdump %.2fx\n", l / s, l / d}'
if [ -x "$build/bench/lumo_detection_bench" ]; then
  LUMO_BENCH_PCAP="$pcap" "$build/bench/lumo_detection_bench" --benchmark_filter=BM_ClassifyCapture \
    --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "median"
fi
flows_by_protocol 25
