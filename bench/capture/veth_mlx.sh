#!/usr/bin/env bash
# Live capture of 64-byte frames on a veth pair through the "mlx" module
# over the stand-in verbs provider, with one queue and with four
# (ORBIX_RSS=4, --all-channels), beside the default module and tcpdump:
# all four capture the same traffic in the same run (each process has its
# own stand-in adapter reading the interface), each writing a file on the
# same disk. trafgen senders drive the peer end. Per run: what the device
# carried and what each kept; medians close the output.
#
#   bench/capture/veth_mlx.sh [BUILD_DIR] [RUNS] [FRAMES]
#   SENDERS=4  OUT=/var/tmp
#
# Needs root, trafgen (Debian netsniff-ng), tcpdump, capinfos.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
RUNS=${2:-5}
FRAMES=${3:-2000000}
SENDERS=${SENDERS:-4}
ORBIXCAP="$BUILD/tools/test/orbixcap"
WORK=$(mktemp -d "${OUT:-/var/tmp}/orbix_mlx.XXXXXX")
chmod 755 "$WORK"
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
lab_init
trap 'lab_cleanup; rm -rf "$WORK"' EXIT
lab_netns ns mlxlive
lab_veth "$ns" va vb
lab_exec "$ns" ip link set va address 02:00:00:00:00:02
MLXENV=(env VERBS_STANDIN_NETDEVS=va LD_LIBRARY_PATH="$BUILD/capture/modules/standin/mlx")

cat >"$WORK/frame.cfg" <<'EOF'
{
  0x02,0x00,0x00,0x00,0x00,0x02, 0x02,0x00,0x00,0x00,0x00,0x01, c16(0x0800),
  0x45,0x00,c16(50), drnd(2), 0x00,0x00, 64, 17, csumip(14,33),
  10,0,0,1, 10,0,0,2,
  drnd(2), c16(9), c16(30), c16(0),
  fill(0x55, 22)
}
EOF
rx_packets() { ip netns exec "$ns" cat /sys/class/net/va/statistics/rx_packets; }
pcap_count() { capinfos -c -M -T -r "$1" 2>/dev/null | awk -F'\t' 'NF > 1 {print $2; exit}'; }
wait_line() { for _ in $(seq 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done; return 1; }

declare -A kept
for run in $(seq "$RUNS"); do
  d="$WORK/r$run"
  mkdir -p "$d"
  setsid ip netns exec "$ns" "$ORBIXCAP" -i va -q -w "$d/default.pcap" -T 15 2>"$d/default.log" &
  p1=$!
  setsid ip netns exec "$ns" "${MLXENV[@]}" "$ORBIXCAP" -i mlx:mlx5_0 --promisc -q -w "$d/mlx1.pcap" -T 15 2>"$d/mlx1.log" &
  p2=$!
  setsid ip netns exec "$ns" "${MLXENV[@]}" ORBIX_RSS=4 "$ORBIXCAP" -i mlx:mlx5_0 --promisc --all-channels -q \
    -w "$d/mlx4.pcap" -T 15 2>"$d/mlx4.log" &
  p3=$!
  setsid ip netns exec "$ns" tcpdump -i va -Q in -w "$d/tcpdump.pcap" 2>"$d/tcpdump.log" &
  p4=$!
  for f in default mlx1 mlx4; do wait_line "$d/$f.log" '^ready'; done
  wait_line "$d/tcpdump.log" 'listening on'
  before=$(rx_packets)
  lab_exec "$ns" trafgen -i "$WORK/frame.cfg" -o vb -P "$SENDERS" -n "$FRAMES" --no-sock-mem -Q -C >"$d/trafgen.log" 2>&1 ||
    { cat "$d/trafgen.log" >&2; echo "veth_mlx.sh: trafgen failed in run $run" >&2; exit 1; }
  carried=$(($(rx_packets) - before))
  # The captures end with 0 whatever they lost; anything else is a failed
  # run whose counts are not kept.
  for p in "$p1:default" "$p2:mlx1" "$p3:mlx4"; do
    wait "${p%%:*}" || { cat "$d/${p#*:}.log" >&2; echo "veth_mlx.sh: capture ${p#*:} failed in run $run" >&2; exit 1; }
  done
  sleep 1
  kill "$p4"
  wait "$p4" || true
  line="run $run carried $carried"
  for f in default mlx1 mlx4 tcpdump; do
    n=$(pcap_count "$d/$f.pcap")
    kept[$f]+="$n "
    line+=" $f $n"
  done
  echo "$line"
  grep '^ring ' "$d/mlx4.log" | paste -s -d' ' | sed 's/^/  mlx4 /'
  rm -rf "$d"
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
for f in default mlx1 mlx4 tcpdump; do echo "median kept $f $(echo "${kept[$f]}" | median)"; done
