#!/usr/bin/python3
"""Records of a clock that stepped back further than one slot, recorded by
stovik from pcap files and judged by tcpdump:
- an index that does not describe its file (emptied, cut short, random
  bytes, a pkz index's least time changed) is named, status 1, in every
  mode, and every record is still given;
- a file whose records span 24 years costs a few timeline entries, and a
  one-second range over a late slot a few directory reads;
- files that each hold one record of an unsynced clock (epoch 0, ten years
  back), with index, without, and pkz: every record is found, each stray
  by a range around it, and a one-second range in the middle or a year
  before any record reads (strace) within twice what it reads without the
  strays; without index, files in time order are read up to their first
  record past the range, and one whose clock stepped back 3 s that far;
- a late entry that dangles, is a FIFO or a file, or leads to another
  stored file costs only what it leads to, named; a restart makes it again;
- a late entry renamed with spans that do not parse, or a file's step-back
  attribute saying it never stepped back while it has an index: every
  stepped record is still found, status 0;
- a link that cannot be made stops no recording, and the log says so;
- a file first stamped T+100 goes on at T-1190, with files of the slots in
  between stating later times: `pkzextract -t -b T-1195 -e T-1185` returns
  all 3 records of that range (pcap with index, pkz, pkz with index);
- a 700 s step: every packet is found by a narrow range around its own
  time, and a range over all of them returns each exactly once;
- the file is linked into the slots of its stepped records as a late link
  and no reader reads it twice; the disk limit and `pkzmanage -d` remove the
  late links with the file."""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
from recorded import (BUILD, PKZX, STOVIK, check, extract, main, ns_text, record, skipped, tcpdump_times,  # noqa: E402
                      write_pcap)
from timescale import scale  # noqa: E402

# A bound on a run that would never end, scaled to the machine's load.
LIMIT = str(120 * scale())

PKZMANAGE = os.path.join(BUILD, "tools", "pkzmanage", "pkzmanage")
T = 1797170400  # a multiple of 600: a slot boundary
# A plain pcap without index is left out: its read ends at its first record
# past the range (the documented limit of such files), wherever it is linked.
FORMATS = (("pcap with index", ["-I"]), ("pkz", ["--pcap-compression"]),
           ("pkz with index", ["--pcap-compression", "-I"]))


