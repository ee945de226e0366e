#!/bin/bash
# Voice, conferencing and chat traffic through the library alone
# (lumo_netservices_bench: the capture in memory, library calls only, one
# core) and through lumo_probe classify (reading the file, printing every
# flow), next to tshark (-r F -q) and tcpdump (-r F -w FILE, the floor of
# reading), run in turns, five rounds, medians printed. The capture: what
# tests/dpi_live/test_voice_live.py records (a sipp call, IRC logins to
# ngircd, a Zoom audio flow, TeamSpeak keep-alives) copied COPIES times on
# distinct address pairs plus as many flows of random first payloads
# (bench/dpi/mix_captures.py). Output files go to the capture's disk.
# Usage: voice_bench.sh BUILD_DIR [COPIES]   (Release build with -DSUITE_BENCH=ON)
set -euo pipefail
build=$(realpath "${1:?build dir}")
copies=${2:-2000}
here=$(dirname "$(realpath "$0")")
source "$here/bench_lib.sh"
live_mix "$here/../../tests/dpi_live/test_voice_live.py" VOICE_LIVE_KEEP "$copies"
echo "capture: $count packets, $(stat -c %s "$pcap") bytes on $(df --output=fstype "$work" | tail -1)," \
  "load before: $(cut -d' ' -f1-3 /proc/loadavg) (shared machine)"
declare -A rates
run() {  # name command... : one timed run, its packets per second appended
  local name=$1
  shift
  rates[$name]+="$(per_second "$@") "
}
for round in 1 2 3 4 5; do
  run lumo_probe "$build/tools/test/lumo_probe" classify "$pcap"
  run tshark tshark -r "$pcap" -q
  run tcpdump tcpdump -Z root -r "$pcap" -w "$work/copy.pcap"
done
for name in lumo_probe tshark tcpdump; do
  # shellcheck disable=SC2086
  echo "$name: median $(printf '%s\n' ${rates[$name]} | sort -n | sed -n 3p) pkt/s (runs: ${rates[$name]})"
done
LUMO_BENCH_PCAP="$pcap" "$build/bench/lumo_netservices_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "median"
flows_by_protocol 12
