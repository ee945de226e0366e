"""What the tests of recordings share: a pcap file written here, recorded by
stovik into a store and timeline, a range read back by pkzextract, and
tcpdump as the judge of both. Checks gather in `failures`; `main` runs the
cases and turns them into the exit status."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from timescale import scale

SRC = os.environ.get("SUITE_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("SUITE_BINARY_DIR", os.path.join(SRC, "build"))
STOVIK = os.path.join(BUILD, "recorder", "stovik")
PKZX = os.path.join(BUILD, "tools", "pkzextract", "pkzextract")
PKZINDEX = os.path.join(BUILD, "tools", "pkzindex", "pkzindex")
failures = []
# Cases that could not be set up here, with the reason: the run is then a
# skip (77) when nothing failed.
skipped = []


def check(cond, what):
    if not cond:
        failures.append(what)


def write_pcap(path, records, linktype=1, big_endian=False, nano=False):
    """records: (time, frame); a time is seconds as a float, or a pair of
    seconds and fraction written as it stands (a float cannot hold every
    nanosecond of today's epoch)."""
    e = ">" if big_endian else "<"
    with open(path, "wb") as f:
        f.write(struct.pack(e + "IHHiIII", 0xA1B23C4D if nano else 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype))
        for t, data in records:
            if isinstance(t, tuple):
                sec, frac = t
            else:
                sec = int(t)
                frac = int(round((t - sec) * (1e9 if nano else 1e6)))
            f.write(struct.pack(e + "IIII", sec, frac, len(data), len(data)) + data)


def tcpdump_times(path, expr=""):
    """The sorted times of the packets tcpdump reads from PATH that match EXPR."""
    r = subprocess.run(["tcpdump", "-r", path, "-tt", "-nn", expr], capture_output=True, text=True)
    return sorted(line.split(" ", 1)[0] for line in r.stdout.splitlines() if line[:1].isdigit())


def ns_text(t):
    """A time as pkzextract takes it: seconds, and nanoseconds in 9 digits."""
    ns = int(round(t * 1e9))
    return "%d.%09d" % (ns // 1000000000, ns % 1000000000)


def record(tmp, name, device, opts, tl=None):
    """Records DEVICE into tmp/NAME/st, linked into the timeline TL (by
    default tmp/NAME/tl), which it returns."""
    store = os.path.join(tmp, name, "st")
    tl = tl or os.path.join(tmp, name, "tl")
    os.makedirs(store)
    os.makedirs(tl, exist_ok=True)
    r = subprocess.run(["timeout", "-k", "5", str(120 * scale()), STOVIK, "-i", device, "-o", store, "-A", tl,
                        "--dont-change-user"] + opts, capture_output=True, text=True)
    check(r.returncode == 0, "%s: stovik exited %d: %s" % (name, r.returncode, r.stdout[-300:]))
    return tl


def extract(tmp, tl, begin, end, expr="", limit=120):
    """Reads BEGIN to END (as pkzextract takes them) of the timeline TL,
    filtered by EXPR: its status, its JSON summary (an "error" where there
    is none) and the times tcpdump reads in what it wrote."""
    out = os.path.join(tmp, "out.pcap")
    if os.path.exists(out):
        os.unlink(out)
    # The limit bounds a run that would never end: scaled to the load.
    r = subprocess.run(["timeout", "-k", "5", str(limit * scale()), PKZX, "-t", tl, "-b", begin, "-e", end, "-o", out, "-j",
                        "-u", "root"] + (["-f", expr] if expr else []), capture_output=True, text=True)
    try:
        summary = json.loads(r.stdout)
    except ValueError:
        summary = {"error": "no summary (status %d): %s" % (r.returncode, r.stderr[-300:])}
    got = tcpdump_times(out) if os.path.exists(out) else []
    return r.returncode, summary, got


def main(prefix, cases, tools=(STOVIK, PKZX)):
    """Runs each case with a scratch directory the default user can enter,
    then exits: 1 with the failures, 77 without tcpdump or when a case could
    not be set up here."""
    for tool in tools:
        if not os.access(tool, os.X_OK):
            print("not built:", tool)
            sys.exit(1)
    if not shutil.which("tcpdump"):
        print("tcpdump is needed as the judge")
        sys.exit(77)
    tmp = tempfile.mkdtemp(prefix=prefix)
    os.chmod(tmp, 0o755)
    try:
        os.environ["TZ"] = "UTC"
        for case in cases:
            case(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    if skipped:
        print("skipped:", "; ".join(skipped))
        sys.exit(77)
    print("ok")
