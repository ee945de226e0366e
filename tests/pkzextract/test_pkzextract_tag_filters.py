#!/usr/bin/python3
"""Filters naming tag keywords (pppoes, mpls, vlan, geneve) under not, or and
and against tcpdump, over a mix of PPPoE discovery and session frames, MPLS,
VLAN and plain IPv4/IPv6, and over Geneve traffic (outer IPv4/IPv6, behind
VLAN and MPLS, with options, inner VLAN, a truncated header). A tag keyword
moves libpcap's offsets for all that follows, so a later "ip6 and mpls"
reads past the end of a short frame such as a PPPoE discovery frame;
tcpdump's optimized program drops such loads where they cannot change the
answer and keeps the frame. Each filter is extracted from one stored file
with its index, from a pcap store and a pkz store, and from a Linux cooked
capture (BPF for its own link type).

geneve moves the offsets through scratch memory that libpcap writes only
where that geneve matched: a test after it under or/not reads memory left
over from earlier work, and tcpdump's answer to it is whatever its stack
held (the same libpcap called from another program answers otherwise).
Such filters are refused with status 255, never answered."""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exactness import PKZINDEX, STORE, check, run_test, tcpdump_times, usec_of, write_pcap  # noqa: E402
from test_exact_answers import extract  # noqa: E402

START = 1797170450

FILTERS = [
    "not ((not pppoes or pppoes) and (ip6 and mpls))",
    "not ((not (pppoes 0x22 and port 53) or (pppoes 0x22 and port 53)) and "
    "(ip proto 47 || ip6 net 2001:db8::/64 and mpls 100))",
    "not (pppoes or (ip and ip6))",
    "not (pppoes) and not (ip6 and mpls)",
    "not ((not pppoes 3 and pppoes 3) or (udp and tcp))",
    "not vlan and (not ((not pppoes or pppoes) and (ip6 and mpls)))",
    "not tcp and (pppoes or not (ip6 and mpls 100))",
    "pppoed or (not (not pppoes and (arp and ip)))",
    "not pppoes and (not ((not mpls or mpls) and (ip and ip6)))",
    "(not ((not mpls 100 or mpls 100) and (udp and tcp))) and less 40",
    "vlan and ((vlan or not vlan) and not (arp and ip))",
    "arp or (not ((not vlan 10 and vlan 10) or (ip6 and pppoes)))",
    "not udp and (not ((vlan or not vlan) and (pppoes or not pppoes) and (ip and ip6)))",
    "geneve",
    "not geneve",
    "geneve 5 and port 53",
    "geneve and not port 53",
    "not (geneve 77 and tcp)",
    "not geneve 5 or tcp",
    "udp or geneve 77",
    "pppoes or geneve",
    "vlan and geneve 5 and port 53",
    "not vlan and geneve",
    "mpls 100 and geneve",
    "geneve and vlan 10 and udp",
    "geneve and not geneve 77",
    "ip6 protochain 6 or geneve 77",
]

# A test after a geneve under or/not: no defined answer.
UNDEFINED = [
    "geneve 5 or port 53",
    "geneve 77 or not geneve",
    "geneve or not geneve",
    "not geneve and ip",
    "geneve or vlan 10",
    "(geneve 5 and udp) or (geneve 77 and tcp)",
    "pppoes and geneve 5 or udp",
    "geneve and (geneve 5 or tcp)",
]


def ethernet_frames():
    from scapy.all import ARP, IP, TCP, UDP, Dot1Q, Ether, IPv6, PPP, PPPoE, PPPoED, Raw
    from scapy.contrib.mpls import MPLS
    m = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    u4 = IP(src="10.0.0.1", dst="10.0.0.53") / UDP(sport=3333, dport=53)
    u6 = IPv6(src="2001:db8::1", dst="2001:db8::53") / UDP(sport=3333, dport=53)
    t4 = IP(src="10.0.0.2", dst="10.0.0.80") / TCP(sport=4444, dport=80)
    t6 = IPv6(src="2001:db8:1::2", dst="2001:db8::80") / TCP(sport=4444, dport=80)
    frames = [
        # Discovery frames as the sending host captures them: unpadded.
        Ether(**m) / PPPoED(code=0x09) / Raw(b"\x01\x01\x00\x00"),
        Ether(**m) / PPPoED(code=0x07) / Raw(b"\x01\x01\x00\x00\x01\x02\x00\x02ac"),
        Ether(**m) / PPPoED(code=0xa7, sessionid=3),
        Ether(**m) / PPPoE(sessionid=3) / PPP(proto=0x21) / u4,
        Ether(**m) / PPPoE(sessionid=3) / PPP(proto=0x57) / t6,
        Ether(**m) / PPPoE(sessionid=3) / PPP(proto=0xc021) / Raw(b"\x09\x01\x00\x08\x00\x00\x00\x00"),
        Ether(**m) / MPLS(label=100, s=1) / u4,
        Ether(**m) / MPLS(label=100, s=1) / t6,
        Ether(**m) / MPLS(label=5, s=0) / MPLS(label=100, s=1) / u6,
        Ether(**m) / Dot1Q(vlan=10) / u4,
        Ether(**m) / Dot1Q(vlan=20) / t6,
        Ether(**m) / Dot1Q(vlan=10) / MPLS(label=100, s=1) / u4,
        Ether(**m) / Dot1Q(vlan=10) / PPPoE(sessionid=3) / PPP(proto=0x21) / t4,
        Ether(**m) / Dot1Q(vlan=10) / PPPoED(code=0x09),
        Ether(**m) / Dot1Q(vlan=10) / ARP(psrc="10.0.0.1", pdst="10.0.0.2"),
        Ether(**m) / u4, Ether(**m) / t4, Ether(**m) / u6, Ether(**m) / t6,
        Ether(**m) / ARP(psrc="10.0.0.1", pdst="10.0.0.2"),
        Ether(**m, type=0x88cc) / Raw(bytes(4)),
    ]
    return [(START + i * 0.01, bytes(p)) for i, p in enumerate(frames * 3)]


