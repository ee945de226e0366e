"""Writes a pcap of untunnelled, untagged IPv4/IPv6 TCP/UDP frames: traffic
on which a filter expression means the same to tcpdump and to the index of
a store.  Usage: mkplain.py OUT.pcap --count N --start EPOCH --gap-us US --seed S"""
import argparse
import random
import struct

from scapy.all import Ether, IP, IPv6, TCP, UDP, Raw

ap = argparse.ArgumentParser()
ap.add_argument("out")
ap.add_argument("--count", type=int, default=100)
ap.add_argument("--start", type=int, default=1797170400)
ap.add_argument("--gap-us", type=int, default=1000)
ap.add_argument("--seed", type=int, default=1)
a = ap.parse_args()
rnd = random.Random(a.seed)
with open(a.out, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
    for i in range(a.count):
        mac = dict(src="02:00:00:00:00:%02x" % rnd.randint(1, 3), dst="02:00:00:00:01:%02x" % rnd.randint(1, 3))
        ip = (IP(src="10.0.%d.%d" % (rnd.randint(0, 3), rnd.randint(1, 9)), dst="192.168.%d.1" % rnd.randint(0, 3))
              if rnd.random() < 0.7 else
              IPv6(src="2001:db8::%x" % rnd.randint(1, 9), dst="2001:db8:1::%x" % rnd.randint(1, 9)))
        port = rnd.choice([53, 80, 443, 8080, 5000 + rnd.randint(0, 9)])
        l4 = (TCP(sport=rnd.randint(1024, 65535), dport=port) if rnd.random() < 0.5
              else UDP(sport=rnd.randint(1024, 65535), dport=port))
        data = bytes(Ether(**mac) / ip / l4 / Raw(bytes(rnd.randint(0, 200))))
        t = a.start * 1000000 + i * a.gap_us
        f.write(struct.pack("<IIII", t // 1000000, t % 1000000, len(data), len(data)))
        f.write(data)
