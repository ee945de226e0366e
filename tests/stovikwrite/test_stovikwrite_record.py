#!/usr/bin/python3
"""stovik end to end, the storage side: files recorded from a pcap file hold
its records byte for byte (checked with tshark and an independent pkz
decoder), indexes made by the reader and by indexer threads are identical,
timeline links resolve, and no temporary file is left. Then the hard cases:
a file system without direct I/O (ramfs), a full one (small tmpfs), and a
kill -9 in the middle of a recording."""
import glob
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRC = os.environ.get("SUITE_SOURCE_DIR", CHECKOUT)
BIN = os.path.join(os.environ.get("SUITE_BINARY_DIR", os.path.join(CHECKOUT, "build")), "recorder", "stovik")
PY = os.environ.get("PYTHON", "/usr/bin/python3")
PKZCHECK = os.path.join(SRC, "tests", "pkzformat", "pkzcheck.py")
failures = 0


def check(cond, what):
    global failures
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures += 1


def records(data):
    """The record bytes of a pcap image, after checking that its records
    chain exactly to its end."""
    off = 24
    while off < len(data):
        if off + 16 > len(data):
            raise ValueError("record header cut at %d" % off)
        caplen = struct.unpack_from("<I", data, off + 8)[0]
        off += 16 + caplen
    if off != len(data):
        raise ValueError("last record runs past the end")
    return data[24:]


def last_second(pcap):
    off, sec = 24, 0
    while off + 16 <= len(pcap):
        sec, _, caplen = struct.unpack_from("<III", pcap, off)
        off += 16 + caplen
    return sec


def stored_files(root, ext):
    files = [p for p in glob.glob(os.path.join(root, "**", "*" + ext), recursive=True)]
    # numbered layout "<dir>/<n>.pcap": numeric order
    return sorted(files, key=lambda p: [int(x) if x.isdigit() else x for x in
                                        p[len(root):].replace(ext, "").strip("/").split("/")])


def record(tmp, name, args, env_prefix=()):
    out = os.path.join(tmp, name)
    log = os.path.join(tmp, name + ".log")
    cmd = list(env_prefix) + [BIN, "-i", INPUT, "-o", out, "--dont-change-user", "-n", "1", "-m", "1000",
                              "-N", "1500", "--trace-log", log, "-v"] + args
    rc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode
    return out, log, rc


def tshark_ok(path):
    r = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "frame.number"],
                       capture_output=True, text=True, timeout=60)
    complaints = [l for l in r.stderr.splitlines() if l.strip() and not l.startswith("Running as user")]
    return r.returncode == 0 and not complaints, len(r.stdout.split())


def leftovers(root):
    return [p for p in glob.glob(os.path.join(root, "**", "*"), recursive=True) if p.endswith(".tmp")]


