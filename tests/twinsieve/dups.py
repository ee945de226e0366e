"""Fixtures of the twinsieve tests.

  dups.py file OUT.pcap     frames with repeats 0.3 to 1.4 ms later and
                            chains of repeats 0.8 ms apart, whole
                            microsecond times; prints "frames N bytes B"
                            (B: every frame's wire length + 24)
  dups.py pairs OUT.pcap N  N distinct frames, each followed at once by a
                            copy, then N more distinct frames
"""
import random
import sys

from scapy.all import Ether, IP, UDP, Raw, wrpcap


def frame(n, size):
    h = Ether(src="02:00:00:00:00:0a", dst="02:00:00:00:00:0b") / IP(src="10.2.0.1", dst="10.2.0.2") / UDP(
        sport=4000 + n % 7, dport=5000)
    body = n.to_bytes(4, "big")
    return h / Raw(body + b"\x33" * max(0, size - len(h) - 4))


def main():
    cmd, out = sys.argv[1], sys.argv[2]
    rnd = random.Random(34)
    pkts = []
    if cmd == "file":
        events = []  # (time us, frame id, size)
        t = 1_000_000
        for n in range(120):
            size = rnd.choice([60, 64, 128, 590, 1000, 1514])
            events.append((t, n, size))
            kind = n % 4
            if kind == 1:  # one repeat inside the window
                events.append((t + rnd.randint(300, 950), n, size))
            elif kind == 2:  # one repeat outside it
                events.append((t + rnd.randint(1050, 1400), n, size))
            elif kind == 3:  # a chain: each repeat 0.8 ms after the one before
                for k in range(1, 4):
                    events.append((t + 800 * k, n, size))
            t += rnd.randint(150, 400)
        events.sort(key=lambda e: (e[0], e[1]))
        for (us, n, size) in events:
            p = frame(n, size)
            p.time = 1_700_000_000 + us / 1e6
            pkts.append(p)
        wrpcap(out, pkts)
        print("frames %d bytes %d" % (len(pkts), sum(len(p) + 24 for p in pkts)))
    else:
        count = int(sys.argv[3])
        for n in range(count):
            pkts += [frame(n, 200), frame(n, 200)]
        for n in range(count, 2 * count):
            pkts.append(frame(n, 200))
        for i, p in enumerate(pkts):
            p.time = 1_700_000_000 + i * 0.0001
        wrpcap(out, pkts)


if __name__ == "__main__":
    main()
