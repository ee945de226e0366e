"""Writes a pcap of frames that exercise the capture library's parser edge
cases: stacked VLAN tags, GTP-U with and without extension headers, GTP-C,
GRE with key and sequence, IPv6 extension headers, SCTP, ARP, fragments and
damaged headers.  Run with /usr/bin/python3 OUT.pcap."""
import sys
from scapy.all import (Ether, Dot1Q, IP, IPv6, TCP, UDP, SCTP, GRE, ARP, Raw,
                       IPv6ExtHdrHopByHop, IPv6ExtHdrRouting, IPv6ExtHdrDestOpt,
                       IPv6ExtHdrFragment, wrpcap)
from scapy.contrib.gtp import GTP_U_Header, GTPHeader, GTPPDUSessionContainer

M = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
frames = [
    Ether(**M) / IP(src="10.1.2.3", dst="10.4.5.6", tos=0x10) / TCP(sport=1234, dport=80, seq=1000, flags="SA") / Raw(b"x" * 10),
    Ether(**M) / Dot1Q(vlan=100) / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=53, dport=5353) / Raw(b"q"),
    Ether(**M) / Dot1Q(vlan=10) / Dot1Q(vlan=20) / Dot1Q(vlan=30) / IP(src="1.1.1.1", dst="2.2.2.2") / TCP(sport=1, dport=2),
    Ether(**M) / IPv6(src="2001:db8::1", dst="2001:db8::2") / IPv6ExtHdrHopByHop() / IPv6ExtHdrRouting() / IPv6ExtHdrDestOpt() / UDP(sport=1000, dport=2000),
    Ether(**M) / IPv6(src="fe80::1", dst="ff02::1") / IPv6ExtHdrFragment(offset=0, m=1) / TCP(sport=5, dport=6),
    Ether(**M) / IP(src="192.168.0.1", dst="192.168.0.2") / UDP(sport=2152, dport=2152) / GTP_U_Header(teid=0x11223344) / IP(src="172.16.0.1", dst="172.16.0.2") / TCP(sport=4444, dport=443),
    Ether(**M) / IP(src="192.168.0.3", dst="192.168.0.4") / UDP(sport=2152, dport=2152) / GTP_U_Header(teid=0x55667788, E=1, next_ex=0x85) / GTPPDUSessionContainer(type=1, QFI=5) / IPv6(src="2001:db8::a", dst="2001:db8::b") / UDP(sport=7, dport=8),
    Ether(**M) / IP(src="192.168.0.5", dst="192.168.0.6") / UDP(sport=2123, dport=2123) / GTPHeader(teid=0x0a0b0c0d, gtp_type=1) / Raw(b"\x00" * 8),
    Ether(**M) / IP(src="203.0.113.1", dst="203.0.113.2") / GRE(key_present=1, key=0xdeadbeef, seqnum_present=1, seqence_number=7, proto=0x0800) / IP(src="10.9.9.1", dst="10.9.9.2") / UDP(sport=111, dport=222),
    Ether(**M) / IP(src="203.0.113.3", dst="203.0.113.4") / GRE(chksum_present=1, proto=0x86DD) / IPv6(src="2001:db8::5", dst="2001:db8::6") / TCP(sport=33, dport=44),
    Ether(**M) / IP(src="10.2.2.2", dst="10.3.3.3") / SCTP(sport=3868, dport=3869),
    Ether(src="02:00:00:00:00:01", dst="ff:ff:ff:ff:ff:ff") / ARP(hwsrc="02:00:00:00:00:01", psrc="10.0.0.1", hwdst="00:00:00:00:00:00", pdst="10.0.0.9") / Raw(b"\x00" * 18),
    Ether(**M) / IP(src="10.5.5.5", dst="10.6.6.6", flags="MF", frag=0) / UDP(sport=9, dport=10) / Raw(b"a" * 16),
    Ether(**M) / IP(src="10.5.5.5", dst="10.6.6.6", frag=3) / Raw(b"b" * 16),
]
wrpcap(sys.argv[1], frames)
