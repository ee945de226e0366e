#!/usr/bin/env bash
# pkzextract against tcpdump on two stores the recorder made of the same
# SIZE_MB (default 4096) of mixed traffic (bench/pkzextract/mkstore.py: a
# quarter replays real client/server exchanges captured in the test lab):
# one of plain pcap files, one of pkz files (-M), FILE_MB (default 256) per
# file, indexed, each linked into its own timeline. Four filters: a rare
# host (20 packets), 0.04% in every file, 1%, about 50%. Every command
# writes its output to a file in the work directory (same disk as the
# stores); tcpdump reads the plain pcap files in turn (-V list: it reads no
# pkz), pkzextract each timeline over the whole range. Commands run in
# turns, ROUNDS (default 5) rounds; page cache warm (every file read once),
# and cold too with COLD=1 (as root: drops the page cache before every run).
#
# Per run, as GNU time measures the command alone: wall time, CPU time
# (user + sys) and peak RSS, and the 1-minute load average when it ended.
# A run's figures are kept only when it exited 0 and its output holds the
# packets tcpdump's first run wrote; any other run is reported and the
# script exits 1. Printed: median and worst (largest) of each figure, and
# ratios of tcpdump's medians to pkzextract's. Not run by the tests.
#
#   bench/pkzextract/bench_pkzextract.sh                  # BUILD_DIR=build
#   SIZE_MB=1024 COLD=1 KEEP=1 BENCH_DIR=/var/tmp/pkzx bench/pkzextract/bench_pkzextract.sh
#   PKZX=/tmp/pkzextract-before KEEP=1 BENCH_DIR=/var/tmp/pkzx bench/pkzextract/bench_pkzextract.sh
#   BASE=/tmp/pkzextract-before bench/pkzextract/bench_pkzextract.sh   # that build too, in the same turns
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
SIZE_MB=${SIZE_MB:-4096}
FILE_MB=${FILE_MB:-256}
ROUNDS=${ROUNDS:-5}
PKZX=${PKZX:-"$BUILD_DIR/tools/pkzextract/pkzextract"}
STOVIK="$BUILD_DIR/recorder/stovik"
BASE=${BASE:-}
for p in "$PKZX" "$STOVIK" ${BASE:+"$BASE"}; do
  [ -x "$p" ] || { echo "bench: $p is missing; build it first (scripts/build)"; exit 1; }
done
for c in tcpdump capinfos; do
  command -v "$c" > /dev/null || { echo "bench: $c is missing"; exit 1; }
done

work=${BENCH_DIR:-$(mktemp -d /var/tmp/pkzx-bench.XXXXXX)}
mkdir -p "$work"
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
start=1797170400
# The traffic is made twice rather than kept, so that the disk never holds
# it beside both stores.
make_store() {  # DIR FLAGS...
  local dir=$1
  shift
  [ -d "$work/$dir/timeline" ] && return
  /usr/bin/python3 bench/pkzextract/mkstore.py "$work/traffic.pcap" "$SIZE_MB" "$start" > /dev/null
  mkdir -p "$work/$dir/files" "$work/$dir/timeline"
  "$STOVIK" -i "$work/traffic.pcap" -o "$work/$dir/files" -p "$FILE_MB" -I "$@" \
    -A "$work/$dir/timeline" -u root > "$work/$dir/stovik.log" 2>&1
  rm -f "$work/traffic.pcap"
}
make_store pcap
make_store pkz -M
find "$work/pcap/files" -name '*.pcap' | sort > "$work/files.txt"
nfiles=$(wc -l < "$work/files.txt")
bytes=$(xargs -a "$work/files.txt" stat -c %s | awk '{s+=$1} END {printf "%.0f", s}')
pkzbytes=$(find "$work/pkz/files" -name '*.pkz' -exec stat -c %s {} + | awk '{s+=$1} END {printf "%.0f", s}')
begin=$start
end=$(( start + 86400 ))
echo "bench: $nfiles pcap files, $(( bytes / 1048576 )) MiB; pkz files $(( pkzbytes / 1048576 )) MiB; under $work"

warm() {
  xargs -a "$work/files.txt" cat > /dev/null
  find "$work/pcap/files" "$work/pkz/files" -name '*.idx' -exec cat {} + > /dev/null
  find "$work/pkz/files" -name '*.pkz' -exec cat {} + > /dev/null
}
cold() { sync; echo 3 > /proc/sys/vm/drop_caches; }
count() { capinfos -c -M "$1" 2>/dev/null | awk '/Number of packets/ {print $NF}'; }

