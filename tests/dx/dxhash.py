#!/usr/bin/python3
"""Reference of the zero-copy framework's packet hashes, written from their
description, and a scapy mix that exercises every branch.

usage: dxhash.py mix OUT.pcap        writes the mix
       dxhash.py hash IN.pcap        prints the hashes the way `orbixdx hash` does
"""
import struct
import sys

M32 = 0xFFFFFFFF


def be16(d, o):
    return struct.unpack_from(">H", d, o)[0]


def be32(d, o):
    return struct.unpack_from(">I", d, o)[0]


def network(d):
    """(kind, offset) of the network header: kind 4, 6 or None."""
    n = len(d)
    if n < 14:
        return None, 0
    t = be16(d, 12)
    o = 14
    if n > 13 and t == 0x8100:
        while t == 0x8100 and o + 4 <= n:
            t = be16(d, o + 2)
            o += 4
    if t == 0x8864:
        return 4, o + 8
    if t == 0x8847:
        while True:
            if o + 4 > n:
                return None, 0
            bottom = d[o + 2] & 1
            o += 4
            if bottom:
                return 4, o
    if t == 0x0800:
        return 4, o
    if t == 0x86DD:
        return 6, o
    return None, 0


def addr_sum(d, kind, o):
    if kind == 4:
        return (be32(d, o + 12) + be32(d, o + 16)) & M32
    s = 0
    for i in range(8):
        s += struct.unpack_from("<I", d, o + 8 + 4 * i)[0]
    return s & M32


def fits(d, kind, o):
    return kind == 4 and o + 20 <= len(d) or kind == 6 and o + 40 <= len(d)


def v6_ext(d, o):
    """(transport offset, last next header, complete)"""
    nh, t = d[o + 6], o + 40
    while nh in (0, 60, 43, 44):
        if t + 8 > len(d):
            return t, nh, False
        nxt = d[t]
        t += 8 if nh == 44 else (d[t + 1] + 1) * 8
        nh = nxt
    return t, nh, True


def ports(d, t):
    return be16(d, t) + be16(d, t + 2) if t + 4 <= len(d) else 0


def hash_ip(d):
    kind, o = network(d)
    return addr_sum(d, kind, o) if kind and fits(d, kind, o) else 0


def hash_5tuple(d):
    kind, o = network(d)
    if not kind or not fits(d, kind, o):
        return 0
    s = addr_sum(d, kind, o)
    if kind == 4:
        proto = d[o + 9]
        s += proto
        if be16(d, o + 6) & 0x3FFF:
            return s & M32
        t = o + 4 * (d[o] & 15)
    else:
        t, proto, _ = v6_ext(d, o)
        s += proto
    if proto in (6, 17) and t + 4 <= len(d):
        s += 3 * ports(d, t)
    return s & M32


def inner_sum(d, h):
    """Address sum plus ports of the packet inside a GTP-U tunnel."""
    if h >= len(d):
        return None
    v = d[h] >> 4
    if v == 4 and h + 20 <= len(d):
        s = addr_sum(d, 4, h)
        if be16(d, h + 6) & 0x3FFF:
            return s
        proto, t = d[h + 9], h + 4 * (d[h] & 15)
    elif v == 6 and h + 40 <= len(d):
        s = addr_sum(d, 6, h)
        t, proto, _ = v6_ext(d, h)
    else:
        return None
    if proto in (6, 17):
        s += ports(d, t)
    return s & M32


