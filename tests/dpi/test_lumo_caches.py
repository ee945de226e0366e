"""The address cache's dump file and the 64-bit bitmap layout, checked from
outside: dump lines have the documented shape whatever names DNS answers
carried and survive a restore; bitmap bytes equal a Python writer of the
portable 64-bit layout, read back to the same values, and truncated or
damaged buffers are refused."""
import os
import random
import re
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumocheck import Failures, run  # noqa: E402

NOW = 1700000000
LINE = re.compile(r"^[0-9A-F]{32}\t[^\t ]+\t[0-9]+$")


def portable32(values):
    groups = {}
    for v in values:
        groups.setdefault(v >> 16, []).append(v & 0xffff)
    keys = sorted(groups)
    out = struct.pack("<II", 12346, len(keys))
    for k in keys:
        out += struct.pack("<HH", k, len(groups[k]) - 1)
    body, offset = b"", 8 + 8 * len(keys)
    offsets = b""
    for k in keys:
        lows = groups[k]
        if len(lows) <= 4096:
            data = struct.pack("<%dH" % len(lows), *lows)
        else:
            words = [0] * 1024
            for v in lows:
                words[v >> 6] |= 1 << (v & 63)
            data = struct.pack("<1024Q", *words)
        offsets += struct.pack("<I", offset)
        offset += len(data)
        body += data
    return out + offsets + body


def portable64(values):
    buckets = {}
    for v in sorted(set(values)):
        buckets.setdefault(v >> 32, []).append(v & 0xffffffff)
    out = struct.pack("<Q", len(buckets))
    for k in sorted(buckets):
        out += struct.pack("<I", k) + portable32(buckets[k])
    return out


def main():
    f = Failures()
    rnd = random.Random(174)

    # Address cache: names as DNS answers may carry them.
    names = ["www.example.com", "a-b.c0.net", "tab\tinside.com", "new\nline.org", "blank here.net",
             "x" * 300 + ".com", "semi;colon.io", "ok.example"]
    lines, clean = [], {}
    for i, name in enumerate(names):
        addr = bytes([10, 0, 0, i + 1]) + bytes(12) if i % 2 else bytes(range(i, i + 16))
        lines.append("%s %s %d" % (addr.hex(), name.encode().hex(), 100 + i))
        if re.fullmatch(r"[A-Za-z0-9.-]+", name) and len(name) < 254:
            clean[addr.hex().upper()] = (name, NOW + 100 + i)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cache.txt")
        run("addrcache", path, str(NOW), data=("\n".join(lines) + "\n").encode())
        dumped = open(path, encoding="latin-1").read().splitlines()
        for line in dumped:
            f.check(LINE.match(line) is not None, "dump line %r" % line)
        got = {}
        for line in dumped:
            a, n, e = line.split("\t")
            got[a] = (n, int(e))
        f.check(got == clean, "dumped entries %r, want %r" % (got, clean))
        out, _ = run("addrcache-restore", path, str(NOW))
        restored = out.decode().splitlines()
        f.check(restored[0] == "restored %d" % len(clean), "restore: %r" % restored[0])
        f.check(sorted(restored[1:]) == sorted(dumped), "restored entries differ: %r" % restored[1:])
        # Entries that expired by then are not restored.
        out, _ = run("addrcache-restore", path, str(NOW + 104))
        f.check(out.decode().splitlines()[0] == "restored %d" % sum(e >= NOW + 104 for _, e in clean.values()),
                "restore later: %r" % out)

        # Crafted lines: bad hex, widths, extra fields, bad numbers, names
        # that are no host names and over-long lines are skipped.
        crafted = os.path.join(tmp, "crafted.txt")
        good = "0A000001000000000000000000000000\tgood.example\t%d" % (NOW + 50)
        with open(crafted, "w") as out_file:
            out_file.write("\n".join([
                "0A00000100000000000000000000000G\tbad.hex\t%d" % (NOW + 50),
                "0A0000010000000000000000000000\tshort.addr\t%d" % (NOW + 50),
                "0A00000100000000000000000000000000\tlong.addr\t%d" % (NOW + 50),
                "0A000001000000000000000000000000\textra.field\t%d\tmore" % (NOW + 50),
                "0A000001000000000000000000000000\tbad.expiry\t12x",
                "0A000001000000000000000000000000\tbig.expiry\t99999999999",
                "0A000001000000000000000000000000\tnot a host\t%d" % (NOW + 50),
                "0A000001000000000000000000000000\t" + "y" * 600 + "\t%d" % (NOW + 50),
                good, ""]))
        out, _ = run("addrcache-restore", crafted, str(NOW))
        f.check(out.decode().splitlines() == ["restored 1", good], "crafted file: %r" % out)

    # Bitmaps: values in several 32-bit buckets, sparse and dense containers.
    sets = [[], [0], [1, 2, 3, 1 << 32, (1 << 64) - 1],
            [rnd.getrandbits(40) for _ in range(500)],
            list(range(70000, 80000)) + [5 << 32 | v for v in range(0, 20000, 3)]]
    for values in sets:
        data, _ = run("bitmap-write", data=("\n".join(map(str, values)) + "\n").encode())
        want = portable64(values)
        f.check(data == want, "bitmap of %d values: %d bytes, Python writer %d" % (len(values), len(data), len(want)))
        back, _ = run("bitmap-read", data=data)
        f.check(back.split() == [str(v).encode() for v in sorted(set(values))], "bitmap of %d values reads back differently" % len(values))
        for cut in sorted({0, 1, 7, 8, 9, 12, len(data) // 2, len(data) - 1}):
            if cut >= len(data):
                continue
            got, _ = run("bitmap-read", data=data[:cut])
            f.check(got == b"null\n", "bitmap cut at %d of %d read as %r" % (cut, len(data), got[:40]))
    # A bucket count far beyond the bytes present, and keys out of order.
    got, _ = run("bitmap-read", data=struct.pack("<Q", 1 << 60) + bytes(32))
    f.check(got == b"null\n", "huge bucket count accepted")
    two = portable64([1 << 32, 2 << 32])
    swapped = two[:8] + two[8 + 4 + len(portable32([0])):] + two[8:8 + 4 + len(portable32([0]))]
    got, _ = run("bitmap-read", data=swapped)
    f.check(got == b"null\n", "buckets out of order accepted: %r" % got)
    return f.finish("caches and bitmaps")


if __name__ == "__main__":
    sys.exit(main())
