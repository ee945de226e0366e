#!/usr/bin/python3
# ctest: processors 4
"""Damaged stores: pcap files, pkz files, index files and timelines are cut,
given wrong lengths, headers and links, one mutation at a time, and
pkzextract runs over each with filters of every kind. No run may exit 0 with
packets that differ from what tcpdump selects from the intact capture unless
it reports the damage: then the summary carries an "error" naming the file,
the status is 1, and what was written is still a part of the right answer.
Damage a run meets where its answer needs no damaged record (a filter the
index answers) is reported all the same."""
import json
import os
import random
import shutil
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import snappy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exactness import (PKZINDEX, PKZX, STORE, failures, names_tags, read_pcap, run_test, stripped_copy,  # noqa: E402
                       tcpdump_times, traffic, usec_of, write_pcap)

START = 1797170397
GAP_US = 5000
COUNT = 900
# "host 10.9.9.9" matches nothing: the index answers it without reading a record.
FILTERS = ["", "host 10.1.1.1", "udp port 53 or icmp", "ether src 02:00:00:00:00:01 and tcp", "vlan 10",
           "not tcp[13] & 2 != 0", "host 10.9.9.9"]


# ---- Where the bytes are -----------------------------------------------------

def stored_files(store, ext):
    out = []
    for root, _, files in os.walk(os.path.join(store, "st")):
        out += [os.path.join(root, f) for f in files if f.endswith(ext)]
    return sorted(out)


def extract_into(args, out):
    """pkzextract ARGS into OUT (made anew) with its JSON summary: the run
    and the summary's error ("" for none), None where there is no summary."""
    if os.path.exists(out):
        os.unlink(out)
    r = subprocess.run([PKZX] + args + ["-o", out, "-j", "-u", "root"], capture_output=True, text=True)
    try:
        return r, json.loads(r.stdout).get("error", "")
    except ValueError:
        return r, None


def recorded_store(store, src, opts, what):
    """Records the pcap file SRC with stovik into STORE/st, linked into
    STORE/tl, which it returns; None (a failure noted) when stovik fails."""
    st, tl = os.path.join(store, "st"), os.path.join(store, "tl")
    os.makedirs(st)
    os.makedirs(tl)
    r = subprocess.run(["timeout", "-k", "5", "120", STOVIK, "-i", "pcap:" + src, "-o", st, "-A", tl,
                        "--dont-change-user"] + opts, capture_output=True, text=True)
    if r.returncode != 0:
        failures.append("%s: stovik exited %d: %s" % (what, r.returncode, r.stdout[-300:]))
        return None
    return tl


def record_offsets(path):
    data = open(path, "rb").read()
    offs, off = [], 24
    while off + 16 <= len(data):
        offs.append(off)
        off += 16 + struct.unpack_from("<I", data, off + 8)[0]
    return offs


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def truncate(path, size):
    with open(path, "r+b") as f:
        f.truncate(size)


def pkz_table(path):
    data = open(path, "rb").read()
    count = struct.unpack_from("<I", data, 60)[0]
    entries = list(struct.unpack_from("<%dQ" % count, data, 64))
    return data, count, entries


def entry_parts(e):
    return e & 0xF, (e >> 4) & 0xFFFFFFF, (e >> 36) & 0xFFFFFFF


def rewrite_pkz_chunk(path, i, change, compress=False):
    """Decompresses chunk i, lets change() alter it, writes it back stored
    (or compressed again, so that it still decodes cleanly)."""
    data, count, entries = pkz_table(path)
    offs, at = [], 64 + 8 * count
    for e in entries:
        offs.append(at)
        at += entry_parts(e)[1]
    codec, stored, raw = entry_parts(entries[i])
    block = data[offs[i]:offs[i] + stored]
    plain = bytearray(snappy.uncompress(block) if codec == 2 else block)
    change(plain)
    block = snappy.compress(bytes(plain)) if compress else bytes(plain)
    entries[i] = (2 if compress else 0) | (len(block) << 4) | (len(plain) << 36)
    out = bytearray(data[:64]) + struct.pack("<%dQ" % count, *entries)
    for j in range(count):
        out += block if j == i else data[offs[j]:offs[j] + entry_parts(entries[j])[1]]
    open(path, "wb").write(bytes(out))


def index_parts(path):
    data = open(path, "rb").read()
    h = list(struct.unpack_from("<IIIIQQIIIIIIIIII", data))
    return data, h


