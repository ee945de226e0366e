"""liblumo's base64 and hex coding (`lumo_check codec`) against Python's
base64 and binascii modules over random inputs of every length up to 64
bytes: encodings equal, decodings of Python's texts (also with blanks and
line breaks in them) give the bytes back; texts Python refuses for bad
padding or a bad hex digit are refused too."""
import base64
import binascii
import os
import random
import subprocess
import sys

CHECK = os.path.join(os.environ["SUITE_BINARY_DIR"], "dpi/lumo_check")
failures = []


def run(op, data):
    r = subprocess.run([CHECK, "codec", op], input=data, capture_output=True)
    return r.stdout if r.returncode == 0 else None


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r} want {want!r}")


rng = random.Random(25)
for n in range(65):
    data = bytes(rng.getrandbits(8) for _ in range(n))
    b64 = base64.b64encode(data)
    check(f"base64-encode {data.hex()}", run("base64-encode", data), b64)
    check(f"hex-encode {data.hex()}", run("hex-encode", data), binascii.hexlify(data))
    if n:
        spaced = b"\n".join(b64[i:i + 5] for i in range(0, len(b64), 5)) + b" \r\n"
        check(f"base64-decode {spaced!r}", run("base64-decode", spaced), data)
        check(f"hex-decode {data.hex().upper()}", run("hex-decode", data.hex().upper().encode()), data)
for bad in (b"YQ=", b"Y===", b"YWJ"):
    try:
        base64.b64decode(bad)
        failures.append(f"python took {bad!r}")
    except binascii.Error:
        check(f"base64-decode {bad!r}", run("base64-decode", bad), None)
for bad in (b"4G", b"abc", b"0x12"):
    try:
        binascii.unhexlify(bad)
        failures.append(f"python took {bad!r}")
    except binascii.Error:
        check(f"hex-decode {bad!r}", run("hex-decode", bad), None)
if failures:
    print("\n".join(failures[:20]))
    sys.exit(1)
print("codecs: ok")
