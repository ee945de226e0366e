#!/usr/bin/python3
"""Inputs for the replik tests and the checks of what the peers saw.

usage: frames.py udp OUT COUNT [--size N] [--gap-us US] [--nano] [--start EPOCH]
       frames.py pacing OUT [COUNT]              irregular gaps, varied sizes
       frames.py pacing-check IN PEER MODE [VALUE]   MODE: x (factor), gap (ns), pps, bps
       frames.py timeline ROOT                   hand-made store + timeline, prints the range
       frames.py rewrite IN EXPECTED             frames of every kind, and scapy's rewrite of them
       frames.py lsb OUT                         sub-second fields ending in 0, 1, 2, then 3
       frames.py damaged OUT KIND                corrupt | oversize | truncated
       frames.py sim-check PEER PPS              the simulation's frames and rate
"""
import os
import statistics
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "pkzformat"))

USEC, NSEC = 0xA1B2C3D4, 0xA1B23C4D


def write_pcap(path, records, nano=False, snaplen=65535):
    """records: (sec, frac, frame[, wire length])."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", NSEC if nano else USEC, 2, 4, 0, 0, snaplen, 1))
        for r in records:
            sec, frac, frame = r[:3]
            wire = r[3] if len(r) > 3 else len(frame)
            f.write(struct.pack("<IIII", sec, frac, len(frame), wire) + frame)


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data)[0]
    nano = magic == NSEC
    out, off = [], 24
    while off + 16 <= len(data):
        sec, frac, cap, wire = struct.unpack_from("<IIII", data, off)
        out.append((sec * 10**9 + (frac if nano else frac * 1000), data[off + 16:off + 16 + cap], wire))
        off += 16 + cap
    return out


def ip_checksum(header):
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def udp_frame(seq, size=128):
    """Ethernet/IPv4/UDP frame of the given length carrying seq (IPv4
    checksum valid, no UDP checksum)."""
    ip_len = max(size, 46) - 14
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, ip_len, seq & 0xFFFF, 0, 64, 17, 0, bytes([10, 0, 0, 1]),
                     bytes([10, 0, 0, 2]))
    ip = ip[:10] + struct.pack("!H", ip_checksum(ip)) + ip[12:]
    udp = struct.pack("!HHHH", 1000 + seq % 1000, 2000, ip_len - 20, 0)
    body = struct.pack("!I", seq).ljust(ip_len - 28, b"\0")
    return b"\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00" + ip + udp + body


def cmd_udp(args):
    out, count = args[0], int(args[1])
    opts = dict(zip(args[2::2], args[3::2]))
    size = int(opts.get("--size", 128))
    gap = int(opts.get("--gap-us", 1000))
    start = int(opts.get("--start", 1700000000))
    nano = "--nano" in args
    recs = []
    for i in range(count):
        t = start * 10**6 + i * gap
        recs.append((t // 10**6, (t % 10**6) * (1000 if nano else 1), udp_frame(i, size)))
    write_pcap(out, recs, nano=nano)


def cmd_pacing(args):
    """300 frames (or the count given), gaps of 0.2-4 ms, sizes 64-1400 bytes."""
    recs, t = [], 1700000000 * 10**6
    for i in range(int(args[1]) if len(args) > 1 else 300):
        t += 200 + (i * 7919) % 3800
        recs.append((t // 10**6, t % 10**6, udp_frame(i, 64 + (i * 131) % 1336)))
    write_pcap(args[0], recs)


def cmd_pacing_check(args):
    """Peer times against the schedule, offset removed: median and 90th
    percentile of the absolute error must stay under 1 ms and 10 ms."""
    sent, seen = read_pcap(args[0]), read_pcap(args[1])
    mode, value = args[2], float(args[3]) if len(args) > 3 else 1.0
    seen = [s for s in seen if len(s[1]) > 42]
    by_seq = {struct.unpack_from("!I", r[1], 42)[0]: r[0] for r in seen}
    sched, t = [], 0.0
    for i, (ts, frame, wire) in enumerate(sent):
        if mode == "x":
            t = (ts - sent[0][0]) / value
        elif mode == "gap":
            t += value
        elif mode == "pps":
            t += 1e9 / value
        elif mode == "bps":
            t += (len(frame) + 24) * 8 * 1e9 / value
        sched.append(t)
    pairs = [(by_seq[i] - sched[i]) for i in range(len(sent)) if i in by_seq]
    if not pairs:
        print("peer saw none of the frames")
        return 1
    offset = statistics.median(pairs)
    errors = sorted(abs(p - offset) for p in pairs)
    p50, p90 = errors[len(errors) // 2], errors[int(len(errors) * 0.9)]
    p99 = errors[int(len(errors) * 0.99)]
    missing = f", {len(sent) - len(pairs)} of {len(sent)} frames not seen" if len(pairs) != len(sent) else ""
    print(f"{mode} {args[3] if len(args) > 3 else ''}: p50 {p50 / 1e3:.1f} us, p90 {p90 / 1e3:.1f} us, "
          f"p99 {p99 / 1e3:.1f} us{missing}")
    return 0 if p50 < 1e6 and p90 < 10e6 and not missing else 1


def cmd_timeline(args):
    """A store of five files (pcap and pkz) linked into a timeline by hand,
    around the range 2024-01-01 10:05:00 - 10:20:00 UTC:

      10:01:00 pcap  before the range, a later file also starts before it: not selected
      10:03:00 pcap  before the range, holds its first records: selected
      10:08:00 pkz   selected
      10:12:00 pcap  selected (next slot)
      10:19:59.5 pkz selected, runs past the end
      10:20:00 pcap  at the end, states no range: not selected, the walk ends
      10:20:30 pkz   same slot: its clock stepped back to 10:19:40 after the
                     first record, its header states that least time: selected

    Prints the selected links, one a line."""
    import pkzcheck
    root = args[0]
    base = 1704103200  # 2024-01-01 10:00:00 UTC
    files = [(60, 0, False, 30), (180, 0, False, 40), (480, 0, True, 30), (720, 0, False, 20),
             (1199, 500000, True, 30), (1200, 0, False, 10), (1230, 0, True, 6)]
    selected, seq = [], 0
    for k, (off, usec, pkz, count) in enumerate(files):
        start = base + off
        recs = []
        for i in range(count):
            # Ten seconds apart: the files before the range reach into it.
            t = (start * 10**6 + usec) + i * 10 * 10**6
            if k == 6 and i > 0:
                t -= 60 * 10**6  # the clock stepped back 50 s after the first record
            recs.append((t // 10**6, t % 10**6, udp_frame(seq, 100 + seq % 300)))
            seq += 1
        pcap = os.path.join(root, "store", f"f{k}.pcap")
        os.makedirs(os.path.dirname(pcap), exist_ok=True)
        write_pcap(pcap, recs)
        stored = pcap
        if pkz:
            stored = pcap[:-5] + ".pkz"
            with open(pcap, "rb") as f:
                image = bytearray(pkzcheck.encode(f.read()))
            # The header states the least record time, as the recorder writes it.
            least = min(r[0] * 10**6 + r[1] for r in recs)
            struct.pack_into("<II", image, 40, least // 10**6, least % 10**6 * 1000)
            with open(stored, "wb") as f:
                f.write(image)
        slot = start - start % 600
        import time
        tm = time.gmtime(slot)
        d = os.path.join(root, "tl", f"{tm.tm_year:04d}/{tm.tm_mon:02d}/{tm.tm_mday:02d}/{tm.tm_hour:02d}/{tm.tm_min:02d}")
        os.makedirs(d, exist_ok=True)
        link = os.path.join(d, f"{start}.{usec:06d}" + (".pkz" if pkz else ".pcap"))
        os.symlink(stored, link)
        if k in (1, 2, 3, 4, 6):
            selected.append((link, pcap))
    for link, pcap in selected:
        print(link, pcap)
    return 0


def cmd_rewrite(args):
    """Frames of every kind, and what the same rewrite gives in scapy:
    source MAC 02:aa:aa:aa:aa:01, destination MAC 02:bb:bb:bb:bb:02, source
    address 192.0.2.77, destination port 5353; checksums recomputed (for
    fragments over the whole datagram)."""
    from scapy.all import (ICMP, IP, IPOption_NOP, IPOption_RR, IPv6, TCP, UDP, Dot1AD, Dot1Q, Ether, Raw,
                           fragment)
    smac, dmac, sip, dport = "02:aa:aa:aa:aa:01", "02:bb:bb:bb:bb:02", "192.0.2.77", 5353
    eth = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    ip = dict(src="10.1.1.1", dst="10.2.2.2")
    data = Raw(bytes(range(256)) * 2)

    def rewritten(p):
        q = p.copy()
        q[Ether].src, q[Ether].dst = smac, dmac
        if IP in q:
            q[IP].src = sip
            del q[IP].chksum
            if (q[IP].frag == 0) and (TCP in q or UDP in q):
                l4 = q[TCP] if TCP in q else q[UDP]
                l4.dport = dport
                if not (UDP in q and p[UDP].chksum == 0):
                    del l4.chksum
        return q

    cases = [
        eth / IP(**ip) / UDP(sport=1, dport=2) / data,
        eth / IP(**ip) / TCP(sport=3, dport=4, flags="PA", seq=7) / data,
        eth / IP(**ip) / TCP(sport=3, dport=4, flags="S", options=[("MSS", 1460), ("NOP", None)]),
        eth / Dot1Q(vlan=10) / IP(**ip) / UDP(sport=5, dport=6) / Raw(b"x" * 33),
        eth / Dot1Q(vlan=10) / Dot1Q(vlan=20) / IP(**ip) / TCP(sport=7, dport=8) / Raw(b"y" * 7),
        eth / Dot1AD(vlan=30) / Dot1Q(vlan=40) / IP(**ip) / UDP(sport=9, dport=10) / Raw(b"z" * 9),
        eth / IP(options=[IPOption_NOP(), IPOption_RR(routers=["1.2.3.4"])], **ip) / UDP(sport=11, dport=12) / data,
        eth / IP(**ip) / UDP(sport=13, dport=14, chksum=0) / Raw(b"no checksum"),
        eth / IP(**ip) / ICMP() / Raw(b"ping"),
        eth / IPv6(src="2001:db8::1", dst="2001:db8::2") / UDP(sport=15, dport=16) / Raw(b"six"),
    ]
    sent, want = [], []
    for p in cases:
        sent.append(bytes(p))
        want.append(bytes(rewritten(p)))
    # Fragments of one UDP datagram: the first carries the checksum of the
    # whole, later ones no L4 header at all.
    whole = eth / IP(id=99, **ip) / UDP(sport=17, dport=18) / Raw(bytes(range(256)) * 8)
    for f, g in zip(fragment(whole, fragsize=600), fragment(rewritten(whole), fragsize=600)):
        sent.append(bytes(f))
        g[Ether].src, g[Ether].dst = smac, dmac
        want.append(bytes(g))
    recs = [(1700000000 + i, 0, b) for i, b in enumerate(sent)]
    exp = [(1700000000 + i, 0, b) for i, b in enumerate(want)]
    # A record cut short by the capture goes out unchanged.
    cut = bytes(eth / IP(**ip) / UDP(sport=19, dport=20) / data)
    recs.append((1700000100, 0, cut[:80], len(cut)))
    exp.append((1700000100, 0, cut[:80], len(cut)))
    write_pcap(args[0], recs)
    write_pcap(args[1], exp)
    return 0


def cmd_lsb(args):
    recs = [(1700000000 + i, 1000 + (i % 3), udp_frame(i)) for i in range(9)]
    recs.append((1700000010, 1003, udp_frame(9)))  # low bits 11: index 3
    recs.append((1700000011, 1000, udp_frame(10)))
    write_pcap(args[0], recs)
    return 0


def cmd_damaged(args):
    out, kind = args
    recs = [(1700000000, i, udp_frame(i, 200)) for i in range(10)]
    if kind == "oversize":
        recs[4] = (1700000000, 4, udp_frame(4, 1600))
        write_pcap(out, recs)
    elif kind == "truncated":
        write_pcap(out, recs)
        with open(out, "r+b") as f:
            f.truncate(os.path.getsize(out) - 50)
    elif kind == "corrupt":
        write_pcap(out, recs)
        with open(out, "r+b") as f:
            f.seek(24 + 6 * (16 + 200) + 8)
            f.write(struct.pack("<I", 70000))
    return 0


def cmd_sim_check(args):
    """Frames of 1,510 bytes with consecutive sources from 10.0.0.1, sent at
    the given rate (within 10 %)."""
    recs = read_pcap(args[0])
    pps = float(args[1])
    frames = [r for r in recs if len(r[1]) == 1510]
    if len(frames) < 20 or len(frames) != len(recs):
        print(f"{len(frames)} of {len(recs)} frames are 1,510 bytes")
        return 1
    # Sources count up from 10.0.0.1, and start there again when the
    # replay wraps round the buffer.
    srcs = [struct.unpack_from("!I", f[1], 26)[0] for f in frames]
    steps = [b for a, b in zip(srcs, srcs[1:]) if b != a + 1]
    if srcs[0] < 0x0A000001 or any(b != 0x0A000001 for b in steps):
        print("sources not consecutive")
        return 1
    # The schedule is absolute: frames held up catch up, so the rate over
    # the whole capture is what the option asked for.
    rate = (len(frames) - 1) * 1e9 / (frames[-1][0] - frames[0][0])
    if abs(rate - pps) > 0.1 * pps:
        print(f"{rate:.0f} frames per second")
        return 1
    print(f"{len(frames)} frames, {rate:.0f} per second")
    return 0


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    fn = {"udp": cmd_udp, "pacing": cmd_pacing, "pacing-check": cmd_pacing_check, "timeline": cmd_timeline,
          "rewrite": cmd_rewrite, "lsb": cmd_lsb, "damaged": cmd_damaged, "sim-check": cmd_sim_check}[cmd]
    return fn(args) or 0


if __name__ == "__main__":
    sys.exit(main())
