#!/usr/bin/python3
"""What a one-second range reads from stores whose files each hold one
record of an unsynced clock, beside the same stores without it.

Traffic: FILES (default 300) files of 100 packets (-N 100), UDP frames of
FRAME bytes (default 1000), one every 0.5 s from T = 1797170400. Every
file's 51st packet is a stray: stamped at epoch 0 in even files, ten years
before T in odd ones. The same traffic without strays stamps that packet
in turn. Four stores the recorder makes of them, each linked into its own
timeline: strays with index (-I), no strays with index, strays without
index, no strays without index. A fifth store without index and without
strays, of larger files (BIGFILES files of 2,000 frames of 1,400 bytes,
one every 5 ms: 2.8 MB, 10 s a file), shows what reading whole costs.

Ranges (pkzextract -t): one second in the middle of the recording, and one
second a year before it (no record there). Per run: the bytes the process
read (read and pread calls, summed by strace -f), the stored files and
indexes it opened (through the timeline's links), and its CPU time (user + sys, a second run without
strace, median of ROUNDS, default 5); the packets it wrote must be those
tcpdump finds in the range of the source, else the run fails and the
script exits 1. BASE=<build directory> runs that build's recorder and
pkzextract too: stores of its own recorder, read in the same turns.

  bench/pkzextract/stray_bench.py                   # BUILD_DIR=build
  BASE=/tmp/build-before bench/pkzextract/stray_bench.py
Not run by the tests.
"""
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
BASE = os.environ.get("BASE", "")


def tools(build):
    return os.path.join(build, "recorder", "stovik"), os.path.join(build, "tools", "pkzextract", "pkzextract")
