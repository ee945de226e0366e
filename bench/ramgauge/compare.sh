#!/usr/bin/env bash
# ramgauge beside mbw and sysbench on the same core, in turns. Per unit size
# (64, 512, 1536 bytes):
#   ramgauge  ramgauge -c CORE -l UNIT -b BUF_MB: the median of its rate
#             lines after the first over DURATION seconds
#   mbw       mbw -t0 -n 3 MBW_MB (memcpy of whole arrays; the same for
#             every unit), its AVG line
#   sysbench  sysbench memory --memory-block-size=UNIT --memory-oper=write
#             (one thread, DURATION seconds)
# each RUNS times (median), all bound to CORE with taskset; then the ratios
# ramgauge / mbw and ramgauge / sysbench in Gbit/s.
#
#   bench/ramgauge/compare.sh [BUILD_DIR] [RUNS]
#   CORE=3 DURATION=6 BUF_MB=256 MBW_MB=256 UNITS='64 512 1536'
#
# BUF_MB is below ramgauge's default of 2048 so that the four locked buffers
# fit beside the other work of a shared machine.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
RUNS=${2:-3}
CORE=${CORE:-3}
DURATION=${DURATION:-6}
BUF_MB=${BUF_MB:-256}
MBW_MB=${MBW_MB:-256}
UNITS=${UNITS:-64 512 1536}
RAMGAUGE="$BUILD/tools/ramgauge/ramgauge"
command -v mbw >/dev/null && command -v sysbench >/dev/null || { echo "needs mbw and sysbench (scripts/setup)" >&2; exit 1; }
WORK=$(mktemp -d /var/tmp/rg_cmp.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
median() { /usr/bin/python3 -c 'import statistics, sys; print("%.3f" % statistics.median(float(x) for x in sys.stdin.read().split()))'; }

ramgauge_gbps() {
  "$RAMGAUGE" -c "$CORE" -l "$1" -b "$BUF_MB" >"$WORK/rg.out" 2>&1 &
  local pid=$!
  # Locking and touching the buffers takes a while on a busy machine; the
  # signal is sent once it copies (before that it would go unnoticed).
  for _ in $(seq 600); do grep -q Gbps "$WORK/rg.out" && break; sleep 0.1; done
  sleep "$DURATION"
  kill -TERM "$pid"
  wait "$pid" || true
  sed -n 's|^[0-9.]* pps/\([0-9.]*\) Gbps$|\1|p' "$WORK/rg.out" | tail -n +2 | median
}
mbw_gbps() {
  taskset -c "$CORE" mbw -q -t0 -n 3 "$MBW_MB" | awk '/^AVG/ {for (i = 1; i <= NF; i++) if ($i == "Copy:") print $(i + 1) * 1048576 * 8 / 1e9}'
}
sysbench_gbps() {
  taskset -c "$CORE" sysbench memory --threads=1 --time="$DURATION" --memory-total-size=0 \
    --memory-block-size="$1" --memory-oper=write run |
    awk '/MiB transferred/ {gsub(/[()]/, ""); for (i = 1; i <= NF; i++) if ($i == "MiB/sec") print $(i - 1) * 1048576 * 8 / 1e9}'
}

printf "%-6s %-4s %10s %10s %10s\n" unit run ramgauge mbw sysbench
for unit in $UNITS; do
  : >"$WORK/u"
  for run in $(seq "$RUNS"); do
    r=$(ramgauge_gbps "$unit")
    m=$(mbw_gbps)
    s=$(sysbench_gbps "$unit")
    printf "%-6s %-4s %10s %10s %10s\n" "$unit" "$run" "$r" "$m" "$s" | tee -a "$WORK/u"
  done
  awk '{print $3}' "$WORK/u" | median >"$WORK/r"
  awk '{print $4}' "$WORK/u" | median >"$WORK/m"
  awk '{print $5}' "$WORK/u" | median >"$WORK/s"
  echo "$unit $(cat "$WORK/r") $(cat "$WORK/m") $(cat "$WORK/s")" >>"$WORK/medians"
done
echo
echo "medians in Gbit/s, core $CORE (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
printf "%-6s %10s %10s %10s %14s %18s\n" unit ramgauge mbw sysbench ramgauge/mbw ramgauge/sysbench
while read -r unit r m s; do
  awk -v u="$unit" -v r="$r" -v m="$m" -v s="$s" 'BEGIN {printf "%-6s %10s %10s %10s %14.2f %18.2f\n", u, r, m, s, r / m, r / s}'
done <"$WORK/medians"
