#!/usr/bin/python3
"""Writes the pcap fixtures of the flow-table checks.

usage: hxmix.py KIND OUT.pcap
       hxmix.py all DIR          writes DIR/KIND.pcap for every kind
  mix          TCP/UDP/ICMP over IPv4 and IPv6, VLAN, QinQ, 3 MPLS labels, ARP
  tunnels      VXLAN (VNI 42), GTP-U with only the S flag, L2TP (L bit, tunnel 7)
  frag-order   one UDP datagram in 3 fragments, in order
  frag-swap    the same fragments in the order 2, 1, 3
  idle-31      X at t and t+40, Y at t+31
  idle-30      X at t and t+40, Y at t+30
  lifetime     one packet every 10 s for 130 s
  slice        one packet every 10 s for 100 s
  many         3000 new flows within one second
"""
import sys

from scapy.all import (ARP, ICMP, IP, TCP, UDP, Dot1Q, Ether, IPv6, Raw,
                       ICMPv6EchoReply, ICMPv6EchoRequest, fragment, wrpcap)
from scapy.contrib.mpls import MPLS
from scapy.contrib.gtp import GTP_U_Header
from scapy.layers.l2tp import L2TP
from scapy.layers.vxlan import VXLAN

T0 = 1700000000
E = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
R = dict(src="02:00:00:00:00:02", dst="02:00:00:00:00:01")


def at(pkt, t):
    pkt.time = t
    return pkt


def conversation(t, fwd, rev, l3f, l3r, l4f, l4r, n=3, size=20):
    """n exchanges of a request and a reply."""
    out = []
    for i in range(n):
        out.append(at(fwd / l3f / l4f / Raw(b"q" * (size + i)), t + i * 0.7))
        out.append(at(rev / l3r / l4r / Raw(b"r" * (size * 2 + i)), t + i * 0.7 + 0.2))
    return out


def mix():
    p = []
    a4, b4 = "10.0.0.1", "10.0.0.2"
    a6, b6 = "2001:db8::1", "2001:db8::2"
    eth, rth = Ether(**E), Ether(**R)
    # TCP handshake, data and close over IPv4.
    seq = [("S", 0), ("SA", 1), ("A", 0), ("PA", 0), ("A", 1), ("FA", 0), ("FA", 1), ("A", 0)]
    for i, (flags, back) in enumerate(seq):
        if back:
            pk = rth / IP(src=b4, dst=a4) / TCP(sport=80, dport=40000, flags=flags)
        else:
            pk = eth / IP(src=a4, dst=b4) / TCP(sport=40000, dport=80, flags=flags)
        if flags == "PA":
            pk = pk / Raw(b"GET / HTTP/1.0\r\n\r\n")
        p.append(at(pk, T0 + i * 0.4))
    p += conversation(T0 + 1, eth, rth, IP(src=a4, dst="10.0.0.3"), IP(src="10.0.0.3", dst=a4),
                      UDP(sport=5353, dport=53), UDP(sport=53, dport=5353))
    # Echo request and reply: two flows.
    p.append(at(eth / IP(src=a4, dst=b4) / ICMP(type=8, code=0, id=1, seq=1), T0 + 2))
    p.append(at(rth / IP(src=b4, dst=a4) / ICMP(type=0, code=0, id=1, seq=1), T0 + 2.1))
    p.append(at(eth / IP(src=a4, dst=b4) / ICMP(type=3, code=3) / IP(src=b4, dst=a4) / UDP(), T0 + 2.2))
    p += conversation(T0 + 3, eth, rth, IPv6(src=a6, dst=b6), IPv6(src=b6, dst=a6),
                      TCP(sport=41000, dport=443, flags="PA"), TCP(sport=443, dport=41000, flags="A"))
    p += conversation(T0 + 4, eth, rth, IPv6(src=a6, dst=b6), IPv6(src=b6, dst=a6),
                      UDP(sport=41001, dport=123), UDP(sport=123, dport=41001), n=2)
    p.append(at(eth / IPv6(src=a6, dst=b6) / ICMPv6EchoRequest(id=9), T0 + 5))
    p.append(at(rth / IPv6(src=b6, dst=a6) / ICMPv6EchoReply(id=9), T0 + 5.1))
    # Tags: one VLAN, QinQ (keyed by the inner tag), three MPLS labels.
    p += conversation(T0 + 6, eth / Dot1Q(vlan=10), rth / Dot1Q(vlan=10), IP(src=a4, dst=b4), IP(src=b4, dst=a4),
                      TCP(sport=42000, dport=22, flags="PA"), TCP(sport=22, dport=42000, flags="A"))
    p += conversation(T0 + 7, eth / Dot1Q(vlan=100) / Dot1Q(vlan=200), rth / Dot1Q(vlan=100) / Dot1Q(vlan=200),
                      IP(src=a4, dst=b4), IP(src=b4, dst=a4),
                      UDP(sport=42001, dport=514), UDP(sport=514, dport=42001), n=2)
    p += conversation(T0 + 8, Ether(**E, type=0x8847) / MPLS(label=16, s=0) / MPLS(label=17, s=0) / MPLS(label=18, s=1),
                      Ether(**R, type=0x8847) / MPLS(label=19, s=0) / MPLS(label=20, s=0) / MPLS(label=21, s=1),
                      IP(src=a4, dst=b4), IP(src=b4, dst=a4),
                      UDP(sport=42002, dport=4739), UDP(sport=4739, dport=42002), n=2)
    p.append(at(Ether(src=E["src"], dst="ff:ff:ff:ff:ff:ff") / ARP(psrc=a4, pdst=b4), T0 + 9))
    p.append(at(rth / ARP(op=2, psrc=b4, pdst=a4), T0 + 9.1))
    # A flow of 20 s whose reverse starts late.
    for i in range(5):
        p.append(at(eth / IP(src=a4, dst="10.0.0.9") / TCP(sport=43000, dport=8080, flags="A"), T0 + 10 + i * 5))
    p.append(at(rth / IP(src="10.0.0.9", dst=a4) / TCP(sport=8080, dport=43000, flags="R"), T0 + 12))
    return sorted(p, key=lambda x: float(x.time))


