#!/usr/bin/env bash
# Forwarding rate between two veth pairs: tcpreplay offers the frames on vb,
# they arrive on va, a forwarder moves them from va to vc, and vd (vc's
# peer) counts what arrived. Forwarders, in turns on the same traffic:
#   twinsieve  twinsieve -i va -o vc -d 1 (de-duplication on; the frames are
#              all different, so every one is to be forwarded)
#   bridge     a Linux bridge with va and vc as its ports (bridged frames
#              not passed to netfilter in the bench's namespace, which would
#              drop the frames' zero IP checksums)
#   mirred     tc: va's ingress redirected to vc's egress (u32 match-all +
#              mirred)
# Per run: frames sent, frames arrived, lost (sent - arrived), and the
# arrival rate (arrived / time from the first send to the last arrival).
# Prints every run, then the medians.
#
#   bench/twinsieve/forward_rate.sh [BUILD_DIR] [FRAMES] [RUNS]
#   SIZES='64 1514'  RATE=--topspeed  MODES='twinsieve bridge mirred'
#
# Needs root. Uses a network namespace of its own, removed at the end.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
FRAMES=${2:-200000}
RUNS=${3:-3}
SIZES=${SIZES:-64 1514}
RATE=${RATE:---topspeed}
MODES=${MODES:-twinsieve bridge mirred}
TWINSIEVE="$BUILD/tools/twinsieve/twinsieve"
WORK=$(mktemp -d /var/tmp/ts_rate.XXXXXX)
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
lab_init
trap 'lab_cleanup; rm -rf "$WORK"' EXIT
lab_netns ns tsrate
lab_veth "$ns" va vb
lab_veth "$ns" vc vd
rx() { ip netns exec "$ns" cat /sys/class/net/vd/statistics/rx_packets; }
now() { date +%s.%N; }

start_mode() {
  case "$1" in
    twinsieve)
      ip netns exec "$ns" "$TWINSIEVE" -i va -o vc -d 1 >"$WORK/ts.out" 2>"$WORK/ts.err" &
      echo $! >"$WORK/ts.pid"
      for _ in $(seq 200); do grep -q '^Absolute Stats' "$WORK/ts.err" && break; sleep 0.05; done
      ;;
    bridge)
      ip -n "$ns" link add br0 type bridge
      ip -n "$ns" link set va master br0
      ip -n "$ns" link set vc master br0
      ip netns exec "$ns" sysctl -qw net.ipv6.conf.br0.disable_ipv6=1
      ip -n "$ns" link set br0 up
      ip netns exec "$ns" sysctl -qw net.bridge.bridge-nf-call-iptables=0 net.bridge.bridge-nf-call-ip6tables=0 \
        net.bridge.bridge-nf-call-arptables=0 2>/dev/null || true
      sleep 1
      ;;
    mirred)
      ip netns exec "$ns" tc qdisc add dev va ingress
      ip netns exec "$ns" tc filter add dev va parent ffff: protocol all u32 match u32 0 0 \
        action mirred egress redirect dev vc
      ;;
  esac
}

stop_mode() {
  case "$1" in
    twinsieve)
      kill -INT "$(cat "$WORK/ts.pid")"
      wait "$(cat "$WORK/ts.pid")" 2>/dev/null || true
      ;;
    bridge) ip -n "$ns" link del br0 ;;
    mirred) ip netns exec "$ns" tc qdisc del dev va ingress ;;
  esac
}

row() { printf "%-10s %-5s %-4s %8s %8s %8s %10s\n" "$@"; }
row mode size run sent arrived lost arrived_pps
: >"$WORK/all"
for size in $SIZES; do
  /usr/bin/python3 "$SRC/bench/capture/mkframes.py" "$WORK/f$size.pcap" "$size" "$FRAMES"
  for run in $(seq "$RUNS"); do
    for mode in $MODES; do
      start_mode "$mode"
      before=$(rx)
      t0=$(now)
      ip netns exec "$ns" tcpreplay -i vb "$RATE" "$WORK/f$size.pcap" >"$WORK/r.log" 2>&1
      sent=$(awk '/Successful packets:/ {print $3}' "$WORK/r.log")
      # The last arrival: when vd's counter stopped moving (half a second still).
      last=$(rx) t_last=$(now)
      while sleep 0.5; do
        cur=$(rx)
        [ "$cur" = "$last" ] && break
        last=$cur t_last=$(now)
      done
      stop_mode "$mode"
      arrived=$((last - before))
      pps=$(awk -v n="$arrived" -v a="$t0" -v b="$t_last" 'BEGIN {printf "%.0f", n / (b - a)}')
      row "$mode" "$size" "$run" "$sent" "$arrived" $((sent - arrived)) "$pps" | tee -a "$WORK/all"
    done
  done
done
echo
echo "medians (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
row mode size "" sent arrived lost arrived_pps
for size in $SIZES; do
  for mode in $MODES; do
    awk -v m="$mode" -v s="$size" '$1 == m && $2 == s {print $4, $5, $6, $7}' "$WORK/all" |
      /usr/bin/python3 -c '
import statistics, sys
cols = list(zip(*(map(int, l.split()) for l in sys.stdin)))
print(" ".join(str(int(statistics.median(c))) for c in cols))' |
      { read -r s a l p; row "$mode" "$size" "" "$s" "$a" "$l" "$p"; }
  done
done