def frame(i, size=30):
    from scapy.all import Ether, IP, UDP, Raw
    return bytes(Ether() / IP(src="10.0.0.1", dst="10.0.%d.%d" % (i // 250 % 250, i % 250 + 1)) / UDP(dport=53) /
                 Raw(b"w" * size))


def write_times(path, times, size=30):
    write_pcap(path, [(t, frame(i, size)) for i, t in enumerate(times)])


def local(t):
    """A time as pkzmanage takes it (the tests run in UTC)."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))


def links(tl):
    """Every entry of the timeline's slot directories, by name."""
    out = []
    for d, _, files in os.walk(tl):
        out += [os.path.join(d, f) for f in files]
    return out


def late_entries(*roots):
    found = []
    for root in roots:
        for d, _, files in os.walk(root):
            found += [os.path.join(d, f) for f in files if ".late." in f]
    return found


def twenty_minutes(tmp):
    # Files of the slots T-1200 and T-600 state later times than the range;
    # the file first stamped T+100 steps back to T-1190.
    times = [T - 700, T - 500, T - 100, T + 100, T + 100.5, T - 1190, T - 1189, T - 1188, T - 1100]
    src = os.path.join(tmp, "twenty.pcap")
    write_times(src, times)
    begin, end = T - 1195, T - 1185
    want = [t for t in tcpdump_times(src) if begin <= float(t) <= end]
    check(len(want) == 3, "tcpdump reads 3 records in the range: %d" % len(want))
    for name, opts in FORMATS:
        tl = record(tmp, "twenty_" + name.replace(" ", "_"), "pcap:" + src, opts)
        status, summary, got = extract(tmp, tl, ns_text(begin), ns_text(end))
        check(status == 0 and "error" not in summary and got == want,
              "step back of 1290 s, %s: status %d, %d of %d records %s" %
              (name, status, len(got), len(want), summary.get("error", "")))
        # The whole recording once: the late links are never read twice.
        status, summary, got = extract(tmp, tl, ns_text(T - 3600), ns_text(T + 3600))
        check(status == 0 and got == tcpdump_times(src),
              "step back of 1290 s, %s, the whole range: status %d, %d of %d records" %
              (name, status, len(got), len(times)))
        late = [p for p in links(tl) if ".late." in p]
        check(len(late) == (2 if "index" in name else 1),
              "%s: one late entry (and with index its .idx): %s" % (name, late))


def seven_hundred(tmp):
    # Files cut at each slot; at T+60 the clock steps back 700 s and the file
    # goes on to T+560, its records spread over three slots.
    before = [T - 1500, T - 1190, T - 900, T - 590, T - 300, T + 20]
    after = [T - 640, T - 620, T - 605, T - 590.5, T - 400, T - 200, T - 10, T + 100, T + 300, T + 560]
    times = before + [T + 60] + after + [T + 650, T + 700]
    src = os.path.join(tmp, "seven.pcap")
    write_times(src, times)
    every = tcpdump_times(src)
    # One form stating its least time in the index, one in the pkz header.
    for name, opts in FORMATS[:2]:
        tl = record(tmp, "seven_" + name.replace(" ", "_"), "pcap:" + src, opts)
        missed = []
        for t in every:
            status, summary, got = extract(tmp, tl, ns_text(float(t) - 0.0002), ns_text(float(t) + 0.0002))
            if status != 0 or got != [t]:
                missed.append((t, status, len(got)))
        check(not missed, "step back of 700 s, %s: %d of %d packets not found alone by a range around them: %s" %
              (name, len(missed), len(every), missed[:5]))
        status, summary, got = extract(tmp, tl, ns_text(T - 2000), ns_text(T + 2000))
        check(status == 0 and got == every,
              "step back of 700 s, %s, every packet once: status %d, %d of %d" % (name, status, len(got), len(every)))


def deletion(tmp):
    # pkzmanage -d over the file's own time removes its late links and their
    # back links with it; the slot directories they emptied go too.
    times = [T + 100, T - 1190, T - 1189]
    src = os.path.join(tmp, "del.pcap")
    write_times(src, times)
    tl = record(tmp, "del", "pcap:" + src, ["-I"])
    store = os.path.join(tmp, "del", "st")
    check(len(late_entries(tl)) == 2 and len(late_entries(store)) == 2,
          "late links and their back links made: %s" % (late_entries(tl, store)))
    listed = subprocess.run([PKZMANAGE, "-t", tl, "-b", local(T - 3600), "-e", local(T + 3600)], capture_output=True,
                            text=True)
    check(listed.returncode == 0 and len(listed.stdout.split()) == 1,
          "pkzmanage lists the file once: %r" % listed.stdout)
    r = subprocess.run([PKZMANAGE, "-t", tl, "-b", local(T), "-e", local(T + 600), "-d"], capture_output=True,
                       text=True)
    check(r.returncode == 0, "pkzmanage -d: status %d %s" % (r.returncode, r.stderr[-300:]))
    check(not late_entries(tl, store) and not links(tl),
          "pkzmanage -d leaves no late link or back link: %s %s" % (late_entries(tl, store), links(tl)))

    # The disk limit deletes the oldest file first: the stepped one.
    big = [T + 100, T - 1190, T - 1189] + [T + 700 + i * 0.001 for i in range(30000)]
    src = os.path.join(tmp, "limit.pcap")
    one = frame(0, 1400)
    write_pcap(src, [(t, one) for t in big])
    tl = record(tmp, "limit", "pcap:" + src, ["-I", "-p", "4", "--disk-limit", "25"])
    store = os.path.join(tmp, "limit", "st")
    stored = [f for d, _, fs in os.walk(store) for f in fs if f.endswith(".pcap")]
    check(not any(f.startswith("%d." % (T + 100)) for f in stored),
          "the disk limit deleted the stepped file: %s" % stored)
    check(not late_entries(tl, store), "the disk limit leaves no late link: %s" % late_entries(tl, store))


# What the last run() wrote on standard error.
last_stderr = [""]


def run(tmp, args):
    """pkzextract ARGS: its status, the error its summary names ("" for
    none) and the times tcpdump reads in what it wrote."""
    out = os.path.join(tmp, "out.pcap")
    if os.path.exists(out):
        os.unlink(out)
    r = subprocess.run(["timeout", "-k", "5", LIMIT, PKZX] + args + ["-o", out, "-j", "-u", "root"],
                       capture_output=True, text=True)
    last_stderr[0] = r.stderr
    try:
        error = json.loads(r.stdout).get("error", "")
    except ValueError:
        error = "no summary: " + r.stderr[-300:]
    return r.returncode, error, tcpdump_times(out) if os.path.exists(out) else []


def stored(store, ext):
    return sorted(os.path.join(d, f) for d, _, fs in os.walk(store) for f in fs if f.endswith(ext))


def damaged_index(tmp):
    # 800 records of one file first stamped T+10, 200 of them stepped back
    # into the slot of T-600 (a late entry leads there).
    times = ([T + 10 + i * 0.1 for i in range(200)] + [T - 500 + i * 0.1 for i in range(200)] +
             [T + 40 + i * 0.1 for i in range(400)])
    src = os.path.join(tmp, "damaged.pcap")
    write_times(src, times)
    every = tcpdump_times(src)
    stepped = [t for t in every if T - 501 <= float(t) <= T - 470]
    check(len(stepped) == 200, "tcpdump reads 200 stepped records: %d" % len(stepped))
    damages = [("emptied", lambda b: b""), ("cut to 10 bytes", lambda b: b[:10]), ("cut to 72 bytes", lambda b: b[:72]),
               ("cut to 500 bytes", lambda b: b[:500]), ("random bytes", lambda b: os.urandom(len(b)))]
    least_changed = ("least time changed", lambda b: b[:40] + struct.pack("<I", T + 10) + b[44:])
    for name, opts, ext in (("pcap", ["-I"], ".pcap"), ("pkz", ["-I", "--pcap-compression"], ".pkz")):
        tl = record(tmp, "damaged_" + name, "pcap:" + src, opts)
        files = stored(os.path.join(tmp, "damaged_" + name, "st"), ext)
        check(len(files) == 1, "%s: one stored file: %s" % (name, files))
        if len(files) != 1:
            continue
        f, idx = files[0], files[0] + ".idx"
        intact = open(idx, "rb").read()
        modes = [("-t over the stepped records", ["-t", tl, "-b", ns_text(T - 501), "-e", ns_text(T - 470)], stepped),
                 ("-t over all", ["-t", tl, "-b", ns_text(T - 3600), "-e", ns_text(T + 3600)], every),
                 ("-t -f", ["-t", tl, "-b", ns_text(T - 501), "-e", ns_text(T - 470), "-f", "udp"], stepped),
                 ("-a -i", ["-a", f, "-i", idx], every), ("-a -i -f", ["-a", f, "-i", idx, "-f", "udp"], every)]
        for damage, change in damages + ([least_changed] if name == "pkz" else []):
            with open(idx, "wb") as out:
                out.write(change(intact))
            for mode, args, want in modes:
                status, error, got = run(tmp, args)
                check(status == 1 and ".idx" in error and got == want,
                      "%s index %s, %s: status %d, %d of %d records, error %r" %
                      (name, damage, mode, status, len(got), len(want), error))
        # Without -i the index is not read: nothing is hidden or damaged.
        status, error, got = run(tmp, ["-a", f])
        check(status == 0 and got == every, "%s -a alone: status %d, %d records" % (name, status, len(got)))
        with open(idx, "wb") as out:
            out.write(intact)
        status, error, got = run(tmp, modes[0][1])
        check(status == 0 and got == stepped, "%s intact index: status %d, %d records %s" %
              (name, status, len(got), error))

    # No index at all: a file recorded without -I is read whole through
    # its late entry.
    times = [T + 10, T + 11] + [T - 500 + i for i in range(8)] + [T + 20]
    src = os.path.join(tmp, "plain.pcap")
    write_times(src, times)
    tl = record(tmp, "plain", "pcap:" + src, [])
    want = [t for t in tcpdump_times(src) if T - 501 <= float(t) <= T - 490]
    status, error, got = run(tmp, ["-t", tl, "-b", ns_text(T - 501), "-e", ns_text(T - 490)])
    check(status == 0 and len(want) == 8 and got == want,
          "plain pcap stepped back across a slot: status %d, %d of %d late records %s" % (status, len(got), len(want),
                                                                                         error))

    # A step back of 3 s inside one slot, its index cut: read whole, named.
    times = [T + 100 + i * 0.01 for i in range(300)] + [T + 100 + i * 0.01 for i in range(100)]
    src = os.path.join(tmp, "three.pcap")
    write_times(src, times)
    tl = record(tmp, "three", "pcap:" + src, ["-I"])
    idx = stored(os.path.join(tmp, "three", "st"), ".idx")
    with open(idx[0], "r+b") as out:
        out.truncate(72)
    want = [t for t in tcpdump_times(src) if T + 100.5 <= float(t) <= T + 101]
    status, error, got = run(tmp, ["-t", tl, "-b", ns_text(T + 100.5), "-e", ns_text(T + 101)])
    check(status == 1 and ".idx" in error and len(want) == 101 and got == want,
          "3 s step in one file, index cut: status %d, %d of %d records, %r" % (status, len(got), len(want), error))


def timeline_entries(tl):
    return sum(len(dirs) + len(files) for _, dirs, files in os.walk(tl))


def distant_steps(tmp):
    # Twenty records stamped over 24 years in the order a damaged capture
    # holds them: every file costs a few timeline entries, and every record
    # is found by a range around it and by the whole range, once.
    year = 365 * 86400
    order = [19, 3, 11, 0, 7, 15, 1, 18, 9, 4, 13, 2, 17, 6, 10, 14, 5, 16, 8, 12]
    times = [T - 24 * year + k * (24 * year // 19) + 0.25 for k in order]
    src = os.path.join(tmp, "years.pcap")
    write_times(src, times)
    every = tcpdump_times(src)
    tl = record(tmp, "years", "pcap:" + src, ["-I"])
    files = stored(os.path.join(tmp, "years", "st"), ".pcap")
    made = links(tl)
    check(len(made) <= 4 * len(files) and timeline_entries(tl) <= 9 * len(files),
          "24 years in %d files: %d links, %d timeline entries" % (len(files), len(made), timeline_entries(tl)))
    status, error, got = run(tmp, ["-t", tl, "-b", ns_text(T - 25 * year), "-e", ns_text(T + 600)])
    check(status == 0 and got == every, "24 years, the whole range: status %d, %d of 20 %s" % (status, len(got), error))
    missed = []
    for t in every:
        status, error, got = run(tmp, ["-t", tl, "-b", ns_text(float(t) - 1), "-e", ns_text(float(t) + 1)])
        if status != 0 or got != [t]:
            missed.append((t, status, len(got), error))
    check(not missed, "24 years: records not found alone by a range around them: %s" % missed[:3])

    # A clock that stepped back 8 days while a file was written, which then
    # holds a record every slot of those days: a one-second range over them
    # reads a few directories and the one file, where per-slot late links
    # had a walk read every slot of the week they reached over.
    times = [T + i for i in range(5)] + [T - 8 * 86400 + k * 600 + 0.5 for k in range(8 * 144)] + [T + 10]
    src = os.path.join(tmp, "days.pcap")
    write_times(src, times)
    tl = record(tmp, "days", "pcap:" + src, ["-I"])
    begin = T - 4 * 86400 + 0.4
    want = [t for t in tcpdump_times(src) if begin <= float(t) <= begin + 0.2]
    trace = os.path.join(tmp, "strace.txt")
    out = os.path.join(tmp, "out.pcap")
    r = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=getdents64,openat", PKZX, "-t", tl, "-b",
                        ns_text(begin), "-e", ns_text(begin + 0.2), "-o", out, "-u", "root"], capture_output=True,
                       text=True)
    lines = open(trace).read().splitlines() if os.path.exists(trace) else []
    reads = sum(1 for line in lines if "getdents64(" in line)
    opens = sum(1 for line in lines if "openat(" in line and os.path.join(tmp, "days") in line)
    check(r.returncode == 0 and tcpdump_times(out) == want and len(want) == 1,
          "8 days back, one range: status %d, %d of %d records" % (r.returncode, len(tcpdump_times(out)), len(want)))
    # The walk lists the levels above its slots and, for stores of earlier
    # releases, looks past the end in windows that double (a few dozen
    # listings); per-slot late links cost some 27,000 reads here.
    check(reads <= 200 and opens <= 100, "8 days back, one range: %d directory reads, %d opens in the store" %
          (reads, opens))


def traced_read(tmp, tl, begin, end):
    """pkzextract over [BEGIN, END] of TL under strace: its status, the
    times tcpdump reads in what it wrote, and the bytes its read and pread
    calls returned."""
    trace, out = os.path.join(tmp, "strace.txt"), os.path.join(tmp, "out.pcap")
    if os.path.exists(out):
        os.unlink(out)
    # A time before 2001 has no 10-digit epoch: given as local time.
    when = [ns_text(t) if t >= 1e9 else local(t) for t in (begin, end)]
    r = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=read,pread64,readv,preadv", PKZX, "-t", tl,
                        "-b", when[0], "-e", when[1], "-o", out, "-0", "-u", "root"], capture_output=True, text=True)
    read = 0
    for line in open(trace).read().splitlines() if os.path.exists(trace) else []:
        m = re.search(r"^\d+\s+(?:read|pread64|readv|preadv)\(.*\)\s+=\s+(\d+)$", line)
        if m:
            read += int(m.group(1))
    return r.returncode, tcpdump_times(out) if os.path.exists(out) else [], read


