"""What the recorder's Python tests share: the recorder to run, a capture's
pcap header, the check that prints and counts, a scratch directory with an
input, a run fed through a FIFO or standard input, and the pcap files a
store holds."""
import os
import struct
import subprocess
import tempfile
import threading
import time

# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("SUITE_BINARY_DIR", os.path.join(CHECKOUT, "build"))
STOVIK = os.path.join(BIN, "recorder", "stovik")
HEAD = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
failures = []


def check(ok, what, log=""):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)
        if log:
            print(log[-3000:])


def verdict():
    """The test's exit status, after the count of failures."""
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


def stored(store):
    """Relative name -> bytes of every recorded pcap file of a store."""
    files = {}
    for root, _, names in os.walk(store):
        for n in names:
            if n.endswith(".pcap"):
                p = os.path.join(root, n)
                with open(p, "rb") as f:
                    files[os.path.relpath(p, store)] = f.read()
    return files


def scratch(prefix, data):
    """A scratch directory (mode 755: the recorder may drop root) holding
    in.pcap with DATA and a FIFO: (directory, input, FIFO)."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    os.chmod(tmp, 0o755)
    src, fifo = os.path.join(tmp, "in.pcap"), os.path.join(tmp, "fifo")
    with open(src, "wb") as f:
        f.write(data)
    os.mkfifo(fifo)
    return tmp, src, fifo


def run_fed(tmp, name, device, options, writes=None, pause_after=None, stdin=False, timeout=120):
    """Runs the recorder on DEVICE with OPTIONS into the store tmp/NAME,
    feeding WRITES through the FIFO the device names (after any "pcap:") or
    through its standard input, with a pause of 1.5 s after write
    PAUSE_AFTER: (status, log, files)."""
    store = os.path.join(tmp, name)
    os.mkdir(store)
    os.chmod(store, 0o1777)
    log = open(store + ".log", "w+")
    p = subprocess.Popen([STOVIK, "-i", device, "-o", store, *options],
                         stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    fifo = device.split(":", 1)[-1]

    def feed():
        try:
            fd = p.stdin.fileno() if stdin else os.open(fifo, os.O_WRONLY)
            for k, w in enumerate(writes):
                os.write(fd, w)
                if k == pause_after:
                    time.sleep(1.5)
            if stdin:
                p.stdin.close()
            else:
                os.close(fd)
        except OSError:
            pass

    t = threading.Thread(target=feed, daemon=True)
    if writes is not None:
        t.start()
    try:
        rc = p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = p.wait()
        check(False, f"{name}: the recorder did not end within {timeout} s")
    if writes is not None:
        if t.is_alive() and not stdin:
            # A recorder that never opened the FIFO leaves the writer waiting.
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        t.join(5)
    log.seek(0)
    return rc, log.read(), stored(store)
