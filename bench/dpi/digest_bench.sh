#!/bin/bash
# Digest throughput of liblumo next to `openssl speed -evp` on the same
# machine, run in turns; MB/s for 16 KiB inputs (1 MB = 10^6 bytes).
#   bash bench/dpi/digest_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
bench="$build/bench/lumo_digest_bench"
[ -x "$bench" ] || { echo "build $bench first" >&2; exit 1; }
for r in $(seq "$rounds"); do
  echo "== round $r"
  "$bench" --benchmark_filter='/16384$' --benchmark_min_time=1 2>/dev/null |
    awk '/^BM_/ && match($0, /bytes_per_second=[0-9.]+[kMG]/) {
           v = substr($0, RSTART + 17, RLENGTH - 18); u = substr($0, RSTART + RLENGTH - 1, 1);
           v *= (u == "G" ? 1073741824 : u == "M" ? 1048576 : 1024) / 1e6;
           printf "lumo    %-22s %8.0f MB/s\n", $1, v}'
  for alg in sha256 sha1 md5; do
    openssl speed -evp "$alg" -bytes 16384 -seconds 2 2>/dev/null |
      awk -v a="$alg" '$1 == a {v = $2; sub(/k$/, "", v); printf "openssl %-22s %8.0f MB/s\n", a, v * 1000 / 1e6}'
  done
done