def geneve_frames():
    from scapy.all import ARP, IP, TCP, UDP, Dot1Q, Ether, IPv6, Raw
    from scapy.contrib.geneve import GENEVE
    from scapy.contrib.mpls import MPLS
    m = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    dns = IP(src="10.9.0.1", dst="10.9.0.53") / UDP(sport=3333, dport=53)
    web6 = IPv6(src="2001:db8:9::1", dst="2001:db8:9::80") / TCP(sport=4444, dport=80)

    def over4(vni, inner, **kw):
        return IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=4000, dport=6081) / GENEVE(vni=vni, **kw) / inner

    frames = [
        Ether(**m) / over4(5, Ether(**m) / dns, proto=0x6558),
        Ether(**m) / over4(77, Ether(**m) / web6, proto=0x6558),
        Ether(**m) / IPv6(src="2001:db8::1", dst="2001:db8::2") / UDP(sport=4000, dport=6081) /
        GENEVE(vni=77, proto=0x6558) / Ether(**m) / dns,
        Ether(**m) / over4(5, IP(src="10.9.0.2", dst="10.9.0.80") / TCP(sport=4444, dport=80), proto=0x0800),
        Ether(**m) / over4(77, Ether(**m) / Dot1Q(vlan=10) / dns, proto=0x6558, options=bytes(8)),
        Ether(**m) / Dot1Q(vlan=10) / over4(5, Ether(**m) / dns, proto=0x6558),
        Ether(**m) / MPLS(label=100, s=1) / over4(5, Ether(**m) / web6, proto=0x6558),
        # A Geneve header cut short by the capture.
        Ether(**m) / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=4000, dport=6081) / Raw(bytes(3)),
        Ether(**m) / dns, Ether(**m) / web6, Ether(**m) / Dot1Q(vlan=10) / dns,
        Ether(**m) / ARP(psrc="10.0.0.1", pdst="10.0.0.2"),
        Ether(**m, type=0x88cc) / Raw(bytes(4)),
    ]
    return [(START + i * 0.01, bytes(p)) for i, p in enumerate(frames * 3)]


def cooked_frames():
    from scapy.all import ARP, IP, UDP, PPP, PPPoE, PPPoED

    def sll(proto, body):
        return struct.pack(">HHH8sH", 0, 1, 6, b"\x02" * 6 + b"\0\0", proto) + bytes(body)
    frames = [sll(0x8863, PPPoED(code=0x09)), sll(0x8864, PPPoE(sessionid=3) / PPP(proto=0x21) / IP() / UDP()),
              sll(0x0800, IP() / UDP(dport=53)), sll(0x0806, ARP())]
    return [(START + i * 0.01, f) for i, f in enumerate(frames * 3)]


def body(tmp):
    runs = []
    for fixture, frames in (("mix", ethernet_frames()), ("geneve", geneve_frames())):
        src = os.path.join(tmp, fixture + ".pcap")
        write_pcap(src, frames)
        subprocess.run([PKZINDEX, "-i", src, "-o", src + ".idx", "-q"], check=True, capture_output=True)
        runs.append(("one %s file with its index" % fixture, src, ["-a", src, "-i", src + ".idx"]))
        for name, extra in (("pcap", []), ("pkz", ["-z"])):
            tl = os.path.join(tmp, "tl-%s-%s" % (fixture, name))
            subprocess.run([STORE, "-n", "16"] + extra + [src, os.path.join(tmp, "st-%s-%s" % (fixture, name)), tl],
                           check=True, capture_output=True)
            runs.append(("%s %s store" % (fixture, name), src, ["-t", tl, "-b", str(START - 1), "-e", str(START + 5)]))
    cooked = os.path.join(tmp, "cooked.pcap")
    write_pcap(cooked, cooked_frames(), linktype=113)
    runs.append(("Linux cooked file", cooked, ["-a", cooked, "-i", cooked + ".idx"]))

    out = os.path.join(tmp, "o.pcap")
    for expr in FILTERS:
        for name, judged, args in runs:
            want = tcpdump_times(judged, expr)
            if want is None:
                continue  # no such filter for this link type
            status, summary, got = extract(args + ["-f", expr], out)
            got = [usec_of(g) for g in got]
            check(status == 0 and "error" not in summary and got == want,
                  "%s via %s: status %d %s, %d packets, tcpdump %d%s" %
                  (expr, name, status, summary.get("error", ""), len(got), len(want),
                   ", missing %s" % sorted(set(want) - set(got))[:3] if set(want) - set(got) else ""))
    for expr in UNDEFINED:
        for name, judged, args in runs:
            status, summary, got = extract(args + ["-f", expr], out)
            check(status == 255 and "geneve" in summary.get("error", "") and not got,
                  "%s via %s: status %d, %d packets, %s" % (expr, name, status, len(got), summary))
    # A text libpcap's optimizer refuses (it rejects every packet) is still
    # answered, with nothing.
    for name, judged, args in runs:
        status, summary, got = extract(args + ["-f", "pppoes and (ip and ip6) and not pppoes"], out)
        check(status == 0 and not got, "a filter rejecting every packet via %s: status %d %s, %d packets" %
              (name, status, summary, len(got)))


def main():
    run_test(body, "pkzx_tags_")


if __name__ == "__main__":
    main()