def rewrite_digests(path, change):
    """Decompresses the digest section, lets change() alter it, writes it
    back with the header's lengths to match."""
    data, h = index_parts(path)
    bstored, dcodec, dstored = h[14], h[3], h[6]
    start = 72 + bstored
    digests = bytearray(snappy.uncompress(data[start:start + dstored]) if dcodec == 2 else data[start:start + dstored])
    change(digests)
    block = snappy.compress(bytes(digests))
    h[3], h[6], h[7] = 2, len(block), len(digests)
    open(path, "wb").write(struct.pack("<IIIIQQIIIIIIIIII", *h) + data[72:start] + block)


# ---- The mutations -------------------------------------------------------------
# Each takes the store directory and the stored files (middle one first) and
# damages one thing.

def pcap_cases(rng):
    def cut_at(where):
        def f(st, files):
            offs = record_offsets(files[0])
            truncate(files[0], where(offs, os.path.getsize(files[0])))
        return f

    def caplen(delta=None, value=None):
        def f(st, files):
            off = record_offsets(files[0])[40]
            old = struct.unpack_from("<I", open(files[0], "rb").read(), off + 8)[0]
            patch(files[0], off + 8, struct.pack("<I", value if value is not None else old + delta))
        return f

    cases = [
        ("pcap cut to its global header", cut_at(lambda o, n: 24)),
        ("pcap cut to 10 bytes", cut_at(lambda o, n: 10)),
        ("pcap cut inside a record header", cut_at(lambda o, n: o[30] + 7)),
        ("pcap cut inside the last packet", cut_at(lambda o, n: n - 3)),
        ("pcap record longer than the file", caplen(value=10 ** 6)),
        ("pcap record caplen +1000", caplen(delta=1000)),
        ("pcap record caplen -4", caplen(delta=-4)),
        ("pcap record caplen 0", caplen(value=0)),
        ("pcap record microseconds out of range",
         lambda st, files: patch(files[0], record_offsets(files[0])[12] + 4, struct.pack("<I", 2000000))),
        ("pcap magic destroyed", lambda st, files: patch(files[0], 0, b"XXXX")),
    ]
    for k in range(4):
        cases.append(("pcap cut at random offset %d" % k,
                      cut_at(lambda o, n, r=rng.random(): 24 + int(r * (n - 24)))))
    idx = [
        ("index cut short", lambda st, files: truncate(files[0] + ".idx", os.path.getsize(files[0] + ".idx") - 9)),
        ("index cut to its header", lambda st, files: truncate(files[0] + ".idx", 72)),
        ("index pcap length +1", lambda st, files: patch(files[0] + ".idx", 16, struct.pack(
            "<Q", index_parts(files[0] + ".idx")[1][4] + 1))),
        ("index packet count -1", lambda st, files: patch(files[0] + ".idx", 24, struct.pack(
            "<Q", index_parts(files[0] + ".idx")[1][5] - 1))),
        ("index unknown bitmap flag", lambda st, files: patch(files[0] + ".idx", 56, struct.pack("<I", 0x24F))),
        ("index version 6", lambda st, files: patch(files[0] + ".idx", 4, struct.pack("<I", 6))),
        ("index bitmap length wrong", lambda st, files: patch(files[0] + ".idx", 64, struct.pack(
            "<I", index_parts(files[0] + ".idx")[1][14] + 1))),
        ("index digest section not snappy", lambda st, files: patch(
            files[0] + ".idx", 72 + index_parts(files[0] + ".idx")[1][14], b"\xff\xff\xff\xff\xff")),
        ("index digest caplen +1", lambda st, files: rewrite_digests(
            files[0] + ".idx", lambda d: d.__setitem__(slice(24 * 50, 24 * 50 + 2),
                                                       struct.pack("<H", struct.unpack_from("<H", d, 24 * 50)[0] + 1)))),
        ("index digest caplen runs past the data", lambda st, files: rewrite_digests(
            files[0] + ".idx", lambda d: d.__setitem__(slice(24 * 280, 24 * 280 + 2), b"\xff\xff"))),
        ("index digests of another file", lambda st, files: shutil.copy(files[1] + ".idx", files[0] + ".idx")),
        ("index first time after its last", lambda st, files: patch(files[0] + ".idx", 40, struct.pack(
            "<I", index_parts(files[0] + ".idx")[1][10] + 3600))),
        ("index times an hour later", lambda st, files: patch(files[0] + ".idx", 40, struct.pack(
            "<IIII", *[v + 3600 if k % 2 == 0 else v for k, v in enumerate(index_parts(files[0] + ".idx")[1][8:12])]))),
    ]
    tl = [
        ("timeline link to a missing file", lambda st, files: os.unlink(files[0])),
        ("timeline link to another stored file", lambda st, files: relink(files[0], files[1])),
        ("timeline index link to another index", lambda st, files: relink(files[0] + ".idx", files[1] + ".idx")),
        ("timeline index link dangling", lambda st, files: os.unlink(files[0] + ".idx")),
        ("timeline link to a text file", lambda st, files: open(files[0], "w").write("not a capture\n" * 10)),
    ]
    return cases + idx + tl


