#!/usr/bin/python3
"""Records of a clock that stepped back further than one slot, recorded by
stovik from pcap files and judged by tcpdump:
- a file first stamped T+100 goes on at T-1190, with files of the slots in
  between stating later times: `pkzextract -t -b T-1195 -e T-1185` returns
  all 3 records of that range (pcap with index, pkz, pkz with index);
- a 700 s step: every packet is found by a narrow range around its own
  time, and a range over all of them returns each exactly once;
- the file is linked into the slots of its stepped records as a late link
  and no reader reads it twice; the disk limit and `pkzmanage -d` remove the
  late links with the file."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
from recorded import BUILD, PKZX, STOVIK, check, extract, main, ns_text, record, tcpdump_times, write_pcap  # noqa: E402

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
        check(len(late) == (4 if "index" in name else 2),
              "%s: late links in the slots of T-1200 and T-600 (and with index their .idx): %s" % (name, late))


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
    check(len(late_entries(tl)) == 4 and len(late_entries(store)) == 2,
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


if __name__ == "__main__":
    main("pkzx_step_", [twenty_minutes, seven_hundred, deletion], tools=(STOVIK, PKZX, PKZMANAGE))
