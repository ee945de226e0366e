#!/usr/bin/python3
"""Writes a pcap of header layouts the parser must handle that the general
traffic mix does not hold (PPP protocol forms, MPLS and PPPoE to IPv6, long
IPv6 extension chains, GTP-U options, tunnels with VLANs, enhanced GRE,
GRE in GRE).

usage: mkparse.py OUT.pcap
"""
import sys

from scapy.all import (GRE, ICMP, IP, SCTP, TCP, UDP, Dot1Q, Ether, IPv6,
                       IPv6ExtHdrDestOpt, IPv6ExtHdrHopByHop,
                       IPv6ExtHdrRouting, PPPoE, PPP, Raw, wrpcap)
from scapy.contrib.erspan import ERSPAN_II
from scapy.contrib.gtp import GTP_U_Header, GTPPDUSessionContainer
from scapy.contrib.mpls import MPLS
from scapy.layers.ipsec import AH
from scapy.layers.l2 import GRE_PPTP
from scapy.layers.vxlan import VXLAN


def main():
    out = sys.argv[1]
    eth = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    v4 = IP(src="10.9.0.1", dst="10.9.0.2")
    v6 = IPv6(src="2001:db8::10", dst="2001:db8:1::20")
    inner4 = IP(src="172.16.5.1", dst="172.16.5.2")
    inner6 = IPv6(src="2001:db8:9::1", dst="2001:db8:9::2")
    pkts = [
        eth / PPPoE(sessionid=3) / PPP(proto=0x0057) / v6 / TCP(sport=4000, dport=443),
        eth / PPPoE(sessionid=3) / Raw(b"\x00\x21") / v4 / UDP(sport=4001, dport=53),
        eth / MPLS(label=20, s=0) / MPLS(label=21, s=1) / v6 / UDP(sport=5000, dport=5001),
        eth / Dot1Q(vlan=10) / Dot1Q(vlan=20) / v6 / IPv6ExtHdrHopByHop() / IPv6ExtHdrRouting()
        / IPv6ExtHdrDestOpt() / SCTP(sport=7, dport=8),
        eth / v6 / AH(spi=1, nh=6, payloadlen=1) / TCP(sport=1111, dport=22),
        eth / v4 / UDP(sport=2152, dport=2152) / GTP_U_Header(S=1, teid=5) / inner4 / TCP(sport=1, dport=2),
        eth / v4 / UDP(sport=2152, dport=2152)
        / GTP_U_Header(E=1, next_ex=0x85, teid=6) / GTPPDUSessionContainer(type=1, QFI=5)
        / inner6 / UDP(sport=3, dport=4),
        eth / v4 / UDP(sport=40000, dport=4789) / VXLAN(vni=7) / Ether(src="02:00:00:00:00:03", dst="02:00:00:00:00:04") / Dot1Q(vlan=30)
        / inner4 / UDP(sport=53, dport=53),
        eth / v4 / UDP(sport=40001, dport=4789) / VXLAN(vni=8) / Ether(src="02:00:00:00:00:03", dst="02:00:00:00:00:04") / inner6 / TCP(sport=9, dport=10),
        eth / v4 / GRE(chksum_present=1, seqnum_present=1) / inner4 / UDP(sport=11, dport=12),
        eth / v4 / GRE(proto=0x88BE, seqnum_present=1) / ERSPAN_II(ver=1, session_id=9) / Ether(src="02:00:00:00:00:03", dst="02:00:00:00:00:04")
        / Dot1Q(vlan=40) / inner4 / TCP(sport=13, dport=14),
        eth / v4 / GRE_PPTP(key_present=1, seqnum_present=1, call_id=4)
        / Raw(b"\xff\x03\x00\x21") / inner4 / TCP(sport=15, dport=16),
        eth / v4 / GRE() / inner4 / GRE(key_present=1, key=5)
        / IP(src="192.0.2.1", dst="192.0.2.2") / UDP(sport=17, dport=18),
        eth / v4 / ICMP(type=8),
        eth / v4 / SCTP(sport=19, dport=20),
    ]
    for i, p in enumerate(pkts):
        p.time = 1700000000 + i
    wrpcap(out, pkts)


if __name__ == "__main__":
    main()