def relink(stored, other):
    link = os.readlink(stored + ".timeline")
    os.unlink(link)
    os.symlink(other, link)


def pkz_cases(rng):
    def table_entry(i, make):
        def f(st, files):
            data, count, entries = pkz_table(files[0])
            codec, stored, raw = entry_parts(entries[i])
            c, s, r = make(codec, stored, raw)
            patch(files[0], 64 + 8 * i, struct.pack("<Q", c | (s << 4) | (r << 36)))
        return f

    def chunk_record_caplen(st, files):
        def change(plain):
            # The pcap records of chunk 0 start right after the global header.
            off, k = 0, 0
            while off + 16 <= len(plain) and k < 20:
                off += 16 + struct.unpack_from("<I", plain, off + 8)[0]
                k += 1
            plain[off + 8:off + 12] = struct.pack("<I", 300000)
        rewrite_pkz_chunk(files[0], 0, change)

    def first_record_time(delta):
        def f(st, files):
            def change(plain):
                plain[0:4] = struct.pack("<I", struct.unpack_from("<I", plain, 0)[0] + delta)
            rewrite_pkz_chunk(files[0], 0, change)
        return f

    cases = [
        ("pkz cut inside its chunk table", lambda st, files: truncate(files[0], 66)),
        ("pkz cut inside its chunk data", lambda st, files: truncate(files[0], os.path.getsize(files[0]) // 2)),
        ("pkz cut by one byte", lambda st, files: truncate(files[0], os.path.getsize(files[0]) - 1)),
        ("pkz chunk stored length +1", table_entry(0, lambda c, s, r: (c, s + 1, r))),
        ("pkz chunk raw length -100", table_entry(0, lambda c, s, r: (c, s, r - 100))),
        ("pkz chunk codec 7", table_entry(0, lambda c, s, r: (7, s, r))),
        ("pkz chunk data garbled", lambda st, files: patch(files[0], 64 + 8 * pkz_table(files[0])[1], b"\xfe" * 24)),
        ("pkz header pcap length -10", lambda st, files: patch(files[0], 32, struct.pack(
            "<Q", struct.unpack_from("<Q", open(files[0], "rb").read(), 32)[0] - 10))),
        ("pkz chunk count +1", lambda st, files: patch(files[0], 60, struct.pack(
            "<I", pkz_table(files[0])[1] + 1))),
        ("pkz record length invalid inside a chunk", chunk_record_caplen),
        # A record's time is what the file says: only a timeline, whose link
        # names the first packet's time, can tell it is wrong.
        ("pkz first record an hour later than its timeline link", first_record_time(3600)),
        ("pkz first record an hour earlier than its timeline link", first_record_time(-3600)),
    ]
    for k in range(3):
        cases.append(("pkz cut at random offset %d" % k, lambda st, files, r=rng.random(): truncate(
            files[0], 64 + int(r * (os.path.getsize(files[0]) - 64)))))
    return cases


# ---- Records stamped outside their file's range ---------------------------------
# A chunk that still decodes cleanly, or a plain pcap, carries records whose
# times lie far outside the first..last times its headers state (the index's
# digest times, when it has them, stay right). Such a record is damage: the
# run says so (status 1, the file and the count named) and gives every record
# that can be placed.

STRAY_FIRST, STRAY_COUNT = 100, 76
STRAY_FILTERS = ["", "udp port 53 or tcp port 80"]


def shift_record_times(path, first, count, delta):
    """Moves the seconds of records first..first+count-1 by delta; returns
    their original microsecond times."""
    moved = []

    def change(plain, base):
        off, k = base, 0
        while off + 16 <= len(plain):
            if first <= k < first + count:
                sec, usec = struct.unpack_from("<II", plain, off)
                moved.append(sec * 1000000 + usec)
                struct.pack_into("<I", plain, off, sec + delta)
            off += 16 + struct.unpack_from("<I", plain, off + 8)[0]
            k += 1

    if path.endswith(".pkz"):
        # The records of chunk 0 start right after the global header.
        rewrite_pkz_chunk(path, 0, lambda plain: change(plain, 0), compress=True)
    else:
        data = bytearray(open(path, "rb").read())
        change(data, 24)
        open(path, "wb").write(bytes(data))
    return set(moved)


def timestamped_index(path):
    """Replaces the index of a stored file with one whose digests carry
    their records' times, made by pkzindex from the intact records."""
    plain = path + ".plain.pcap"
    if path.endswith(".pkz"):
        subprocess.run([PKZDECOMPRESS, "-i", path, "-o", plain], check=True, capture_output=True)
    else:
        shutil.copy(path, plain)
    os.unlink(path + ".idx")
    subprocess.run([PKZINDEX, "-t", "-i", plain, "-o", path + ".idx"], check=True, capture_output=True)
    os.unlink(plain)


def stray_times(tmp, src, plain, begin, end):
    want = {f: set(tcpdump_times(plain, f)) for f in STRAY_FILTERS}
    for kind in ("pkz", "pcap"):
        for digest_times in (False, True):
            for delta in (54, -3600):
                store = os.path.join(tmp, "stray-%s-%d-%d" % (kind, digest_times, delta))
                os.mkdir(store)
                subprocess.run([STORE, "-n", "300"] + (["-z"] if kind == "pkz" else []) +
                               [src, os.path.join(store, "st"), os.path.join(store, "tl")],
                               check=True, capture_output=True)
                victim = stored_files(store, "." + kind)[0]
                if digest_times:
                    timestamped_index(victim)
                moved = set()
                for damaged in (False, True):
                    if damaged:
                        moved = shift_record_times(victim, STRAY_FIRST, STRAY_COUNT, delta)
                    for f in STRAY_FILTERS:
                        what = "%s, %s, times %+d s [%s%s]" % (
                            kind, "digest times" if digest_times else "no digest times", delta, f or "no filter",
                            "" if damaged else ", intact")
                        out = os.path.join(store, "out.pcap")
                        if os.path.exists(out):
                            os.unlink(out)
                        r = subprocess.run([PKZX, "-t", os.path.join(store, "tl"), "-b", begin, "-e", end] +
                                           (["-f", f] if f else []) + ["-o", out, "-j", "-u", "root"],
                                           capture_output=True, text=True)
                        try:
                            summary = json.loads(r.stdout)
                        except ValueError:
                            failures.append("%s: no summary (status %d): %s" % (what, r.returncode, r.stderr[-300:]))
                            continue
                        got = sorted(usec_of(g) for g in read_pcap(out)[1]) if os.path.exists(out) else []
                        right = sorted(want[f] - moved)
                        if got != right:
                            failures.append("%s: %d packets, want %d" % (what, len(got), len(right)))
                        err = summary.get("error", "")
                        if not damaged:
                            if r.returncode != 0 or err:
                                failures.append("%s: status %d, error %r" % (what, r.returncode, err))
                            continue
                        lost = len(want[f] & moved)
                        if r.returncode != 1 or os.path.basename(victim) not in err or \
                                ("%d records stamped outside" % lost) not in err:
                            failures.append("%s: status %d, error %r (want %d records named)" %
                                            (what, r.returncode, err, lost))
                shutil.rmtree(store, ignore_errors=True)


# ---- Files that cannot be opened ---------------------------------------------------
# A stored file damaged where no record can be read from it is refused by
# name, with what is wrong with it, in the same words from a timeline and
# from the file alone (never its intact index, never a code as a system
# error).

def refusal_cases():
    def cut(size):
        return lambda f: truncate(f, size(f))
    return [
        ("pkz", "pkz cut inside its first chunk", cut(lambda f: 64 + 8 * pkz_table(f)[1] + 100),
         "not a readable pkz file: its chunk 1 of 1 does not fit in the file"),
        ("pkz", "pkz version byte changed", lambda f: patch(f, 4, b"\x02"),
         "not a readable pkz file: its pkz header has version 2, not 1"),
        ("pkz", "pkz cut inside its header", cut(lambda f: 40),
         "not a readable pkz file: it holds 40 bytes, less than a pkz header"),
        ("pkz", "pkz magic changed", lambda f: patch(f, 0, b"XXXX"),
         "not a readable pkz file: its magic 0x58585858 is not a pkz file's"),
        ("pcap", "pcap magic destroyed", lambda f: patch(f, 0, b"XXXX"),
         "not a readable pcap file: its pcap magic 0x58585858 is not a pcap file's"),
    ]


def refusals(tmp, src, begin, end):
    for n, (kind, name, mutate, reason) in enumerate(refusal_cases()):
        store = os.path.join(tmp, "refused%d" % n)
        os.mkdir(store)
        subprocess.run([STORE, "-n", "900"] + (["-z"] if kind == "pkz" else []) +
                       [src, os.path.join(store, "st"), os.path.join(store, "tl")],
                       check=True, capture_output=True)
        victim = stored_files(store, "." + kind)[0]
        mutate(victim)
        out = os.path.join(store, "out.pcap")
        for where in (["-a", victim, "-i", victim + ".idx", "-f", "tcp"], ["-a", victim],
                      ["-t", os.path.join(store, "tl"), "-b", begin, "-e", end]):
            what = "%s [%s]" % (name, " ".join(where[::2]))
            r = subprocess.run([PKZX] + where + ["-o", out, "-j", "-u", "root"], capture_output=True, text=True)
            try:
                err = json.loads(r.stdout).get("error", "")
            except ValueError:
                failures.append("%s: no summary (status %d): %s" % (what, r.returncode, r.stderr[-300:]))
                continue
            if r.returncode != 1 or os.path.basename(victim) + ": " + reason not in err or ".idx" in err or \
                    os.strerror(29) in err:
                failures.append("%s: status %d, error %r" % (what, r.returncode, err))
        shutil.rmtree(store, ignore_errors=True)


# ---- Link types and magics ----------------------------------------------------------
# A stored file whose pcap header gives a link type no capture writes, or
# another link type than its index and its Ethernet records, or a magic of
# the other time unit than its records (its records then no longer have the
# times its timeline link, its index or its pkz header state: the first
# record, or when that lies on a whole second, the last), is named with the
# reason and left out; the other files of the timeline answer in full, and
# the output never takes the damaged header. Each row: name, damage, reason,
# whether -a with its index is refused too (with a filter and without one),
# which stored file (the first starts on a whole second), and whether the
# store was recorded in nanoseconds.

def header_cases():
    def at(kind, offset):
        # The pcap global header lies at 8 in a pkz file.
        return offset + (8 if kind == "pkz" else 0)

    def magic(value):
        return lambda kind, f: patch(f, at(kind, 0), struct.pack("<I", value))
    return [
        ("link type 12345", lambda kind, f: patch(f, at(kind, 20), struct.pack("<I", 12345)),
         "its link type 12345 is none a capture writes", True, 1, False),
        ("link type 101 over its Ethernet index", lambda kind, f: patch(f, at(kind, 20), struct.pack("<I", 101)),
         "its link type is 101 (RAW), but its index and its records are Ethernet's", True, 1, False),
        ("link type 147 over its Ethernet index", lambda kind, f: patch(f, at(kind, 20), struct.pack("<I", 147)),
         "its link type is 147 (unknown), but its index and its records are Ethernet's", True, 1, False),
        ("magic turned to nanoseconds", magic(0xA1B23C4D),
         "its pcap magic says nanoseconds, but its records are stamped in microseconds", True, 1, False),
        ("magic turned to nanoseconds, first record on a whole second", magic(0xA1B23C4D),
         "its pcap magic says nanoseconds, but its records are stamped in microseconds (the last at", True, 0,
         False),
        ("magic turned to microseconds, first record on a whole second", magic(0xA1B2C3D4),
         "its pcap magic says microseconds, but its records are stamped in nanoseconds (the last at", True, 0,
         True),
    ]


def nanosecond_copy(src, dst):
    hdr, recs = read_pcap(src)
    write_pcap(dst, [(sec, frac * 1000, cap, wire, data) for sec, frac, cap, wire, data in recs], nano=True)


def header_damage(tmp, src, want, by_time, begin, end):
    nsrc = os.path.join(tmp, "src-ns.pcap")
    nanosecond_copy(src, nsrc)
    for kind in ("pcap", "pkz"):
        for n, (name, mutate, reason, single_too, which, nano) in enumerate(header_cases()):
            store = os.path.join(tmp, "header-%s%d" % (kind, n))
            os.mkdir(store)
            subprocess.run([STORE, "-n", "300"] + (["-z"] if kind == "pkz" else []) +
                           [nsrc if nano else src, os.path.join(store, "st"), os.path.join(store, "tl")],
                           check=True, capture_output=True)
            victim = stored_files(store, "." + kind)[which]
            lost = single_file_times(victim)
            out = os.path.join(store, "out.pcap")
            if which == 0:
                # Intact, a first record on a whole second says nothing of the
                # unit: the file must still be read.
                r = subprocess.run([PKZX, "-t", os.path.join(store, "tl"), "-b", begin, "-e", end, "-o", out, "-j",
                                    "-u", "root"], capture_output=True, text=True)
                if r.returncode != 0 or len(read_pcap(out)[1]) != len(want[""]):
                    failures.append("%s, %s intact: status %d: %s" % (kind, name, r.returncode, r.stdout[-300:]))
            mutate(kind, victim)
            runs = [(f, ["-t", os.path.join(store, "tl"), "-b", begin, "-e", end] + (["-f", f] if f else []))
                    for f in ("", "udp port 53 or icmp")]
            if single_too:
                runs.append((None, ["-a", victim, "-i", victim + ".idx", "-f", "tcp"]))
                # The index tells the unit without a filter too.
                runs.append((None, ["-a", victim, "-i", victim + ".idx"]))
            for f, args in runs:
                what = "%s, %s [%s]" % (kind, name, " ".join(args[::2]) + (" " + f if f else ""))
                r, err = extract_into(args, out)
                if err is None:
                    failures.append("%s: no summary (status %d): %s" % (what, r.returncode, r.stderr[-300:]))
                    continue
                if r.returncode != 1 or os.path.basename(victim) + ": " + reason not in err:
                    failures.append("%s: status %d, error %r" % (what, r.returncode, err))
                if f is None:
                    continue
                hdr, got = read_pcap(out) if os.path.exists(out) else (b"", [])
                if nano:
                    got = [(sec, frac // 1000, cap, wire, data) for sec, frac, cap, wire, data in got]
                right = [t for t in want[f] if t not in lost]
                if [usec_of(g) for g in got] != right or not all(by_time.get(usec_of(g)) == g[4] for g in got) or \
                        hdr[:4] != struct.pack("<I", 0xA1B23C4D if nano else 0xA1B2C3D4) or \
                        hdr[20:24] != struct.pack("<I", 1):
                    failures.append("%s: %d packets, want the %d of the other files" % (what, len(got), len(right)))
            shutil.rmtree(store, ignore_errors=True)


# ---- A clock stepped back under a second ---------------------------------------------
# A microsecond file whose first record is S.500000 and whose least is
# S.000500: its first record read as nanoseconds is the least time its index
# and its pkz header state, but the file is intact. It is read whole, with
# -t and -a (with and without its index, with and without a filter), as
# tcpdump reads what stovik was given.

def unit_after_step_back(tmp):
    frames = [data for _, data in traffic(4, START, GAP_US, seed=68)]
    stamps = [(START, 500000), (START, 500), (START, 600), (START, 700000)]
    src = os.path.join(tmp, "stepback.pcap")
    write_pcap(src, [(sec, frac, len(d), len(d), d) for (sec, frac), d in zip(stamps, frames)])
    want = sorted(tcpdump_times(src, ""))
    by_time = {sec * 1000000 + frac: d for (sec, frac), d in zip(stamps, frames)}
    for kind, opts in (("pcap with index", ["-I"]), ("pkz", ["--pcap-compression"]),
                       ("pkz with index", ["--pcap-compression", "-I"])):
        store = os.path.join(tmp, "stepback-" + kind.replace(" ", "-"))
        tl = recorded_store(store, src, opts, "step back, " + kind)
        if not tl:
            continue
        victim = stored_files(store, ".pkz" if "pkz" in kind else ".pcap")[0]
        runs = [["-t", tl, "-b", str(START - 1), "-e", str(START + 1)], ["-a", victim]]
        if "index" in kind:
            runs += [["-a", victim, "-i", victim + ".idx"], ["-a", victim, "-i", victim + ".idx", "-f", "ip or not ip"],
                     ["-t", tl, "-b", str(START - 1), "-e", str(START + 1), "-f", "ip or not ip"]]
        out = os.path.join(store, "out.pcap")
        for args in runs:
            r, err = extract_into(args, out)
            if err is None:
                err = "no summary: " + r.stderr[-300:]
            got = read_pcap(out)[1] if os.path.exists(out) else []
            times = sorted(usec_of(g) for g in got)
            if r.returncode != 0 or err or times != want or not all(by_time.get(usec_of(g)) == g[4] for g in got):
                failures.append("step back under a second, %s [%s]: status %d, %d of %d packets, error %r" %
                                (kind, " ".join(a for a in args if a.startswith("-")), r.returncode, len(times),
                                 len(want), err))
        shutil.rmtree(store, ignore_errors=True)


# ---- Registered link types libpcap has no name for ----------------------------------
# USER0 (147) and 252 are valid link types that stovik records from a pcap
# source; they come back whole, and filtered as tcpdump filters them. A
# filter libpcap cannot compile for such a link type refuses the file, with
# libpcap's reason.

STOVIK = os.path.join(os.path.dirname(PKZX), "..", "..", "recorder", "stovik")
UNNAMED_FILTERS = ["", "len > 100", "len > 60 and link[1] & 1 = 1", "ip"]


def unnamed_link_types(tmp):
    rng = random.Random(147)
    for linktype in (147, 252):
        src = os.path.join(tmp, "lt%d.pcap" % linktype)
        write_pcap(src, [(START + i * 0.37, bytes(rng.randrange(256) for _ in range(rng.randrange(20, 200))))
                         for i in range(40)], linktype=linktype)
        want = {f: tcpdump_times(src, f) for f in UNNAMED_FILTERS}
        for kind, opts in (("pcap", []), ("pkz", ["--pcap-compression", "-I"])):
            store = os.path.join(tmp, "lt%d-%s" % (linktype, kind))
            tl = recorded_store(store, src, opts, "link type %d, %s" % (linktype, kind))
            if not tl:
                continue
            victim = stored_files(store, "." + kind)[0]
            own = single_file_times(victim)
            out = os.path.join(store, "out.pcap")
            for f in UNNAMED_FILTERS:
                for where in (["-t", tl, "-b", str(START - 1), "-e", str(START + 60)],
                              ["-a", victim] + (["-i", victim + ".idx"] if f else [])):
                    what = "link type %d, %s [%s, %s]" % (linktype, kind, where[0], f or "no filter")
                    if os.path.exists(out):
                        os.unlink(out)
                    r = subprocess.run([PKZX] + where + (["-f", f] if f else []) + ["-o", out, "-j", "-u", "root"],
                                       capture_output=True, text=True)
                    try:
                        err = json.loads(r.stdout).get("error", "")
                    except ValueError:
                        failures.append("%s: no summary (status %d): %s" % (what, r.returncode, r.stderr[-300:]))
                        continue
                    hdr, got = read_pcap(out) if os.path.exists(out) else (b"", [])
                    if want[f] is None:
                        reason = "link type %d (unknown) cannot be filtered: no BPF program of the filter for " \
                                 "it (DLT %d link-layer type filtering not implemented)" % (linktype, linktype)
                        if r.returncode != 1 or reason not in err or got:
                            failures.append("%s: status %d, %d packets, error %r" % (what, r.returncode, len(got),
                                                                                     err))
                        continue
                    right = want[f] if where[0] == "-t" else [t for t in want[f] if t in own]
                    if r.returncode != 0 or err or [usec_of(g) for g in got] != right or \
                            hdr[20:24] != struct.pack("<I", linktype):
                        failures.append("%s: status %d, %d packets, tcpdump %d, error %r" %
                                        (what, r.returncode, len(got), len(right), err))
            shutil.rmtree(store, ignore_errors=True)


# ---- Runs --------------------------------------------------------------------

PKZDECOMPRESS = os.path.join(os.path.dirname(PKZX), "..", "pkzdecompress", "pkzdecompress")


def single_file_times(path):
    """Microsecond times of a stored file's records."""
    plain = path + ".plain" if path.endswith(".pkz") else path
    if plain != path:
        subprocess.run([PKZDECOMPRESS, "-i", path, "-o", plain], check=True, capture_output=True)
    hdr, recs = read_pcap(plain)
    if plain != path:
        os.unlink(plain)
    unit = 1000 if hdr[:4] == struct.pack("<I", 0xA1B23C4D) else 1
    return {r[0] * 1000000 + r[1] // unit for r in recs}


def body(tmp):
    reported, exact = 0, 0
    src = os.path.join(tmp, "src.pcap")
    write_pcap(src, traffic(COUNT, START, GAP_US, seed=9))
    plain = os.path.join(tmp, "plain.pcap")
    stripped_copy(src, plain)
    recs = read_pcap(src)[1]
    by_time = {usec_of(r): r[4] for r in recs}
    b = "%d" % (START - 1)
    e = "%d" % (START + COUNT * GAP_US // 1000000 + 2)
    want = {f: sorted(tcpdump_times(src if names_tags(f) else plain, f or "")) for f in FILTERS}

    rng = random.Random(5)
    cases = [("pcap", c) for c in pcap_cases(rng)] + [("pkz", c) for c in pkz_cases(rng)]

    def run_case(n):
        kind, (name, mutate) = cases[n]
        problems, reported, exact = [], 0, 0
        store = os.path.join(tmp, "case%d" % n)
        os.mkdir(store)
        subprocess.run([STORE, "-n", "300"] + (["-z"] if kind == "pkz" else []) +
                       [src, os.path.join(store, "st"), os.path.join(store, "tl")],
                       check=True, capture_output=True)
        files = stored_files(store, "." + kind)
        files = [files[1]] + [f for f in files if f != files[1]]
        intact = single_file_times(files[0])
        mutate(store, files)
        runs = [["-t", os.path.join(store, "tl"), "-b", b, "-e", e]]
        if "timeline" not in name:
            runs.append(["-a", files[0], "-i", files[0] + ".idx"])
        out = os.path.join(store, "out.pcap")
        for where in runs:
            single = where[0] == "-a"
            for f in FILTERS:
                if os.path.exists(out):
                    os.unlink(out)
                r = subprocess.run([PKZX] + where + (["-f", f] if f else []) + ["-o", out, "-j", "-u", "root"],
                                   capture_output=True, text=True)
                what = "%s [%s%s]" % (name, f or "no filter", ", single file" if single else "")
                try:
                    summary = json.loads(r.stdout)
                except ValueError:
                    problems.append("%s: no summary (status %d): %s" % (what, r.returncode, r.stderr[-300:]))
                    continue
                got = read_pcap(out)[1] if os.path.exists(out) else []
                times = [usec_of(g) for g in got]
                # From one file, only its own packets are the answer.
                right = [t for t in want[f] if t in intact] if single else want[f]
                bytes_ok = all(by_time.get(usec_of(g)) == g[4] for g in got)
                if r.returncode == 0 and "error" not in summary:
                    # Damage the run met, also where the answer needs none
                    # of the damaged records, is reported, never only logged
                    # (an index link that leads nowhere is said, but is no
                    # damage).
                    said = [line for line in r.stderr.splitlines()
                            if line.startswith("Error:") and "unable to open index file" not in line]
                    if said:
                        problems.append("%s: status 0, no error in the summary, but it logged %s" % (what, said[:2]))
                    if times != right or not bytes_ok:
                        problems.append("%s: status 0 without a report, %d packets, want %d" %
                                        (what, len(times), len(right)))
                    else:
                        exact += 1
                    continue
                reported += 1
                err = summary.get("error", "")
                if r.returncode != 1 or "/" not in err:
                    problems.append("%s: status %d, error %r" % (what, r.returncode, err))
                if not set(times) <= set(want[f]) or not bytes_ok:
                    problems.append("%s: reported, but wrote packets outside the answer" % what)
        shutil.rmtree(store, ignore_errors=True)
        return problems, reported, exact

    stray_times(tmp, src, plain, b, e)
    refusals(tmp, src, b, e)
    header_damage(tmp, src, {f: want[f] for f in ("", "udp port 53 or icmp")}, by_time, b, e)
    unnamed_link_types(tmp)
    unit_after_step_back(tmp)

    with ThreadPoolExecutor(max_workers=6) as pool:
        for problems, rep, ex in pool.map(run_case, range(len(cases))):
            failures.extend(problems)
            reported += rep
            exact += ex
    print("cases %d, runs reported %d, runs exact %d" % (len(cases), reported, exact))
    if reported < len(cases):
        failures.append("too few runs reported damage (%d)" % reported)


def main():
    run_test(body, "pkzx_damage_")


if __name__ == "__main__":
    main()
