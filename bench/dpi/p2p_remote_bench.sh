#!/bin/bash
# Classification of peer-to-peer, mining and remote-access traffic next to
# tcpdump (reading floor) and tshark. The capture: the live captures and
# fixtures of tests/dpi_live/test_p2p_remote_live.py (rsync, SOCKS5, Telnet,
# BitTorrent, Stratum, remote desktops) copied COPIES times on distinct
# address pairs, plus as many flows of random first payloads. lumo_probe
# classify reads the file with every dissector registered and prints one line
# per flow. Output files are written to the same disk as the capture.
# Usage: p2p_remote_bench.sh BUILD_DIR [COPIES]   (build with -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
build=$(realpath "${1:?build dir}")
copies=${2:-2000}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d -p "${TMPDIR:-/var/tmp}")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
P2P_LIVE_KEEP="$work" SUITE_BINARY_DIR="$build" /usr/bin/python3 "$here/../../tests/dpi_live/test_p2p_remote_live.py" >/dev/null
/usr/bin/python3 "$here/mix_captures.py" "$work" "$copies"
pcap="$work/mixed.pcap"
count=$(cat "$work/count")
echo "file: $(stat -c %s "$pcap") bytes on $(df --output=fstype "$work" | tail -1), load: $(cut -d' ' -f1-3 /proc/loadavg)"
per_second() {  # command... -> packets per second of its wall time
  local s e
  s=$(date +%s%N)
  "$@" >"$work/out" 2>&1
  e=$(date +%s%N)
  echo $((count * 1000000000 / (e - s)))
}
for run in 1 2 3; do
  echo "run $run: lumo_probe classify $(per_second "$build/tools/test/lumo_probe" classify "$pcap") pkt/s," \
    "tcpdump -r F -w FILE $(per_second tcpdump -Z root -r "$pcap" -w "$work/copy.pcap") pkt/s," \
    "tshark -r F -q $(per_second tshark -r "$pcap" -q) pkt/s"
done
echo "flows by protocol (last lumo_probe run):"
"$build/tools/test/lumo_probe" classify "$pcap" | cut -f6 | sort | uniq -c | sort -rn | head -15
