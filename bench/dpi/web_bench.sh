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
source "$here/bench_lib.sh"
bench_work
keep_live "$here/../../tests/dpi_live/test_web_live.py" WEB_LIVE_KEEP "$work"
mixed_capture "$work" "$copies"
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
