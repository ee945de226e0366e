#!/bin/bash
# Header rewriting and egress choice, with scapy and tshark as the judges:
# -2 -3 -4 -7 give what scapy gives for the same rewrite (VLAN, QinQ, IP
# options, fragments, a UDP checksum of zero, a truncated record, frames
# that are not TCP/UDP), on both interfaces of -i va,vc, with checksums
# tshark calls good (after reassembly too); -5 with a multicast group sets
# the group's MAC on every interface; nine interfaces open eight; timestamp
# bits choose the egress and an index past the last interface stops the run.
source "$(dirname "$0")/common.sh"

lab_netns ns rw
lab_veth "$ns" va vb
lab_veth "$ns" vc vd
lab_veth "$ns" ve vh

"$PY" "$FRAMES" rewrite "$WORK/in.pcap" "$WORK/want.pcap"
n=$(count_of "$WORK/in.pcap")
peer_start "$ns" vb "$WORK/b.pcap"
peer_start "$ns" vd "$WORK/d.pcap"
run_replik "$ns" rewrite -i va,vc -f "$WORK/in.pcap" -O -I 0 -b 8 \
  -2 02:aa:aa:aa:aa:01 -3 02:bb:bb:bb:bb:02 -4 192.0.2.77 -7 5353
peer_stop "$WORK/b.pcap" "$n"
peer_stop "$WORK/d.pcap" "$n"
check "rewrite: exit status 0" [ "$RC" -eq 0 ]
check "rewrite: first peer got scapy's frames" same_frames "$WORK/b.pcap" "$WORK/want.pcap"
check "rewrite: second peer got scapy's frames" same_frames "$WORK/d.pcap" "$WORK/want.pcap"
statuses=$(tshark -r "$WORK/b.pcap" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE \
  -T fields -e ip.checksum.status -e udp.checksum.status -e tcp.checksum.status 2>/dev/null)
check "rewrite: no checksum tshark calls bad" bash -c "! grep -qw 0 <<< '$statuses'"
check "rewrite: UDP and TCP checksums verified good, reassembled datagram included" \
  [ "$(grep -ow 1 <<<"$statuses" | wc -l)" -ge $((n + 6)) ]
reassembled=$(tshark -r "$WORK/b.pcap" -o udp.check_checksum:TRUE -Y "udp.port == 5353 and ip.frag_offset > 0" \
  -T fields -e udp.checksum.status 2>/dev/null)
check "rewrite: the fragmented datagram's checksum is good once reassembled" [ "$reassembled" = 1 ]

# A multicast destination sets the group's MAC on every interface.
"$PY" "$FRAMES" udp "$WORK/few.pcap" 5
peer_start "$ns" vb "$WORK/mb.pcap"
peer_start "$ns" vd "$WORK/md.pcap"
run_replik "$ns" mcast -i va,vc -f "$WORK/few.pcap" -O -I 0 -b 8 -5 239.1.2.3
peer_stop "$WORK/mb.pcap" 5
peer_stop "$WORK/md.pcap" 5
for peer in mb md; do
  check "multicast ($peer): group MAC and address" [ "$(tshark -r "$WORK/$peer.pcap" -T fields -e eth.dst -e ip.dst \
    -e ip.checksum.status -o ip.check_checksum:TRUE 2>/dev/null | sort -u)" = "$(printf '01:00:5e:01:02:03\t239.1.2.3\t1')" ]
done

# Nine interfaces: eight are opened, each frame goes to all of them.
peer_start "$ns" vb "$WORK/nine.pcap"
run_replik "$ns" nine -i va,va,va,va,va,va,va,va,vc -f "$WORK/few.pcap" -O -I 0 -b 8
peer_stop "$WORK/nine.pcap" 40
check "nine interfaces: exit status 0" [ "$RC" -eq 0 ]
check "nine interfaces: the ninth is ignored" grep -q "At most 8 egress interfaces: vc ignored" "$WORK/nine.log"
check "nine interfaces: every frame sent on each of eight" [ "$(count_of "$WORK/nine.pcap")" -eq 40 ]

# Egress by the low bits of the timestamp: index 0, 1, 2 in turn, then 3.
"$PY" "$FRAMES" lsb "$WORK/lsb.pcap"
for peer in b d h; do peer_start "$ns" "v$peer" "$WORK/lsb-$peer.pcap"; done
run_replik "$ns" lsb -i va,vc,ve -f "$WORK/lsb.pcap" -O -I 0 -b 8 --ts-lsb-interf-encoding
for peer in b d h; do peer_stop "$WORK/lsb-$peer.pcap" 3; done
check "timestamp bits: index 3 of three interfaces stops with status 1" [ "$RC" -eq 1 ]
check "timestamp bits: message" grep -q \
  "\[sender\] Egress index from LSB (3) exceeds the number of egress interfaces (3)" "$WORK/lsb.log"
k=0
for peer in b d h; do
  ids=$(tshark -r "$WORK/lsb-$peer.pcap" -T fields -e ip.id 2>/dev/null | tr '\n' ' ')
  want=$(printf '0x%04x ' $k $((k + 3)) $((k + 6)))
  check "timestamp bits: interface $k got frames $k, $((k + 3)), $((k + 6))" [ "$ids" = "$want" ]
  k=$((k + 1))
done
exit $fail
