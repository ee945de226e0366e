#!/usr/bin/python3
"""A recording whose clock stepped back 20 s after its first records, laid
out in a store and timeline by stovik, its stored file put back as the
source bytes (microsecond and nanosecond, either byte order) and indexed by
pkzindex, then read through the timeline by pkzextract: every record comes
back (counted by tcpdump against the source), status 0. The index header
states the least and greatest record time, and so do the index and pkz
headers the test harnesses write."""
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import pkzcheck  # noqa: E402
from recorded import (BUILD, PKZINDEX, PKZX, STOVIK, check, extract, failures, main, record,  # noqa: E402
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


COMPRESS = os.path.join(BUILD, "tools", "pkzdecompress", "pkz_compress_harness")
STORE = os.path.join(BUILD, "tools", "test", "pkz_store")


def harness_headers(tmp):
    # Within one slot: pkz_store cuts its files at slot boundaries.
    src = os.path.join(tmp, "harness.pcap")
    write_pcap(src, [((sec + 100, 250000), udp_frame(n)) for n, sec in enumerate(SECONDS)])
    want = ((T + 80, 250000000), (T + 102, 250000000))
    pkz = os.path.join(tmp, "harness.pkz")
    r = subprocess.run([COMPRESS, src, pkz], capture_output=True, text=True)
    check(r.returncode == 0, "pkz_compress_harness status %d: %s" % (r.returncode, r.stderr))
    if r.returncode == 0:
        h = pkzcheck.HEADER.unpack_from(open(pkz, "rb").read())
        check((h[4:6], h[6:8]) == want, "pkz_compress_harness states %s..%s" % (h[4:6], h[6:8]))
    store, tl = os.path.join(tmp, "hst"), os.path.join(tmp, "htl")
    r = subprocess.run([STORE, "-z", src, store, tl], capture_output=True, text=True)
    check(r.returncode == 0, "pkz_store status %d: %s" % (r.returncode, r.stderr))
    files = sorted(os.path.join(d, f) for d, _, names in os.walk(store) for f in names if f.endswith(".pkz"))
    check(len(files) == 1, "pkz_store stored %d files" % len(files))
    if r.returncode or len(files) != 1:
        return
    h = pkzcheck.HEADER.unpack_from(open(files[0], "rb").read())
    check((h[4:6], h[6:8]) == want, "pkz_store's pkz header states %s..%s" % (h[4:6], h[6:8]))
    hdr = pkzcheck.read_index(open(files[0] + ".idx", "rb").read())[0]
    check(hdr["first"] == (T + 80, 250000) and hdr["last"] == (T + 102, 250000),
          "pkz_store's index states %s..%s" % (hdr["first"], hdr["last"]))


if __name__ == "__main__":
    main("pkzindex_step.", (clock_step, harness_headers), (STOVIK, PKZX, PKZINDEX, COMPRESS, STORE))
