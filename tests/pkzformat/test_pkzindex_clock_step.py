#!/usr/bin/python3
"""A recording whose clock stepped back 20 s after its first records, laid
out in a store and timeline by stovik, its stored file put back as the
source bytes (microsecond and nanosecond, either byte order) and indexed by
pkzindex, then read through the timeline by pkzextract: every record comes
back (counted by tcpdump against the source), status 0. The index header
states the least and greatest record time."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkzcheck  # noqa: E402

SRC = os.environ.get("SUITE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BIN = os.environ.get("SUITE_BINARY_DIR", os.path.join(SRC, "build"))
PKZINDEX = os.path.join(BIN, "tools/pkzindex/pkzindex")
PKZX = os.path.join(BIN, "tools/pkzextract/pkzextract")
STOVIK = os.path.join(BIN, "recorder/stovik")
T = 1797170400
# Seconds of the records: the step back comes after the second one.
SECONDS = [T, T + 1, T - 20, T - 19, T + 2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def udp_frame(n):
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 28 + 8, n, 0, 64, 17, 0, bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
    return b"\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x08\x00" + ip + struct.pack(">HHHH", 4000 + n, 53, 16, 0) + \
        bytes(8)


def write_pcap(path, nano, big):
    e = ">" if big else "<"
    with open(path, "wb") as f:
        f.write(struct.pack(e + "IHHiIII", 0xA1B23C4D if nano else 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for n, sec in enumerate(SECONDS):
            data = udp_frame(n)
            frac = 250000123 if nano else 250000
            f.write(struct.pack(e + "IIII", sec, frac, len(data), len(data)) + data)


def tcpdump_count(path, expr):
    r = subprocess.run(["tcpdump", "-r", path, "-nn", expr], capture_output=True, text=True)
    return sum(1 for line in r.stdout.splitlines() if line[:1].isdigit())


def stored_pcaps(store):
    return sorted(os.path.join(d, f) for d, _, names in os.walk(store) for f in names if f.endswith(".pcap"))


def main():
    if not shutil.which("tcpdump"):
        print("SKIP: tcpdump is not installed")
        return 77
    tmp = tempfile.mkdtemp(prefix="pkzindex_step.")
    try:
        for nano, big in ((False, False), (True, True)):
            name = "%s-%s" % ("ns" if nano else "us", "be" if big else "le")
            src = os.path.join(tmp, name + ".pcap")
            write_pcap(src, nano, big)
            store, tl = os.path.join(tmp, name, "st"), os.path.join(tmp, name, "tl")
            os.makedirs(store)
            os.makedirs(tl)
            r = subprocess.run(["timeout", "-k", "5", "120", STOVIK, "-i", "pcap:" + src, "-o", store, "-A", tl, "-I",
                                "--dont-change-user"], capture_output=True, text=True)
            check(r.returncode == 0, "%s: stovik status %d: %s" % (name, r.returncode, r.stdout[-300:]))
            pcaps = stored_pcaps(store)
            check(len(pcaps) == 1, "%s: stovik stored %d files" % (name, len(pcaps)))
            if r.returncode or len(pcaps) != 1:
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
                out = os.path.join(tmp, "out.pcap")
                if os.path.exists(out):
                    os.unlink(out)
                r = subprocess.run(["timeout", "-k", "5", "60", PKZX, "-t", tl, "-b", str(T - 60), "-e", str(T + 60),
                                    "-f", expr, "-o", out, "-j", "-u", "root"], capture_output=True, text=True)
                what = "%s [%s]" % (name, expr)
                try:
                    err = json.loads(r.stdout).get("error", "")
                except ValueError:
                    err = "no summary: " + r.stderr[-300:]
                check(r.returncode == 0 and not err, "%s: pkzextract status %d, error %r" % (what, r.returncode, err))
                want = tcpdump_count(src, expr)
                got = tcpdump_count(out, "") if os.path.exists(out) else 0
                check(want == len(SECONDS) and got == want, "%s: %d of %d records read back" % (what, got, want))
    finally:
        shutil.rmtree(tmp)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
