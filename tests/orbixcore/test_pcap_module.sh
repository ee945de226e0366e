# A pcap file read as a device ("pcap:FILE") gives back every frame with the
# same bytes, lengths and times (nanoseconds too); filters in the module and
# in the library keep what tcpdump keeps; a file that cannot be read or is
# damaged says what is wrong with it.
source "$(dirname "$0")/common.sh"

"$PY" "$SRC/tests/fixtures/mkmix.py" "$WORK/mix.pcap" --count 400 --seed 7 >/dev/null
"$ORBIXCAP" -i "pcap:$WORK/mix.pcap" -w "$WORK/out.pcap" 2>"$WORK/log" || { cat "$WORK/log"; fail "read"; }
same_bytes "$WORK/mix.pcap" "$WORK/out.pcap" "pcap read"
cmp -s <(listing_of "$WORK/mix.pcap") <(listing_of "$WORK/out.pcap") || fail "pcap read: times or lengths differ"

for expr in "tcp" "udp port 53" "vlan" "vlan 101" "ip6" "arp or icmp" "greater 300" "net 10.0.0.0/8 and not tcp"; do
  tcpdump -r "$WORK/mix.pcap" -w "$WORK/want.pcap" "$expr" 2>/dev/null
  want=$(count_of "$WORK/want.pcap")
  [ "$want" -gt 0 ] || fail "fixture has no frame for '$expr'"
  for mode in module library; do
    args=(); [ "$mode" = library ] && args=(--lib-bpf)
    got=$("$ORBIXCAP" -i "pcap:$WORK/mix.pcap" -f "$expr" "${args[@]}" 2>/dev/null | wc -l)
    [ "$got" -eq "$want" ] || fail "'$expr' ($mode filter): $got frames, tcpdump keeps $want"
  done
done

if "$ORBIXCAP" -i "pcap:$WORK/mix.pcap" -f "tcp and (" >/dev/null 2>&1; then fail "a bad filter was accepted"; fi

# A nanosecond file gives its nanoseconds, as tshark reads them.
"$PY" - "$WORK/nano.pcap" <<'PYEOF'
import sys
from decimal import Decimal
from scapy.all import Ether, IP, UDP, Raw, wrpcap
pkts = []
for i, ns in enumerate((123456789, 123456790, 999999999, 1)):
    p = Ether() / IP(dst="10.0.0.2") / UDP(dport=9) / Raw(b"x" * 20)
    p.time = Decimal(1700000000 + i) + Decimal(ns) / 10**9
    pkts.append(p)
wrpcap(sys.argv[1], pkts, nano=True)
PYEOF
"$ORBIXCAP" -i "pcap:$WORK/nano.pcap" 2>/dev/null | cut -d' ' -f1 >"$WORK/nano.got"
tshark -r "$WORK/nano.pcap" -T fields -e frame.time_epoch 2>/dev/null >"$WORK/nano.want"
cmp -s "$WORK/nano.got" "$WORK/nano.want" || { paste "$WORK/nano.got" "$WORK/nano.want" >&2; fail "nanosecond times"; }
grep -qx 1700000000.123456789 "$WORK/nano.got" || fail "nanoseconds cut"

# What is wrong with a file is the error's text; a damaged file ends the
# reading with -1 and the damage, after the packets before it.
"$PY" - "$WORK" <<'PYEOF'
import struct, sys
d = sys.argv[1]
good = open(d + "/mix.pcap", "rb").read()
off = 24
for _ in range(3):
    off += 16 + struct.unpack_from("<I", good, off + 8)[0]
open(d + "/cut.pcap", "wb").write(good[:off + 20])
b = bytearray(good)
struct.pack_into("<I", b, off + 8, 0xFFFFFFF0)
open(d + "/huge.pcap", "wb").write(b)
open(d + "/empty.pcap", "wb").close()
open(d + "/text.pcap", "w").write("plain text\n")
PYEOF
mkdir "$WORK/dir"
while IFS='|' read -r dev msg; do
  rc=0
  "$ORBIXCAP" -i "pcap:$dev" -q >/dev/null 2>"$WORK/err" || rc=$?
  [ "$rc" = 1 ] || fail "pcap:$dev: exit $rc"
  grep -qxF "$msg" "$WORK/err" || { cat "$WORK/err" >&2; fail "pcap:$dev: no '$msg'"; }
done <<CASES
$WORK/missing.pcap|orbixcap: cannot open pcap:$WORK/missing.pcap: No such file or directory
no-such-file-here.pcap|orbixcap: cannot open pcap:no-such-file-here.pcap: No such file or directory
$WORK/dir|orbixcap: cannot open pcap:$WORK/dir: Is a directory
$WORK/empty.pcap|orbixcap: cannot open pcap:$WORK/empty.pcap: Exec format error
$WORK/text.pcap|orbixcap: cannot open pcap:$WORK/text.pcap: Exec format error
$WORK/cut.pcap|orbixcap: receive failed: -1 (No data available)
$WORK/huge.pcap|orbixcap: receive failed: -1 (Message too long)
CASES
"$ORBIXCAP" -i "pcap:$WORK/cut.pcap" -q 2>"$WORK/err" || true
grep -q '^captured 3 ' "$WORK/err" || fail "cut: the 3 packets before"
echo PASS
