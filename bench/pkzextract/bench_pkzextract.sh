#!/usr/bin/env bash
# pkzextract against tcpdump on a store the recorder made of SIZE_MB (default
# 2048) of mixed traffic (bench/pkzextract/mkstore.py), 128 MB files, indexed,
# linked into a timeline. Four filters: a rare host (20 packets), 0.04% in
# every file, 1%, 50%. Both programs write their output to a file in the work
# directory (same disk as the store); tcpdump reads the stored files in turn
# (-V list), pkzextract the timeline over the whole range. Commands run in
# turns, 3 rounds, median; page cache warm (every file read once), and cold
# too with COLD=1 (as root: drops the page cache before every run).
# Peak RSS per run (pkzextract maps no file: it is its own memory); the
# 1-minute load average after each filter. Not run by the tests.
#
#   bench/pkzextract/bench_pkzextract.sh                  # BUILD_DIR=build
#   SIZE_MB=4096 COLD=1 KEEP=1 BENCH_DIR=/var/tmp/pkzx bench/pkzextract/bench_pkzextract.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
SIZE_MB=${SIZE_MB:-2048}
ROUNDS=${ROUNDS:-3}
PKZX="$BUILD_DIR/tools/pkzextract/pkzextract"
STOVIK="$BUILD_DIR/recorder/stovik"
for p in "$PKZX" "$STOVIK"; do
  [ -x "$p" ] || { echo "bench: $p is missing; build it first (scripts/build)"; exit 1; }
done
command -v tcpdump > /dev/null || { echo "bench: tcpdump is missing"; exit 1; }

work=${BENCH_DIR:-$(mktemp -d /var/tmp/pkzx-bench.XXXXXX)}
mkdir -p "$work"
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
start=1797170400
if [ ! -d "$work/timeline" ]; then
  [ -f "$work/traffic.pcap" ] ||
    /usr/bin/python3 bench/pkzextract/mkstore.py "$work/traffic.pcap" "$SIZE_MB" "$start" > /dev/null
  mkdir -p "$work/store" "$work/timeline"
  "$STOVIK" -i "$work/traffic.pcap" -o "$work/store" -p 128 -I -A "$work/timeline" -u root > "$work/stovik.log" 2>&1
  rm -f "$work/traffic.pcap"
fi
find "$work/store" -name '*.pcap' | sort > "$work/files.txt"
nfiles=$(wc -l < "$work/files.txt")
bytes=$(xargs -a "$work/files.txt" stat -c %s | awk '{s+=$1} END {printf "%.0f", s}')
packets=$(tcpdump -r "$(head -n 1 "$work/files.txt")" -nn 2>/dev/null | wc -l)
begin=$start
end=$(( start + 86400 ))
echo "bench: $nfiles stored files, $(( bytes / 1048576 )) MiB, first file $packets packets, under $work"

warm() {
  xargs -a "$work/files.txt" cat > /dev/null
  find "$work/store" -name '*.idx' -exec cat {} + > /dev/null
}
cold() { sync; echo 3 > /proc/sys/vm/drop_caches; }

# run NAME CMD...: appends "seconds rss_kib" of one run to $work/NAME.times:
# wall time and peak resident set, as GNU time measures them around the
# command alone (nothing samples it meanwhile: on a short run the sampling
# itself showed in the times). The output of its previous run is deleted
# and synced first, so that no run pays for truncating an earlier file.
run() {
  local name=$1
  shift
  rm -f "$work/out-$name.pcap"
  sync
  if [ "$cache" = cold ]; then cold; fi
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > "$work/stdout.txt" 2> "$work/stderr.txt" || true
  cat "$work/time.txt" >> "$work/$name.times"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

caches="warm"
if [ "${COLD:-0}" = 1 ]; then caches="warm cold"; fi
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-18s %9s %9s %10s %8s %11s %12s %s\n' cache filter matched pkzx_s tcpdump_s ratio pkzx_rssK tcpdump_rssK load
for cache in $caches; do
  [ "$cache" = warm ] && warm
  for filter in "host 10.250.0.1" "host 10.250.0.2" "udp port 4444" "tcp"; do
    rm -f "$work"/pkzx.times "$work"/tcpdump.times
    for _ in $(seq "$ROUNDS"); do
      run pkzx "$PKZX" -t "$work/timeline" -b "$begin" -e "$end" -f "$filter" -o "$work/out-pkzx.pcap" -u root -v 0
      run tcpdump tcpdump -V "$work/files.txt" -w "$work/out-tcpdump.pcap" -Z root "$filter"
    done
    matched=$(tcpdump -r "$work/out-pkzx.pcap" -nn 2>/dev/null | wc -l)
    want=$(tcpdump -r "$work/out-tcpdump.pcap" -nn 2>/dev/null | wc -l)
    [ "$matched" = "$want" ] || echo "bench: $filter: pkzextract wrote $matched packets, tcpdump $want"
    pt=$(awk '{print $1}' "$work/pkzx.times" | median)
    tt=$(awk '{print $1}' "$work/tcpdump.times" | median)
    pr=$(awk '{print $2}' "$work/pkzx.times" | median)
    tr=$(awk '{print $2}' "$work/tcpdump.times" | median)
    ratio=$(awk -v a="$tt" -v b="$pt" 'BEGIN {printf "%.1fx", (b > 0 ? a / b : 0)}')
    printf '%-6s %-18s %9s %9s %10s %8s %11s %12s %s\n' "$cache" "$filter" "$matched" "$pt" "$tt" "$ratio" "$pr" "$tr" \
      "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
echo "(median of $ROUNDS runs each, taken in turns; ratio: tcpdump time / pkzextract time)"
