#!/usr/bin/python3
"""Records whose time fraction is a second or more (microseconds of
1,000,000 and 2,000,000, nanoseconds of 1e9 and 2e9) read without an index:
a stored file alone (pcap and pkz, no index given) and a timeline file of a
link type that has no index. Only those records are left out and named
(the first one's offset, and how many), every other record is returned as
tcpdump reads it, and the status is 1."""
import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pkzextract"))
from exactness import PKZX, STORE, check, read_pcap, run_test, write_pcap  # noqa: E402

START = 1797170400


def frames(linktype, n):
    from scapy.all import Ether, IP, UDP, Raw
    out = []
    for i in range(n):
        ip = IP(src="10.0.0.1", dst="10.0.0.%d" % (i + 1)) / UDP(sport=1000, dport=53) / Raw(b"r" * (20 + i))
        out.append(bytes(Ether() / ip) if linktype == 1 else bytes(ip))
    return out


def records(nano, bad, linktype, n=5):
    """n records a second apart; those at the positions in bad get a
    fraction of (k + 1) seconds."""
    one = 1000000000 if nano else 1000000
    recs = []
    for i, data in enumerate(frames(linktype, n)):
        frac = (i + 1) * 1000 * (1000 if nano else 1)
        if i in bad:
            frac = (bad.index(i) + 1) * one
        recs.append((START + i, frac, len(data), len(data), data))
    return recs


def oracle(path, nano):
    """The records tcpdump reads, as (sec, frac, bytes)."""
    r = subprocess.run(["tcpdump"] + (["--time-stamp-precision", "nano"] if nano else []) +
                       ["-r", path, "-w", path + ".judged"], capture_output=True)
    check(r.returncode == 0, "tcpdump reads %s" % path)
    return [(g[0], g[1], g[4]) for g in read_pcap(path + ".judged")[1]]


def run(args, out):
    if os.path.exists(out):
        os.unlink(out)
    r = subprocess.run([PKZX] + args + ["-o", out, "-j", "-u", "root"], capture_output=True, text=True)
    try:
        err = json.loads(r.stdout).get("error", "")
    except ValueError:
        err = "no summary: " + r.stderr[-300:]
    got = [(g[0], g[1], g[4]) for g in read_pcap(out)[1]] if os.path.exists(out) else []
    return r.returncode, err, got


def body(tmp):
    out = os.path.join(tmp, "out.pcap")
    # position of the bad records, and the offset of the first of them
    layouts = [("2nd and 3rd", [1, 2]), ("the last three", [2, 3, 4]), ("the first", [0])]
    for nano in (False, True):
        unit = "a nanoseconds field of %d, 1,000,000,000 or more" if nano else \
            "a microseconds field of %d, 1,000,000 or more"
        for what, bad in layouts:
            for linktype, kind in ((1, "pcap"), (1, "pkz"), (101, "timeline")):
                name = "%s, %s bad, %s, link type %d" % ("ns" if nano else "us", what, kind, linktype)
                d = os.path.join(tmp, name.replace(" ", "_").replace(",", ""))
                os.mkdir(d)
                src = os.path.join(d, "src.pcap")
                recs = records(nano, bad, linktype)
                write_pcap(src, recs, linktype=linktype, nano=nano)
                want = [r for r in oracle(src, nano) if r[1] < (1000000000 if nano else 1000000)]
                offsets, at = [], 24
                for r in recs:
                    offsets.append(at)
                    at += 16 + r[2]
                if kind == "timeline":
                    if 0 in bad:
                        continue  # a link is named by its first record's time
                    subprocess.run([STORE, src, os.path.join(d, "st"), os.path.join(d, "tl")],
                                   check=True, capture_output=True)
                    # Files of link types other than Ethernet have no index.
                    for root, _, files in os.walk(os.path.join(d, "st")):
                        for f in files:
                            if f.endswith(".idx"):
                                os.unlink(os.path.join(root, f))
                    args = ["-t", os.path.join(d, "tl"), "-b", str(START - 1), "-e", str(START + 10)]
                else:
                    subprocess.run([STORE] + (["-z"] if kind == "pkz" else []) +
                                   [src, os.path.join(d, "st"), os.path.join(d, "tl")], check=True, capture_output=True)
                    stored = [os.path.join(r, f) for r, _, fs in os.walk(os.path.join(d, "st")) for f in fs
                              if f.endswith("." + kind)]
                    args = ["-a", stored[0]]
                status, err, got = run(args, out)
                named = "the record at offset %d has %s, and is left out" % (offsets[bad[0]], unit % recs[bad[0]][1])
                count = " (%d records with such a field left out)" % len(bad) if len(bad) > 1 else ""
                check(status == 1 and named + count in err and got == want,
                      "%s: status %d, %d of the %d good records, error %r" % (name, status, len(got), len(want), err))


def main():
    run_test(body, "pkzread_fractions_")


if __name__ == "__main__":
    main()
