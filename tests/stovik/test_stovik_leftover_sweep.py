#!/usr/bin/python3
"""What the restart keeps of a pkz leftover cut short or zero-filled: a
recording of two chunks (2,000 records) under its temporary name, cut short,
zero-filled, or with a block never written, at each of a sweep of offsets
(in the header and table, in either chunk, at their border, near the end),
then a restart. Every record
that still decodes whole (counted by the independent format reader, with a
Snappy decoder of its own for a chunk cut short) must be placed, each one
byte for byte the source's, in a file that decodes whole, with header times
its records' own; the leftover goes once they are placed, unless bytes lie
past its damage; with none, it stays as it was. The restart ends 0 every
time."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "pkzformat"))
try:
    import snappy  # noqa: F401
except ImportError:
    print("python3-snappy is not installed")
    sys.exit(77)
import pkzcheck  # noqa: E402
import storecheck  # noqa: E402
from feedtraffic import packet  # noqa: E402

BIN = os.environ.get("SUITE_BINARY_DIR", "/work/main/build")
STOVIK = os.path.join(BIN, "recorder", "stovik")
HEAD = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def source(path, count, start):
    """Records of about 700 bytes: random bytes (Snappy literals) and runs
    (copies), so that a chunk holds both kinds of element."""
    import random
    recs = []
    for i in range(count):
        body = packet(i) + random.Random(i).randbytes(200 + i % 300) + bytes([1 + i % 7]) * (100 + i % 400)
        recs.append(struct.pack("<IIII", start + i // 1000, i % 1000 * 1000, len(body), len(body)) + body)
    with open(path, "wb") as f:
        f.write(HEAD + b"".join(recs))
    return recs


def restart(store, empty):
    r = subprocess.run([STOVIK, "-i", empty, "-o", store, "-M", "-n", "1", "-m", "100", "-N", "2000",
                        "--dont-change-user", "-p", "4", "-b", "16"], capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


def main():
    if not os.access(STOVIK, os.X_OK):
        print("no " + STOVIK)
        sys.exit(1)
    with tempfile.TemporaryDirectory() as tmp:
        src, empty = os.path.join(tmp, "source.pcap"), os.path.join(tmp, "empty.pcap")
        recs = source(src, 2000, 1800000000)
        open(empty, "wb").write(HEAD)
        template = os.path.join(tmp, "template")
        rc, log = restart(template, src)
        pkz = os.path.join(template, "1", "1.pkz")
        check(rc == 0 and os.path.isfile(pkz), f"the source is recorded in one pkz file ({rc})")
        if failures:
            print(log[-2000:])
            sys.exit(1)
        whole = open(pkz, "rb").read()
        _, entries, pcap = pkzcheck.decode(whole)
        check(len(entries) == 2 and pcap[24:] == b"".join(recs), f"of two chunks ({len(entries)}), the source's records")
        os.rename(pkz, pkz + ".tmp")
        for f in os.listdir(os.path.join(template, "1")):
            if f != "1.pkz.tmp":
                os.unlink(os.path.join(template, "1", f))
        size, border = len(whole), 64 + 8 * len(entries) + entries[0]["stored"]
        offsets = sorted({70, 100, 1000, border // 2, border - 1, border, border + 1, border + 1000,
                          (border + size) // 2, size - 5000, size - 100, size - 1})
        said = False
        for mode in ("cut", "zero", "hole"):
            for at in offsets:
                if failures and not said:
                    print(log[-3000:])
                    said = True
                at = at // 4096 * 4096 if mode == "hole" else at
                what = f"{mode} from {at} of {size}"
                work = os.path.join(tmp, "work")
                shutil.rmtree(work, ignore_errors=True)
                shutil.copytree(template, work, symlinks=True)
                left = os.path.join(work, "1", "1.pkz.tmp")
                if mode == "hole":
                    # A block in the middle never written: what lies past it stays.
                    damaged = whole[:at] + bytes(4096) + whole[at + 4096:]
                    damaged = damaged[:size]
                else:
                    damaged = whole[:at] + (bytes(size - at) if mode == "zero" else b"")
                open(left, "wb").write(damaged)
                want = storecheck.whole_records(storecheck.salvage(damaged))
                rc, log = restart(work, empty)
                check(rc == 0, f"{what}: the restart ends 0 ({rc})")
                placed = os.path.join(work, "1", "1.pkz")
                if not want:
                    check(not os.path.exists(placed) and open(left, "rb").read() == damaged,
                          f"{what}: no whole record; the leftover stays as it was")
                    continue
                check(want == recs[:len(want)], f"{what}: the {len(want)} records that decode whole are the source's")
                if mode == "hole" and any(damaged[at + 4096:]):
                    check(open(left, "rb").read() == damaged, f"{what}: the leftover stays, for what lies past the damage")
                else:
                    check(not os.path.exists(left), f"{what}: the leftover is gone once placed")
                try:
                    hdr, _, got = pkzcheck.decode(open(placed, "rb").read())
                except (OSError, pkzcheck.FormatError) as e:
                    check(False, f"{what}: the placed file decodes whole ({e})")
                    continue
                kept = storecheck.whole_records(got)
                check(kept == want, f"{what}: every record that decodes whole is placed ({len(kept)} of {len(want)})")
                times = [struct.unpack_from("<II", r) for r in kept]
                least, greatest = min(times), max(times)
                check(hdr["first"] == (least[0], least[1] * 1000) and hdr["last"] == (greatest[0], greatest[1] * 1000),
                      f"{what}: its header states its records' times")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
