#!/usr/bin/env bash
# In-memory receive cost of the vendor modules over the stand-ins, beside
# the kernel ring reader's slot-to-caller cost (orbix_ring_reader_bench).
# The stand-in reads a pcap file into its receive memory first; the timed
# loop then only takes frames out (zero copy), or walks whole chunks and
# segments next to memcpy of the same bytes. A run that fails or takes
# fewer frames than the file holds stops the benchmark with its message.
#
#   bench/capture/vendor_module_bench.sh [BUILD_DIR] [RUNS]
#
# Needs root (a private mount namespace holds the stand-ins).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
RUNS=${2:-3}
WORK=$(mktemp -d /tmp/vendor_bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
source "$SRC/tests/lab/standin.sh"
export ORBIX_RUN_DIR="$WORK/run"

make_frames() { /usr/bin/python3 "$SRC/bench/capture/mkframes.py" "$@" --nano; }

echo "kernel ring reader (slot to caller):"
"$BUILD/bench/orbix_ring_reader_bench" --benchmark_filter='BM_RingReader/(64|1514)/0' >"$WORK/reader" 2>"$WORK/err" ||
  { cat "$WORK/err" >&2; echo "vendor_module_bench.sh: the ring reader bench failed" >&2; exit 1; }
grep BM_ "$WORK/reader"
for size in 64 1514; do
  frames=$((size == 64 ? 400000 : 100000))
  make_frames "$WORK/f.pcap" "$size" "$frames"
  export FB_STANDIN_PORTS="pcap:$WORK/f.pcap" NT_STANDIN_ADAPTERS="pcap:$WORK/f.pcap"
  export FB_STANDIN_BUFFER_KB=$(( (frames * (size + 64)) / 1024 + 65536 )) NT_STANDIN_BUFFER_KB=$(( (frames * (size + 64)) / 1024 + 65536 ))
  for run in "fbcard:0:a00 packet" "fbcard:0:a00 chunk" "fbcard:0:a00 walk" "nt:0 packet" "nt:0 chunk" "nt:0 walk"; do
    set -- $run
    for _ in $(seq "$RUNS"); do
      # A run that failed, or took fewer frames than the file holds, has no
      # figure worth keeping: the benchmark stops with its message.
      rc=0
      out=$(standin_exec "$BUILD" "$BUILD/bench/vendor_module_bench" "$1" "$frames" "$size" "$2" 2>"$WORK/err") || rc=$?
      if [ "$rc" -ne 0 ] || ! grep -q ": $frames of $frames frames," <<<"$out"; then
        echo "vendor_module_bench.sh: $1 $2 ($size-byte frames) failed with status $rc: ${out:-no output}" >&2
        cat "$WORK/err" >&2
        exit 1
      fi
      echo "$out"
    done
  done
done