FILES = int(os.environ.get("FILES", "300"))
FRAME = int(os.environ.get("FRAME", "1000"))
BIGFILES = int(os.environ.get("BIGFILES", "60"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
T = 1797170400
TEN_YEARS = 10 * 365 * 86400


def frame(i, size):
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, size - 14, 0, 0, 64, 17, 0, bytes([10, 0, 0, 1]),
                     bytes([10, 1, i // 256 % 256, i % 256]))
    udp = struct.pack("!HHHH", 4000, 53, size - 34, 0)
    return b"\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02\x08\x00" + ip + udp + bytes(size - 42)


def write_pcap(path, records):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for t, data in records:
            sec = int(t)
            f.write(struct.pack("<IIII", sec, int(round((t - sec) * 1e6)), len(data), len(data)) + data)


def traffic(path, strays):
    records = []
    for i in range(FILES * 100):
        t = T + i * 0.5
        if strays and i % 100 == 50:
            t = i * 1e-6 if (i // 100) % 2 == 0 else T - TEN_YEARS + i * 1e-3
        records.append((t, frame(i, FRAME)))
    write_pcap(path, records)


def big_traffic(path):
    write_pcap(path, [(T + i * 0.005, frame(i, 1400)) for i in range(BIGFILES * 2000)])


def record(stovik, work, name, src, opts):
    store, tl = os.path.join(work, name, "st"), os.path.join(work, name, "tl")
    os.makedirs(store)
    os.makedirs(tl)
    r = subprocess.run([stovik, "-i", "pcap:" + src, "-o", store, "-A", tl, "--dont-change-user"] + opts,
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("bench: stovik exited %d for %s: %s" % (r.returncode, name, r.stdout[-500:]))
    return store, tl


def tcpdump_count(path, begin, end):
    r = subprocess.run(["tcpdump", "-r", path, "-tt", "-nn"], capture_output=True, text=True)
    return sum(1 for line in r.stdout.splitlines() if line[:1].isdigit() and begin <= float(line.split()[0]) <= end)


def packets(path):
    if not os.path.exists(path):
        return -1
    r = subprocess.run(["tcpdump", "-r", path, "-nn"], capture_output=True, text=True)
    return sum(1 for line in r.stdout.splitlines() if line[:1].isdigit())


def ns(t):
    return "%d.%09d" % (int(t), int(round((t - int(t)) * 1e9)))


READ = re.compile(r"^\d+\s+(?:read|pread64|readv|preadv|preadv2)\(.*\)\s+=\s+(\d+)")


def traced(pkzx, tl, begin, end, out, trace):
    cmd = [pkzx, "-t", tl, "-b", ns(begin), "-e", ns(end), "-o", out, "-0", "-u", "root"]
    r = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=read,pread64,readv,preadv,preadv2,openat"]
                       + cmd, capture_output=True, text=True)
    read = opened = 0
    with open(trace) as f:
        for line in f:
            m = READ.match(line)
            if m:
                read += int(m.group(1))
            elif "openat(" in line and "= -1" not in line and re.search(r'\.(pcap|pkz|idx)"', line):
                opened += 1
    return r.returncode, read, opened


def cpu(pkzx, tl, begin, end, out):
    cmd = [pkzx, "-t", tl, "-b", ns(begin), "-e", ns(end), "-o", out, "-0", "-u", "root"]
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.execv(cmd[0], cmd)
    _, status, ru = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), ru.ru_utime + ru.ru_stime


def main():
    builds = [("this build", BUILD)] + ([("base", BASE)] if BASE else [])
    for p in [t for _, b in builds for t in tools(b)]:
        if not os.access(p, os.X_OK):
            sys.exit("bench: %s is missing; build it first" % p)
    for c in ("tcpdump", "strace"):
        if not shutil.which(c):
            sys.exit("bench: %s is missing" % c)
    work = tempfile.mkdtemp(prefix="stray-bench.", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    os.chmod(work, 0o755)
    os.environ["TZ"] = "UTC"
    try:
        strays, clean, big = (os.path.join(work, n) for n in ("strays.pcap", "clean.pcap", "big.pcap"))
        traffic(strays, True)
        traffic(clean, False)
        big_traffic(big)
        stores = [("strays, index", strays, ["-N", "100", "-I"]), ("no strays, index", clean, ["-N", "100", "-I"]),
                  ("strays, no index", strays, ["-N", "100"]), ("no strays, no index", clean, ["-N", "100"]),
                  ("large files, no index", big, ["-N", "2000"])]
        made = {(bname, i): record(tools(b)[0], work, "%s%d" % (bname[0], i), src, opts)
                for bname, b in builds for i, (name, src, opts) in enumerate(stores)}
        middle = T + FILES * 25 + 0.25
        ranges = [("1 s, middle", middle, middle + 1), ("1 s, a year before", T - 365 * 86400, T - 365 * 86400 + 1)]
        out, trace = os.path.join(work, "out.pcap"), os.path.join(work, "trace.txt")
        bad = 0
        print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
        print("| store | range | build | packets | bytes read | files opened | CPU-s median (worst) |")
        print("|---|---|---|---|---|---|---|")
        for i, (name, src, _) in enumerate(stores):
            for rname, begin, end in ranges:
                if name.startswith("large") and rname.endswith("middle"):
                    begin, end = T + BIGFILES * 5 + 0.25, T + BIGFILES * 5 + 1.25
                want = tcpdump_count(src, begin, end)
                for bname, b in builds:
                    pkzx, tl = tools(b)[1], made[(bname, i)][1]
                    if os.path.exists(out):
                        os.unlink(out)
                    rc, read, opened = traced(pkzx, tl, begin, end, out, trace)
                    got = packets(out)
                    times = []
                    for _ in range(ROUNDS):
                        crc, t = cpu(pkzx, tl, begin, end, out)
                        if crc == 0 and packets(out) == want:
                            times.append(t)
                    ok = rc == 0 and got == want and len(times) == ROUNDS
                    bad += not ok
                    print("| %s | %s | %s | %d%s | %.2f MB | %d | %.3f (%.3f) |" %
                          (name, rname, bname, got, "" if ok else " of %d, FAILED (status %d)" % (want, rc),
                           read / 1e6, opened, statistics.median(times) if times else -1, max(times or [-1])))
        print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
        return 1 if bad else 0
    finally:
        if os.environ.get("KEEP") != "1":  # KEEP=1 keeps the stores
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept:", work)


if __name__ == "__main__":
    sys.exit(main())