bad=0
# run NAME CMD...: one run; appends "wall cpu rss_kib load" to
# $work/NAME.times when it exited 0 and wrote $want packets. The output of
# its previous run is deleted and synced first, so that no run pays for
# truncating an earlier file.
run() {
  local name=$1
  shift
  local out="$work/out-$name.pcap"
  rm -f "$out"
  sync
  if [ "$cache" = cold ]; then cold; fi
  local rc=0
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/stdout.txt" 2> "$work/stderr.txt" || rc=$?
  local load got
  load=$(cut -d' ' -f1 /proc/loadavg)
  got=$(count "$out")
  [ -n "$want" ] || want=$got
  if [ "$rc" != 0 ] || [ "$got" != "$want" ]; then
    echo "bench: $name, $filter: exit status $rc, $got packets (want $want): run left out" >&2
    bad=1
    return
  fi
  awk -v l="$load" 'END {printf "%s %.2f %s %s\n", $1, $2 + $3, $4, l}' "$work/time.txt" >> "$work/$name.times"
}
# stat FILE COLUMN: "median worst" of a column of a times file.
stat_of() {
  [ -s "$1" ] || { echo "- -"; return; }
  sort -n -k"$2","$2" "$1" | awk -v c="$2" '{a[NR]=$c} END {if (NR) print a[int((NR+1)/2)], a[NR]; else print "- -"}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0 && a != "-") printf "%.1fx", a / b; else print "-"}'; }

caches="warm"
if [ "${COLD:-0}" = 1 ]; then caches="warm cold"; fi
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "wall, CPU (user+sys) in s, peak RSS in MB: median / worst of the runs kept; x: tcpdump's median over this one's"
fmt='%-5s %-16s %-15s %9s %13s %13s %11s %7s %7s  %s\n'
printf "$fmt" cache filter command packets wall cpu rss_MB "wall x" "cpu x" load
mb() { awk -v k="$1" 'BEGIN {if (k == "-") print "-"; else printf "%.0f", k / 1024}'; }
for cache in $caches; do
  [ "$cache" = warm ] && warm
  for filter in "host 10.250.0.1" "host 10.250.0.2" "udp port 4444" "tcp"; do
    rm -f "$work"/pcap.times "$work"/pkz.times "$work"/tcpdump.times "$work"/base-pcap.times "$work"/base-pkz.times
    want=""
    for _ in $(seq "$ROUNDS"); do
      run tcpdump tcpdump -V "$work/files.txt" -w "$work/out-tcpdump.pcap" -Z root "$filter"
      run pcap "$PKZX" -t "$work/pcap/timeline" -b "$begin" -e "$end" -f "$filter" -o "$work/out-pcap.pcap" -u root -v 0
      run pkz "$PKZX" -t "$work/pkz/timeline" -b "$begin" -e "$end" -f "$filter" -o "$work/out-pkz.pcap" -u root -v 0
      if [ -n "$BASE" ]; then
        run base-pcap "$BASE" -t "$work/pcap/timeline" -b "$begin" -e "$end" -f "$filter" -o "$work/out-base-pcap.pcap" -u root -v 0
        run base-pkz "$BASE" -t "$work/pkz/timeline" -b "$begin" -e "$end" -f "$filter" -o "$work/out-base-pkz.pcap" -u root -v 0
        # The same bytes from both builds.
        for k in pcap pkz; do
          cmp -s "$work/out-$k.pcap" "$work/out-base-$k.pcap" ||
            { echo "bench: $filter, $k store: output differs from BASE's" >&2; bad=1; }
        done
      fi
    done
    read -r tw _ < <(stat_of "$work/tcpdump.times" 1)
    read -r tc _ < <(stat_of "$work/tcpdump.times" 2)
    for n in tcpdump pcap pkz ${BASE:+base-pcap base-pkz}; do
      read -r w ww < <(stat_of "$work/$n.times" 1)
      read -r c cw < <(stat_of "$work/$n.times" 2)
      read -r r rw < <(stat_of "$work/$n.times" 3)
      loads=$(awk '{print $4}' "$work/$n.times" | sort -n | awk '{a[NR]=$1} END {if (NR) printf "%s-%s", a[1], a[NR]}')
      case $n in tcpdump) label="tcpdump pcap" ;; base-*) label="BASE ${n#base-}" ;; *) label="pkzextract $n" ;; esac
      printf "$fmt" "$cache" "$filter" "$label" "$want" "$w / $ww" "$c / $cw" "$(mb "$r") / $(mb "$rw")" \
        "$(ratio "$tw" "$w")" "$(ratio "$tc" "$c")" "$loads"
    done
  done
done
echo "($ROUNDS runs each, taken in turns; load: 1-minute load average at the end of each run, lowest-highest)"
exit "$bad"
