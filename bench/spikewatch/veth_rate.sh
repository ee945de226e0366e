#!/usr/bin/env bash
# Receive rate of spikewatch beside tcpdump on a veth: tcpreplay offers the
# same frames on vb at each rate, and va is read by spikewatch (default
# module, -w 1000 -l 10000 -t 50, bursts logged to a file) or by
# `tcpdump -w /dev/null`, in turns. Per run: frames sent, frames the reader
# got, frames it counted lost, and its rate (got / time from the first send
# to the last frame seen). Prints every run, then the medians.
#
#   bench/spikewatch/veth_rate.sh [BUILD_DIR] [FRAMES] [RUNS]
#   SIZES='64 1514'  RATES='--pps=100000 --pps=300000 --topspeed'
#
# Needs root. Uses a network namespace of its own, removed at the end.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
FRAMES=${2:-200000}
RUNS=${3:-3}
SIZES=${SIZES:-64 1514}
RATES=${RATES:---pps=100000 --pps=300000 --topspeed}
SPIKEWATCH="$BUILD/tools/spikewatch/spikewatch"
WORK=$(mktemp -d /var/tmp/sw_rate.XXXXXX)
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
lab_init
trap 'lab_cleanup; rm -rf "$WORK"' EXIT
lab_netns ns swrate
lab_veth "$ns" va vb
now() { date +%s.%N; }
rx() { ip netns exec "$ns" cat /sys/class/net/va/statistics/rx_packets; }

# Waits until va's receive counter has stayed still for half a second;
# prints the time of its last change.
settle() {
  local last t_last cur
  last=$(rx) t_last=$(now)
  while sleep 0.5; do
    cur=$(rx)
    [ "$cur" = "$last" ] && break
    last=$cur t_last=$(now)
  done
  echo "$t_last"
}

run_spikewatch() {
  ip netns exec "$ns" "$SPIKEWATCH" -i va -w 1000 -l 10000 -t 50 -p "$WORK/bursts.log" -v >"$WORK/sw.out" 2>&1 &
  local pid=$!
  for _ in $(seq 300); do grep -q '^Bursts detection on va' "$WORK/sw.out" && break; sleep 0.05; done
  local t0 t1
  t0=$(now)
  ip netns exec "$ns" tcpreplay -i vb "$1" "$2" >"$WORK/r.log" 2>&1
  t1=$(settle)
  sleep 1.2  # one more statistics line after the last frame
  kill -INT "$pid"
  wait "$pid" || true
  local got lost
  got=$(awk '/packets processed/ {print $1}' "$WORK/sw.out")
  lost=$(sed -n 's/.*\]\[\([0-9'"'"']*\) lost .*/\1/p' "$WORK/sw.out" | tail -1 | tr -d "'")
  echo "$got ${lost:-0} $t0 $t1"
}

run_tcpdump() {
  # -Z root: tcpdump would otherwise hand /dev/null to its own user.
  ip netns exec "$ns" tcpdump -Z root -i va -w /dev/null 2>"$WORK/t.log" &
  local pid=$!
  for _ in $(seq 300); do grep -q 'listening on' "$WORK/t.log" && break; sleep 0.05; done
  local t0 t1
  t0=$(now)
  ip netns exec "$ns" tcpreplay -i vb "$1" "$2" >"$WORK/r.log" 2>&1
  t1=$(settle)
  sleep 0.5
  kill -INT "$pid"
  wait "$pid" || true
  echo "$(awk '/packets captured/ {print $1}' "$WORK/t.log") $(awk '/dropped by kernel/ {print $1}' "$WORK/t.log") $t0 $t1"
}

row() { printf "%-10s %-5s %-13s %-4s %8s %8s %8s %10s\n" "$@"; }
row reader size rate run sent got lost got_pps
: >"$WORK/all"
for size in $SIZES; do
  /usr/bin/python3 "$SRC/bench/capture/mkframes.py" "$WORK/f$size.pcap" "$size" "$FRAMES"
  for rate in $RATES; do
    for run in $(seq "$RUNS"); do
      for reader in spikewatch tcpdump; do
        read -r got lost t0 t1 < <("run_$reader" "$rate" "$WORK/f$size.pcap")
        sent=$(awk '/Successful packets:/ {print $3}' "$WORK/r.log")
        pps=$(awk -v n="$got" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.0f", n / (b - a)}')
        row "$reader" "$size" "${rate#--}" "$run" "$sent" "$got" "$lost" "$pps" | tee -a "$WORK/all"
      done
    done
  done
done
echo
echo "medians (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
row reader size rate "" sent got lost got_pps
for size in $SIZES; do
  for rate in $RATES; do
    for reader in spikewatch tcpdump; do
      awk -v m="$reader" -v s="$size" -v r="${rate#--}" '$1 == m && $2 == s && $3 == r {print $5, $6, $7, $8}' "$WORK/all" |
        /usr/bin/python3 -c '
import statistics, sys
cols = list(zip(*(map(int, l.split()) for l in sys.stdin)))
print(" ".join(str(int(statistics.median(c))) for c in cols))' |
        { read -r s g l p; row "$reader" "$size" "${rate#--}" "" "$s" "$g" "$l" "$p"; }
    done
  done
done
