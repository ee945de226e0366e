#!/usr/bin/python3
"""Writes COUNT plain IPv4/UDP frames of SIZE bytes, distinct by sequence
number, as a pcap file for the capture benchmarks.

usage: mkframes.py OUT.pcap SIZE COUNT [--nano]

Times rise by 1 us per frame (10 us with --nano, which writes a
nanosecond pcap)."""
import struct
import sys


def main():
    path, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    nano = "--nano" in sys.argv[4:]
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b23c4d if nano else 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i in range(count):
            ip_len = size - 14
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, ip_len, i & 0xffff, 0, 64, 17, 0,
                             bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
            udp = struct.pack("!HHHH", 1000 + i % 1000, 2000, ip_len - 20, 0)
            body = struct.pack("!I", i).ljust(ip_len - 28, b"\0")
            frame = b"\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00" + ip + udp + body
            if nano:
                sec, frac = 1700000000 + i // 100000, (i % 100000) * 10000
            else:
                sec, frac = 1700000000 + i // 1000000, i % 1000000
            f.write(struct.pack("<IIII", sec, frac, len(frame), len(frame)) + frame)


if __name__ == "__main__":
    main()
