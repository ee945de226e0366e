#!/usr/bin/python3
"""Recordings made by stovik from pcap files, read back with pkzextract and
judged by tcpdump over the original file:
- BSD loopback captures (link types NULL and LOOP, written on little- and
  big-endian machines) with IPv4 and the three IPv6 address families BSD
  systems write (24, 28, 30): IP and IPv6 filters give what tcpdump gives;
- a capture whose clock steps back mid-file comes back whole, status 0, as
  pcap and pkz, with and without index, and so do ranges that end before
  the step or hold only records after it."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
import recorded  # noqa: E402
from recorded import check, main, ns_text, record, tcpdump_times, write_pcap  # noqa: E402

START = 1797170400


def extract(tmp, tl, expr, begin=START - 60, end=START + 60):
    return recorded.extract(tmp, tl, ns_text(begin), ns_text(end), expr)


def loopback(tmp):
    from scapy.all import IP, IPv6, TCP, UDP, Raw
    packets = [(2, IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=1234, dport=53) / Raw(b"a" * 20)),
               (2, IP(src="10.0.0.1", dst="10.0.0.2") / TCP(sport=1234, dport=80)),
               (30, IPv6(src="2001:db8::1", dst="2001:db8::2") / UDP(sport=5353, dport=53) / Raw(b"b" * 20)),
               (24, IPv6(src="2001:db8::1", dst="2001:db8::2") / UDP(sport=4444, dport=443) / Raw(b"c" * 20)),
               (28, IPv6(src="2001:db8::3", dst="2001:db8::4") / TCP(sport=4444, dport=53))]
    for linktype in (0, 108):
        for big in (False, True):
            # NULL keeps the family in its writer's byte order, LOOP in network order.
            order = ">" if linktype == 108 or big else "<"
            src = os.path.join(tmp, "lo%d%s.pcap" % (linktype, "be" if big else "le"))
            write_pcap(src, [(START + i + 0.25, struct.pack(order + "I", af) + bytes(p))
                             for i, (af, p) in enumerate(packets)], linktype, big)
            for dev in ("pcap:" + src, src):
                name = "%s via %s" % (os.path.basename(src), dev.split(":")[0] if ":" in dev else "libpcap")
                tl = record(tmp, name.replace(" ", "_"), dev, ["-I"])
                for expr in ("ip6", "udp", "port 53", "ip", "ip6 and tcp", ""):
                    want = tcpdump_times(src, expr)
                    status, summary, got = extract(tmp, tl, expr)
                    check(status == 0 and got == want and "error" not in summary,
                          "%s [%s]: status %d, %d packets, tcpdump %d %s" %
                          (name, expr, status, len(got), len(want), summary.get("error", "")))


def clock_back(tmp):
    from scapy.all import Ether, IP, UDP, Raw
    times = [START + 10.1, START + 10.2, START + 10.3, START + 10.4, START + 7.5, START + 7.6, START + 7.7,
             START + 12.8]
    src = os.path.join(tmp, "back.pcap")
    write_pcap(src, [(t, bytes(Ether() / IP(src="10.0.0.1", dst="10.0.0.%d" % (i + 1)) / UDP(dport=53) / Raw(b"q" * 30)))
                     for i, t in enumerate(times)])
    want = tcpdump_times(src, "")
    for name, opts in (("pcap", []), ("pcap with index", ["-I"]), ("pkz", ["--pcap-compression"]),
                       ("pkz with index", ["--pcap-compression", "-I"]),
                       ("pcap indexed on indexer threads", ["-I", "-Z"])):
        tl = record(tmp, "back_" + name.replace(" ", "_"), "pcap:" + src, opts)
        for expr in ("", "udp"):
            status, summary, got = extract(tmp, tl, expr)
            check(status == 0 and "error" not in summary and sorted(got) == want,
                  "clock stepping back, %s [%s]: status %d, %d of %d packets %s" %
                  (name, expr, status, len(got), len(want), summary.get("error", "")))
        # A range that ends before the step, and one that holds only records
        # after it: a record past the end is not the end of such a file. A
        # pcap file without index states no range to show that (a limit).
        if name == "pcap":
            continue
        for begin, end in ((START - 60, START + 10.15), (START + 7.55, START + 7.65)):
            part = [t for t in want if begin <= float(t) <= end]
            status, summary, got = extract(tmp, tl, "udp", begin, end)
            check(status == 0 and "error" not in summary and sorted(got) == part,
                  "clock stepping back, %s, %.2f to %.2f: status %d, %d of %d packets %s" %
                  (name, begin - START, end - START, status, len(got), len(part), summary.get("error", "")))


if __name__ == "__main__":
    main("stovik_read_back_", (loopback, clock_back))
