#!/usr/bin/python3
"""How pkzextract walks a timeline, judged by tcpdump over the files stovik
recorded from:
- a clock that steps back across a 600 s slot boundary leaves records of a
  range in a file linked in the next slot: they are found, as pcap and pkz,
  with and without index (a plain pcap without index states no range: the
  documented limit);
- a FIFO linked into a timeline, as a stored file or as an index, is named
  damage (status 1) and the walk goes on, never blocking in open();
- a timeline of two files 20+ years apart is walked by the directories that
  exist: a range of 1970 to 2100 returns both packets, and a SIGTERM ends a
  run at once (neither may hang: both run under timeout)."""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

BUILD = os.environ.get("SUITE_BINARY_DIR", "build")
STOVIK = os.path.join(BUILD, "recorder", "stovik")
PKZX = os.path.join(BUILD, "tools", "pkzextract", "pkzextract")
START = 1797170400  # a multiple of 600: a slot boundary
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def frame(i):
    from scapy.all import Ether, IP, UDP, Raw
    return bytes(Ether() / IP(src="10.0.0.1", dst="10.0.%d.%d" % (i // 250, i % 250 + 1)) / UDP(dport=53) /
                 Raw(b"w" * 30))


def write_pcap(path, times):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, t in enumerate(times):
            sec = int(t)
            usec = int(round((t - sec) * 1e6))
            data = frame(i)
            f.write(struct.pack("<IIII", sec, usec, len(data), len(data)) + data)


def tcpdump_times(path):
    r = subprocess.run(["tcpdump", "-r", path, "-tt", "-nn"], capture_output=True, text=True)
    return sorted(line.split(" ", 1)[0] for line in r.stdout.splitlines() if line[:1].isdigit())


def record(tmp, name, src, opts, tl=None):
    store = os.path.join(tmp, name, "st")
    tl = tl or os.path.join(tmp, name, "tl")
    os.makedirs(store)
    os.makedirs(tl, exist_ok=True)
    r = subprocess.run(["timeout", "-k", "5", "120", STOVIK, "-i", "pcap:" + src, "-o", store, "-A", tl,
                        "--dont-change-user"] + opts, capture_output=True, text=True)
    check(r.returncode == 0, "%s: stovik exited %d: %s" % (name, r.returncode, r.stdout[-300:]))
    return tl


def extract(tmp, tl, begin, end, limit=120):
    out = os.path.join(tmp, "out.pcap")
    if os.path.exists(out):
        os.unlink(out)
    r = subprocess.run(["timeout", "-k", "5", str(limit), PKZX, "-t", tl, "-b", begin, "-e", end, "-o", out, "-j",
                        "-u", "root"], capture_output=True, text=True)
    try:
        summary = json.loads(r.stdout)
    except ValueError:
        summary = {"error": "no summary (status %d): %s" % (r.returncode, r.stderr[-300:])}
    got = tcpdump_times(out) if os.path.exists(out) else []
    return r.returncode, summary, got


def ns(t):
    n = int(round(t * 1e9))
    return "%d.%09d" % (n // 1000000000, n % 1000000000)


def across_slot(tmp):
    # The file starts at +601, in the slot of +600; the clock then steps
    # back 3 s, to records of the slot before.
    times = [START + 601.1, START + 601.2, START + 598.1, START + 598.2, START + 598.3, START + 602.5]
    src = os.path.join(tmp, "across.pcap")
    write_pcap(src, times)
    every = tcpdump_times(src)
    cases = [(START + 597, START + 599), (START + 597, START + 601.15), (START + 590, START + 598.15),
             (START + 500, START + 550)]
    for name, opts in (("pcap with index", ["-I"]), ("pkz", ["--pcap-compression"]),
                       ("pkz with index", ["--pcap-compression", "-I"])):
        tl = record(tmp, "across_" + name.replace(" ", "_"), src, opts)
        for begin, end in cases:
            want = [t for t in every if begin <= float(t) <= end]
            status, summary, got = extract(tmp, tl, ns(begin), ns(end))
            check(status == 0 and "error" not in summary and got == want,
                  "step back across a slot, %s, +%.2f to +%.2f: status %d, %d of %d packets %s" %
                  (name, begin - START, end - START, status, len(got), len(want), summary.get("error", "")))


def fifo_link(tmp):
    src = os.path.join(tmp, "fifo_src.pcap")
    write_pcap(src, [START + 10.5, START + 11.5])
    tl = record(tmp, "fifo", src, ["-I"])
    slot = None
    for d, _, files in os.walk(tl):
        if any(f.endswith(".pcap") for f in files):
            slot = d
    fifo = os.path.join(tmp, "planted.fifo")
    os.mkfifo(fifo)
    # A later first packet than the recording's, in the same slot.
    link = os.path.join(slot, "%d.000000.pcap" % (START + 20))
    os.symlink(fifo, link)
    status, summary, got = extract(tmp, tl, str(START - 60), str(START + 60), limit=60)
    text = json.dumps(summary)
    check(status == 1 and link in text and "FIFO" in text and got == tcpdump_times(src),
          "FIFO in a timeline: status %d, %d packets, summary %s" % (status, len(got), text[-400:]))
    # A FIFO as a file's index: named, the file read without it.
    os.unlink(link)
    index_link = [os.path.join(slot, f) for f in os.listdir(slot) if f.endswith(".idx")][0]
    os.unlink(index_link)
    os.symlink(fifo, index_link)
    status, summary, got = extract(tmp, tl, str(START - 60), str(START + 60), limit=60)
    text = json.dumps(summary)
    check(status == 1 and index_link in text and "not a regular file" in text and got == tcpdump_times(src),
          "FIFO as an index: status %d, %d packets, summary %s" % (status, len(got), text[-400:]))


def years_apart(tmp):
    early = os.path.join(tmp, "early.pcap")
    late = os.path.join(tmp, "late.pcap")
    write_pcap(early, [1000000000.5])   # 2001
    write_pcap(late, [1700000000.5])    # 2023
    tl = os.path.join(tmp, "apart_tl")
    record(tmp, "apart_early", early, ["-I"], tl)
    record(tmp, "apart_late", late, ["--pcap-compression"], tl)
    want = sorted(tcpdump_times(early) + tcpdump_times(late))
    for begin, end in (("2000-01-01 00:00:00", "2024-01-01 00:00:00"), ("0000000000", "4102444800")):
        status, summary, got = extract(tmp, tl, begin, end)
        check(status == 0 and got == want,
              "two files 20+ years apart, %s to %s: status %d, %d of %d packets %s" %
              (begin, end, status, len(got), len(want), summary.get("error", "")))
    # Whenever the signal lands, the run ends: by the signal, or done.
    p = subprocess.Popen(["timeout", "-k", "5", "60", PKZX, "-t", tl, "-b", "0000000000", "-e", "4102444800",
                          "-o", os.path.join(tmp, "term.pcap"), "-u", "root", "-v", "0"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        import time
        time.sleep(0.3)
        p.send_signal(signal.SIGTERM)  # reaches timeout, which hands it on
    except ProcessLookupError:
        pass
    p.wait()
    check(p.returncode in (0, 128 + signal.SIGTERM, -signal.SIGTERM),
          "SIGTERM during a walk over 1970-2100: status %d (124 is a hang)" % p.returncode)


def main():
    for tool in (STOVIK, PKZX):
        if not os.access(tool, os.X_OK):
            print("not built:", tool)
            sys.exit(1)
    if not shutil.which("tcpdump"):
        print("tcpdump is needed as the judge")
        sys.exit(77)
    tmp = tempfile.mkdtemp(prefix="pkzextract_walk_")
    os.chmod(tmp, 0o755)
    try:
        os.environ["TZ"] = "UTC"
        across_slot(tmp)
        fifo_link(tmp)
        years_apart(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
