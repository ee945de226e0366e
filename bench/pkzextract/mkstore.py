#!/usr/bin/python3
"""Mixed traffic for the extraction benchmark: a pcap of about SIZE_MB.

Frames of 60 to 1514 bytes, one every 20 us from START: half TCP, 30% UDP,
10% ICMP, 10% IPv6 UDP, among 64k IPv4 hosts. A quarter of the frames are
not made here: they replay the exchanges of real clients and servers
captured in the test lab (tests/dpi/fixtures/lumo_lab.pcap: HTTP, TLS, DNS,
ICMP, a refused connection) over and over, each pass between another pair
of hosts. Marked packets make the filters' shares exact:
  - host 10.250.0.1: 20 packets in the whole file (rare host);
  - host 10.250.0.2: one packet in 2500 (0.04%, in every stored file);
  - udp port 4444: one packet in 100 (1%);
  - tcp: about half of the packets (no marked packet is TCP).
Usage: mkstore.py OUT SIZE_MB START
"""
import os
import random
import struct
import sys

out, size_mb, start = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)


def ip4(a):
    return struct.pack("!I", a)


def eth(ethertype):
    return b"\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02" + struct.pack("!H", ethertype)


def v4(src, dst, proto, l4, size):
    payload = bytes(max(0, size - 14 - 20 - len(l4)))
    total = 20 + len(l4) + len(payload)
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0, 64, proto, 0, ip4(src), ip4(dst))
    return eth(0x0800) + hdr + l4 + payload


def tcp(sp, dp):
    return struct.pack("!HHIIBBHHH", sp, dp, 1, 0, 0x50, 0x18, 65535, 0, 0)


def udp(sp, dp, size):
    return struct.pack("!HHHH", sp, dp, max(8, size - 34), 0)


def host():
    return 0x0a000000 | rng.randrange(1, 65536)


def ordinary(i):
    size = rng.choice((60, 60, 74, 128, 340, 590, 1024, 1514, 1514, 1514))
    k = i % 10
    if k < 5:
        return v4(host(), host(), 6, tcp(rng.randrange(1024, 65535), rng.choice((80, 443, 22, 8080))), size)
    if k < 8:
        return v4(host(), host(), 17, udp(rng.randrange(1024, 65535), rng.choice((53, 123, 5353)), size), size)
    if k < 9:
        return v4(host(), host(), 1, b"\x08\x00\x00\x00\x00\x01\x00\x01", size)
    payload = bytes(max(0, size - 14 - 40 - 8))
    h6 = struct.pack("!IHBB", 0x60000000, 8 + len(payload), 17, 64) + bytes(15) + b"\x01" + bytes(15) + b"\x02"
    return eth(0x86DD) + h6 + struct.pack("!HHHH", 5000, 53, 8 + len(payload), 0) + payload


def marked(i, rare_step):
    # Marked packets take UDP/ICMP slots (i % 10 in 5..8), never TCP ones.
    if i % 2500 == 5:
        return v4(0x0afa0002, host(), 17, udp(3000, 53, 200), 200)
    if i % 100 == 6:
        return v4(host(), host(), 17, udp(4444, 1000, 300), 300)
    if i % rare_step == 7:
        return v4(host(), 0x0afa0001, 17, udp(2000, 2001, 120), 120)
    return None


def lab_frames():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/dpi/fixtures/lumo_lab.pcap")
    with open(path, "rb") as f:
        data = f.read()
    magic, = struct.unpack_from("<I", data)
    assert magic == 0xA1B2C3D4 and struct.unpack_from("<I", data, 20)[0] == 1, "lab capture: not Ethernet"
    frames, at = [], 24
    while at + 16 <= len(data):
        caplen, = struct.unpack_from("<I", data, at + 8)
        frames.append(data[at + 16:at + 16 + caplen])
        at += 16 + caplen
    return frames


LAB = lab_frames()
LAB_HOSTS = (bytes([10, 99, 0, 2]), bytes([10, 99, 0, 3]))


def lab(j):
    # The j-th lab frame of the mix; every pass over the capture has its
    # own client and server (IPv4 addresses at 26..33 of an untagged frame).
    frame = LAB[j % len(LAB)]
    if len(frame) < 34 or frame[12:14] != b"\x08\x00":
        return frame
    pair = random.Random(j // len(LAB))
    client, server = ip4(0x0a000000 | pair.randrange(1, 65536)), ip4(0x0a000000 | pair.randrange(1, 65536))
    swap = {LAB_HOSTS[0]: client, LAB_HOSTS[1]: server}
    src, dst = frame[26:30], frame[30:34]
    return frame[:26] + swap.get(src, src) + swap.get(dst, dst) + frame[34:]


pool, used = [], 0
for i in range(20000):
    if (i // 10) % 4 == 0:
        pool.append(lab(used))
        used += 1
    else:
        pool.append(ordinary(i))
avg = sum(len(f) + 16 for f in pool) / len(pool)
n = int(size_mb * 1024 * 1024 / avg)
rare_step = max(10, n // 20 // 10 * 10)
with open(out, "wb", buffering=8 << 20) as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    t = start * 1000000
    for i in range(n):
        frame = marked(i, rare_step) or pool[i % 20000]
        f.write(struct.pack("<IIII", t // 1000000, t % 1000000, len(frame), len(frame)))
        f.write(frame)
        t += 20
print(n)
