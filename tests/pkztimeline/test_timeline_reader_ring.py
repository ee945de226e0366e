#!/usr/bin/python3
"""A reader over a live ring reads every record once, also those of a new
file that got the inode number of one it read already. A numbered ring of
20 files (-N 1000 -n 1 -m 20) is fed through a FIFO; pkzextract reads the
timeline's whole range into a FIFO this test reads, and stops reading once
the first record of the ninth file has come (files 1 to 8 read and
closed), so that pkzextract waits on its output; meanwhile the ring writes
over files 1 to 8 and ends. ext4 gives a new file a freed inode number at
once: the test shows that one of the new files has the number of a file
read before the pause (else it proves nothing and skips). The moments are
held by what each side waits on (the output pipe, the recorder's end),
never by a time. As root: the readers drop to a user of their own."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

BIN = os.environ.get("SUITE_BINARY_DIR", "build")
SRC = os.environ.get("SUITE_SOURCE_DIR", ".")
STOVIK = os.path.join(BIN, "recorder/stovik")
PKZEXTRACT = os.path.join(BIN, "tools/pkzextract/pkzextract")
sys.path.insert(0, os.path.join(SRC, "tests", "lab"))
from timescale import scale  # noqa: E402

T0 = 1700400000  # the start of a slot; records 1 ms apart stay in it
PER_FILE, FILES = 1000, 20
FIRST_RUN = PER_FILE * FILES  # files 1 to 20
OVER = 8 * PER_FILE           # files 21 to 28, over 1 to 8
ROUNDS = 6
# Records of about 1 kB: what the pipe and pkzextract's output buffers (two
# of 4 MiB) hold past the pause is under 9 of its files, so it waits before
# it reaches the end of the 19 files there at its start.
BODY = 1000


def record(i):
    us = i * 1000
    body = bytes(12) + b"\x08\x00" + struct.pack("!I", i) + bytes([i % 251]) * (BODY - 18)
    return struct.pack("<IIII", T0 + us // 1000000, us % 1000000, len(body), len(body)) + body


class Records:
    """The record numbers read from a pcap stream, as they come."""

    def __init__(self, f):
        self.f, self.numbers = f, []
        head = self.read(24)
        assert head is None or len(head) == 24

    def read(self, n):
        data = b""
        while len(data) < n:
            more = self.f.read(n - len(data))
            if not more:
                return data or None
            data += more
        return data

    def next(self):
        head = self.read(16)
        if not head or len(head) < 16:
            return None
        caplen = struct.unpack("<IIII", head)[2]
        body = self.read(caplen)
        if body is None or len(body) < caplen:
            return None
        self.numbers.append(struct.unpack("!I", body[14:18])[0])
        return self.numbers[-1]


def open_fifo(path, mode, proc):
    """The FIFO opened once proc opens its other end; None where proc ends
    first (the open is then released by an open of that end here)."""
    opened = []
    t = threading.Thread(target=lambda: opened.append(open(path, mode)))
    t.start()
    while t.is_alive():
        t.join(0.1)
        if t.is_alive() and proc.poll() is not None:
            other = open(path, "wb" if "r" in mode else "rb")
            t.join()
            other.close()
            opened[0].close()
            return None
    return opened[0]


def wait_for(cond, proc):
    """Until cond holds or proc ends; False at the deadline."""
    tick, left = threading.Event(), 120 * scale()
    while not cond():
        if proc.poll() is not None or left <= 0:
            return cond()
        tick.wait(0.05)
        left -= 0.05
    return True


def inodes(store):
    return {n: os.stat(os.path.join(store, "1/%d.pcap" % n)).st_ino for n in range(1, 9)}


def tail(path):
    return open(path, errors="replace").read()[-2000:]


def one_ring(d, procs):
    """One ring read while it is written over: (verdict, what is said,
    files 1 to 8 whose new file got the number of a file read before)."""
    store, tl = os.path.join(d, "st"), os.path.join(d, "tl")
    feed, out = os.path.join(d, "in.fifo"), os.path.join(d, "out.fifo")
    os.mkfifo(feed)
    os.mkfifo(out)
    log, xlog = os.path.join(d, "stovik.log"), os.path.join(d, "pkzextract.log")
    with open(log, "w") as f:
        stovik = subprocess.Popen([STOVIK, "-i", feed, "-o", store, "-u", "root", "-N", str(PER_FILE), "-n", "1",
                                   "-m", str(FILES), "-A", tl], stdout=f, stderr=subprocess.STDOUT)
    procs.append(stovik)
    fifo = open_fifo(feed, "wb", stovik)
    if not fifo:
        return False, "the recorder ended before it opened its input: " + tail(log), []
    fifo.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    for i in range(FIRST_RUN):
        fifo.write(record(i))
    fifo.flush()
    # The writer begins a file once the one before is whole, and holds the
    # last records until more come: files 1 to 18 are whole once the
    # nineteenth is there. pkzextract reads 9 to 20 only after the pause,
    # when the ring has gone on past them.
    last = os.path.join(store, "1/%d.pcap" % (FILES - 1))
    if not wait_for(lambda: os.path.exists(last), stovik):
        return False, "the ring did not reach its nineteenth file: " + tail(log), []
    before = inodes(store)

    with open(xlog, "w") as f:
        x = subprocess.Popen([PKZEXTRACT, "-u", "root", "-t", tl, "-b", str(T0), "-e", str(T0 + 600), "-o", out],
                             stdout=f, stderr=subprocess.STDOUT)
    procs.append(x)
    reader = open_fifo(out, "rb", x)
    if not reader:
        return False, "pkzextract ended before it opened its output: " + tail(xlog), []
    got = Records(reader)
    while True:
        n = got.next()
        if n is None:
            return False, "pkzextract ended before the ninth file: " + tail(xlog), []
        if n >= 8 * PER_FILE:
            break
    # pkzextract now waits on the pipe, files 1 to 8 read and closed, before
    # the nineteenth: the ring writes over files 1 to 8 and ends.
    for i in range(FIRST_RUN, FIRST_RUN + OVER):
        fifo.write(record(i))
    fifo.close()
    rc = stovik.wait(timeout=120 * scale())
    if rc != 0:
        return False, "the recorder ended %d: %s" % (rc, tail(log)), []
    after = inodes(store)
    reused = sorted(n for n in after if after[n] in before.values())
    while got.next() is not None:
        pass
    reader.close()
    xrc = x.wait(timeout=120 * scale())
    want = list(range(FIRST_RUN + OVER))
    ok = sorted(got.numbers) == want and xrc == 0
    what = "%d of %d records, %d twice, status %s" % (len(set(got.numbers)), len(want),
                                                      len(got.numbers) - len(set(got.numbers)), xrc)
    return ok, what if ok else what + ": " + tail(xlog), reused


def main():
    if os.getuid() != 0:
        print("SKIP: needs root (the readers drop to a user of their own)")
        return 77
    top = tempfile.mkdtemp(prefix="reader_ring.")
    os.chmod(top, 0o755)
    procs = []
    try:
        # Whether the file system gives a new file an old number depends on
        # what else is made and removed beside it: rings are read until one
        # did, each of them judged.
        for k in range(ROUNDS):
            d = os.path.join(top, str(k))
            os.mkdir(d)
            ok, what, reused = one_ring(d, procs)
            print("%s pkzextract over a ring written over while it read (round %d): %s; new files with the "
                  "number of a file read before: %s" % ("ok  " if ok else "FAIL", k + 1, what, reused or "none"))
            if not ok:
                return 1
            if reused:
                return 0
            for p in procs:
                p.wait()
            procs.clear()
            shutil.rmtree(d, ignore_errors=True)
        print("SKIP: in %d rings no new file got the inode number of one read before: nothing proven" % ROUNDS)
        return 77
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
