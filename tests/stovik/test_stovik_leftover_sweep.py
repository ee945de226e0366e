#!/usr/bin/python3
"""What the restart keeps of a leftover cut short, zero-filled or garbled: a
recording of 2,000 records under its temporary name (a pkz file of two
chunks, and a pcap file), damaged, then a restart.

Cut short, zero-filled, or with a block never written, at each of a sweep of
offsets of the pkz file (in the header and table, in either chunk, at their
border, near the end): every record that still decodes whole (counted by the
independent format reader, with a Snappy decoder of its own for a chunk cut
short) must be placed, each one byte for byte the source's, in a file that
decodes whole, with header times its records' own; the leftover goes once
they are placed, unless bytes lie past its damage; with none, it stays as it
was.

Garbled (bytes that are neither the file's nor zeros, as a torn write or a
bad block leaves them), in rows at chosen places and in seeded random
leftovers of both formats: again every record that decodes whole is placed,
every record in front of the damage among them, and when records lie past
the damage that the placed file does not hold, the leftover stays as it was.
LEFTOVER_FUZZ (cases per format, default 12) and LEFTOVER_SEED repeat or
widen the random part; the seed is printed.

The restart ends 0 every time."""
import os
import random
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

# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("SUITE_BINARY_DIR", os.path.join(CHECKOUT, "build"))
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
    recs = []
    for i in range(count):
        body = packet(i) + random.Random(i).randbytes(200 + i % 300) + bytes([1 + i % 7]) * (100 + i % 400)
        recs.append(struct.pack("<IIII", start + i // 1000, i % 1000 * 1000, len(body), len(body)) + body)
    with open(path, "wb") as f:
        f.write(HEAD + b"".join(recs))
    return recs


def restart(store, empty, pkz=True):
    r = subprocess.run([STOVIK, "-i", empty, "-o", store] + (["-M"] if pkz else []) +
                       ["-n", "1", "-m", "100", "-N", "2000", "--dont-change-user", "-p", "4", "-b", "16"],
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


def snappy_reach(block, upto):
    """Pcap bytes given by the elements of a Snappy block that lie wholly in
    front of byte upto, and by those that begin in front of it: where
    damage from upto on leaves the records intact, and where records
    begin that lie past it."""
    i = 0
    while i < len(block) and block[i] & 0x80:
        i += 1
    i += 1
    before = reach = 0
    while i < len(block) and i < upto:
        tag, kind = block[i], block[i] & 3
        if kind == 0:
            v, head = tag >> 2, 1
            if v >= 60:
                head += v - 59
                v = int.from_bytes(block[i + 1:i + head], "little")
            size, length = head + v + 1, v + 1
        else:
            size = (2, 3, 5)[kind - 1]
            length = 4 + ((tag >> 2) & 7) if kind == 1 else (tag >> 2) + 1
        if i + size <= upto:
            before += length
        reach += length
        i += size
    return before, reach


class Recording:
    """A recorded leftover and where its records lie in the pcap it stands
    for (pcap offsets)."""

    def __init__(self, template, pkz, recs, whole):
        self.template, self.pkz, self.recs, self.whole = template, pkz, recs, whole
        self.name = "1.pkz" if pkz else "1.pcap"
        self.starts = []
        at = 24
        for r in recs:
            self.starts.append(at)
            at += len(r)
        self.chunks = []
        if pkz:
            _, entries, _ = pkzcheck.decode(whole)
            self.data_at = 64 + 8 * len(entries)
            raw, stored = 24, self.data_at
            for e in entries:
                self.chunks.append((raw, stored, e))
                raw, stored = raw + e["raw"], stored + e["stored"]

    def pcap_at(self, x, begun):
        """The pcap offset byte x of the file stands for: what the elements
        wholly in front of x give (begun: those that begin in front of
        it). A byte of the table stands for the front of its chunk, whose
        stored bytes are all still there."""
        if not self.pkz:
            return x
        if x < self.data_at:
            return self.chunks[min(max(x - 64, 0) // 8, len(self.chunks) - 1)][0]
        for r, s, e in self.chunks:
            if x < s + e["stored"]:
                if e["codec"] != 2:
                    return r + x - s
                before, began = snappy_reach(self.whole[s:s + e["stored"]], x - s)
                return r + (began if begun else before)
        return self.chunks[-1][0] + self.chunks[-1][2]["raw"]

    def span(self, a, b):
        """Damage to bytes a to b (b excluded) leaves whole the records
        that end by the first offset given, and lies in front of those that
        begin at the second or later."""
        return self.pcap_at(a, False), self.pcap_at(b, True)


def garble(whole, at, n, rng):
    """n bytes from at replaced by bytes that are neither zero nor the
    file's own."""
    out = bytearray(whole)
    for k in range(at, min(at + n, len(out))):
        out[k] = rng.choice([v for v in range(1, 256) if v != out[k]])
    return bytes(out)


def row(tmp, rec, what, damaged, empty, sweep=None, span=None):
    """Restarts over the leftover damaged and judges what was placed. sweep
    (mode, at): cut short, zero-filled or a block never written from at;
    span (a, b): the bytes garbled. The log when a check failed."""
    work = os.path.join(tmp, "work")
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(rec.template, work, symlinks=True)
    left = os.path.join(work, "1", rec.name + ".tmp")
    open(left, "wb").write(damaged)
    want = storecheck.whole_records(storecheck.salvage(damaged))
    rc, log = restart(work, empty, rec.pkz)
    ok_before = len(failures)
    check(rc == 0, f"{what}: the restart ends 0 ({rc})")
    placed = os.path.join(work, "1", rec.name)
    if not want:
        check(not os.path.exists(placed) and open(left, "rb").read() == damaged,
              f"{what}: no whole record; the leftover stays as it was")
        return log if len(failures) > ok_before else None
    image = open(placed, "rb").read() if os.path.exists(placed) else b""
    try:
        hdr, _, got = pkzcheck.decode(image) if rec.pkz else (None, None, image)
    except pkzcheck.FormatError as e:
        check(False, f"{what}: the placed file decodes whole ({e})")
        return log
    kept = storecheck.whole_records(got)
    check(kept == want, f"{what}: every record that decodes whole is placed ({len(kept)} of {len(want)})")
    left_now = open(left, "rb").read() if os.path.exists(left) else None
    if sweep:
        check(want == rec.recs[:len(want)], f"{what}: the {len(want)} records that decode whole are the source's")
        mode, at = sweep
        if mode == "hole" and any(damaged[at + 4096:]):
            check(left_now == damaged, f"{what}: the leftover stays, for what lies past the damage")
        else:
            check(left_now is None, f"{what}: the leftover is gone once placed")
    else:
        intact_to, past_from = rec.span(*span)
        front = [r for r, s in zip(rec.recs, rec.starts) if s + len(r) <= intact_to]
        check(kept[:len(front)] == front, f"{what}: the {len(front)} records in front of the damage are placed")
        held = set(kept)
        # Of them, those still there: in front of where the file now ends.
        there = rec.pcap_at(len(damaged), False)
        lost = [s for r, s in zip(rec.recs, rec.starts) if s >= past_from and s + len(r) <= there and r not in held]
        if lost and image != damaged:
            check(left_now == damaged, f"{what}: {len(lost)} records past the damage are not placed; the leftover "
                  "stays as it was")
    # A time whose fraction is a second or more does not count (a garbled one).
    times = [t for t in (struct.unpack_from("<II", r) for r in kept) if t[1] < 1000000]
    if rec.pkz and times:
        least, greatest = min(times), max(times)
        check(hdr["first"] == (least[0], least[1] * 1000) and hdr["last"] == (greatest[0], greatest[1] * 1000),
              f"{what}: its header states its records' times")
    return log if len(failures) > ok_before else None


def record(tmp, src, recs, pkz):
    template = os.path.join(tmp, "template-" + ("pkz" if pkz else "pcap"))
    rc, log = restart(template, src, pkz)
    name = os.path.join(template, "1", "1.pkz" if pkz else "1.pcap")
    check(rc == 0 and os.path.isfile(name), f"the source is recorded in one {'pkz' if pkz else 'pcap'} file ({rc})")
    if failures:
        print(log[-2000:])
        sys.exit(1)
    whole = open(name, "rb").read()
    if pkz:
        _, entries, pcap = pkzcheck.decode(whole)
        check(len(entries) == 2 and pcap[24:] == b"".join(recs), f"of two chunks ({len(entries)}), the source's records")
    else:
        check(whole[24:] == b"".join(recs), "the pcap file holds the source's records")
    os.rename(name, name + ".tmp")
    for f in os.listdir(os.path.join(template, "1")):
        if f != os.path.basename(name) + ".tmp":
            os.unlink(os.path.join(template, "1", f))
    return Recording(template, pkz, recs, whole)


def main():
    if not os.access(STOVIK, os.X_OK):
        print("no " + STOVIK)
        sys.exit(1)
    seed = int(os.environ.get("LEFTOVER_SEED", random.SystemRandom().randrange(1 << 32)))
    cases = int(os.environ.get("LEFTOVER_FUZZ", "12"))
    print(f"LEFTOVER_SEED={seed} LEFTOVER_FUZZ={cases}")
    with tempfile.TemporaryDirectory() as tmp:
        src, empty = os.path.join(tmp, "source.pcap"), os.path.join(tmp, "empty.pcap")
        recs = source(src, 2000, 1800000000)
        open(empty, "wb").write(HEAD)
        pkz = record(tmp, src, recs, True)
        pcap = record(tmp, src, recs, False)
        whole = pkz.whole
        size, border = len(whole), pkz.chunks[1][1]
        logs = []

        def keep_log(log):
            if log and not logs:
                logs.append(log)

        offsets = sorted({70, 100, 1000, border // 2, border - 1, border, border + 1, border + 1000,
                          (border + size) // 2, size - 5000, size - 100, size - 1})
        for mode in ("cut", "zero", "hole"):
            for at in offsets:
                at = at // 4096 * 4096 if mode == "hole" else at
                if mode == "hole":
                    # A block in the middle never written: what lies past it stays.
                    damaged = whole[:at] + bytes(4096) + whole[at + 4096:]
                    damaged = damaged[:size]
                else:
                    damaged = whole[:at] + (bytes(size - at) if mode == "zero" else b"")
                keep_log(row(tmp, pkz, f"{mode} from {at} of {size}", damaged, empty, sweep=(mode, at)))

        # Garbled inside the last chunk (and, for the same rule, the first
        # one and the last chunk's table entry): the records past the
        # damage stay on disk.
        rng = random.Random(seed)
        places = [(pkz, a, n) for a, n in ((border + 1000, 64), ((border + size) // 2, 1), ((border + size) // 2, 4096),
                                           (size - 5000, 300), (size - 2000, 16), (border // 2, 64), (76, 4))]
        # A pcap record's captured length made to run past the end, over
        # the records behind it; then garbage over headers near the end.
        last = len(pcap.whole) - sum(len(r) for r in recs[-10:])
        places += [(pcap, last + 10, 1), (pcap, len(pcap.whole) - 3000, 100), (pcap, len(pcap.whole) - 20, 20)]
        for rec, a, n in places:
            if rec is pcap and a == last + 10:
                damaged = bytearray(pcap.whole)
                damaged[last + 10] = 0x01  # 0x01xxxx bytes: more than the 10,000 left, less than 262,144
                damaged = bytes(damaged)
            else:
                damaged = garble(rec.whole, a, n, rng)
            keep_log(row(tmp, rec, f"{rec.name}: {n} bytes garbled at {a} of {len(rec.whole)}", damaged, empty,
                         span=(a, a + n)))

        # Garbled over more than a literal's length, then cut short: the
        # cut does not make the damage one.
        damaged = garble(whole, size - 30000, 600, random.Random(1))[:size - 1000]
        keep_log(row(tmp, pkz, f"1.pkz: 600 bytes garbled at {size - 30000}, cut short at {size - 1000}", damaged,
                     empty, span=(size - 30000, size - 30000 + 600)))

        for rec in (pkz, pcap):
            first = rec.data_at if rec.pkz else 24
            for k in range(cases):
                # Half of them in the last part, where the damage is taken
                # for a file cut short; one byte or a span.
                lo = first if k % 2 else len(rec.whole) * 3 // 4
                a = rng.randrange(lo, len(rec.whole))
                n = 1 if k % 3 == 0 else rng.randrange(1, 4097)
                damaged = garble(rec.whole, a, n, rng)
                keep_log(row(tmp, rec, f"{rec.name} fuzzed {k}: {n} bytes garbled at {a} of {len(rec.whole)}",
                             damaged, empty, span=(a, min(a + n, len(rec.whole)))))
        if logs:
            print(logs[0][-3000:])
    if failures:
        print(f"{len(failures)} failed; LEFTOVER_SEED={seed} repeats them")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
