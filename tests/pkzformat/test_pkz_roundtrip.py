#!/usr/bin/python3
"""pcap -> pkz (the library's writer) -> pcap (pkzdecompress) is byte-identical,
the pkz decodes with Python's snappy following the layout alone, and a pkz
written by that independent code converts back with pkzdecompress."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkzcheck  # noqa: E402

SRC = os.environ.get("SUITE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BIN = os.environ.get("SUITE_BINARY_DIR", os.path.join(SRC, "build"))
HARNESS = os.path.join(BIN, "tools/pkzdecompress/pkz_compress_harness")
DECOMPRESS = os.path.join(BIN, "tools/pkzdecompress/pkzdecompress")
MIB = 1 << 20
GLOBAL = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def record(i, data, sec=1700000000):
    return struct.pack("<IIII", sec + i // 1000, (i % 1000) * 1000, len(data), len(data) + 4) + data


def exact(length, incompressible=False):
    """A pcap of exactly `length` bytes: 1000-byte records and a filler record."""
    out, i = [GLOBAL], 0
    size = 24
    while length - size >= 16 + 1000 + 16:
        data = os.urandom(1000) if incompressible else (b"GET /%06d HTTP/1.1\r\n" % i) * 60
        out.append(record(i, data[:1000]))
        size += 1016
        i += 1
    if length - size >= 16:
        out.append(record(i, os.urandom(length - size - 16) if incompressible else b"x" * (length - size - 16)))
    elif length > size:
        out.append(b"\0" * (length - size))
    pcap = b"".join(out)
    assert len(pcap) == length
    return pcap


def mixed(tmp, target):
    """About `target` bytes of the varied fixture traffic, its records repeated
    with rising times."""
    src = os.path.join(tmp, "mix_src.pcap")
    subprocess.run([sys.executable, os.path.join(SRC, "tests/fixtures/mkmix.py"), src, "--count", "1500"],
                   check=True, stdout=subprocess.DEVNULL)
    raw = open(src, "rb").read()
    recs, off = [], 24
    while off + 16 <= len(raw):
        caplen = struct.unpack_from("<I", raw, off + 8)[0]
        recs.append(raw[off + 16:off + 16 + caplen])
        off += 16 + caplen
    out, size, i = [raw[:24]], 24, 0
    while size < target:
        r = record(i, recs[i % len(recs)])
        out.append(r)
        size += len(r)
        i += 1
    return b"".join(out)


def roundtrip(tmp, name, pcap, expect_chunks=None, expect_stored=False):
    p, z, back = (os.path.join(tmp, f"{name}.{ext}") for ext in ("pcap", "pkz", "back.pcap"))
    open(p, "wb").write(pcap)
    subprocess.run([HARNESS, p, z], check=True)
    r = subprocess.run([DECOMPRESS, "-i", z, "-o", back], capture_output=True)
    check(r.returncode == 0, f"{name}: pkzdecompress status {r.returncode}")
    check(subprocess.run(["cmp", p, back]).returncode == 0, f"{name}: round trip differs")

    hdr, entries, decoded = pkzcheck.decode(open(z, "rb").read())
    check(decoded == pcap, f"{name}: independent decode differs")
    first, last = pkzcheck.pcap_times(pcap)
    check(hdr["first"] == first and hdr["last"] == last, f"{name}: header times {hdr}")
    check(hdr["codec"] == 2, f"{name}: file codec")
    check(all(e["reserved"] == 0 for e in entries), f"{name}: reserved bits set")
    check(all(e["stored"] <= e["raw"] for e in entries), f"{name}: a chunk grew")
    if expect_chunks is not None:
        check(len(entries) == expect_chunks, f"{name}: {len(entries)} chunks, expected {expect_chunks}")
    if expect_stored:
        check(all(e["codec"] == 0 for e in entries), f"{name}: incompressible chunks not stored")

    # The other direction: written by the independent encoder, read by us.
    z2, back2 = os.path.join(tmp, f"{name}.py.pkz"), os.path.join(tmp, f"{name}.py.pcap")
    open(z2, "wb").write(pkzcheck.encode(pcap))
    r = subprocess.run([DECOMPRESS, "-i", z2, "-o", back2], capture_output=True)
    check(r.returncode == 0 and subprocess.run(["cmp", p, back2]).returncode == 0,
          f"{name}: pkz from the independent encoder does not convert back")
    for f in (p, z, back, z2, back2):
        os.unlink(f)


def main():
    tmp = tempfile.mkdtemp(prefix="pkz_roundtrip.")
    try:
        roundtrip(tmp, "empty", GLOBAL, expect_chunks=0)
        roundtrip(tmp, "one_chunk", exact(24 + MIB), expect_chunks=1)
        roundtrip(tmp, "chunk_plus_one", exact(24 + MIB + 1), expect_chunks=2)
        roundtrip(tmp, "incompressible", exact(24 + 3 * MIB + 5000, incompressible=True),
                  expect_chunks=4, expect_stored=True)
        roundtrip(tmp, "mixed_50mb", mixed(tmp, 50 * 1000 * 1000))
    finally:
        shutil.rmtree(tmp)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
