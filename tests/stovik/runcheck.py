"""What the recorder's Python tests share: the recorder to run, a capture's
pcap header, the check that prints and counts, and the pcap files a store
holds."""
import os
import struct

BIN = os.environ.get("SUITE_BINARY_DIR", "/work/main/build")
STOVIK = os.path.join(BIN, "recorder", "stovik")
HEAD = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
failures = []


def check(ok, what, log=""):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)
        if log:
            print(log[-3000:])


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
