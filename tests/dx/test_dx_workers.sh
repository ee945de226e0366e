#!/bin/bash
# Hashes against a Python reference written from their description; a
# balancer puts each packet in file (address sum mod N) in input order; every
# fan-out output equals the input, also beside a stalled queue (which holds
# a prefix of it); a merge of an editcap split restores the input order;
# a two-thread queue run loses and reorders nothing.
source "${SUITE_SOURCE_DIR:?}/tests/dx/common.sh"

hash_check() {
  local dir
  dir=$(mktemp -d /tmp/dxhash.XXXXXX)
  "$PY" "$SRC/tests/dx/dxhash.py" mix "$dir/mix.pcap" >/dev/null 2>&1
  "$PY" "$SRC/tests/dx/dxhash.py" hash "$dir/mix.pcap" > "$dir/want.txt"
  timeout 20 "$ORBIXDX" hash "$dir/mix.pcap" > "$dir/got.txt"
  local rc=0
  cmp -s "$dir/want.txt" "$dir/got.txt" || { diff "$dir/want.txt" "$dir/got.txt" | head >&2; rc=1; }
  # Reversed twins come in pairs up to the cut-short frames at the end.
  local pairs
  pairs=$(head -n -9 "$dir/got.txt" | sed 's/ kind=[0-9]*//' | paste - - | awk -F'\t' '$1 != $2' | wc -l)
  [ "$pairs" -eq 0 ] || rc=1
  rm -rf "$dir"
  return $rc
}
# Hashing needs no hugepages: checked before the set-up may skip.
[ -n "${DX_PRIVATE_MOUNTS:-}" ] || check "hashes equal the reference, reversed twins alike" hash_check
[ -n "${DX_PRIVATE_MOUNTS:-}" ] || { [ $fail -eq 0 ] || { echo "0 passed, 1 failed"; exit 1; }; }
dx_setup 64

"$PY" "$SRC/tests/fixtures/mkmix.py" "$WORK/in.pcap" --count 2000 --nano --seed 5 >/dev/null

balanced_right() {
  "$PY" - "$WORK/in.pcap" "$WORK" 3 <<'PY'
import sys
sys.path.insert(0, sys.argv[0].rsplit('/', 1)[0] if '/' in sys.argv[0] else '.')
from scapy.utils import RawPcapReader
sys.path.insert(0, __import__('os').environ['SUITE_SOURCE_DIR'] + '/tests/dx')
import dxhash
n = int(sys.argv[3])
want = [[] for _ in range(n)]
for data, meta in RawPcapReader(sys.argv[1]):
    want[dxhash.hash_ip(bytes(data)) % n].append(bytes(data))
for i in range(n):
    got = [bytes(d) for d, _ in RawPcapReader(f"{sys.argv[2]}/bal{i}.pcap")]
    if got != want[i]:
        sys.exit(f"out {i}: {len(got)} packets, want {len(want[i])}")
PY
}
check "balance runs" timeout 60 "$ORBIXDX" balance --out 3 "$WORK/in.pcap" "$WORK/bal%d.pcap"
check "each packet in file (address sum mod 3), in input order" balanced_right
check "... with the input's times" bash -c "mergecap -F nsecpcap -w '$WORK/bal-all.pcap' '$WORK'/bal?.pcap && cmp -s <(tcpdump -nn --nano -tt -r '$WORK/in.pcap' 2>/dev/null | sort) <(tcpdump -nn --nano -tt -r '$WORK/bal-all.pcap' 2>/dev/null | sort)"

check "fanout runs" timeout 60 "$ORBIXDX" fanout --out 3 "$WORK/in.pcap" "$WORK/fan%d.pcap"
for i in 0 1 2; do check "fan-out output $i equals the input" same_frames "$WORK/in.pcap" "$WORK/fan$i.pcap"; done
prefix_of() { cmp -s <(frames_of "$2" | head -c "$(frames_of "$1" | wc -c)") <(frames_of "$1"); }
for stall in 0 1; do
  check "fanout with queue $stall stalled runs" timeout 60 "$ORBIXDX" fanout --out 3 --stall $stall "$WORK/in.pcap" "$WORK/st$stall-%d.pcap"
  for i in 0 1 2; do
    if [ $i -eq $stall ]; then
      check "stalled output $i holds the first packets only" prefix_of "$WORK/st$stall-$i.pcap" "$WORK/in.pcap"
      check "... as many as its queue holds" test "$(count_of "$WORK/st$stall-$i.pcap")" -eq 62
    else
      check "beside stalled queue $stall, output $i equals the input" same_frames "$WORK/in.pcap" "$WORK/st$stall-$i.pcap"
    fi
  done
done

editcap -c 700 "$WORK/in.pcap" "$WORK/part.pcap" >/dev/null
# Ties: the same frames in two files, times equal; the lower in-queue first.
"$PY" - "$WORK" <<'PY'
import sys
from scapy.all import rdpcap, wrpcap
w = sys.argv[1]
p = rdpcap(f"{w}/in.pcap")[:50]
a, b = p[::2], p[1::2]
for x, y in zip(a, b):
    y.time = x.time
wrpcap(f"{w}/tie-a.pcap", a, nano=True)
wrpcap(f"{w}/tie-b.pcap", b, nano=True)
want = []
for x, y in zip(a, b):
    want += [x, y]
wrpcap(f"{w}/tie-want.pcap", want, nano=True)
PY
check "merge runs" timeout 60 "$ORBIXDX" merge $(ls "$WORK"/part_*.pcap | sort) "$WORK/merged.pcap"
check "merge of an editcap split restores the input" same_frames "$WORK/in.pcap" "$WORK/merged.pcap"
check "merge of equal times" timeout 60 "$ORBIXDX" merge "$WORK/tie-b.pcap" "$WORK/tie-a.pcap" "$WORK/tie-got.pcap"
check "... puts the lower in-queue first" bash -c "cmp -s <(tcpdump -nn --nano -tt -xx -r '$WORK/tie-got.pcap' 2>/dev/null) <($PY - '$WORK' <<'PY'
import subprocess, sys
from scapy.all import rdpcap, wrpcap
w = sys.argv[1]
a, b = rdpcap(f'{w}/tie-b.pcap'), rdpcap(f'{w}/tie-a.pcap')
out = []
for x, y in zip(a, b):
    out += [x, y] if x.time <= y.time else [y, x]
wrpcap(f'{w}/tie-order.pcap', out, nano=True)
sys.stdout.write(subprocess.run(['tcpdump', '-nn', '--nano', '-tt', '-xx', '-r', f'{w}/tie-order.pcap'], capture_output=True, text=True).stdout)
PY
)"

for args in "--packets 300000" "--packets 300000 --burst 8" "--packets 100000 --slots 32 --burst 4"; do
  out=$(timeout 60 "$ORBIXDX" queue-stress $args)
  n=$(echo "$args" | awk '{print $2}')
  check "queue-stress $args: $out" bash -c "echo '$out' | grep -q '^sent=$n received=$n dropped=[0-9]* gaps=0$'"
done
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; exit 1; }
