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
  exist: a range of 1970 to 2100 returns both packets;
- a SIGTERM while the walk checks a file ends the run before the next file."""
import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
from recorded import PKZX, check, extract, main, ns_text, record, skipped, tcpdump_times, write_pcap  # noqa: E402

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


def held_open(path):
    """A descriptor that holds every open of PATH until answered (a
    permission event), or None with the reason where that cannot be had."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.fanotify_init(0x8 | 0x1, os.O_RDONLY | os.O_CLOEXEC)  # FAN_CLASS_CONTENT | FAN_CLOEXEC
    if fd < 0:
        return None, "fanotify permission events are not available: " + os.strerror(ctypes.get_errno())
    libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
    if libc.fanotify_mark(fd, 1, 0x10000, -100, path.encode()) != 0:  # FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD
        err = ctypes.get_errno()
        os.close(fd)
        return None, "fanotify_mark: " + os.strerror(err)
    return fd, ""


def answer_opens(fd, wait):
    """Lets every open waiting on FD go on; returns how many there were.
    Waits up to WAIT seconds for the first."""
    import select
    import struct
    n = 0
    while select.select([fd], [], [], wait)[0]:
        buf = os.read(fd, 4096)
        off = 0
        while off + 24 <= len(buf):
            length, _, _, _, _, efd, _ = struct.unpack_from("=IBBHQii", buf, off)
            os.write(fd, struct.pack("=iI", efd, 1))  # FAN_ALLOW
            if efd >= 0:
                os.close(efd)
            n += 1
            off += length
        wait = 0
    return n


def stop_during_walk(tmp):
    """A SIGTERM that lands while the walk looks for its next packet ends
    the run there: the file after the one being checked is never read. The
    walk is held in its open of the earlier file (which has no match) while
    the signal is sent, so where it lands never depends on timing."""
    early = os.path.join(tmp, "stop_early.pcap")
    late = os.path.join(tmp, "stop_late.pcap")
    from scapy.all import Ether, IP, UDP, Raw
    write_pcap(early, [(1000000000.5, bytes(Ether() / IP() / UDP(sport=1054, dport=54) / Raw(b"e" * 30)))])
    write_times(late, [1700000000.5])
    tl = os.path.join(tmp, "stop_tl")
    record(tmp, "stop_early", "pcap:" + early, [], tl)
    record(tmp, "stop_late", "pcap:" + late, ["--pcap-compression"], tl)
    store = os.path.join(tmp, "stop_early", "st")
    stored = [os.path.join(d, f) for d, _, fs in os.walk(store) for f in fs if f.endswith(".pcap")]
    check(len(stored) == 1, "stop during a walk: one stored file of the early recording, not %s" % stored)
    if len(stored) != 1:
        return
    fd, why = held_open(stored[0])
    if fd is None:
        skipped.append("the SIGTERM-during-a-walk case: " + why)
        return
    out = os.path.join(tmp, "term.pcap")
    p = subprocess.Popen([PKZX, "-t", tl, "-b", "0000000000", "-e", "4102444800", "-f", "udp port 53", "-o", out,
                          "-u", "root"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    import threading
    try:
        import select
        held = bool(select.select([fd], [], [], 60)[0])
        check(held, "stop during a walk: pkzextract never opened the early stored file")
        p.send_signal(signal.SIGTERM)
        # Opens after the first go on as they come, until the run ends.
        stop = threading.Event()
        t = threading.Thread(target=lambda: [answer_opens(fd, 0.1) for _ in iter(stop.is_set, True)])
        t.start()
        try:
            err, _ = p.communicate(timeout=60)
        finally:
            stop.set()
            t.join()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(fd)
    got = tcpdump_times(out) if os.path.exists(out) else []
    check(p.returncode == 128 + signal.SIGTERM and "Interrupted by signal 15" in (err or "") and got == [],
          "SIGTERM while the walk checks a file: status %d, %d packets of the later file written, %s" %
          (p.returncode, len(got), (err or "")[-300:]))

if __name__ == "__main__":
    main("pkzextract_walk_", (across_slot, fifo_link, years_apart, stop_during_walk))
