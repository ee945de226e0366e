#!/usr/bin/env bash
# Extraction speed against tcpdump over the same stored files, from the page
# cache, over the whole time range of a store of SIZE_GB (default 4) GB:
#  - selective, spread: about 0.1% of packets, found in every stored file;
#  - selective, clustered: about 0.1% of packets, found in one file of 18
#    (traffic of one subnet that was active now and then), where the index
#    bitmaps rule out whole files;
#  - broad: about 50% of packets.
#
#   tests/pkzextract/bench_extract.sh            # BUILD_DIR=build, SIZE_GB=4
#   KEEP=1 BENCH_DIR=/var/tmp/pkzx-bench tests/pkzextract/bench_extract.sh
#
# The store is scapy traffic (tests/fixtures/mkmix.py) repeated in time by the
# test harness pkz_store into pcap files of 200000 packets with indexes and a
# timeline; only every 180th copy keeps the packets of the clustered filter
# (the others are the sample without them, cut out by pkzextract itself so
# that VLAN, MPLS and PPPoE packets go too). Both programs write pcap to a
# file in the bench's directory; a run counts only when it exits 0, and
# pkzextract's count must be what its file holds (tcpdump's is printed
# beside it: its expression does not look through tags). Times are the best of three
# runs after a warm-up; peak RSS from /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
SIZE_GB=${SIZE_GB:-4}
PKZX="$BUILD_DIR/tools/pkzextract/pkzextract"
STORE="$BUILD_DIR/tools/test/pkz_store"
SELECTIVE=${SELECTIVE:-"host 10.1.1.9 and tcp"}
CLUSTERED=${CLUSTERED:-"dst net 192.168.0.0/24"}
BROAD=${BROAD:-"ip and (tcp or udp)"}
for p in "$PKZX" "$STORE"; do
  [ -x "$p" ] || { echo "bench: $p is missing; build it first (scripts/build)"; exit 1; }
done

work=${BENCH_DIR:-$(mktemp -d /tmp/pkzx-bench.XXXXXX)}
mkdir -p "$work"
chmod 755 "$work"
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
base="$work/base.pcap"
start=1797170400
if [ ! -d "$work/timeline" ]; then
  /usr/bin/python3 tests/fixtures/mkmix.py "$base" --count 20000 --start "$start" --gap-us 100
  "$STORE" -n 1000000 "$base" "$work/base-storage" "$work/base-timeline" > /dev/null
  "$PKZX" -t "$work/base-timeline" -b "$start" -e "$(( start + 3600 ))" -f "not ($CLUSTERED)" \
    -o "$work/other.pcap" -u root -v 0
  rm -rf "$work/base-storage" "$work/base-timeline"
  # Sized by the smaller input, so the store holds at least SIZE_GB.
  base_size=$(stat -c %s "$work/other.pcap")
  copies=$(( (SIZE_GB * 1024 * 1024 * 1024 + base_size - 1) / base_size ))
  echo "bench: storing $copies copies of $base ($base_size bytes) under $work"
  "$STORE" -n 200000 -r "$copies" -x "$work/other.pcap" -k 180 "$base" "$work/storage" "$work/timeline"
fi
find "$work/storage" -name '*.pcap' | sort > "$work/files.txt"
nfiles=$(wc -l < "$work/files.txt")
bytes=$(xargs -a "$work/files.txt" stat -c %s | awk '{s+=$1} END {printf "%.0f", s}')
first=$(basename "$(head -n 1 "$work/files.txt")" .pcap)
last=$(basename "$(tail -n 1 "$work/files.txt")" .pcap)
begin=${first%%.*}
end=$(( ${last%%.*} + 3600 ))
echo "bench: $nfiles files, $(( bytes / 1048576 )) MiB of pcap, range $begin..$end"

# Page cache: read everything once.
xargs -a "$work/files.txt" cat > /dev/null
find "$work/storage" -name '*.idx' -exec cat {} + > /dev/null

# best_of CHECK CMD...: prints "seconds peak_rss_kib" of the fastest of
# three runs; a run that fails, or whose output CHECK (a command run after
# each run) refuses, stops the bench, its time is never kept.
best_of() {
  local best="" rss="" t check=$1
  shift
  for _ in 1 2 3; do
    if ! /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > "$work/stdout.txt" 2> "$work/stderr.txt"; then
      echo "bench: failed: $* ($(tail -n 2 "$work/stderr.txt"))" >&2
      exit 1
    fi
    "$check" || exit 1
    read -r t r < "$work/time.txt"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$t; rss=$r; fi
  done
  echo "$best $rss"
}

# Records in a pcap file (0 when there is none).
count() { if [ -s "$1" ]; then capinfos -c -M "$1" | awk -F: '/Number of packets/ {gsub(/ /, "", $2); print $2}'; else echo 0; fi; }

# pkzextract looks through VLAN, MPLS and PPPoE where tcpdump's expression
# does not, so each run is checked against its own file: the count its
# summary gives must be what the file holds.
pkzx_count_holds() {
  local matched kept
  matched=$(sed 's/.*"num_dumped_pkts":\([0-9]*\).*/\1/' "$work/stdout.txt")
  kept=$(count "$work/pkzx.pcap")
  if [ "$matched" != "$kept" ]; then
    echo "bench: $filter: pkzextract said $matched packets, its file holds $kept" >&2
    return 1
  fi
}

printf '\n%-28s %10s %10s %10s %12s %12s %9s %12s\n' filter matched tcpdump_n pkzx_s tcpdump_s ratio pkzx_rss tcpdump_rss
for filter in "$SELECTIVE" "$CLUSTERED" "$BROAD"; do
  # Both write a file here: tcpdump as root gives its output file to the user
  # it drops to, so never /dev/null.
  read -r pt prss < <(best_of pkzx_count_holds "$PKZX" -t "$work/timeline" -b "$begin" -e "$end" -f "$filter" -o "$work/pkzx.pcap" -u root -j)
  matched=$(count "$work/pkzx.pcap")
  read -r tt trss < <(best_of true tcpdump -V "$work/files.txt" -w "$work/tcpdump.pcap" "$filter")
  wrote=$(count "$work/tcpdump.pcap")
  ratio=$(awk -v a="$tt" -v b="$pt" 'BEGIN {printf "%.1fx", (b > 0 ? a / b : 0)}')
  printf '%-28s %10s %10s %10s %12s %12s %8sK %11sK\n' "$filter" "$matched" "$wrote" "$pt" "$tt" "$ratio" "$prss" "$trss"
done
echo "(ratio: tcpdump time / pkzextract time; matched: packets pkzextract wrote; the index"
echo " also finds VLAN, MPLS and PPPoE traffic that tcpdump's plain expression passes over)"
