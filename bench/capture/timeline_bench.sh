#!/bin/bash
# Timeline playback through a "timeline:" ring against `tcpdump -r` of the
# same stored files. Usage: timeline_bench.sh BUILD_DIR [PACKETS]
# (BUILD_DIR configured with -DSUITE_BENCH=ON, targets timeline_bench and
# pkz_store built).
set -euo pipefail
build=${1:?usage: timeline_bench.sh BUILD_DIR [PACKETS]}
count=${2:-50000}
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/orbix_timeline_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
start=1797170400
/usr/bin/python3 "$src/tests/fixtures/mkmix.py" "$work/in.pcap" --count "$count" --start "$start" --gap-us 100 --seed 9 >/dev/null
mkdir -p "$work/store" "$work/timeline"
"$build/tools/test/pkz_store" -n 50000 "$work/in.pcap" "$work/store" "$work/timeline" >/dev/null
fmt() { TZ=UTC date -d "@$1" '+%Y-%m-%d %H:%M:%S'; }
export TZ=UTC ORBIX_BENCH_TIMELINE="$work/timeline"
export ORBIX_BENCH_FILTER="start $(fmt $((start - 1))) end $(fmt $((start + count / 10000 + 2)))"
"$build/bench/timeline_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
files=$(find "$work/store" -name '*.pcap' | sort)
t0=$(date +%s.%N)
# -Z root: run as root, tcpdump would hand its output file to its own user.
for i in 1 2 3; do for f in $files; do tcpdump -Z root -r "$f" -w /dev/null 2>/dev/null; done; done
t1=$(date +%s.%N)
python3 -c "import sys; t=($t1-$t0)/3; print(f'tcpdump -r of the same files: {t*1000:.1f} ms per pass, {$count/t/1e6:.2f} M packets/s')"
