#!/bin/bash
# Classification of web traffic next to tcpdump (reading floor) and tshark.
# The capture: the live captures of tests/dpi_live (HTTP, TLS 1.3 and 1.2,
# DTLS, QUIC) copied COPIES times with distinct client ports, plus as many
# flows of random first payloads (TCP and UDP), each flow's packets kept
# together. web_dump reads the file with libpcap and runs every packet
# through lumo_detection_process_packet with all dissectors registered.
# Usage: web_bench.sh BUILD_DIR [COPIES]   (build with -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
build=$(realpath "${1:?build dir}")
copies=${2:-2000}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
WEB_LIVE_KEEP="$work" SUITE_BINARY_DIR="$build" /usr/bin/python3 "$here/../../tests/dpi_live/test_web_live.py" >/dev/null
/usr/bin/python3 "$here/mix_captures.py" "$work" "$copies"
pcap="$work/mixed.pcap"
count=$(cat "$work/count")
echo "file: $(stat -c %s "$pcap") bytes on $(df --output=fstype "$work" | tail -1)"
per_second() {  # command... -> packets per second of its wall time
  local s e
  s=$(date +%s%N)
  "$@" >/dev/null 2>&1
  e=$(date +%s%N)
  echo $((count * 1000000000 / (e - s)))
}
for run in 1 2 3; do
  echo "run $run: web_dump $(per_second "$build/dpi/web_dump" "$pcap") pkt/s," \
    "tcpdump -r F -w FILE $(per_second tcpdump -Z root -r "$pcap" -w "$work/copy.pcap") pkt/s," \
    "tshark -r F -q $(per_second tshark -r "$pcap" -q) pkt/s"
done
for run in 1 2 3; do
  echo "run $run: openssl speed (1 s each):"
  openssl speed -seconds 1 -evp aes-128-gcm 2>/dev/null | tail -1
  openssl speed -seconds 1 -evp sha256 2>/dev/null | tail -1
done
