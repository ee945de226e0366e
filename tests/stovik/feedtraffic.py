#!/usr/bin/python3
"""Writes an endless classic pcap stream to standard output (a FIFO the
recorder reads as a file), in batches, until the reader goes away.

  feedtraffic.py START_EPOCH

Plain Ethernet/IPv4 traffic (UDP to port 53 and 5000, TCP to 80 and 443,
ICMP) from 10.0.x.y to 192.168.z.1, one packet per millisecond of capture
time from START_EPOCH, so that a second of feeding spans tens of seconds of
capture time."""
import struct
import sys
import time


def packet(i):
    eth = bytes.fromhex('020000000002020000000001') + b'\x08\x00'
    src = bytes([10, 0, i % 16, 1 + i % 250])
    dst = bytes([192, 168, i % 4, 1])
    kind = i % 5
    if kind in (0, 1):
        proto, l4 = 17, struct.pack('!HHHH', 1024 + i % 1000, 53 if kind == 0 else 5000, 8 + 40, 0) + bytes(40)
    elif kind in (2, 3):
        flags = 0x18 if i % 3 else 0x02
        l4 = struct.pack('!HHIIBBHHH', 30000 + i % 2000, 80 if kind == 2 else 443, i, 0, 0x50, flags, 512, 0, 0)
        proto, l4 = 6, l4 + bytes(i % 200)
    else:
        proto, l4 = 1, struct.pack('!BBHHH', 8, 0, 0, 1, i & 0xffff) + bytes(32)
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(l4), i & 0xffff, 0, 64, proto, 0, src, dst)
    return eth + ip + l4


def main():
    start = int(sys.argv[1])
    out = sys.stdout.buffer
    out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    shapes = [packet(k) for k in range(5000)]
    i = 0
    try:
        while True:
            batch = []
            for _ in range(200):
                pkt = shapes[i % len(shapes)]
                usec = i * 1000
                batch.append(struct.pack('<IIII', start + usec // 1000000, usec % 1000000, len(pkt), len(pkt)) + pkt)
                i += 1
            out.write(b''.join(batch))
            out.flush()
            time.sleep(0.01)
    except (BrokenPipeError, OSError):
        pass


if __name__ == '__main__':
    main()
