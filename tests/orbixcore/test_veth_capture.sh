# Frames sent by tcpreplay on one end of a veth pair reach the default
# module (userspace kernel ring) on the other end byte for byte and in
# order; -s cuts the captured length and keeps the wire length; a VLAN
# element and kernel filters keep what tcpdump keeps.
source "$(dirname "$0")/common.sh"

lab_netns ns cap
lab_veth "$ns" va vb
"$PY" "$SRC/tests/fixtures/mkmix.py" "$WORK/mix.pcap" --count 300 --seed 3 >/dev/null

exprs=("tcp" "vlan" "ip6 or arp" "udp and greater 200")
# What tcpdump keeps of the same frames.
tcpdump -r "$WORK/mix.pcap" -w "$WORK/want_vlan.pcap" "vlan 101" 2>/dev/null
n_vlan=$(count_of "$WORK/want_vlan.pcap")
[ "$n_vlan" -gt 0 ] || fail "fixture has no VLAN 101 frame"
# Two VLAN elements of one device (tcpdump's "vlan A or vlan B" would look at
# the inner tag for B: tshark's display filter is the witness here).
tshark -r "$WORK/mix.pcap" -Y "vlan.id == 101 or vlan.id == 102" -w "$WORK/want_vlan2.pcap" 2>/dev/null
n_vlan2=$(count_of "$WORK/want_vlan2.pcap")
[ "$n_vlan2" -gt "$n_vlan" ] || fail "fixture has no VLAN 102 frame"
for i in "${!exprs[@]}"; do
  tcpdump -r "$WORK/mix.pcap" -w "$WORK/want$i.pcap" "${exprs[$i]}" 2>/dev/null
  n_want[$i]=$(count_of "$WORK/want$i.pcap")
  [ "${n_want[$i]}" -gt 0 ] || fail "fixture has no frame for '${exprs[$i]}'"
done

# One replay, many rings at once: every ring has its own view of va. Each
# stops at the number of frames it should get (-c), or 90 s without a frame:
# starting eight rings on a busy machine can take longer than 20 s.
start_capture "$ns" "$WORK/all.log" -i va -c 300 -T 90 -w "$WORK/all.pcap"; p_all=$!
start_capture "$ns" "$WORK/snap.log" -i default:va -s 100 -c 300 -T 90 -w "$WORK/snap.pcap"; p_snap=$!
start_capture "$ns" "$WORK/vlan.log" -i va.101 -c "$n_vlan" -T 90 -w "$WORK/vlan.pcap"; p_vlan=$!
start_capture "$ns" "$WORK/vlan2.log" -i va.101,va.102 -c "$n_vlan2" -T 90 -w "$WORK/vlan2.pcap"; p_vlan2=$!
pids=()
for i in "${!exprs[@]}"; do
  start_capture "$ns" "$WORK/f$i.log" -i va -f "${exprs[$i]}" -c "${n_want[$i]}" -T 90 -w "$WORK/f$i.pcap"
  pids+=($!)
done
lab_exec "$ns" tcpreplay -q -t -i vb "$WORK/mix.pcap" >/dev/null 2>&1 || fail "tcpreplay"
for p in $p_all $p_snap $p_vlan $p_vlan2 "${pids[@]}"; do wait "$p" || fail "orbixcap exited with an error"; done

same_bytes "$WORK/mix.pcap" "$WORK/all.pcap" "veth capture"

# -s 100: captured length min(len, 100), wire length kept.
paste <(lengths_of "$WORK/mix.pcap") <(lengths_of "$WORK/snap.pcap") |
  awk -F'\t' '{ want = ($1 < 100) ? $1 : 100; if ($3 != $1 || $4 != want) { print; bad = 1 } } END { exit bad }' ||
  fail "-s 100 lengths"
[ "$(count_of "$WORK/snap.pcap")" -eq 300 ] || fail "-s 100 lost frames"

same_bytes "$WORK/want_vlan.pcap" "$WORK/vlan.pcap" "device va.101"
same_bytes "$WORK/want_vlan2.pcap" "$WORK/vlan2.pcap" "device va.101,va.102"

for i in "${!exprs[@]}"; do
  same_bytes "$WORK/want$i.pcap" "$WORK/f$i.pcap" "kernel filter '${exprs[$i]}'"
done

# The device lister names va as a kernel ring device, from its info file.
lab_exec "$ns" "$ORBIXCAP" --list | grep -q "^va	va	orbix	" || fail "--list"
echo PASS