def hash_tunnel(d):
    kind, o = network(d)
    tunnel = 0
    while True:
        if not kind or not fits(d, kind, o):
            return 0, tunnel
        s = addr_sum(d, kind, o)
        if kind == 4:
            if be16(d, o + 6) & 0x3FFF:
                return s, tunnel
            proto, t = d[o + 9], o + 4 * (d[o] & 15)
        else:
            t, proto, complete = v6_ext(d, o)
            if not complete:
                return s, tunnel
        if proto == 47:
            if t + 4 > len(d):
                return s, tunnel
            flags, ptype = be16(d, t), be16(d, t + 2)
            g = 4 + (4 if flags & 0xC000 else 0) + (4 if flags & 0x2000 else 0) + (4 if flags & 0x1000 else 0)
            kind = {0x0800: 4, 0x86DD: 6}.get(ptype)
            o = t + g
            continue
        if proto not in (6, 17) or t + 4 > len(d):
            return s, tunnel
        sp, dp = be16(d, t), be16(d, t + 2)
        s = (s + sp + dp) & M32
        if proto != 17:
            return s, tunnel
        g = t + 8
        if 2152 in (sp, dp):
            if g + 8 > len(d) or d[g] >> 5 != 1 or d[g + 1] != 255:
                return s, tunnel
            tunnel = 9
            flags = d[g] & 7
            h = g + (12 if flags else 8)
            if flags & 4 and g + 12 <= len(d):
                nxt = d[g + 11]
                # a zero-length extension ends the chain
                while nxt and h < len(d) and d[h]:
                    ext = d[h] * 4
                    if h + ext > len(d):
                        break
                    nxt = d[h + ext - 1]
                    h += ext
            inner = inner_sum(d, h)
            return (s if inner is None else inner), tunnel
        if 2123 in (sp, dp) and g + 2 <= len(d) and d[g + 1] != 255:
            version = d[g] >> 5
            if version == 1:
                tunnel = 5
                if d[g] & 7 and g + 10 <= len(d):
                    s = be16(d, g + 8)
            elif version == 2:
                tunnel = 6
                at = g + (8 if d[g] & 8 else 4)
                if at + 4 <= len(d):
                    s = be32(d, at) >> 8
            return s, tunnel
        if 3386 in (sp, dp) and g + 6 <= len(d):
            return be16(d, g + 4), tunnel
        return s, tunnel


def hash_gre_inner(d):
    kind, o = network(d)
    if not kind or not fits(d, kind, o):
        return 0
    s = addr_sum(d, kind, o)
    if kind == 4:
        proto, t, frag = d[o + 9], o + 4 * (d[o] & 15), be16(d, o + 6) & 0x3FFF
    else:
        t, proto, _ = v6_ext(d, o)
        frag = 0
    if proto in (6, 17):
        return s if frag else (s + ports(d, t)) & M32
    if proto != 47 or t + 4 > len(d):
        return s
    flags, ptype = be16(d, t), be16(d, t + 2)
    if ptype == 0x880B and flags & 0x2000 and t + 8 <= len(d) and be16(d, t + 4):
        g = t + 8 + (4 if flags & 0x1000 else 0) + (4 if flags & 0x0080 else 0)
        if g + 4 > len(d) or be16(d, g + 2) != 0x0021:
            return s
        inner = g + 4
    elif ptype == 0x0800:
        inner = t + 4 + (4 if flags & 0xC000 else 0) + (4 if flags & 0x2000 else 0) + (4 if flags & 0x1000 else 0)
    else:
        return s
    if inner < len(d):
        v = d[inner] >> 4
        if v == 4 and inner + 20 <= len(d):
            return addr_sum(d, 4, inner)
        if v == 6 and inner + 40 <= len(d):
            return addr_sum(d, 6, inner)
    return 0


def line(d):
    t, k = hash_tunnel(d)
    return f"ip={hash_ip(d)} 5tuple={hash_5tuple(d)} tunnel={t} kind={k} gre={hash_gre_inner(d)}"


