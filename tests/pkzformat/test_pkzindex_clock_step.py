#!/usr/bin/python3
"""A recording whose clock stepped back 20 s after its first records, laid
out in a store and timeline by stovik, its stored file put back as the
source bytes (microsecond and nanosecond, either byte order) and indexed by
pkzindex, then read through the timeline by pkzextract: every record comes
back (counted by tcpdump against the source), status 0. The index header
states the least and greatest record time."""
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import pkzcheck  # noqa: E402
from recorded import (PKZINDEX, PKZX, STOVIK, check, extract, failures, main, record,  # noqa: E402
                      tcpdump_times, write_pcap)

T = 1797170400
# Seconds of the records: the step back comes after the second one.
SECONDS = [T, T + 1, T - 20, T - 19, T + 2]


def udp_frame(n):
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 28 + 8, n, 0, 64, 17, 0, bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
    return b"\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x08\x00" + ip + struct.pack(">HHHH", 4000 + n, 53, 16, 0) + \
        bytes(8)


def stored_pcaps(store):
    return sorted(os.path.join(d, f) for d, _, names in os.walk(store) for f in names if f.endswith(".pcap"))


def clock_step(tmp):
    for nano, big in ((False, False), (True, True)):
        name = "%s-%s" % ("ns" if nano else "us", "be" if big else "le")
        src = os.path.join(tmp, name + ".pcap")
        frac = 250000123 if nano else 250000
        write_pcap(src, [((sec, frac), udp_frame(n)) for n, sec in enumerate(SECONDS)], big_endian=big, nano=nano)
        failed = len(failures)
        tl = record(tmp, name, "pcap:" + src, ["-I"])
        pcaps = stored_pcaps(os.path.join(tmp, name, "st"))
        check(len(pcaps) == 1, "%s: stovik stored %d files" % (name, len(pcaps)))
        if len(failures) > failed:
            continue
        stored = pcaps[0]
        shutil.copy(src, stored)
        idx = stored + ".idx"
        os.unlink(idx)
        r = subprocess.run(["timeout", "-k", "5", "60", PKZINDEX, "-i", stored, "-o", idx, "-q"],
                           capture_output=True, text=True)
        check(r.returncode == 0, "%s: pkzindex status %d: %s" % (name, r.returncode, r.stdout + r.stderr))
        if r.returncode:
            continue
        hdr = pkzcheck.read_index(open(idx, "rb").read())[0]
        check(hdr["first"] == (T - 20, 250000) and hdr["last"] == (T + 2, 250000),
              "%s: index states %s..%s, not the least and greatest record time" % (name, hdr["first"], hdr["last"]))
        for expr in ("udp", "udp port 53 and host 10.0.0.2"):
            status, summary, got = extract(tmp, tl, str(T - 60), str(T + 60), expr, limit=60)
            what = "%s [%s]" % (name, expr)
            err = summary.get("error", "")
            check(status == 0 and not err, "%s: pkzextract status %d, error %r" % (what, status, err))
            want = len(tcpdump_times(src, expr))
            check(want == len(SECONDS) and len(got) == want, "%s: %d of %d records read back" % (what, len(got), want))


if __name__ == "__main__":
    main("pkzindex_step.", (clock_step,), (STOVIK, PKZX, PKZINDEX))
