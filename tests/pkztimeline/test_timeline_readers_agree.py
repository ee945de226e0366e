"""Every reader of a timeline (pkzextract, replik, pkzmanage -l, the
capture library's timeline device) takes a link only where the store that
wrote its file says so, reads a file once whatever links lead to it, and
all of them agree: a row of this table changes one recorded store the way
a kill, a move, a hand or another recording leaves it, and each reader
must return every record once, or say what it passed over and end 1.
Records are counted in what each reader gives (pkzextract's output read
here, replik's sent count, pkzmanage's listed files, the device's
captured count). As root: replik sends on lo."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("SUITE_BINARY_DIR", "build")
SRC = os.environ.get("SUITE_SOURCE_DIR", ".")
STOVIK = os.path.join(BIN, "recorder/stovik")
PKZEXTRACT = os.path.join(BIN, "tools/pkzextract/pkzextract")
REPLIK = os.path.join(BIN, "tools/replik/replik")
PKZMANAGE = os.path.join(BIN, "tools/pkzmanage/pkzmanage")
ORBIXCAP = os.path.join(BIN, "tools/test/orbixcap")
sys.path.insert(0, os.path.join(SRC, "tests", "lab"))
from timescale import scale  # noqa: E402

T0 = 1700400000  # 2023-11-19 13:20:00 UTC, the start of a slot
COUNT = 500      # 20 ms apart: five files of 2 s (-t 2), 100 records each
OFF = 17         # microseconds past the second, where each file begins
os.environ["TZ"] = "UTC"
failures = []


def check(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def make_pcap(path, fill, start_us=OFF):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i in range(COUNT):
            us = start_us + i * 20000
            pkt = bytes(12) + b"\x08\x00" + struct.pack("!I", i) + bytes([fill]) * 60
            f.write(struct.pack("<IIII", T0 + us // 1000000, us % 1000000, len(pkt), len(pkt)) + pkt)


def run(args, timeout=120):
    try:
        return subprocess.run(args, capture_output=True, timeout=timeout * scale())
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(args, None, e.stdout or b"", e.stderr or b"")


def record(pcap, store, timeline=None):
    args = [STOVIK, "-i", "pcap:" + pcap, "-o", store, "-I", "-u", "root", "-n", "1", "-m", "100", "-t", "2"]
    r = run(args + (["-A", timeline] if timeline else []))
    assert r.returncode == 0, r.stdout.decode(errors="replace")[-2000:]


def pcap_records(path):
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        data = f.read()
    n, at = 0, 24
    while at + 16 <= len(data):
        at += 16 + struct.unpack_from("<I", data, at + 8)[0]
        n += 1
    return n


def shown(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))


def readers(d, tl, end=T0 + 600):
    """What each reader gives over [T0, end]: (records or files, status, what it said)."""
    out = os.path.join(d, "out.pcap")
    x = run([PKZEXTRACT, "-u", "root", "-t", tl, "-b", str(T0), "-e", str(end), "-o", out])
    r = run([REPLIK, "-u", "root", "-i", "lo", "-A", tl, "-B", shown(T0), "-E", shown(end), "-I", "0", "-O"])
    sent = 0
    for line in r.stdout.decode(errors="replace").splitlines():
        if "Total stats:" in line and "pkts sent" in line:
            sent = int(line.split("Total stats:")[1].split()[0])
    m = run([PKZMANAGE, "-t", tl, "-b", shown(T0), "-e", shown(end)])
    # The device ends its ring at the timeline's end; what it delivered is
    # its captured count. It has no status of its own, and says nothing
    # unless its caller sets the library's log level: its count is checked.
    o = run([ORBIXCAP, "-i", "timeline:" + tl, "-f", "start %s end %s" % (shown(T0), shown(end)), "-q"])
    captured = [int(w.split()[1]) for w in o.stderr.decode(errors="replace").splitlines()
                if w.startswith("captured ")]
    text = lambda p: (p.stdout + p.stderr).decode(errors="replace")
    return {
        "pkzextract": (pcap_records(out), x.returncode, text(x)),
        "replik": (sent, r.returncode, text(r)),
        "pkzmanage -l": (len(m.stdout.splitlines()), m.returncode, m.stderr.decode(errors="replace")),
        "timeline device": (captured[0] if captured else -1, None, None),
    }


def slot(tl):
    return os.path.join(tl, "2023/11/19/13/20")


def link(tl, sec, usec=OFF):
    at = os.path.join(tl, time.strftime("%Y/%m/%d/%H/%M", time.gmtime((T0 + sec) // 600 * 600)))
    return os.path.join(at, "%d.%06d.pcap" % (T0 + sec, usec))


def unlink_back(st, n):
    os.unlink(os.path.join(st, "1/%d.pcap.timeline" % n))


def through_dotdot(st, tl, d):
    # 4.pcap's back link spelled through "..": it still names its link.
    back = os.path.join(st, "1/4.pcap.timeline")
    os.unlink(back)
    os.symlink(os.path.join(tl, "2023/11/../11/19/13/20/%d.%06d.pcap" % (T0 + 6, OFF)), back)


def second_link(usec_after, keep=True):
    """4.pcap without back link, a link usec_after its first record beside
    its own (or, without keep, in its place)."""
    def act(st, tl, d):
        unlink_back(st, 4)
        at = (T0 + 6) * 1000000 + OFF + usec_after
        os.symlink(os.readlink(link(tl, 6)), link(tl, at // 1000000 - T0, at % 1000000))
        if not keep:
            os.unlink(link(tl, 6))
    return act


def next_slot_link(*seconds, keep=True):
    """1.pcap of the EDGE input, whose first record lies 0.4 s before the
    next slot, without back link: another link to it at each of seconds
    past T0, in later slots (as a link pushed across the boundary, a stale
    link of an overwritten ring file or one made by hand leaves it);
    without keep its own link is gone."""
    def act(st, tl, d):
        unlink_back(st, 1)
        own = link(tl, 599, 600000 + OFF)
        for sec in seconds:
            at = link(tl, sec, 100)
            os.makedirs(os.path.dirname(at), exist_ok=True)
            os.symlink(os.readlink(own), at)
        if not keep:
            os.unlink(own)
    return act


def in_other_slot(keep=True):
    """4.pcap's link at its own name, by hand, in the next slot's directory
    too (or, without keep, moved there): a name whose time lies outside
    its directory's slot, which the recorder never writes."""
    def act(st, tl, d):
        own = link(tl, 6)
        at = os.path.join(os.path.dirname(link(tl, 600)), os.path.basename(own))
        os.makedirs(os.path.dirname(at), exist_ok=True)
        os.symlink(os.readlink(own), at)
        if not keep:
            os.unlink(own)
    return act


