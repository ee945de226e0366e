#!/usr/bin/python3
"""Writes the traffic of the vendor-module tests as a nanosecond pcap.

usage: mkvendor.py OUT.pcap [--count N] [--seed S] [--start EPOCH]

Frames cycle through what the adapter filters of the tests tell apart:
TCP to and from ports 80 and 443, DNS over UDP, traffic of 10.0.0.1 and of
10.0.1.0/24, IPv6 to and from 2001:db8::1, frames tagged with VLAN 100 or
200, IPv4 fragments, ICMP, ARP and a few TCP conversations. Times are whole
multiples of 10 ns (adapters that count in 10 ns ticks keep them exactly),
rising by a few microseconds per frame.
"""
import argparse
import random
import struct

from scapy.all import ARP, ICMP, IP, TCP, UDP, Dot1Q, Ether, IPv6, Raw, raw


def frame(i, rng):
    mac = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    body = Raw(bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300))))
    a = f"10.0.{rng.choice([0, 1, 2])}.{rng.randrange(1, 6)}"
    b = f"192.168.{rng.randrange(0, 3)}.{rng.randrange(1, 6)}"
    if rng.random() < 0.5:
        a, b = b, a
    port = rng.choice([80, 443, 53, 22, 8080, 1000])
    eph = rng.randrange(1024, 65535)
    sp, dp = (eph, port) if rng.random() < 0.5 else (port, eph)
    k = i % 14
    if k in (0, 1, 2):
        return Ether(**mac) / IP(src=a, dst=b) / TCP(sport=sp, dport=dp, flags="PA") / body
    if k in (3, 4):
        return Ether(**mac) / IP(src=a, dst=b) / UDP(sport=sp, dport=dp) / body
    if k == 5:
        v6 = rng.choice(["2001:db8::1", "2001:db8::2", "2001:db8:1::5"])
        return Ether(**mac) / IPv6(src=v6, dst="2001:db8:9::9") / rng.choice([TCP(sport=sp, dport=dp), UDP(sport=sp, dport=dp)]) / body
    if k == 6:
        return Ether(**mac) / IPv6(src="2001:db8:9::9", dst="2001:db8::1") / UDP(sport=sp, dport=dp) / body
    if k == 7:
        return Ether(**mac) / Dot1Q(vlan=rng.choice([100, 200])) / IP(src=a, dst=b) / rng.choice([TCP(sport=sp, dport=dp), UDP(sport=sp, dport=dp)]) / body
    if k == 8:
        # First and later fragments of a datagram to port 53.
        first = rng.random() < 0.5
        ip = IP(src=a, dst=b, flags="MF" if first else 0, frag=0 if first else 10, proto=17)
        return Ether(**mac) / ip / (UDP(sport=sp, dport=53) / body if first else body)
    if k == 9:
        return Ether(**mac) / IP(src="10.0.0.1", dst=b) / ICMP() / body
    if k == 10:
        return Ether(src="02:00:00:00:00:01", dst="ff:ff:ff:ff:ff:ff") / ARP(psrc="10.0.0.1", pdst="10.0.0.2")
    if k == 11:
        return Ether(**mac) / IP(src="10.0.0.1", dst="10.0.0.2") / TCP(sport=1234, dport=80, flags="A") / body
    if k == 12:
        return Ether(**mac) / IP(src="10.0.0.2", dst="10.0.0.1") / TCP(sport=80, dport=1234, flags="PA") / body
    return Ether(**mac) / IP(src="10.0.1.7", dst="10.0.0.1") / UDP(sport=5353, dport=53) / body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--count", type=int, default=700)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--start", type=int, default=1700000000)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    ns = 123456780
    with open(args.out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b23c4d, 2, 4, 0, 0, 65535, 1))
        for i in range(args.count):
            data = raw(frame(i, rng))
            if len(data) < 60:
                data += bytes(60 - len(data))
            ns += rng.randrange(1, 900) * 10
            sec = args.start + ns // 1000000000
            f.write(struct.pack("<IIII", sec, ns % 1000000000, len(data), len(data)) + data)


if __name__ == "__main__":
    main()