def stray_timestamps(tmp):
    # 24 files of 50 records, one a second, each holding one record of an
    # unsynced clock: at epoch 0 in even files, ten years back in odd ones.
    # The same traffic without strays stamps that record in turn.
    ten_years = 10 * 365 * 86400
    strays, clean = [], []
    for i in range(24 * 50):
        t = T + i
        clean.append(t)
        strays.append(t if i % 50 != 25 else (i * 1e-6 if i // 50 % 2 == 0 else T - ten_years + i * 1e-3))
    src, src_clean = os.path.join(tmp, "strays.pcap"), os.path.join(tmp, "clean.pcap")
    write_times(src, strays, 200)
    write_times(src_clean, clean, 200)
    every = tcpdump_times(src)
    middle = T + 610.5
    for name, opts in (("pcap with index", ["-I"]), ("pcap", []), ("pkz", ["--pcap-compression"])):
        label = name.replace(" ", "_")
        tl = record(tmp, "strays_" + label, "pcap:" + src, ["-N", "50"] + opts)
        tl_clean = record(tmp, "clean_" + label, "pcap:" + src_clean, ["-N", "50"] + opts)
        entries = [e for e in late_entries(tl) if not e.endswith(".idx")]
        check(len(entries) == 24, "%s: one late entry per file: %d" % (name, len(entries)))
        # Every record once, also each stray by a range around it alone.
        for begin, end in ((0, T + 3600), (0, 3), (T - ten_years, T - ten_years + 60)):
            status, got, _ = traced_read(tmp, tl, begin, end)
            want = [t for t in every if begin <= float(t) <= end]
            check(status == 0 and got == want and want,
                  "%s with strays, %s to %s: status %d, %d of %d records" % (name, begin, end, status, len(got),
                                                                           len(want)))
        # A one-second range in the middle and one a year before any record
        # read within twice what they read without the strays.
        for what, begin in (("the middle", middle), ("a year before", T - 365 * 86400)):
            status, got, read = traced_read(tmp, tl, begin, begin + 1)
            status_clean, got_clean, read_clean = traced_read(tmp, tl_clean, begin, begin + 1)
            want = [t for t in every if begin <= float(t) <= begin + 1]
            check(status == 0 and got == want and status_clean == 0,
                  "%s, %s: status %d, %d of %d records" % (name, what, status, len(got), len(want)))
            check(read <= 2 * read_clean, "%s, one second in %s: %d bytes read with strays, %d without" %
                  (name, what, read, read_clean))

    # Without index, a file whose records are in time order is read up to
    # its first record past the range: of four 2.1 MB files in the slot, the
    # one before the range whole, the one holding it up to the range's end,
    # and the two after it only their first records.
    src = os.path.join(tmp, "large.pcap")
    write_times(src, [T + i * 0.1 for i in range(6000)], 1400)
    tl = record(tmp, "large", "pcap:" + src, ["-N", "1500"])
    slot = sum(os.path.getsize(f) for f in stored(os.path.join(tmp, "large", "st"), ".pcap")[:4])
    status, got, read = traced_read(tmp, tl, T + 160, T + 161)
    want = [t for t in tcpdump_times(src) if T + 160 <= float(t) <= T + 161]
    check(status == 0 and got == want and len(want) == 11,
          "files in order without index: status %d, %d of %d records" % (status, len(got), len(want)))
    check(read < slot / 2, "files in order without index: %d bytes read of the slot's %d" % (read, slot))

    # A clock that stepped back 3 s inside a file without index: the read
    # goes on that far past the range, and finds the records after the step.
    times = [T + 100 + i * 0.01 for i in range(300)] + [T + 100 + i * 0.01 for i in range(100)]
    src = os.path.join(tmp, "three_plain.pcap")
    write_times(src, times)
    tl = record(tmp, "three_plain", "pcap:" + src, [])
    want = [t for t in tcpdump_times(src) if T + 100.5 <= float(t) <= T + 101]
    status, got, _ = traced_read(tmp, tl, T + 100.5, T + 101)
    check(status == 0 and len(want) == 101 and got == want,
          "3 s step in one file without index: status %d, %d of %d records" % (status, len(got), len(want)))


def stepped_in_own_slot(tmp):
    # A file whose first record lies past a range's end, with one stray at
    # epoch 0 (so a late entry) and two records stepped back into the range
    # inside its own slot: the entry names those too, and they are found.
    times = [T + 305, T + 306, 0.5, T + 61, T + 62] + [T + 307 + i for i in range(10)]
    src = os.path.join(tmp, "own_slot.pcap")
    write_times(src, times)
    want = [t for t in tcpdump_times(src) if T + 60 <= float(t) <= T + 63]
    for name, opts in (("pcap with index", ["-I"]), ("pcap", []), ("pkz", ["--pcap-compression"])):
        tl = record(tmp, "own_slot_" + name.replace(" ", "_"), "pcap:" + src, opts)
        status, error, got = run(tmp, ["-t", tl, "-b", ns_text(T + 60), "-e", ns_text(T + 63)])
        check(status == 0 and got == want and len(want) == 2,
              "%s, records stepped back in the own slot of a file past the range: status %d, %d of %d %r" %
              (name, status, len(got), len(want), error))


def bad_late_entry(tmp):
    # A late entry replaced by a dangling link, a FIFO, a file or a link to
    # another stored file: the records of its file that its own link finds
    # are still given, the entry named; a restart makes it again.
    times = [T + 10 + i * 0.1 for i in range(20)] + [T - 1500 + i * 0.1 for i in range(20)]
    src = os.path.join(tmp, "bad.pcap")
    write_times(src, times)
    # A file between the stepped records and their file's own slot, which
    # states later times: the look past the end for stores of earlier
    # releases ends there.
    later = os.path.join(tmp, "later.pcap")
    write_times(later, [T - 900 + i for i in range(5)])
    every = sorted(tcpdump_times(src) + tcpdump_times(later))
    for kind in ("dangling", "fifo", "file", "another stored file"):
        name = "bad_" + kind.replace(" ", "_")
        tl = record(tmp, name, "pcap:" + src, ["-I"])
        store = os.path.join(tmp, name, "st")
        record(tmp, name + "_other", "pcap:" + later, ["-I"], tl=tl)
        entry = [p for p in links(tl) if ".late." in p and not p.endswith(".idx")]
        check(len(entry) == 1, "%s: one late entry: %s" % (kind, entry))
        if len(entry) != 1:
            continue
        os.unlink(entry[0])
        if kind == "dangling":
            os.symlink(os.path.join(store, "gone.pcap"), entry[0])
        elif kind == "fifo":
            os.mkfifo(entry[0])
        elif kind == "file":
            shutil.copy(stored(store, ".pcap")[0], entry[0])
        else:
            os.symlink(stored(os.path.join(tmp, name + "_other", "st"), ".pcap")[0], entry[0])
        # Over the stepped records alone, what the entry leads to is
        # missing, named; with the file's own slot, nothing is.
        status, error, got = run(tmp, ["-t", tl, "-b", ns_text(T - 1510), "-e", ns_text(T - 1400)])
        check(status == 1 and os.path.basename(entry[0]) in error and got == [],
              "%s late entry, the stepped records: status %d, %d records, %r" % (kind, status, len(got), error))
        status, error, got = run(tmp, ["-t", tl, "-b", ns_text(T - 1800), "-e", ns_text(T + 600)])
        check(status == 0 and got == every, "%s late entry, with its own slot: status %d, %d of %d records %r" %
              (kind, status, len(got), len(every), error))
        # The restart (a recording into the same store) makes it again.
        subprocess.run(["timeout", "-k", "5", LIMIT, STOVIK, "-i", "pcap:" + later, "-o", store, "-A", tl,
                        "--dont-change-user", "-I"], capture_output=True, text=True)
        status, error, got = run(tmp, ["-t", tl, "-b", ns_text(T - 1510), "-e", ns_text(T - 1400)])
        check(status == 0 and got == every[:20],
              "%s late entry after a restart: status %d, %d of %d records %r" % (kind, status, len(got), len(every),
                                                                                error))


def unparsed_late_entry(tmp):
    # 200 records stepped back 1500 s in a time-named file with index, found
    # only through its late entry (a file between states later times, so no
    # look past the end reaches it). The entry and its .idx renamed with
    # spans that do not parse, the back links following; or the file's
    # step-back attribute saying it never stepped back: every stepped record
    # is still returned, status 0, and -l lists the file; a restart names
    # the entry anew.
    times = ([T + 10 + i * 0.1 for i in range(200)] + [T - 1500 + i * 0.1 for i in range(200)] +
             [T + 40 + i * 0.1 for i in range(400)])
    src = os.path.join(tmp, "unparsed.pcap")
    write_times(src, times)
    later = os.path.join(tmp, "unparsed_later.pcap")
    write_times(later, [T - 900 + i for i in range(5)])
    stepped = [t for t in tcpdump_times(src) if T - 1501 <= float(t) <= T - 1470]
    check(len(stepped) == 200, "tcpdump reads 200 stepped records: %d" % len(stepped))
    spans = {"abc-def": "abc-def", "reversed": "%d.000000-%d.000000" % (T - 1400, T - 1500), "1e30": "1e30",
             "trailing junk span": "%d.000000-%d.000000.junk" % (T - 1500, T - 1480),
             "empty end": "%d.000000-" % (T - 1500)}
    for kind in list(spans) + ["step-back attribute"]:
        name = "unparsed_" + re.sub(r"\W", "_", kind)
        tl = record(tmp, name, "pcap:" + src, ["-I"])
        record(tmp, name + "_later", "pcap:" + later, ["-I"], tl=tl)
        victim = stored(os.path.join(tmp, name, "st"), ".pcap")[0]
        entry = [p for p in links(tl) if ".late." in p and not p.endswith(".idx")]
        check(len(entry) == 1, "%s: one late entry: %s" % (kind, entry))
        if len(entry) != 1:
            continue
        if kind in spans:
            renamed = entry[0].split(".late.")[0] + ".late." + spans[kind] + ".pcap"
            for ext in ("", ".idx"):
                os.rename(entry[0] + ext, renamed + ext)
                os.unlink(victim + ext + ".late.timeline")
                os.symlink(renamed + ext, victim + ext + ".late.timeline")
        else:
            try:
                os.setxattr(victim, "user.pkz.stepback", b"0 %d" % os.path.getsize(victim))
            except OSError as e:
                skipped.append("no extended attributes on %s: %s" % (victim, e))
                continue
        rng = ["-t", tl, "-b", ns_text(T - 1501), "-e", ns_text(T - 1470)]
        status, error, got = run(tmp, rng)
        check(status == 0 and got == stepped,
              "%s: status %d, %d of %d stepped records %r" % (kind, status, len(got), len(stepped), error))
        if kind in spans:
            # The JSON summary takes standard output: the warning stays on
            # standard error.
            check(renamed + ": the spans this late entry's name states do not parse" in last_stderr[0],
                  "%s: -j warns on standard error: %r" % (kind, last_stderr[0][-300:]))
        r = subprocess.run(["timeout", "-k", "5", LIMIT, PKZX] + rng + ["-l", "-u", "root"], capture_output=True,
                           text=True)
        check(r.returncode == 0 and r.stdout.split() == [victim],
              "%s: pkzextract -l exited %d, listed %r" % (kind, r.returncode, r.stdout.split()))
        if kind in spans:
            # The restart (a recording into the same store) names it anew.
            subprocess.run(["timeout", "-k", "5", LIMIT, STOVIK, "-i", "pcap:" + later, "-o",
                            os.path.join(tmp, name, "st"), "-A", tl, "--dont-change-user", "-I"], capture_output=True)
            now = sorted(p for p in links(tl) if ".late." in p)
            check(now == [entry[0], entry[0] + ".idx"], "%s: after a restart the late entries are %r" % (kind, now))


def unlinkable(tmp):
    # Links that cannot be made stop no recording: the recorder's log says
    # which records the timeline does not find, and every file is stored.
    times = [T + 10 + i for i in range(5)] + [T - 500 + i for i in range(5)] + [T + 700 + i for i in range(5)]
    src = os.path.join(tmp, "unlinkable.pcap")
    write_times(src, times)
    for what in ("own", "late"):
        store, tl = os.path.join(tmp, "unlinkable_" + what, "st"), os.path.join(tmp, "unlinkable_" + what, "tl")
        os.makedirs(store)
        if what == "own":
            # A level that is a symbolic link is never followed: moved
            # aside, said, and the links made in a level of the recorder's.
            os.makedirs(os.path.join(tmp, "elsewhere"), exist_ok=True)
            os.makedirs(tl)
            os.symlink(os.path.join(tmp, "elsewhere"), os.path.join(tl, "2026"))
        else:
            # Something else already stands at the late entry's name, which
            # names the span of the five stepped records.
            os.makedirs(os.path.join(tl, "2026", "12", "13"))
            open(os.path.join(tl, "2026", "12", "13", "%d.000000.late.%d.000000-%d.000000.pcap" %
                              (T + 10, T - 500, T - 496)), "w").close()
        r = subprocess.run(["timeout", "-k", "5", LIMIT, STOVIK, "-i", "pcap:" + src, "-o", store, "-A", tl,
                            "--dont-change-user"], capture_output=True, text=True)
        kept = sorted(t for f in stored(store, ".pcap") for t in tcpdump_times(f))
        said = ("%s is a symbolic link: not written through" % os.path.join(tl, "2026") if what == "own"
                else "into the timeline for its records stamped before its own slot")
        check(r.returncode == 0 and kept == tcpdump_times(src) and said in r.stdout + r.stderr and
              not os.listdir(os.path.join(tmp, "elsewhere")),
              "%s link refused: stovik exited %d, %d of %d records stored, said: %s" %
              (what, r.returncode, len(kept), len(times), said in r.stdout + r.stderr))


if __name__ == "__main__":
    main("pkzx_step_", [twenty_minutes, seven_hundred, deletion, damaged_index, distant_steps, stray_timestamps,
                        stepped_in_own_slot, bad_late_entry, unparsed_late_entry, unlinkable],
         tools=(STOVIK, PKZX, PKZMANAGE))
