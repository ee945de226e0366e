#!/usr/bin/env bash
# Receive rate of the vendor modules over the stand-ins' interface ports on
# a veth pair, next to the default module and to tcpdump: for each device,
# one orbixcap and one `tcpdump -w /dev/null` on the same interface while
# tcpreplay offers the same frames at each rate. Devices run in turns.
# Prints captured and dropped per device, size and rate.
#
#   bench/capture/vendor_rate.sh [BUILD_DIR] [FRAMES]
#
# Needs root. Uses a network namespace of its own and a private mount
# namespace for the stand-ins, both gone at the end.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
FRAMES=${2:-200000}
ORBIXCAP="$BUILD/tools/test/orbixcap"
WORK=$(mktemp -d /tmp/vendor_rate.XXXXXX)
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
source "$SRC/tests/lab/standin.sh"
lab_init
trap 'lab_cleanup; rm -rf "$WORK"' EXIT
lab_netns ns vrate
lab_veth "$ns" va vb
export FB_STANDIN_PORTS=va NT_STANDIN_ADAPTERS=va

make_frames() { /usr/bin/python3 "$SRC/bench/capture/mkframes.py" "$@"; }

printf "%-22s %-6s %-12s %8s %9s %9s %9s %9s %11s\n" device size rate sent captured dropped tcpdump tcpd_drop offered_pps
for size in 64 1514; do
  make_frames "$WORK/f$size.pcap" "$size" "$FRAMES"
  for rate in --pps=100000 --pps=300000 --topspeed; do
    for dev in "va" "fbcard:0:a00" "fbcard:0:a00 --flags 800" "nt:0" "nt:0 --flags 800"; do
      standin_exec "$BUILD" ip netns exec "$ns" "$ORBIXCAP" -i $dev -q -c "$FRAMES" -T 10 2>"$WORK/o.log" &
      o_pid=$!
      ip netns exec "$ns" tcpdump -i va -w /dev/null 2>"$WORK/t.log" &
      t_pid=$!
      for _ in $(seq 200); do
        grep -q '^ready' "$WORK/o.log" && grep -q 'listening on' "$WORK/t.log" && break
        sleep 0.05
      done
      ip netns exec "$ns" tcpreplay -i vb "$rate" "$WORK/f$size.pcap" >"$WORK/r.log" 2>&1
      sent=$(awk '/Successful packets:/ {print $3}' "$WORK/r.log")
      pps=$(awk '/^Rated:/ {print $(NF-1)}' "$WORK/r.log")
      wait "$o_pid" || true
      kill -TERM "$t_pid"
      wait "$t_pid" || true
      read -r o_got o_drop < <(awk '/^captured/ {print $2, $6}' "$WORK/o.log")
      t_got=$(awk '/packets captured/ {print $1}' "$WORK/t.log")
      t_drop=$(awk '/dropped by kernel/ {print $1}' "$WORK/t.log")
      name=${dev/ --flags 800/ chunk}
      [ "$dev" = va ] && name="default (va)"
      printf "%-22s %-6s %-12s %8s %9s %9s %9s %9s %11s\n" "$name" "$size" "${rate#--}" "$sent" "$o_got" "$o_drop" \
        "$t_got" "$t_drop" "$pps"
    done
  done
done
