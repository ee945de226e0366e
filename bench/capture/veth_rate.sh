#!/usr/bin/env bash
# Receive rate on a veth pair: for each device, one orbixcap and one
# `tcpdump -w /dev/null` on the same interface while tcpreplay offers the
# same frames at each rate. Devices run in turns. The default module reads
# the interface itself; "fbcard:" and "nt:" read it through the stand-in
# libraries' interface ports. Prints captured and dropped per run, then the
# medians per device, size and rate.
#
#   bench/capture/veth_rate.sh [BUILD_DIR] [FRAMES] [RUNS]
#
#   DEVICES='va|fbcard:0:a00|...'   devices to run, orbixcap arguments each
#                                   (default: the default module, fbcard
#                                   packet and chunk, nt packet and segment)
#   SIZES='64 1514'  RATES='--pps=100000 --pps=300000 --topspeed'
#
# Needs root. Uses a network namespace of its own and a private mount
# namespace for the stand-ins, both gone at the end.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
FRAMES=${2:-200000}
RUNS=${3:-1}
DEVICES=${DEVICES:-va|fbcard:0:a00|fbcard:0:a00 --flags 800|nt:0|nt:0 --flags 800}
SIZES=${SIZES:-64 1514}
RATES=${RATES:---pps=100000 --pps=300000 --topspeed}
ORBIXCAP="$BUILD/tools/test/orbixcap"
WORK=$(mktemp -d /tmp/orbix_rate.XXXXXX)
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
source "$SRC/tests/lab/standin.sh"
lab_init
trap 'lab_cleanup; rm -rf "$WORK"' EXIT
lab_netns ns rate
lab_veth "$ns" va vb
export FB_STANDIN_PORTS=va NT_STANDIN_ADAPTERS=va

name_of() {
  case "$1" in
    va) echo "default" ;;
    *" --flags 800") echo "${1% --flags 800} chunk" ;;
    *) echo "$1" ;;
  esac
}

row() { printf "%-18s %-5s %-11s %8s %9s %9s %9s %9s %11s\n" "$@"; }
row device size rate sent captured dropped tcpdump tcpd_drop offered_pps
IFS='|' read -r -a devs <<<"$DEVICES"
: >"$WORK/all"
for size in $SIZES; do
  /usr/bin/python3 "$SRC/bench/capture/mkframes.py" "$WORK/f$size.pcap" "$size" "$FRAMES"
  for rate in $RATES; do
    for run in $(seq "$RUNS"); do
      for dev in "${devs[@]}"; do
        # orbixcap stops at the last frame, or 10 s after its last one when
        # frames were lost.
        standin_exec "$BUILD" ip netns exec "$ns" "$ORBIXCAP" -i $dev -q -c "$FRAMES" -T 10 2>"$WORK/o.log" &
        o_pid=$!
        # -Z root: tcpdump would otherwise hand /dev/null to its own user.
        # It too stops at the last frame; what it has not read 10 s after
        # orbixcap is done counts as lost.
        ip netns exec "$ns" tcpdump -Z root -i va -c "$FRAMES" -w /dev/null 2>"$WORK/t.log" &
        t_pid=$!
        for _ in $(seq 400); do
          grep -q '^ready' "$WORK/o.log" && grep -q 'listening on' "$WORK/t.log" && break
          sleep 0.05
        done
        ip netns exec "$ns" tcpreplay -i vb "$rate" "$WORK/f$size.pcap" >"$WORK/r.log" 2>&1
        sent=$(awk '/Successful packets:/ {print $3}' "$WORK/r.log")
        pps=$(awk '/^Rated:/ {print $(NF-1)}' "$WORK/r.log")
        # orbixcap ends with 0 when it stops, whatever it lost; anything else
        # is a failed run whose counts are not kept.
        wait "$o_pid" || { cat "$WORK/o.log" >&2; echo "veth_rate.sh: orbixcap -i $dev failed" >&2; exit 1; }
        [ -n "$sent" ] || { cat "$WORK/r.log" >&2; echo "veth_rate.sh: tcpreplay reported nothing sent" >&2; exit 1; }
        for _ in $(seq 200); do kill -0 "$t_pid" 2>/dev/null || break; sleep 0.05; done
        kill -TERM "$t_pid" 2>/dev/null || true
        wait "$t_pid" || true
        read -r o_got o_drop < <(awk '/^captured/ {print $2, $6}' "$WORK/o.log")
        t_got=$(awk '/packets captured/ {print $1}' "$WORK/t.log")
        t_drop=$(awk '/dropped by kernel/ {print $1}' "$WORK/t.log")
        name=$(name_of "$dev")
        row "$name" "$size" "${rate#--}" "$sent" "$o_got" "$o_drop" "$t_got" "$t_drop" "$pps" | tee -a "$WORK/all"
      done
    done
  done
done

[ "$RUNS" -gt 1 ] || exit 0
echo
echo "medians of $RUNS runs"
row device size rate sent captured dropped tcpdump tcpd_drop offered_pps
# The device name may hold a space ("nt:0 chunk"): fields from the right.
awk '{ n = NF; key = $1; for (i = 2; i <= n - 8; i++) key = key " " $i
       key = key SUBSEP $(n-7) SUBSEP $(n-6)
       if (!(key in seen)) { seen[key] = 1; order[++k] = key }
       for (f = 0; f < 6; f++) v[key, f, ++c[key, f]] = $(n-5+f) }
     function med(key, f,   m, i, j, t, a) {
       m = c[key, f]; for (i = 1; i <= m; i++) a[i] = v[key, f, i] + 0
       for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
       return m % 2 ? a[(m+1)/2] : (a[m/2] + a[m/2+1]) / 2 }
     END { for (i = 1; i <= k; i++) { split(order[i], p, SUBSEP)
       printf "%-18s %-5s %-11s %8s %9s %9s %9s %9s %11s\n", p[1], p[2], p[3],
         med(order[i], 0), med(order[i], 1), med(order[i], 2), med(order[i], 3), med(order[i], 4), med(order[i], 5) } }' "$WORK/all"
