#!/bin/bash
# Digest throughput of liblumo next to `openssl speed -evp` on the same
# machine, run in turns; MB/s for 16 KiB inputs (1 MB = 10^6 bytes).
#   bash bench/dpi/digest_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
bench="$build/bench/dpi/lumo_digest_bench"
[ -x "$bench" ] || { echo "build $bench first" >&2; exit 1; }
for r in $(seq "$rounds"); do
  echo "== round $r"
  "$bench" --benchmark_filter='/16384$' --benchmark_min_time=1 2>/dev/null |
    awk '/^BM_/ {for (i = 1; i <= NF; i++) if ($i ~ /[GM]i?B\/s$/) {v = $(i-1); u = $i;
         if (u ~ /^Gi/) v *= 1073.741824; else if (u ~ /^Mi/) v *= 1.048576; else if (u ~ /^G/) v *= 1000;
         printf "lumo    %-22s %8.0f MB/s\n", $1, v}}'
  for alg in sha256 sha1 md5; do
    openssl speed -evp "$alg" -bytes 16384 -seconds 2 2>/dev/null |
      awk -v a="$alg" '$1 == a {v = $2; sub(/k$/, "", v); printf "openssl %-22s %8.0f MB/s\n", a, v * 1000 / 1e6}'
  done
done
