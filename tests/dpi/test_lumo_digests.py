"""liblumo's digests, CRCs and MurmurHash3 against independent tools:
sha256sum, sha1sum and md5sum, Python's zlib for CRC-32, the published check
values of the CRC-16 variants, and a MurmurHash3 written here."""
import os
import random
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumocheck import Failures, run  # noqa: E402


def murmur3(data, seed):
    c1, c2, h, mask = 0xcc9e2d51, 0x1b873593, seed, 0xffffffff
    rotl = lambda x, r: ((x << r) | (x >> (32 - r))) & mask  # noqa: E731
    n = len(data) // 4
    for i in range(n):
        k = int.from_bytes(data[4 * i:4 * i + 4], "little")
        k = rotl((k * c1) & mask, 15) * c2 & mask
        h = (rotl(h ^ k, 13) * 5 + 0xe6546b64) & mask
    tail, k = data[4 * n:], 0
    for i in reversed(range(len(tail))):
        k = (k << 8) | tail[i]
    if tail:
        h ^= rotl((k * c1) & mask, 15) * c2 & mask
    h ^= len(data)
    for shift, mul in ((16, 0x85ebca6b), (13, 0xc2b2ae35)):
        h = (h ^ (h >> shift)) * mul & mask
    return h ^ (h >> 16)


def main():
    rnd = random.Random(23)
    f = Failures()
    inputs = [b"", b"abc"] + [bytes(rnd.randrange(256) for _ in range(n)) for n in range(55, 66)]
    inputs += [os.urandom(100000), bytes(rnd.randrange(256) for _ in range(4097))]
    tools = {"sha256": "sha256sum", "sha1": "sha1sum", "md5": "md5sum"}
    for data in inputs:
        for alg, tool in tools.items():
            want = subprocess.run([tool], input=data, capture_output=True, check=True).stdout.split()[0].decode()
            chunks = (0, 1, 63, 64, 65, 1000)
            lines = run("digest", alg, ",".join(map(str, chunks)), data=data)[0].decode().split()
            for chunk, got in zip(chunks, lines):
                f.check(got == want, "%s of %d bytes in chunks of %d: %s, %s says %s" % (alg, len(data), chunk, got, tool, want))
        for got in run("digest", "crc32", "0,3,1000", data=data)[0].decode().split():
            f.check(got == "%08x" % zlib.crc32(data), "crc32 of %d bytes: %s" % (len(data), got))
        for seed in (0, 0x87654321):
            got = run("digest", "murmur3:%d" % seed, data=data)[0].decode().strip()
            f.check(got == "%08x" % murmur3(data, seed), "murmur3 seed %x of %d bytes" % (seed, len(data)))
    for alg, want in (("crc16-ibm", "29b1"), ("crc16-xmodem", "31c3"), ("crc16-kermit", "2189"), ("crc16-x25", "906e")):
        got = run("digest", alg, data=b"123456789")[0].decode().strip()
        f.check(got == want, "%s check value %s, want %s" % (alg, got, want))
    return f.finish("digests")


if __name__ == "__main__":
    sys.exit(main())
