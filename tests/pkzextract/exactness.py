"""Shared helpers of the exactness tests of pkzextract: the traffic they store,
pcap reading and writing, the copy of a capture with its tags removed, and
tcpdump as the judge."""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("SUITE_BINARY_DIR", "build")
PKZX = os.path.join(BUILD, "tools", "pkzextract", "pkzextract")
PKZINDEX = os.path.join(BUILD, "tools", "pkzindex", "pkzindex")
STORE = os.path.join(BUILD, "tools", "test", "pkz_store")

# Hosts: two /24s and a lone one; IPv6 hosts that share their last four bytes
# (what digests keep) but differ in front.
V4 = ["10.1.1.1", "10.1.1.2", "10.1.1.77", "10.1.2.5", "10.1.2.9", "192.168.7.7"]
V6 = ["2001:db8:1::5", "2001:db8:2::5", "2001:db8:1::9", "fe80::1"]
MACS = ["02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:01:03", "02:aa:00:00:00:04"]
PORTS = [22, 53, 80, 443, 5060, 8080]
ARP_ONLY = "10.1.1.200"  # appears in ARP frames only


def traffic(count, start, gap_us, seed=3):
    """Deterministic frames of every kind the index reads or looks through:
    plain IPv4/IPv6 TCP (all flag kinds), UDP, ICMP, SCTP, ESP; VLAN, QinQ,
    802.1ad, MPLS and PPPoE around IP; ARP (also for a host without IP
    traffic); IPv4 and IPv6 fragments, IPv6 extension headers; LLDP."""
    from scapy.all import (ARP, ICMP, IP, SCTP, TCP, UDP, Dot1Q, Ether, IPv6, IPv6ExtHdrFragment,
                           IPv6ExtHdrHopByHop, IPv6ExtHdrDestOpt, PPPoE, PPP, Raw, ESP)
    from scapy.contrib.mpls import MPLS
    rng = random.Random(seed)
    frames = []
    for i in range(count):
        mac = dict(src=rng.choice(MACS), dst=rng.choice(MACS))
        a, b = rng.sample(V4, 2)
        a6, b6 = rng.sample(V6, 2)
        sp, dp = rng.choice(PORTS + [rng.randrange(1024, 65535)]), rng.choice(PORTS)
        flags = rng.choice(["S", "SA", "A", "PA", "F", "R", "FA"])
        body = Raw(bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300))))
        ip4 = IP(src=a, dst=b, ttl=rng.choice([1, 64, 128]))
        l4 = rng.choice([TCP(sport=sp, dport=dp, flags=flags), UDP(sport=sp, dport=dp)])
        k = i % 24
        if k < 6:
            p = Ether(**mac) / ip4 / l4 / body
        elif k == 6:
            p = Ether(**mac) / ip4 / ICMP(type=rng.choice([0, 8, 3])) / body
        elif k == 7:
            p = Ether(**mac) / ip4 / SCTP(sport=sp, dport=dp) / body
        elif k in (8, 9):
            p = Ether(**mac) / IPv6(src=a6, dst=b6) / l4 / body
        elif k == 10:
            p = Ether(**mac) / Dot1Q(vlan=rng.choice([10, 20])) / ip4 / l4 / body
        elif k == 11:
            p = Ether(**mac) / Dot1Q(vlan=10) / Dot1Q(vlan=30) / IPv6(src=a6, dst=b6) / l4 / body
        elif k == 12:
            p = Ether(**mac, type=0x88a8) / Dot1Q(vlan=40, type=0x8100) / Dot1Q(vlan=50) / ip4 / l4 / body
        elif k == 13:
            p = Ether(**mac) / MPLS(label=100 + i % 3, s=1) / ip4 / l4 / body
        elif k == 14:
            p = Ether(**mac) / PPPoE(sessionid=7) / PPP(proto=0x0021) / ip4 / l4 / body
        elif k == 15:
            tpa = ARP_ONLY if i % 48 == 15 else b
            p = Ether(**mac) / ARP(op=rng.choice([1, 2]), psrc=a, pdst=tpa, hwsrc=mac["src"])
        elif k == 16:
            p = Ether(**mac) / Dot1Q(vlan=20) / ARP(psrc=a, pdst=b)
        elif k == 17:
            # An IPv4 datagram in two fragments: the later one has no ports.
            whole = ip4 / UDP(sport=sp, dport=dp) / Raw(bytes(200))
            whole = IP(bytes(whole))
            raw = bytes(whole[UDP])
            f1 = IP(src=a, dst=b, id=i, flags="MF", frag=0, proto=17) / Raw(raw[:96])
            f2 = IP(src=a, dst=b, id=i, frag=12, proto=17) / Raw(raw[96:])
            p = Ether(**mac) / (f1 if i % 2 else f2)
        elif k == 18:
            p = Ether(**mac) / IPv6(src=a6, dst=b6) / IPv6ExtHdrHopByHop() / l4 / body
        elif k == 19:
            p = Ether(**mac) / IPv6(src=a6, dst=b6) / IPv6ExtHdrFragment(offset=0, m=1, id=i) / l4 / body
        elif k == 20:
            p = Ether(**mac) / IPv6(src=a6, dst=b6) / IPv6ExtHdrDestOpt() / ESP(spi=5, seq=i) / body
        elif k == 21:
            p = Ether(**mac, type=0x88cc) / Raw(bytes(40))
        elif k == 22:
            p = Ether(**mac) / Dot1Q(vlan=10) / MPLS(label=7, s=1) / IPv6(src=a6, dst=b6) / l4 / body
        else:
            p = Ether(**mac) / ip4 / TCP(sport=sp, dport=dp, flags=flags, options=[("MSS", 1460)]) / body
        frames.append((start + i * gap_us / 1e6, bytes(p)))
    return frames


