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
source "$here/bench_lib.sh"
live_mix "$here/../../tests/dpi_live/test_p2p_remote_live.py" P2P_LIVE_KEEP "$copies"
echo "file: $(stat -c %s "$pcap") bytes on $(df --output=fstype "$work" | tail -1), load: $(cut -d' ' -f1-3 /proc/loadavg)"
reader_turns 3 per_second
flows_by_protocol 15
