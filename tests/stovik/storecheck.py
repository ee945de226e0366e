#!/usr/bin/python3
"""Checks a recorder store the way a user relies on it, with code that shares
nothing with the recorder (pkz files decoded by the independent format
reader), and writes every packet of its final files to one pcap in time order.

  storecheck.py STORE OUT.pcap
  storecheck.py --leftovers STORE
  storecheck.py --records FILE

Every final data file (*.pcap, *.pkz) must have its index, back links that
resolve to the file and to its index, and no temporary index beside it; what
is missing is printed and the exit status is 1. Standard output ends with the
first and last packet second.

--leftovers prints, for each data file a restart has to complete (one under
its temporary name, or a final one without index), what the files show a
restart can keep of it: "FINAL-PATH INDEX-KEPT RECORDS DIGEST", INDEX-KEPT 1
when its data is whole and its index (temporary or final) whole and made
for it, RECORDS the records that still decode whole and DIGEST their bytes'.
--records prints "RECORDS DIGEST" of a data file that decodes whole."""
import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'pkzformat'))
import pkzcheck  # noqa: E402
import snappy  # noqa: E402


def snappy_prefix(block, raw):
    """What the elements of a raw Snappy block decode to, up to the first one
    that is cut short or out of range (the block's stated length must be
    raw)."""
    i = n = shift = 0
    while True:
        if i >= len(block) or i >= 5:
            return b''
        b = block[i]
        n |= (b & 0x7F) << shift
        i, shift = i + 1, shift + 7
        if not b & 0x80:
            break
    if n != raw:
        return b''
    out = bytearray()
    while len(out) < n and i < len(block):
        tag, kind = block[i], block[i] & 3
        if kind == 0:
            v, head = tag >> 2, 1
            if v >= 60:
                head += v - 59
                if i + head > len(block):
                    break
                v = int.from_bytes(block[i + 1:i + head], 'little')
            length = v + 1
            if i + head + length > len(block) or len(out) + length > n:
                break
            out += block[i + head:i + head + length]
            i += head + length
            continue
        head = (2, 3, 5)[kind - 1]
        if i + head > len(block):
            break
        if kind == 1:
            length, offset = 4 + ((tag >> 2) & 7), (tag >> 5) << 8 | block[i + 1]
        else:
            length, offset = (tag >> 2) + 1, int.from_bytes(block[i + 1:i + head], 'little')
        if offset == 0 or offset > len(out) or len(out) + length > n:
            break
        for _ in range(length):
            out.append(out[-offset])
        i += head
    return bytes(out)


def salvage(data):
    """The pcap bytes a stored file, damaged or not, still holds: all of a
    pcap file; of a pkz file the chunks that decode whole, and of the first
    one that does not (cut short, zero-filled, damaged) what its elements
    wholly in front of its first byte missing decode to. The zeros that
    fill the end of a file, and in a Snappy chunk a run of 512 zeros, are
    taken for bytes that never landed."""
    if data[:4] != struct.pack('<I', pkzcheck.PKZ_MAGIC):
        return data
    if len(data) < 64:
        return b''
    (_, version, gh, _, _, _, _, _, _, n) = pkzcheck.HEADER.unpack_from(data)
    if version != 1:
        return b''
    intact = len(data.rstrip(b'\0'))
    out, pos = [gh], 64 + 8 * n
    for i in range(n):
        if 64 + 8 * i + 8 > len(data):
            break
        e = struct.unpack_from('<Q', data, 64 + 8 * i)[0]
        codec, stored, raw = e & 0xF, (e >> 4) & 0xFFFFFFF, e >> 36
        block = data[pos:pos + stored]
        try:
            chunk = snappy.uncompress(block) if codec == 2 else block if codec == 0 else None
        except Exception:
            chunk = None
        if len(block) == stored and chunk is not None and len(chunk) == raw:
            out.append(chunk)
            pos += stored
            continue
        block = data[pos:min(pos + stored, intact)]
        if codec == 2 and bytes(512) in block:
            # Zeros are Snappy elements too: a block of them was never written.
            block = block[:block.index(bytes(512))]
        out.append(snappy_prefix(block, raw) if codec == 2 else block[:raw] if codec == 0 else b'')
        break
    return b''.join(out)