def main():
    global INPUT
    if not os.access(BIN, os.X_OK):
        print("no " + BIN)
        return 1
    tmp = tempfile.mkdtemp(prefix="stovikwrite_%d_" % os.getpid())
    try:
        INPUT = os.path.join(tmp, "mix.pcap")
        subprocess.run([PY, os.path.join(SRC, "tests", "fixtures", "mkmix.py"), INPUT, "--count", "5000"],
                       check=True, stdout=subprocess.DEVNULL)
        source = open(INPUT, "rb").read()
        want = records(source)
        total_packets = tshark_ok(INPUT)[1]

        # Plain files: records concatenated equal the input's; tshark reads each whole.
        plain, log, rc = record(tmp, "plain", [])
        files = stored_files(plain, ".pcap")
        check(rc == 0 and len(files) == 4, "plain recording: 4 files cut at 1500 packets (%d, rc %d)" % (len(files), rc))
        check(b"".join(records(open(f, "rb").read()) for f in files) == want, "plain records identical to the input")
        counts = [tshark_ok(f) for f in files]
        check(all(ok for ok, _ in counts) and sum(n for _, n in counts) == total_packets,
              "tshark reads every file, %d packets in all" % total_packets)
        check(open(os.path.join(plain, ".stovik")).read() == "5\t1\tnext\n", "state file names the next file")

        # Indexes from the reader and from an indexer thread are the same bytes.
        by_reader, _, rc1 = record(tmp, "idx_reader", ["-I"])
        by_indexer, _, rc2 = record(tmp, "idx_thread", ["-I", "-Z"])
        a, b = stored_files(by_reader, ".pcap.idx"), stored_files(by_indexer, ".pcap.idx")
        check(rc1 == 0 and rc2 == 0 and len(a) == 4 and len(b) == 4, "one index per file in both modes")
        check([open(x, "rb").read() for x in a] == [open(x, "rb").read() for x in b],
              "reader-mode and indexer-mode indexes identical")
        for f in stored_files(by_reader, ".pcap"):
            hdr = struct.unpack_from("<IIIIQQ", open(f + ".idx", "rb").read())
            if hdr[4] != os.path.getsize(f):
                check(False, "index header length of %s" % f)
                break
        else:
            check(True, "index headers give each file's length")

        # pkz output, compressed by indexer threads and by the writer, decodes
        # independently to the plain files.
        for name, args in (("pkz_threads", ["-M", "-I", "-z", "0"]), ("pkz_writer", ["-M"])):
            out, _, rc = record(tmp, name, args)
            pkz = stored_files(out, ".pkz")
            same = rc == 0 and len(pkz) == len(files)
            for p, f in zip(pkz, files):
                dec = os.path.join(tmp, "dec.pcap")
                subprocess.run([PY, PKZCHECK, "decode", p, dec], check=True)
                same &= open(dec, "rb").read() == open(f, "rb").read()
            check(same, "%s: every pkz file decodes to the plain file" % name)
            if name == "pkz_threads":
                idx = stored_files(out, ".pkz.idx")
                check([open(x, "rb").read()[72:] for x in idx] == [open(x, "rb").read()[72:] for x in a],
                      "pkz indexes carry the same sections")

        # Time-named layout with a timeline: links and back links resolve.
        tl = os.path.join(tmp, "timeline")
        out = os.path.join(tmp, "bytime")
        rc = subprocess.run([BIN, "-i", INPUT, "-o", out, "-A", tl, "-I", "--dont-change-user", "-N", "1500"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode
        stored = stored_files(out, ".pcap")
        links = [p for p in glob.glob(os.path.join(tl, "**", "*"), recursive=True) if os.path.islink(p)]
        ok = rc == 0 and len(stored) == 4 and len(links) == 8
        for f in stored:
            link = os.readlink(f + ".timeline")
            ok &= os.path.realpath(link) == os.path.realpath(f)
            ok &= os.path.realpath(link + ".idx") == os.path.realpath(f + ".idx")
        check(ok, "timeline: %d links for 4 files and their indexes, back links resolve" % len(links))
        check(b"".join(records(open(f, "rb").read()) for f in stored) == want, "time-named records identical")
        # Extraction from the recorded timeline gives back the input's packets.
        pkzx = os.path.join(os.path.dirname(os.path.dirname(BIN)), "tools", "pkzextract", "pkzextract")
        check(os.access(pkzx, os.X_OK), "the suite built " + pkzx)
        if os.access(pkzx, os.X_OK):
            first = struct.unpack_from("<I", source, 24)[0]
            extracted = os.path.join(tmp, "extracted.pcap")
            subprocess.run([pkzx, "-t", tl, "-b", str(first - 1), "-e", str(last_second(source) + 1), "-o", extracted,
                            "-u", "root"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            got = open(extracted, "rb").read() if os.path.exists(extracted) else b""
            check(len(got) > 24 and records(got) == want, "pkzextract over the timeline returns the input's records")
        # The same traffic again into the same store and timeline: nothing overwritten.
        before = {f: open(f, "rb").read() for f in stored}
        rc = subprocess.run([BIN, "-i", INPUT, "-o", out, "-A", tl, "-I", "--dont-change-user", "-N", "1500"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode
        again = stored_files(out, ".pcap")
        check(rc == 0 and len(again) == 8 and all(open(f, "rb").read() == d for f, d in before.items()),
              "a second recording of the same traffic keeps the first (%d files)" % len(again))

        all_out = [plain, by_reader, by_indexer, out] + [os.path.join(tmp, n) for n in ("pkz_threads", "pkz_writer")]
        check(not any(leftovers(d) for d in all_out), "no .tmp file left")

        # ramfs takes no direct I/O: one warning, files still whole.
        mnt = os.path.join(tmp, "ramfs")
        os.mkdir(mnt)
        script = "mount -t ramfs none %s && exec \"$@\"" % mnt
        r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", PY, "-c", RAMFS_CHECK, BIN, INPUT, mnt],
                           capture_output=True, text=True, timeout=60)
        if "mount" in r.stderr and r.returncode != 0:
            print("skip ramfs: " + r.stderr.strip())
        else:
            check(r.returncode == 0, "ramfs: " + (r.stdout.strip() or r.stderr.strip()))

        # A full tmpfs: status 1 with the message; complete files are intact.
        mnt = os.path.join(tmp, "full")
        os.mkdir(mnt)
        script = "mount -t tmpfs -o size=640k none %s && exec \"$@\"" % mnt
        r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", PY, "-c", FULL_CHECK, BIN, INPUT, mnt,
                            plain], capture_output=True, text=True, timeout=60)
        if "mount" in r.stderr and r.returncode != 0:
            print("skip full tmpfs: " + r.stderr.strip())
        else:
            check(r.returncode == 0, "full tmpfs: " + (r.stdout.strip() or r.stderr.strip()))

        # kill -9 in the middle: nothing half-written under a final name or in the timeline.
        big = os.path.join(tmp, "big.pcap")
        with open(big, "wb") as f:
            f.write(source[:24])
            for _ in range(60):
                f.write(want)
        out, tl = os.path.join(tmp, "killed"), os.path.join(tmp, "killed_tl")
        p = subprocess.Popen([BIN, "-i", big, "-o", out, "-A", tl, "-I", "-M", "-z", "0", "--dont-change-user", "-p", "4"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 90
        while time.time() < deadline and len(stored_files(out, ".pkz")) < 3:
            time.sleep(0.01)
        p.send_signal(signal.SIGKILL)
        p.wait()
        done = stored_files(out, ".pkz")
        whole = len(done) >= 3
        for f in done:
            dec = os.path.join(tmp, "dec.pcap")
            r = subprocess.run([PY, PKZCHECK, "decode", f, dec], capture_output=True)
            try:
                whole &= r.returncode == 0 and len(records(open(dec, "rb").read())) > 0
            except ValueError:
                whole = False
            if not os.path.exists(f + ".idx") and os.path.exists(f + ".timeline"):
                whole = False
        for link in (p for p in glob.glob(os.path.join(tl, "**", "*"), recursive=True) if os.path.islink(p)):
            whole &= os.path.exists(os.path.realpath(link)) and not os.path.realpath(link).endswith(".tmp")
        check(whole, "kill -9: %d complete files, every final name and link whole" % len(done))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failures else 0


# Run inside a private mount namespace: argv = stovik, input, mount point.
RAMFS_CHECK = r"""
import subprocess, sys, glob, os
bin, src, mnt = sys.argv[1:4]
out, log = mnt + "/store", mnt + "/trace.log"
rc = subprocess.run([bin, "-i", src, "-o", out, "-n", "1", "-N", "1500", "--dont-change-user", "--trace-log", log],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
text = open(log).read()
n = text.count("Unable to use direct I/O with the selected filesystem: disabling it")
files = sorted(glob.glob(out + "/1/*.pcap"), key=lambda p: int(os.path.basename(p).split(".")[0]))
data = b"".join(open(f, "rb").read()[24:] for f in files)
ok = rc == 0 and n == 1 and data == open(src, "rb").read()[24:]
print("direct I/O warning %d time(s), %d files, records %s" % (n, len(files), "identical" if data == open(src, "rb").read()[24:] else "DIFFER"))
sys.exit(0 if ok else 1)
"""

FULL_CHECK = r"""
import subprocess, sys, glob, os
bin, src, mnt, plain = sys.argv[1:5]
out, log = mnt + "/store", "/tmp/stovikwrite_full_%d.log" % os.getpid()
rc = subprocess.run([bin, "-i", src, "-o", out, "-n", "1", "-N", "1500", "--dont-change-user", "--trace-log", log],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
text = open(log).read()
os.unlink(log)
files = sorted(glob.glob(out + "/1/*.pcap"))
intact = all(open(f, "rb").read() == open(plain + "/1/" + os.path.basename(f), "rb").read() for f in files)
tmp = glob.glob(out + "/**/*.tmp", recursive=True)
ok = rc == 1 and "Write failed: no space left on device!" in text and intact and not tmp and len(files) < 4
print("status %d, %d complete files intact=%s, tmp left %d" % (rc, len(files), intact, len(tmp)))
sys.exit(0 if ok else 1)
"""

if __name__ == "__main__":
    sys.exit(main())