def mix(path):
    from scapy.all import (ARP, GRE, IP, TCP, UDP, Dot1Q, Ether, IPv6, IPv6ExtHdrDestOpt, IPv6ExtHdrFragment,
                           IPv6ExtHdrHopByHop, IPv6ExtHdrRouting, PPPoE, Raw, fragment, wrpcap)
    from scapy.contrib.gtp import GTP_U_Header, GTPHeader, GTPPDUSessionContainer
    from scapy.contrib.gtp_v2 import GTPHeader as GTPv2Header
    from scapy.contrib.mpls import MPLS

    E = lambda: Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    tcp = TCP(sport=40000, dport=443) / Raw(b"x" * 20)
    udp = UDP(sport=5353, dport=53) / Raw(b"q" * 12)
    v4 = IP(src="10.1.2.3", dst="192.168.9.8")
    v6 = IPv6(src="2001:db8::1", dst="2001:db8:ffff::42")
    inner4 = IP(src="172.16.5.6", dst="172.16.7.8") / TCP(sport=1234, dport=80)
    inner6 = IPv6(src="fd00::1", dst="fd00::2") / UDP(sport=9, dport=10)
    pkts = [
        E() / v4 / tcp,
        E() / Dot1Q(vlan=10) / Dot1Q(vlan=20) / v4 / tcp,
        E() / PPPoE(sessionid=7) / Raw(b"\x00\x21") / v4 / udp,
        E() / MPLS(label=16, s=0) / MPLS(label=17, s=1) / v4 / udp,
        E() / v6 / tcp,
        E() / v6 / IPv6ExtHdrHopByHop() / IPv6ExtHdrDestOpt() / IPv6ExtHdrRouting() / udp,
        E() / v6 / IPv6ExtHdrFragment(offset=0, m=1) / tcp,
        E() / ARP(psrc="10.0.0.1", pdst="10.0.0.2"),
        E() / v4 / GRE() / inner4,
        E() / v4 / GRE(key_present=1, key=5, seqnum_present=1, sequence_number=9) / inner6,
        # Enhanced GRE carrying PPP: key (payload length, call id), sequence, acknowledgement.
        E() / IP(src="10.1.2.3", dst="192.168.9.8", proto=47) /
        Raw(struct.pack(">HHHHI", 0x3001, 0x880B, 44, 7, 3) + b"\xff\x03\x00\x21" + bytes(inner4)),
        E() / IP(src="10.1.2.3", dst="192.168.9.8", proto=47) /
        Raw(struct.pack(">HHHHII", 0x3081, 0x880B, 44, 7, 3, 2) + b"\xff\x03\x00\x21" + bytes(inner4)),
        E() / IP(src="10.1.2.3", dst="192.168.9.8", proto=47) /
        Raw(struct.pack(">HHHHI", 0x3001, 0x880B, 44, 7, 3) + b"\xff\x03\x00\x57" + bytes(inner6)),
        E() / v4 / UDP(sport=2152, dport=2152) / GTP_U_Header(teid=1, gtp_type=255) / inner4,
        E() / v6 / UDP(sport=2152, dport=2152) / GTP_U_Header(teid=2, gtp_type=255, E=1, next_ex=0x85) /
        GTPPDUSessionContainer(type=0, QFI=5) / inner6,
        E() / v4 / UDP(sport=2123, dport=2123) / GTPHeader(gtp_type=1, S=1, seq=4321),
        E() / v4 / UDP(sport=2123, dport=2123) / GTPv2Header(gtp_type=32, T=1, teid=77, seq=0x123456),
        E() / v4 / UDP(sport=2123, dport=2123) / GTPv2Header(gtp_type=32, T=0, seq=0x00abcd),
        E() / v4 / UDP(sport=3386, dport=3386) / Raw(b"\x2e\x04\x00\x06\x30\x39"),
        E() / IP(src="10.9.9.9", dst="10.8.8.8", proto=6, frag=100) / Raw(b"y" * 30),
    ]
    pkts += fragment(E() / v4 / UDP(sport=1, dport=2) / Raw(b"z" * 3000), fragsize=1000)
    # GTP-U whose extension header has length 0: must not stop the hash.
    gtp_loop = bytes(E() / v4 / UDP(sport=2152, dport=2152))
    gtp_loop += bytes([0x34, 0xFF, 0, 20, 0, 0, 0, 1, 0, 0, 0, 0x85, 0, 0x85, 0, 0]) + bytes(inner4)
    pkts.append(Ether(gtp_loop))
    # Cut short at every interesting depth.
    whole = bytes(E() / Dot1Q(vlan=3) / v4 / UDP(sport=2152, dport=2152) / GTP_U_Header(gtp_type=255) / inner4)
    cut = [Ether(whole[:n]) for n in (12, 14, 17, 30, 37, 45, 50, 60, 70)]
    out = []
    for p in pkts:
        out.append(p)
        rev = p.copy()
        for layer in (IP, IPv6):
            if rev.haslayer(layer):
                lay = rev.getlayer(layer)
                lay.src, lay.dst = lay.dst, lay.src
                break
        for layer in (TCP, UDP):
            if rev.haslayer(layer):
                lay = rev.getlayer(layer)
                lay.sport, lay.dport = lay.dport, lay.sport
                break
        out.append(Ether(bytes(rev)))
    out += cut  # no reversed twins: scapy would rebuild them whole
    for i, p in enumerate(out):
        p.time = 1700000000 + i
    wrpcap(path, out)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if sys.argv[1] == "mix":
        mix(sys.argv[2])
    else:
        from scapy.utils import RawPcapReader
        for data, _ in RawPcapReader(sys.argv[2]):
            print(line(bytes(data)))


if __name__ == "__main__":
    main()