def whole_records(pcap):
    """The records a walk from the front takes: header and captured bytes all
    there, a captured length of at most 262,144, a wire length other than 0;
    where the walk ends on zeros, a last record ending in a zero byte is
    left out with them. A list of record images (header and data)."""
    if len(pcap) < 24:
        return []
    swap = struct.unpack_from('<I', pcap)[0] in (0xD4C3B2A1, 0x4D3CB2A1)
    fmt = '>II' if swap else '<II'
    out, off = [], 24
    while off + 16 <= len(pcap):
        caplen, wire = struct.unpack_from(fmt, pcap, off + 8)
        if wire == 0 or caplen > 262144 or off + 16 + caplen > len(pcap):
            break
        out.append(pcap[off:off + 16 + caplen])
        off += 16 + caplen
    rest = pcap[off:off + 16]
    if out and rest and not any(rest) and out[-1][-1:] == b'\0' and len(out[-1]) > 16:
        out.pop()
    return out


def records(pcap):
    magic = struct.unpack_from('<I', pcap)[0]
    nano = magic == 0xa1b23c4d
    off = 24
    while off + 16 <= len(pcap):
        sec, frac, caplen, wire = struct.unpack_from('<IIII', pcap, off)
        yield (sec, frac if nano else frac * 1000), pcap[off + 16:off + 16 + caplen], wire
        off += 16 + caplen


def index_fits(index, pcap, recs):
    """Whether the index image describes the whole pcap holding recs."""
    try:
        hdr, _, digests = pkzcheck.read_index(index)
    except pkzcheck.FormatError:
        return False
    nano = struct.unpack_from('<I', pcap)[0] in (0xA1B23C4D, 0x4D3CB2A1)
    times = [struct.unpack_from('<II', r) for r in recs]
    usec = [s * 1000000 + (f // 1000 if nano else f) for s, f in times if f < (10**9 if nano else 10**6)]
    first, last = hdr['first'][0] * 1000000 + hdr['first'][1], hdr['last'][0] * 1000000 + hdr['last'][1]
    return (hdr['length'] == len(pcap) and hdr['count'] == len(recs) and
            all(d['caplen'] == len(r) - 16 & 0xFFFF for d, r in zip(digests, recs)) and
            (not usec or first <= min(usec) and max(usec) <= last))


def digest(recs):
    return hashlib.sha256(b''.join(recs)).hexdigest()


def leftovers(store):
    for d, _, names in os.walk(store):
        for n in sorted(names):
            tmp = n.endswith('.tmp') and n[:-4].endswith(('.pcap', '.pkz')) and n[:-4] not in names
            if not tmp and not (n.endswith(('.pcap', '.pkz')) and n + '.idx' not in names):
                continue
            final = os.path.join(d, n[:-4] if tmp else n)
            data = open(os.path.join(d, n), 'rb').read()
            pcap = salvage(data)
            recs = whole_records(pcap)
            try:
                whole = pcap == (pkzcheck.decode(data)[2] if data[:4] == struct.pack('<I', pkzcheck.PKZ_MAGIC) else data)
            except pkzcheck.FormatError:
                whole = False
            whole = whole and recs and 24 + sum(len(r) for r in recs) == len(pcap)
            index = next((final + s for s in ('.idx.tmp', '.idx') if os.path.isfile(final + s)), None)
            kept = bool(whole and index and index_fits(open(index, 'rb').read(), pcap, recs))
            print(final, int(kept), len(recs), digest(recs))


def main(store, out):
    bad = 0
    packets = []
    for d, _, names in os.walk(store):
        for n in sorted(names):
            if not n.endswith(('.pcap', '.pkz')):
                continue
            f = os.path.join(d, n)
            if not os.path.isfile(f + '.idx'):
                print('  no index: ' + f)
                bad = 1
            for target in (f, f + '.idx'):
                back = target + '.timeline'
                if not os.path.islink(back) or os.path.realpath(back) != os.path.realpath(target):
                    print('  no timeline link: ' + target)
                    bad = 1
            if os.path.exists(f + '.idx.tmp'):
                print('  temporary index beside ' + f)
                bad = 1
            data = open(f, 'rb').read()
            if n.endswith('.pkz'):
                data = pkzcheck.decode(data)[2]
            packets.extend(records(data))
    packets.sort(key=lambda p: p[0])
    with open(out, 'wb') as o:
        o.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for (sec, nsec), body, wire in packets:
            o.write(struct.pack('<IIII', sec, nsec // 1000, len(body), wire) + body)
    if packets:
        print(packets[0][0][0], packets[-1][0][0])
    return bad


if __name__ == '__main__':
    if sys.argv[1] == '--leftovers':
        sys.exit(leftovers(sys.argv[2]))
    if sys.argv[1] == '--records':
        data = open(sys.argv[2], 'rb').read()
        recs = whole_records(pkzcheck.decode(data)[2] if data[:4] == struct.pack('<I', pkzcheck.PKZ_MAGIC) else data)
        print(len(recs), digest(recs))
        sys.exit(0)
    sys.exit(main(sys.argv[1], sys.argv[2]))
