#!/bin/bash
# Filters on "fbcard:" and "nt:" rings over pcap:FILE ports, against
# tcpdump reading the same file: expressions the adapter can hold keep
# exactly tcpdump's frames and the ring's received count equals them (the
# adapter filtered); the others run in the library, the ring receiving
# every frame. Native "fbcard:" text reaches the card; text it refuses
# fails. The NTPL the Napatech ring loads, byte for byte.
source "$(dirname "$0")/common.sh"

"$PY" "$SRC/tests/capture/mkvendor.py" "$WORK/v.pcap" --count 700
F="pcap:$WORK/v.pcap"
export FB_STANDIN_PORTS="$F" NT_STANDIN_ADAPTERS="$F,$F"
ALL=$(count_of "$WORK/v.pcap")

# dev, filter, "adapter" or "software"
filtered() {
  local dev="$1" filter="$2" where="$3"
  tcpdump_keeps "$WORK/v.pcap" "$WORK/want.pcap" "$filter"
  local want
  want=$(count_of "$WORK/want.pcap")
  cap -i "$dev" -f "$filter" -w "$WORK/o.pcap" -T 0.7 2>"$WORK/o.log" >/dev/null
  check "$dev '$filter': tcpdump's $want frames" same_frames "$WORK/want.pcap" "$WORK/o.pcap"
  local received=$want
  [ "$where" = software ] && received=$ALL
  check "$dev '$filter': received $received ($where)" grep -q "^captured $want received $received " "$WORK/o.log"
}

for dev in fbcard:0:a00 nt:0; do
  for f in "tcp dst port 80" "udp port 53 or tcp port 443" "ip host 10.0.0.1" "src net 10.0.1.0/24 and udp" \
           "ip6 host 2001:db8::1"; do
    filtered "$dev" "$f" adapter
  done
  for f in "ip host 10.0.0.1 and (tcp port 80 or udp port 53)" "not tcp port 80" "not ip host 10.0.0.1"; do
    filtered "$dev" "$f" software
  done
done
filtered fbcard:0:a00 "vlan 100 and udp" adapter
filtered nt:0 "vlan 100 and udp" software

# Native card text.
tcpdump_keeps "$WORK/v.pcap" "$WORK/want.pcap" "udp"
cap -i fbcard:0:a00 -f "fbcard:(ip.protocol = 17)" -w "$WORK/o.pcap" -T 0.7 2>"$WORK/o.log" >/dev/null
check "native fbcard text reaches the card" same_frames "$WORK/want.pcap" "$WORK/o.pcap"
cap -i fbcard:0:a00 -f "fbcard:ip.protocol is 17" -T 0.7 >"$WORK/bad.out" 2>&1 && rc=0 || rc=$?
check "native text the card refuses fails" [ $rc -ne 0 ]
check "with the card's reason" grep -q "\[FB\] Error .*bad value 'is'\|\[FB\] Error .*expected an operator" "$WORK/bad.out"

# The NTPL of one rule on two ports: the eight macros, one Assign per
# port, and at close the deletes of exactly those.
NT_STANDIN_NTPL_LOG="$WORK/ntpl.log" cap -i nt:0,1 -f "tcp dst port 80" -T 0.5 >/dev/null 2>&1
cat >"$WORK/ntpl.want" <<'EOF'
0	DefineMacro("mUdpSrcPort","Data[DynOffset=DynOffUDPFrame;Offset=0;DataType=ByteStr2]")
0	DefineMacro("mUdpDestPort","Data[DynOffset=DynOffUDPFrame;Offset=2;DataType=ByteStr2]")
0	DefineMacro("mTcpSrcPort","Data[DynOffset=DynOffTCPFrame;Offset=0;DataType=ByteStr2]")
0	DefineMacro("mTcpDestPort","Data[DynOffset=DynOffTCPFrame;Offset=2;DataType=ByteStr2]")
0	DefineMacro("mIPv4SrcAddr","Data[DynOffset=DynOffIPv4Frame;Offset=12;DataType=IPv4Addr]")
0	DefineMacro("mIPv4DestAddr","Data[DynOffset=DynOffIPv4Frame;Offset=16;DataType=IPv4Addr]")
0	DefineMacro("mIPv6SrcAddr","Data[DynOffset=DynOffIPv6Frame;Offset=8;DataType=IPv6Addr]")
0	DefineMacro("mIPv6DestAddr","Data[DynOffset=DynOffIPv6Frame;Offset=24;DataType=IPv6Addr]")
1	Assign[StreamId = 0] = Port == 0 AND (Layer4Protocol == TCP) AND mTcpDestPort == 80
2	Assign[StreamId = 0] = Port == 1 AND (Layer4Protocol == TCP) AND mTcpDestPort == 80
0	Delete = 1
0	Delete = 2
EOF
check "NTPL byte for byte" cmp -s "$WORK/ntpl.want" "$WORK/ntpl.log"
[ $fail -eq 0 ] || diff "$WORK/ntpl.want" "$WORK/ntpl.log" || true

# A port range is refused (-4): the filter fails, nothing is loaded.
: >"$WORK/ntpl.log"
NT_STANDIN_NTPL_LOG="$WORK/ntpl.log" cap -i nt:0 -f "portrange 1000-2000" -T 0.2 >"$WORK/pr.out" 2>&1 && rc=0 || rc=$?
check "portrange refused" [ $rc -ne 0 ]
check "portrange: no Assign loaded" bash -c "! grep -q 'Assign\[StreamId = ' '$WORK/ntpl.log'"
exit $fail
