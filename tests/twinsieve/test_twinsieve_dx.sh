#!/bin/bash
# twinsieve over zero-copy device queues of simulated adapters (a veth end
# as each adapter's wire): single-packet and burst forwarding drop the
# copies tcpreplay puts right behind each frame and nothing else, in
# order; a host without hugepages is told to check its hugetlb set-up.
source "${SUITE_SOURCE_DIR:?}/tests/dx/common.sh"
dx_setup 80
source "$SRC/tests/lab/netns.sh"
lab_init
trap 'lab_cleanup; dx_cleanup' EXIT
TW="$BIN/tools/twinsieve/twinsieve"

lab_netns ns tz
lab_veth "$ns" za zap
lab_veth "$ns" zb zbp
export ORBIX_DX_SIM="za:family=2;zb:family=2"
ID=$((70000 + $$ % 10000))
"$PY" "$SRC/tests/twinsieve/dups.py" pairs "$WORK/pairs.pcap" 100
"$PY" - "$WORK/pairs.pcap" "$WORK/uniq.pcap" <<'PYEOF'
import sys
from scapy.all import rdpcap, wrpcap
seen, out = set(), []
for p in rdpcap(sys.argv[1]):
    if bytes(p) not in seen:
        seen.add(bytes(p))
        out.append(p)
wrpcap(sys.argv[2], out)
PYEOF
bytes_of() { tcpdump -nn -t -xx -r "$1" 2>/dev/null; }
same_bytes() { cmp -s <(bytes_of "$1") <(bytes_of "$2"); }

# run NAME ARGS...: twinsieve dx:za -> dx:zb, tcpreplay into za, tcpdump behind zb.
run() {
  local name="$1"; shift
  lab_exec "$ns" tcpdump -i zbp -Z root -U -w "$WORK/$name.pcap" 2>"$WORK/$name.td" &
  local td=$!
  DX_PIDS+=("$td")
  for _ in $(seq 1800); do grep -q listening "$WORK/$name.td" && break; sleep 0.05; done
  ip netns exec "$ns" "$TW" -i dx:za -o dx:zb -c "$ID" -d 100 -s 1 -v "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  local tw=$!
  DX_PIDS+=("$tw")
  dx_wait_line "$WORK/$name.err" "Absolute Stats" "$tw" || return 1
  lab_exec "$ns" tcpreplay -q -i zap "$WORK/pairs.pcap" >/dev/null 2>&1
  for _ in $(seq 900); do grep -q '^Device dx:za dx:zb -> Packets: 300$' "$WORK/$name.err" && break; sleep 0.1; done
  for _ in $(seq 900); do [ "$(count_of "$WORK/$name.pcap")" -ge 200 ] && break; sleep 0.1; done
  kill -INT "$tw"
  local rc=0
  wait "$tw" || rc=$?
  kill "$td"; wait "$td" 2>/dev/null || true
  [ "$rc" = 0 ]
}

check "single packets: runs and stops on SIGINT" run single
check "single packets: the wire behind zb holds each frame once, in order" same_bytes "$WORK/uniq.pcap" "$WORK/single.pcap"
check "single packets: 100 dups" grep -q "^Absolute Stats: 300 pkts (0 drops) (100 dups) - " "$WORK/single.err"
check "burst: runs and stops on SIGINT" run burst -B
check "burst: each frame once, in order" same_bytes "$WORK/uniq.pcap" "$WORK/burst.pcap"
check "burst: 100 dups" grep -q "^Absolute Stats: 300 pkts (0 drops) (100 dups) - " "$WORK/burst.err"

# No hugetlbfs mount at all.
rc=0
unshare -m --propagation private sh -c 'umount -l "$1"; exec ip netns exec "$2" "$3" -i dx:za -o dx:zb -c "$4"' sh \
  "$HUGE" "$ns" "$TW" "$ID" >"$WORK/nohuge.out" 2>&1 || rc=$?
check "no hugepages: 255" [ "$rc" = 255 ]
check "no hugepages: told so" grep -q '^orbix_dx_create_cluster error \[.*\] Please check your hugetlb configuration$' "$WORK/nohuge.out"
if grep -l "DMA fault" "$WORK"/*.err 2>/dev/null; then check "no DMA fault" false; fi
[ "$fail" = 0 ] || { for f in "$WORK"/*.out "$WORK"/*.err; do echo "== $f"; cat "$f"; done; } >&2
exit $fail