def tunnels():
    outer = Ether(**E) / IP(src="192.168.0.1", dst="192.168.0.2")
    router = Ether(**R) / IP(src="192.168.0.2", dst="192.168.0.1")
    inner_eth = Ether(src="02:00:00:00:aa:01", dst="02:00:00:00:aa:02")
    p = []
    for i in range(2):
        t = T0 + i
        p.append(at(outer / UDP(sport=50000, dport=4789) / VXLAN(vni=42, flags=0x08) / inner_eth /
                    IP(src="172.16.0.1", dst="172.16.0.2") / TCP(sport=1234, dport=80, flags="S"), t))
        # GTP-U with only the S flag: 4 optional bytes, inner at UDP end + 12.
        p.append(at(outer / UDP(sport=2152, dport=2152) /
                    GTP_U_Header(teid=0x1111, S=1, E=0, PN=0, seq=i + 1) /
                    IP(src="172.16.1.1", dst="172.16.1.2") / UDP(sport=3000, dport=53) / Raw(b"d" * 12), t + 0.1))
        p.append(at(router / UDP(sport=1701, dport=1701) /
                    L2TP(hdr="length", tunnel_id=7, session_id=3) /
                    Raw(b"\xff\x03\x00\x21") / IP(src="172.16.2.2", dst="172.16.2.1") /
                    TCP(sport=443, dport=5555, flags="A"), t + 0.2))
    return p


def datagram():
    eth = Ether(**E)
    pkt = IP(src="10.1.0.1", dst="10.1.0.2", id=4242) / UDP(sport=6000, dport=7000) / Raw(b"z" * 120)
    return [eth / f for f in fragment(pkt, fragsize=48)]


def frag(order):
    fr = datagram()
    assert len(fr) == 3, len(fr)
    return [at(fr[i], T0 + 0.1 * n) for n, i in enumerate(order)]


def udp_at(src, sport, t):
    return at(Ether(**E) / IP(src=src, dst="10.2.0.1") / UDP(sport=sport, dport=9), t)


def build(kind):
    if kind == "mix":
        return mix()
    if kind == "tunnels":
        return tunnels()
    if kind == "frag-order":
        return frag([0, 1, 2])
    if kind == "frag-swap":
        return frag([1, 0, 2])
    if kind in ("idle-31", "idle-30"):
        y = 31 if kind == "idle-31" else 30
        return [udp_at("10.2.0.10", 1, T0), udp_at("10.2.0.20", 2, T0 + y), udp_at("10.2.0.10", 1, T0 + 40)]
    if kind == "lifetime":
        return [udp_at("10.2.0.10", 1, T0 + s) for s in range(0, 131, 10)]
    if kind == "slice":
        return [udp_at("10.2.0.10", 1, T0 + s) for s in range(0, 101, 10)]
    if kind == "many":
        return [udp_at(f"10.3.{i >> 8}.{i & 255}", 1000, T0 + i / 4000) for i in range(3000)]
    sys.exit(f"hxmix.py: unknown kind {kind}")


KINDS = ["mix", "tunnels", "frag-order", "frag-swap", "idle-31", "idle-30", "lifetime", "slice", "many"]


def main():
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "all":
        for k in KINDS:
            wrpcap(f"{out}/{k}.pcap", build(k))
    else:
        wrpcap(out, build(kind))


if __name__ == "__main__":
    main()