def left_aside(kind, restart=False):
    """4.pcap's own link at the name aside a change of it gives (a kill
    between the change's steps, or a put-back that failed); with restart,
    the recorder then started again on the store, which puts it back."""
    def act(st, tl, d):
        own = link(tl, 6)
        aside = os.path.join(os.path.dirname(own), ".%s.4242.3.%s" % (os.path.basename(own), kind))
        os.rename(own, aside)
        if not restart:
            return
        later = os.path.join(d, "later.pcap")
        make_pcap(later, 0xBB, 3600 * 1000000 + OFF)
        r = run([STOVIK, "-i", "pcap:" + later, "-o", st, "-I", "-u", "root", "-n", "1", "-m", "100", "-t", "2",
                 "-A", tl])
        out = r.stdout.decode(errors="replace")
        check(r.returncode == 0 and "Put back the timeline link %s of %s/1/4.pcap" % (own, st) in out and
              os.readlink(own) == os.path.join(st, "1/4.pcap") and not os.path.lexists(aside),
              "%s: a restart puts its own link back: %s" % (kind, out[-1500:]))
    return act


BACK = 9  # records of the file whose clock stepped back into the range


def late_entry_aside(kind, restart=False):
    """A file whose first record lies an hour past the range and the rest,
    a clock stepped back, in it, after one of a record past the range: its
    late entry (its index's stays) at the name aside a change gives; with
    restart, the recorder then started again on the store, which makes the
    late entry again."""
    def act(st, tl, d):
        back = os.path.join(d, "back.pcap")
        times = [1200000000 + OFF, 3600000000 + OFF] + [300000000 + OFF + k * 20000 for k in range(BACK)]
        with open(back, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
            for i, us in enumerate(times):
                pkt = bytes(12) + b"\x08\x00" + struct.pack("!I", i) + bytes([0xCC]) * 60
                f.write(struct.pack("<IIII", T0 + us // 1000000, us % 1000000, len(pkt), len(pkt)) + pkt)
        record(back, st, tl)
        entry = os.readlink(os.path.join(st, "1/7.pcap.late.timeline"))
        aside = os.path.join(os.path.dirname(entry), ".%s.4242.7.%s" % (os.path.basename(entry), kind))
        os.rename(entry, aside)
        if not restart:
            return
        later = os.path.join(d, "later.pcap")
        make_pcap(later, 0xBB, 3600 * 1000000 + OFF)
        record(later, st, tl)
        check(os.path.realpath(entry) == os.path.join(st, "1/7.pcap"),
              "%s: a restart makes the late entry again" % kind)
    return act


def ring_over_aside(st, tl, d):
    """A second link to 1.pcap at the name aside a killed replacement of
    its link leaves; the ring, made five files long, then writes over
    1.pcap: its links go, that one with them."""
    own = link(tl, 0)
    aside = os.path.join(os.path.dirname(own), ".%s.4242.5.moved" % os.path.basename(own))
    os.symlink(os.readlink(own), aside)
    later = os.path.join(d, "later.pcap")
    make_pcap(later, 0xBB, 3600 * 1000000 + OFF)
    with open(later, "r+b") as f:
        f.truncate(24 + 90 * (16 + 78))  # the first 90 records: one file
    r = run([STOVIK, "-i", "pcap:" + later, "-o", st, "-I", "-u", "root", "-n", "1", "-m", "5", "-t", "2",
             "-A", tl])
    check(r.returncode == 0 and not os.path.lexists(own) and not os.path.lexists(aside),
          "the ring writing over a file takes its link aside: %s" % r.stdout.decode(errors="replace")[-1500:])


def file_removed(st, tl, d):
    # Removed by hand, its links left.
    os.unlink(os.path.join(st, "1/4.pcap"))
    os.unlink(os.path.join(st, "1/4.pcap.idx"))


def other_recording(timeline):
    # The store moved away; another recording of the same times, other
    # bytes, at its old path (into no timeline, or another one).
    def act(st, tl, d):
        os.rename(st, st + ".away")
        make_pcap(os.path.join(d, "other.pcap"), 0xEE)
        record(os.path.join(d, "other.pcap"), st, os.path.join(d, timeline) if timeline else None)
    return act


def other_word(st, tl, d):
    os.symlink(os.readlink(link(tl, 6)), os.path.join(slot(tl), "%d.%06d.other.0123456789abcdef.pcap" % (T0 + 6, OFF)))


def fifo(st, tl, d):
    os.mkfifo(os.path.join(d, "fifo.pcap"))
    os.symlink(os.path.join(d, "fifo.pcap"), link(tl, 9, 500))


# name, change, records (files for pkzmanage -l) and status of each reader
# (pkzextract, replik, pkzmanage -l), what every reader that ends non-zero
# names (or, one for each, what each names). replik given nothing to send
# ends 255.
ALL = ((COUNT, 0), (COUNT, 0), (5, 0))
SAID = ((COUNT, 1), (COUNT, 1), (5, 1))
NONE = ((0, 1), (0, 255), (0, 1))
# Rows on the EDGE input read up to the end of the slot after T0's (an
# hour later where a row says so). Files are cut at whole seconds: six
# files, the first from 0.4 s before T0 + 600 on.
EDGE = 599600000 + OFF
ALL6 = ((COUNT, 0), (COUNT, 0), (6, 0))
SAID6 = ((COUNT, 1), (COUNT, 1), (6, 1))
ROWS = [
    ("as recorded", None, ALL, None),
    ("no back link, a second link in the next slot", (EDGE, T0 + 1200, next_slot_link(600)), SAID6,
     "%d.000100.pcap" % (T0 + 600)),
    ("no back link, a second link an hour later", (EDGE, T0 + 4200, next_slot_link(3600)), SAID6,
     "%d.000100.pcap" % (T0 + 3600)),
    ("no back link, its only link in the next slot", (EDGE, T0 + 1200, next_slot_link(600, keep=False)), ALL6,
     "%d.000100.pcap" % (T0 + 600)),
    ("no back link, links in the next slot and an hour later, none at its time",
     (EDGE, T0 + 4200, next_slot_link(600, 3600, keep=False)), SAID6, "%d.000100.pcap" % (T0 + 3600)),
    ("a back link spelled through '..'", through_dotdot, ALL, None),
    ("a second link at its own name in another slot's directory", (None, T0 + 1200, in_other_slot()), SAID,
     "outside the slot of its directory"),
    ("its own link moved into another slot's directory", (None, T0 + 1200, in_other_slot(keep=False)),
     ((COUNT - 100, 1), (COUNT - 100, 1), (4, 1)), "outside the slot of its directory"),
    ("its own link left aside by a killed removal", left_aside("gone"),
     ((COUNT - 100, 1), (COUNT - 100, 1), (4, 1)), "left aside"),
    ("its own link left aside by a killed replacement", left_aside("moved"),
     ((COUNT - 100, 1), (COUNT - 100, 1), (4, 1)), "left aside"),
    ("its own link left aside, the recorder started again", left_aside("gone", restart=True), ALL, None),
    ("a late entry left aside by a killed removal", late_entry_aside("gone"),
     ((COUNT, 1), (COUNT, 1), (5, 0)), ("left aside", "left aside", None)),
    ("a late entry left aside by a killed replacement", late_entry_aside("moved"),
     ((COUNT, 1), (COUNT, 1), (5, 0)), ("left aside", "left aside", None)),
    ("a late entry left aside, the recorder started again", late_entry_aside("gone", restart=True),
     ((COUNT + BACK, 0), (COUNT + BACK, 0), (5, 0)), None),
    ("a ring written over a file with a link aside", ring_over_aside, ((COUNT - 100, 0), (COUNT - 100, 0), (4, 0)),
     None),
    ("a stored file removed, its links left", file_removed, ((COUNT - 100, 1), (COUNT - 100, 1), (4, 1)),
     "%d.%06d.pcap" % (T0 + 6, OFF)),
    ("no back link, a second link 500 us on", second_link(500), SAID, "%d.%06d.pcap" % (T0 + 6, OFF + 500)),
    ("no back link, a second link 1 us before", second_link(-1), SAID, "%d.%06d.pcap" % (T0 + 6, OFF - 1)),
    ("no back link, its only link 1 us before, its store links here", second_link(-1, keep=False), ALL, None),
    ("another recording at the moved store's path, into no timeline", other_recording(None), NONE,
     "does not link into this timeline"),
    ("another recording at the moved store's path, into another timeline", other_recording("tl2"), NONE,
     "does not link into this timeline"),
    ("a slot name of another form leads to a file", other_word, SAID, ".other.0123456789abcdef.pcap"),
    ("a link to a FIFO", fifo, SAID, "%d.000500.pcap" % (T0 + 9)),
]


def main():
    if os.getuid() != 0:
        print("SKIP: needs root (replik sends on lo, the readers drop to a user of their own)")
        return 77
    top = tempfile.mkdtemp(prefix="readers_agree.")
    os.chmod(top, 0o755)
    try:
        make_pcap(os.path.join(top, "in.pcap"), 0xAA)
        make_pcap(os.path.join(top, "edge.pcap"), 0xAA, EDGE)
        for k, (what, act, want, said) in enumerate(ROWS):
            d = os.path.join(top, str(k))
            os.mkdir(d)
            st, tl = os.path.join(d, "st"), os.path.join(d, "tl")
            edge, end = (act[0], act[1]) if isinstance(act, tuple) else (None, T0 + 600)
            act = act[2] if isinstance(act, tuple) else act
            record(os.path.join(top, "edge.pcap" if edge else "in.pcap"), st, tl)
            if act:
                act(st, tl, d)
            want = want + ((want[0][0], None),)
            each = said if isinstance(said, tuple) else (said,) * len(want)
            for (reader, (got, rc, text)), (n, status), said in zip(readers(d, tl, end).items(), want, each):
                check(got == n and rc == status and (said is None or text is None or said in text),
                      "%s: %s gives %s of %s, status %s (want %s)%s" %
                      (what, reader, got, n, rc, status, "" if said is None or text is None or said in text
                       else ", without naming %r: %s" % (said, text[-600:])))
        # A listed path holding a newline or ESC is one line, escaped; the
        # log never comes between the listed paths.
        d = os.path.join(top, "names")
        os.mkdir(d)
        st, tl = os.path.join(d, "st\n\x1b[1mx\\"), os.path.join(d, "tl")
        record(os.path.join(top, "in.pcap"), st, tl)
        other_word(st, tl, d)
        m = run([PKZMANAGE, "-t", tl, "-b", "2023-11-19 13:20:00", "-e", "2023-11-19 13:30:00"])
        shown = os.path.join(d, "st\\n\\x1b[1mx\\\\")
        want = ["%s/1/%d.pcap" % (shown, n) for n in range(1, 6)]
        got = m.stdout.decode(errors="replace").splitlines()
        check(got == want and m.returncode == 1 and b"ERROR" in m.stderr,
              "pkzmanage -l: escaped paths alone on standard output, what it says on standard error: %r %s" %
              (got, m.returncode))
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
