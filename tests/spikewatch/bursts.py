"""Fixtures of the spikewatch tests.

  bursts.py make OUT.pcap          quiet traffic with three dense bursts, one
                                   9018-byte frame inside a burst
  bursts.py big OUT.pcap LEN [N]   N frames of 1000 bytes (default 0), then
                                   one of LEN bytes on the wire
  bursts.py gaps OUT.pcap           three 1442-byte frames one second apart
  bursts.py nano OUT.pcap          a nanosecond file whose bursts (5 us
                                   window, 10 Gbit/s, 50 %) change when its
                                   times are cut to microseconds
  bursts.py expect IN.pcap W_US LINK_MBPS PCT [--usec]
                                   the bursts of the detector's window (slots
                                   of 1 us, a tenth of windows under 10 us)
                                   over the file, as the log prints them, then
                                   a line "bursts N"; --usec cuts the times
                                   to microseconds first

A burst ends when a packet finds the window at or below the threshold, or
when a whole window passed with no packet at all (it then ends at its last
packet, before the next packet is counted).
"""
import random
from decimal import Decimal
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


def bursts_of(times_sizes, w_us, link, pct):
    window_ns = int(w_us) * 1000
    slot_count = window_ns // 1000 if window_ns > 9999 else (10 if window_ns >= 10 else window_ns)
    slot_ns = window_ns // slot_count
    threshold = pct * link * 125000 // 100 * window_ns // 10**9
    seen = []  # (time ns, bytes)
    bursts = []
    cur = None
    for t, size in times_sizes:
        before = sum(b for (u, b) in seen if u // slot_ns > t // slot_ns - slot_count)
        if cur is not None and before == 0:
            bursts.append(cur)
            cur = None
        seen.append((t, size))
        in_window = before + size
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
    return bursts, window_ns


def read(path, usec=False):
    out = []
    with PcapReader(path) as r:
        for p in r:
            t = int(Decimal(str(p.time)) * 10**9)
            if usec:
                t -= t % 1000
            size = p.wirelen if getattr(p, "wirelen", None) else len(p)
            out.append((t, size + 24))
    return out


def expect(path, w_us, link, pct, usec=False):
    bursts, window_ns = bursts_of(read(path, usec), w_us, link, pct)
    for b in bursts:
        d = b["end"] - b["start"]
        print("%d.%09d\t%d.%09d\t%d.%09d\t%d\t%.3f" % (
            b["start"] // 10**9, b["start"] % 10**9, b["end"] // 10**9, b["end"] % 10**9,
            d // 10**9, d % 10**9, b["bytes"] * 8 // 1000, b["peak"] * 8000 / window_ns))
    print("bursts %d" % len(bursts))


def nano(out):
    rng = random.Random(11)
    t = 1_700_000_000 * 10**9 + 123
    pkts = []
    for i in range(400):
        p = frame(rng.choice((1000, 1200, 1514)), i)
        p.time = Decimal(t) / 10**9
        pkts.append(p)
        t += rng.randint(200, 2600)
    wrpcap(out, pkts, nano=True)
    ns = bursts_of(read(out), 5, 10000, 50)[0]
    us = bursts_of(read(out, True), 5, 10000, 50)[0]
    if [(b["start"] // 1000, b["bytes"]) for b in ns] == [(b["start"] // 1000, b["bytes"]) for b in us]:
        sys.exit("the fixture does not tell nanoseconds from microseconds")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2])
    elif cmd == "big":
        before = int(sys.argv[4]) if len(sys.argv) > 4 else 0
        pkts = [frame(1000, i) for i in range(before)] + [frame(int(sys.argv[3]), before)]
        for i, p in enumerate(pkts):
            p.time = 1_700_000_000 + i
        wrpcap(sys.argv[2], pkts)
    elif cmd == "gaps":
        pkts = []
        for i in range(3):
            p = frame(1442, i)
            p.time = 1_700_000_000 + i
            pkts.append(p)
        wrpcap(sys.argv[2], pkts)
    elif cmd == "nano":
        nano(sys.argv[2])
    else:
        expect(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), "--usec" in sys.argv[6:])
