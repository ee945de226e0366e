#!/usr/bin/python3
"""What pkzextract tells its user: the usage on -h and --help, status 1 and
no directory left behind when an output cannot be created, stored files of
another pcap version refused, a record with an out-of-range time named as
such with the records after it still returned, and a run stopped by a
signal saying so in its JSON summary."""
import json
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exactness import PKZX, STORE, check, read_pcap, run_test, write_pcap  # noqa: E402

HARNESS = os.path.join(os.path.dirname(PKZX), "..", "pkzdecompress", "pkz_compress_harness")
START = 1797170400


def frames(count, start=START, gap_us=1000):
    """UDP frames of varied length, one every gap_us."""
    out = []
    for i in range(count):
        body = bytes([i & 0xff]) * (20 + i % 300)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28 + len(body), i & 0xffff, 0, 64, 17, 0,
                         bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
        udp = struct.pack("!HHHH", 1000 + i % 7, 53, 8 + len(body), 0)
        eth = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00"
        t = start * 1000000 + i * gap_us
        data = eth + ip + udp + body
        out.append((t // 1000000, t % 1000000, len(data), len(data), data))
    return out


def run(args, **kw):
    return subprocess.run([PKZX] + args, capture_output=True, timeout=120, **kw)


def set_version(path, major, minor, offset=0):
    with open(path, "r+b") as f:
        f.seek(offset + 4)
        f.write(struct.pack("<HH", major, minor))


def body(tmp):
    # -h and --help: the usage, status 0, the options and default user the
    # reference page gives (docs/pkzextract.md).
    for flag in ("-h", "--help"):
        r = run([flag])
        text = r.stdout.decode()
        check(r.returncode == 0 and "Usage: pkzextract" in text, "%s: status %d" % (flag, r.returncode))
        for want in ("[-c] <level>", "default: stovik, else nobody", "BPF-like", "after <number>"):
            check(want in text, "%s: usage lacks %r" % (flag, want))
        for typo in ("adter", "BFP"):
            check(typo not in text, "%s: usage has %r" % (flag, typo))
    r = run(["--bogus"])
    check(r.returncode == 255 and b"Invalid option --bogus" in r.stdout, "--bogus: %d %r" % (r.returncode, r.stdout[:200]))

    recs = frames(40)
    src = os.path.join(tmp, "src.pcap")
    write_pcap(src, recs)
    pkz = os.path.join(tmp, "src.pkz")
    subprocess.run([HARNESS, src, pkz], check=True, capture_output=True)
    store = os.path.join(tmp, "store")
    os.mkdir(store)
    subprocess.run([STORE, "-n", "20", src, os.path.join(store, "st"), os.path.join(store, "tl")],
                   check=True, capture_output=True)
    tl = ["-t", os.path.join(store, "tl"), "-b", str(START - 1), "-e", str(START + 10)]

    # An output that cannot be created is a failed write (1), also under
    # -j, and a -N directory made for it is not left behind.
    outdir = os.path.join(tmp, "outdir")
    cases = [
        ("missing directory", ["-a", src, "-o", os.path.join(tmp, "none", "o.pcap")], None),
        ("missing directory, json", ["-a", src, "-o", os.path.join(tmp, "none", "o.pcap"), "-j"], None),
        ("-N file name too long", tl + ["-o", outdir, "-N", "5", "-x", "p" * 300], outdir),
        ("-N file name too long, json", tl + ["-o", outdir, "-N", "5", "-x", "p" * 300, "-j"], outdir),
    ]
    for what, args, made in cases:
        r = run(args + ["-u", "root"])
        text = (r.stdout + r.stderr).decode()
        check(r.returncode == 1 and "Unable to create" in text, "%s: status %d %s" % (what, r.returncode, text[-300:]))
        if "-j" in args:
            check(json.loads(r.stdout).get("error", "").startswith("Unable to create"), "%s: summary %r" % (what, r.stdout))
        if made:
            check(not os.path.exists(made), "%s: %s left behind" % (what, made))

    # A stored file whose pcap header is not version 2.4 is refused (1),
    # alone or in a timeline; the output never carries such a header.
    for what, path, offset in (("pcap", src, 0), ("pkz", pkz, 8)):
        bad = os.path.join(tmp, "v23." + what)
        with open(path, "rb") as f, open(bad, "wb") as g:
            g.write(f.read())
        set_version(bad, 2, 3, offset)
        out = os.path.join(tmp, "v.pcap")
        r = run(["-a", bad, "-o", out, "-j", "-u", "root"])
        err = json.loads(r.stdout).get("error", "")
        check(r.returncode == 1 and "version 2.4" in err and not os.path.exists(out),
              "%s of version 2.3: status %d %r" % (what, r.returncode, err))
    stored = sorted(os.path.join(d, f) for d, _, fs in os.walk(os.path.join(store, "st")) for f in fs
                    if f.endswith(".pcap"))
    set_version(stored[1], 2, 3)
    out = os.path.join(tmp, "tl.pcap")
    r = run(tl + ["-o", out, "-j", "-u", "root"])
    s = json.loads(r.stdout)
    got = read_pcap(out)[1] if os.path.exists(out) else []
    check(r.returncode == 1 and "version 2.4" in s.get("error", "") and os.path.basename(stored[1]) in s["error"] and
          got == recs[:20], "timeline with a version 2.3 file: status %d %r, %d packets" % (r.returncode, s, len(got)))
    set_version(stored[1], 2, 4)

    # A store recorded without index: nothing said of an index, status 0,
    # every record. An index that was made and is gone (its timeline link
    # leads nowhere) is still named.
    idx = sorted(os.path.join(d, f) for d, _, fs in os.walk(store) for f in fs if f.endswith(".idx"))
    os.unlink(stored[0] + ".idx")
    for what in ("one index gone, its link left", "no index made"):
        if what == "no index made":
            for path in idx:
                if os.path.lexists(path):
                    os.unlink(path)
        r = run(tl + ["-o", out, "-u", "root"])
        text = (r.stdout + r.stderr).decode()
        got = read_pcap(out)[1] if os.path.exists(out) else []
        said = "unable to open index file" in text
        check(r.returncode == 0 and got == recs[:40] and said == (what != "no index made"),
              "%s: status %d, %d packets, %s" % (what, r.returncode, len(got), text[-300:]))

    # A microseconds field of 1,000,000 or more: that record is named and
    # left out, every other record comes back.
    for k, frac in ((7, 1000000), (0, 4000000000), (39, 1000000)):
        bad_recs = list(recs)
        r0 = bad_recs[k]
        bad_recs[k] = (r0[0], frac) + r0[2:]
        bad = os.path.join(tmp, "usec.pcap")
        write_pcap(bad, bad_recs)
        badz = os.path.join(tmp, "usec.pkz")
        subprocess.run([HARNESS, bad, badz], check=True, capture_output=True)
        for path in (bad, badz):
            out = os.path.join(tmp, "u.pcap")
            r = run(["-a", path, "-o", out, "-j", "-u", "root"])
            s = json.loads(r.stdout)
            got = read_pcap(out)[1] if os.path.exists(out) else []
            check(r.returncode == 1 and "microseconds field of %d" % frac in s.get("error", "") and
                  got == recs[:k] + recs[k + 1:],
                  "%s, record %d with %d us: status %d %r, %d packets" % (path, k, frac, r.returncode, s, len(got)))
            os.unlink(out) if os.path.exists(out) else None

    # Stopped by SIGTERM while the output waits on a full pipe: 143, and the
    # summary says the run was interrupted.
    big = os.path.join(tmp, "big.pcap")
    write_pcap(big, frames(6000))
    p = subprocess.Popen([PKZX, "-a", big, "-O", "-j", "-u", "root"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdout.read(100000)
    p.send_signal(signal.SIGTERM)
    p.stdout.read()
    err = p.stderr.read()
    p.wait(timeout=60)
    try:
        s = json.loads(err)
    except ValueError:
        s = {}
    check(p.returncode == 143 and s.get("interrupted") is True and "signal 15" in s.get("error", ""),
          "SIGTERM: status %d, summary %r" % (p.returncode, err[-300:]))
    check(b"packets matched" not in err, "progress shown on a pipe")

    # On a terminal, a run that lasts shows its progress: standard error is
    # a terminal, standard output a pipe left unread, so the run waits on its
    # output well past the two seconds before the first line.
    huge = os.path.join(tmp, "huge.pcap")
    write_pcap(huge, frames(60000))
    master, slave = pty.openpty()
    p = subprocess.Popen([PKZX, "-a", huge, "-O", "-u", "root"], stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen, deadline = b"", time.monotonic() + 60
    while b"packets matched" not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 1)
        if ready:
            try:
                seen = seen[-200:] + os.read(master, 4096)
            except OSError:
                break
    p.kill()
    p.wait()
    os.close(master)
    check(b"packets matched" in seen, "no progress on a terminal: %r" % seen[-200:])


def main():
    run_test(body, "pkzx_status_")


if __name__ == "__main__":
    main()
