"""Fixtures of the spikewatch tests.

  bursts.py make OUT.pcap          quiet traffic with three dense bursts, one
                                   9018-byte frame inside a burst
  bursts.py big OUT.pcap LEN       one frame of LEN bytes on the wire
  bursts.py expect IN.pcap W_US LINK_MBPS PCT
                                   the bursts of a sliding window over the
                                   file, as the log prints them, then a line
                                   "bursts N"

Packets carry whole-microsecond times, as the file format keeps them.
"""
import sys

from scapy.all import Ether, IP, UDP, Raw, PcapReader, wrpcap


def frame(size, i):
    head = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(
        sport=1000 + i % 50, dport=2000)
    return head / Raw(b"\x55" * (size - len(head)))


def make(out):
    pkts = []
    t = 1_700_000_000_000_000  # microseconds
    i = 0

    def add(us, size):
        nonlocal i
        p = frame(size, i)
        p.time = us / 1e6
        pkts.append(p)
        i += 1

    for burst in range(3):
        for k in range(30):  # quiet: 100 bytes every 100 us
            add(t, 100)
            t += 100
        for k in range(150 + 50 * burst):  # dense: 1000 bytes every 10 us
            add(t, 9018 if (burst == 1 and k == 40) else 1000)
            t += 10
        for k in range(30):
            add(t, 100)
            t += 100
    wrpcap(out, pkts)


def expect(path, w_us, link, pct):
    window_ns = int(w_us) * 1000
    threshold = pct * link * 125000 // 100 * window_ns // 10**9
    seen = []  # (time ns, bytes)
    bursts = []
    cur = None
    with PcapReader(path) as r:
        for p in r:
            t = int(round(float(p.time) * 1e6)) * 1000
            size = p.wirelen if getattr(p, "wirelen", None) else len(p)
            size += 24
            seen.append((t, size))
            in_window = sum(b for (u, b) in seen if u > t - window_ns)
            if in_window > threshold:
                if cur is None:
                    cur = {"start": t - window_ns, "end": t, "bytes": in_window, "peak": in_window}
                else:
                    cur["bytes"] += size
                    cur["end"] = max(cur["end"], t)
                    cur["peak"] = max(cur["peak"], in_window)
            elif cur is not None:
                bursts.append(cur)
                cur = None
    if cur is not None:
        bursts.append(cur)
    for b in bursts:
        d = b["end"] - b["start"]
        print("%d.%09d\t%d.%09d\t%d.%09d\t%d\t%.3f" % (
            b["start"] // 10**9, b["start"] % 10**9, b["end"] // 10**9, b["end"] % 10**9,
            d // 10**9, d % 10**9, b["bytes"] * 8 // 1000, b["peak"] * 8000 / window_ns))
    print("bursts %d" % len(bursts))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2])
    elif cmd == "big":
        p = frame(int(sys.argv[3]), 0)
        p.time = 1_700_000_000
        wrpcap(sys.argv[2], [p])
    else:
        expect(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