def write_pcap(path, records, snaplen=65535, linktype=1, nano=False):
    """records: (time, bytes) or (sec, frac, caplen, wirelen, bytes)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B23C4D if nano else 0xA1B2C3D4, 2, 4, 0, 0, snaplen, linktype))
        for r in records:
            if len(r) == 2:
                t, data = r
                sec = int(t)
                frac = int(round((t - sec) * (1e9 if nano else 1e6)))
                r = (sec, frac, len(data), len(data), data)
            sec, frac, cap, wire, data = r
            f.write(struct.pack("<IIII", sec, frac, cap, wire) + data)


def read_pcap(path):
    """(header, records as (sec, frac, caplen, wirelen, bytes))."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return data, []
    e = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    out, off = [], 24
    while off + 16 <= len(data):
        sec, frac, cap, wire = struct.unpack(e + "IIII", data[off:off + 16])
        out.append((sec, frac, cap, wire, data[off + 16:off + 16 + cap]))
        off += 16 + cap
    return data[:24], out


def be16(b, o):
    return b[o] << 8 | b[o + 1]


def strip_tags(frame):
    """The frame without the headers the index reads through: VLAN tags
    (0x8100), an MPLS stack or PPPoE session header in front of IP, the
    0xD28B outer header, and IPv6 extension headers (0, 43, 44, 51, 60).
    Returns (frame, bytes removed)."""
    n = len(frame)
    if n < 14:
        return frame, 0
    eth = 0
    if be16(frame, 12) == 0xD28B:
        if n < 28:
            return frame, 0
        eth = 14
    typ, l3 = be16(frame, eth + 12), eth + 14
    while typ == 0x8100 and n - l3 >= 4:
        typ, l3 = be16(frame, l3 + 2), l3 + 4
    if typ == 0x8847:
        at, bottom = l3, False
        while not bottom and n - at >= 4:
            bottom = frame[at + 2] & 1
            at += 4
        v = frame[at] >> 4 if bottom and at < n else 0
        if v in (4, 6):
            typ, l3 = (0x0800 if v == 4 else 0x86DD), at
    elif typ == 0x8864 and n - l3 >= 7:
        ppp, ip = frame[l3 + 6], l3 + 7
        if not ppp & 1:
            ppp, ip = (be16(frame, l3 + 6) if n - l3 >= 8 else 0), l3 + 8
        if ppp in (0x21, 0x57):
            typ, l3 = (0x0800 if ppp == 0x21 else 0x86DD), ip
    head = frame[eth:eth + 12] + struct.pack(">H", typ)
    if typ == 0x86DD and n - l3 >= 40:
        nxt, at, whole = frame[l3 + 6], l3 + 40, True
        while nxt in (0, 43, 44, 51, 60):
            if at > n or n - at < 8:
                whole = False
                break
            ln = 8 if nxt == 44 else (frame[at + 1] * 4 + 8 if nxt == 51 else frame[at + 1] * 8 + 8)
            nxt, at = frame[at], at + ln
        if whole and l3 + 40 < at <= n:
            ip6 = bytearray(frame[l3:l3 + 40])
            cut = at - l3 - 40
            ip6[6] = nxt
            plen = be16(frame, l3 + 4)
            if plen >= cut:
                ip6[4:6] = struct.pack(">H", plen - cut)
            out = head + bytes(ip6) + frame[at:]
            return out, n - len(out)
    if eth == 0 and l3 == 14:
        return frame, 0
    out = head + frame[l3:]
    return out, n - len(out)


def stripped_copy(src, dst):
    _, recs = read_pcap(src)
    out = []
    for sec, frac, cap, wire, data in recs:
        s, removed = strip_tags(data)
        out.append((sec, frac, len(s), wire - removed if wire >= removed else len(s), s))
    write_pcap(dst, out)


def names_tags(expr):
    words = set("".join(c if c.isalnum() or c == "_" else " " for c in expr).split())
    return bool(words & {"vlan", "mpls", "pppoes", "pppoed", "geneve"})


def tcpdump_times(path, expr):
    """Microsecond times of the packets tcpdump keeps, or None when it refuses
    the expression."""
    r = subprocess.run(["tcpdump", "-r", path, "-tt", "-q", "-nn", expr], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    out = []
    for line in r.stdout.splitlines():
        t = line.split(" ", 1)[0]
        if t and t[0].isdigit():
            sec, usec = t.split(".")
            out.append(int(sec) * 1000000 + int(usec))
    return out


def usec_of(rec):
    return rec[0] * 1000000 + rec[1]


failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run_test(body, prefix):
    """Runs body(tmp) in a new temporary directory that the user pkzextract
    becomes can read, with TZ=UTC; exits 1 when check() or body noted
    failures."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    os.chmod(tmp, 0o755)
    try:
        os.environ["TZ"] = "UTC"
        time.tzset()
        body(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for what in failures[:60]:
        print("FAIL:", what)
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")
