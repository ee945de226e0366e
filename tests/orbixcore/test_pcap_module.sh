# A pcap file read as a device ("pcap:FILE") gives back every frame with the
# same bytes, lengths and times; filters in the module and in the library
# keep what tcpdump keeps.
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
if "$ORBIXCAP" -i "pcap:$WORK/missing.pcap" >/dev/null 2>&1; then fail "a missing file opened"; fi
echo PASS
