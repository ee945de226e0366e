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
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
from recorded import PKZX, check, extract, main, ns_text, record, tcpdump_times, write_pcap  # noqa: E402

START = 1797170400  # a multiple of 600: a slot boundary


def frame(i):
    from scapy.all import Ether, IP, UDP, Raw
    return bytes(Ether() / IP(src="10.0.0.1", dst="10.0.%d.%d" % (i // 250, i % 250 + 1)) / UDP(dport=53) /
                 Raw(b"w" * 30))


def write_times(path, times):
    write_pcap(path, [(t, frame(i)) for i, t in enumerate(times)])


def across_slot(tmp):
    # The file starts at +601, in the slot of +600; the clock then steps
    # back 3 s, to records of the slot before.
    times = [START + 601.1, START + 601.2, START + 598.1, START + 598.2, START + 598.3, START + 602.5]
    src = os.path.join(tmp, "across.pcap")
    write_times(src, times)
    every = tcpdump_times(src)
    cases = [(START + 597, START + 599), (START + 597, START + 601.15), (START + 590, START + 598.15),
             (START + 500, START + 550)]
    for name, opts in (("pcap with index", ["-I"]), ("pkz", ["--pcap-compression"]),
                       ("pkz with index", ["--pcap-compression", "-I"])):
        tl = record(tmp, "across_" + name.replace(" ", "_"), "pcap:" + src, opts)
        for begin, end in cases:
            want = [t for t in every if begin <= float(t) <= end]
            status, summary, got = extract(tmp, tl, ns_text(begin), ns_text(end))
            check(status == 0 and "error" not in summary and got == want,
                  "step back across a slot, %s, +%.2f to +%.2f: status %d, %d of %d packets %s" %
                  (name, begin - START, end - START, status, len(got), len(want), summary.get("error", "")))


def fifo_link(tmp):
    src = os.path.join(tmp, "fifo_src.pcap")
    write_times(src, [START + 10.5, START + 11.5])
    tl = record(tmp, "fifo", "pcap:" + src, ["-I"])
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
    write_times(early, [1000000000.5])   # 2001
    write_times(late, [1700000000.5])    # 2023
    tl = os.path.join(tmp, "apart_tl")
    record(tmp, "apart_early", "pcap:" + early, ["-I"], tl)
    record(tmp, "apart_late", "pcap:" + late, ["--pcap-compression"], tl)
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


if __name__ == "__main__":
    main("pkzextract_walk_", (across_slot, fifo_link, years_apart))
