#!/bin/bash
# Extraction speed against tcpdump on a store of at least 2 GB.
#
#   tests/pkzread/bench_extract.sh [BUILD_DIR] [WORK_DIR] [SIZE_MB]
#
# Makes a scapy traffic mix, copies it into a timeline store of SIZE_MB
# (default 2048) with indexes, then times, from the page cache:
#   - tcpdump -r over the store's files with -w and the expression;
#   - the extraction of the timeline with the index, and with BPF alone;
# for a selective expression (about 0.1% of packets) and a broad one (about
# half), and prints each time and its ratio to tcpdump. Also prints digests
# matched per second and the heap of one open file. WORK_DIR is kept (the
# store is reused when present); remove it afterwards.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build-pkzread}
work=${2:-/tmp/pkzread-bench}
size_mb=${3:-2048}
bench=$build/bench/extract_bench
selective=${SELECTIVE:-"net 10.4.1.0/24"}
broad=${BROAD:-"tcp or icmp"}

[ -x "$bench" ] || { echo "build extract_bench first: ninja -C $build extract_bench" >&2; exit 1; }
mkdir -p "$work"
if [ ! -f "$work/base.pcap" ]; then
    /usr/bin/python3 "$src/tests/fixtures/mkmix.py" "$work/base.pcap" --count 20000 --gap-us 3000 --start 1700000000
fi
if [ ! -f "$work/store/range" ]; then
    TZ=UTC "$bench" --make-store "$work/store" --base "$work/base.pcap" --size-mb "$size_mb" ${PKZ:+--pkz}
fi

ls "$work"/store/files/*.pcap > "$work/files.txt" 2>/dev/null || true
echo "store: $(wc -l < "$work/files.txt") pcap files, $(du -sh "$work/store/files" | cut -f1)"
# Into the page cache.
cat "$work"/store/files/* > /dev/null

tcpdump_time() {
    local start end
    start=$(date +%s.%N)
    tcpdump -n -V "$work/files.txt" -w "$work/tcpdump.pcap" "$1" 2>/dev/null
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

declare -A tcpd
for kind in selective broad; do
    expr=${!kind}
    tcpd[$kind]=$(tcpdump_time "$expr")
    echo "tcpdump $kind '$expr': ${tcpd[$kind]} s, $(capinfos -M -c "$work/tcpdump.pcap" | awk '/Number of packets/ { print $NF }') packets"
done

# One unmeasured pass, so that the timeline's directories and links are cached too.
TZ=UTC "$bench" --store "$work/store" --selective "$selective" --out "$work/extract.pcap" \
    --benchmark_filter=extract/selective/index > /dev/null 2>&1
TZ=UTC "$bench" --store "$work/store" --selective "$selective" --broad "$broad" --out "$work/extract.pcap" \
    --benchmark_format=json --benchmark_out="$work/bench.json" --benchmark_out_format=json > /dev/null

/usr/bin/python3 - "$work/bench.json" "${tcpd[selective]}" "${tcpd[broad]}" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
tcpdump = {"selective": float(sys.argv[2]), "broad": float(sys.argv[3])}
for b in data["benchmarks"]:
    name = b["name"]
    if name.startswith("extract/"):
        kind = name.split("/")[1]
        secs = b["real_time"] / 1000.0
        print(f"{name}: {secs:.3f} s, {int(b['packets'])} packets, "
              f"tcpdump/this = {tcpdump[kind] / secs:.1f}")
    elif name.startswith("BM_Digest"):
        print(f"{name}: {b['items_per_second'] / 1e6:.1f} M digests/s")
    elif name.startswith("open_file_heap"):
        print(f"heap of one open file with its index: {int(b['heap_bytes'])} bytes")
EOF
