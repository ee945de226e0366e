#!/usr/bin/python3
"""Independent reader and writer of the pkz and index file layouts.

Written from the format description alone, with Python's snappy module, so
that files of the project are checked by code that shares nothing with it.

usage: pkzcheck.py decode IN.pkz OUT.pcap    pkz -> pcap
       pkzcheck.py encode IN.pcap OUT.pkz    pcap -> pkz (Snappy or stored chunks)
"""
import struct
import sys

import snappy

PKZ_MAGIC = 0xA1B2D15C
INDEX_MAGIC = 0x4372D15C
CHUNK = 1 << 20
HEADER = struct.Struct("<II24sQIIIIII")  # 64 bytes
INDEX_HEADER = struct.Struct("<IIIIQQIIIIIIIIII")  # 72 bytes
BITMAPS = [("mac", 0x1, 8192), ("ports", 0x2, 8192), ("addr_a", 0x4, 8192),
           ("addr_b", 0x8, 131072), ("l7", 0x40, 32), ("ext", 0x100, 8192)]


class FormatError(Exception):
    pass


def pcap_times(pcap):
    """First and last record times in nanoseconds, as (sec, nsec) pairs."""
    magic = struct.unpack_from("<I", pcap)[0]
    swap = magic in (0xD4C3B2A1, 0x4D3CB2A1)
    nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
    fmt = ">IIII" if swap else "<IIII"
    first = last = (0, 0)
    off, seen = 24, False
    while off + 16 <= len(pcap):
        sec, frac, caplen, _ = struct.unpack_from(fmt, pcap, off)
        t = (sec, frac if nano else frac * 1000)
        if not seen:
            first, seen = t, True
        last = t
        off += 16 + caplen
    return first, last


def decode(data):
    """Returns (header fields, chunk entries, pcap bytes) of a pkz image."""
    if len(data) < 64:
        raise FormatError("shorter than the header")
    (magic, version, gh, length, fs, fns, ls, lns, codec, n) = HEADER.unpack_from(data)
    if magic != PKZ_MAGIC or version != 1:
        raise FormatError("bad magic or version")
    if 64 + 8 * n > len(data):
        raise FormatError("chunk table past the end")
    entries, out, pos = [], [gh], 64 + 8 * n
    for i in range(n):
        e = struct.unpack_from("<Q", data, 64 + 8 * i)[0]
        ccodec, stored, raw, reserved = e & 0xF, (e >> 4) & 0xFFFFFFF, e >> 36, (e >> 32) & 0xF
        if pos + stored > len(data):
            raise FormatError(f"chunk {i} past the end")
        block = data[pos:pos + stored]
        if ccodec == 0:
            chunk = block
        elif ccodec == 2:
            chunk = snappy.uncompress(block)
        else:
            raise FormatError(f"chunk {i}: codec {ccodec} not handled here")
        if len(chunk) != raw or raw > CHUNK:
            raise FormatError(f"chunk {i}: {len(chunk)} bytes, table says {raw}")
        entries.append(dict(codec=ccodec, stored=stored, raw=raw, reserved=reserved))
        out.append(chunk)
        pos += stored
    if pos != len(data):
        raise FormatError(f"{len(data) - pos} bytes after the last chunk")
    pcap = b"".join(out)
    if len(pcap) != length:
        raise FormatError(f"pcap length {len(pcap)}, header says {length}")
    hdr = dict(first=(fs, fns), last=(ls, lns), codec=codec, chunks=n, length=length)
    return hdr, entries, pcap


def encode(pcap):
    """A pkz image of a pcap: Snappy chunks, stored where Snappy does not shrink."""
    if len(pcap) < 24:
        raise FormatError("not a pcap")
    body = pcap[24:]
    chunks = [body[i:i + CHUNK] for i in range(0, len(body), CHUNK)]
    first, last = pcap_times(pcap)
    table, blobs = [], []
    for c in chunks:
        z = snappy.compress(c)
        codec, blob = (2, z) if len(z) < len(c) else (0, c)
        table.append(struct.pack("<Q", codec | len(blob) << 4 | len(c) << 36))
        blobs.append(blob)
    head = HEADER.pack(PKZ_MAGIC, 1, pcap[:24], len(pcap), first[0], first[1], last[0], last[1], 2,
                       len(chunks))
    return head + b"".join(table) + b"".join(blobs)


def _section(data, off, codec, stored, raw):
    block = data[off:off + stored]
    if len(block) != stored:
        raise FormatError("section past the end")
    out = snappy.uncompress(block) if codec == 2 else block if codec == 0 else None
    if out is None or len(out) != raw:
        raise FormatError(f"section: codec {codec}, {stored} -> {raw}")
    return out


def read_index(data):
    """Header dict, bitmaps by name and the list of digests of an index image."""
    if len(data) < 72:
        raise FormatError("shorter than the header")
    (magic, version, two_layer, dcodec, length, count, dstored, draw, fs, fus, ls, lus, flags,
     bcodec, bstored, braw) = INDEX_HEADER.unpack_from(data)
    if magic != INDEX_MAGIC or version != 7:
        raise FormatError("bad index magic or version")
    if 72 + bstored + dstored != len(data):
        raise FormatError("sections do not add up to the file")
    bitmaps_raw = _section(data, 72, bcodec, bstored, braw)
    bitmaps, off = {}, 0
    for name, flag, size in BITMAPS:
        if flags & flag:
            bitmaps[name] = bitmaps_raw[off:off + size]
            off += size
    if off != braw:
        raise FormatError("bitmap sizes do not add up")
    digest_raw = _section(data, 72 + bstored, dcodec, dstored, draw) if draw else b""
    size = (46 if two_layer else 24) + (8 if flags & 0x10 else 0) + (3 if flags & 0x80 else 0)
    if len(digest_raw) % size:
        raise FormatError("digest section is not whole digests")
    digests = []
    for i in range(0, len(digest_raw), size):
        d = digest_raw[i:i + size]
        layers = [_layer(d, 2)]
        vlan = int.from_bytes(d[5:8], "little")
        if two_layer:
            layers.append(_layer(d, 24))
            if d[25] or d[27:30] != b"\0\0\0":
                raise FormatError("second layer padding not zero")
        rec = dict(caplen=struct.unpack_from("<H", d)[0], vlan=vlan & 0xFFF, qinq=vlan >> 12,
                   layers=layers)
        pos = 46 if two_layer else 24
        if flags & 0x10:
            rec["ts"] = struct.unpack_from("<II", d, pos)
            pos += 8
        if flags & 0x80:
            rec["ext"] = struct.unpack_from("<HB", d, pos)
        digests.append(rec)
    hdr = dict(version=version, two_layer=two_layer, length=length, count=count, flags=flags,
               first=(fs, fus), last=(ls, lus), digest_codec=dcodec, bitmap_codec=bcodec)
    return hdr, bitmaps, digests


def _layer(d, o):
    if d[o] & 0xF0 or d[o + 1]:
        raise FormatError("layer kind byte or its neighbour not clean")
    return dict(kind=d[o], proto=d[o + 2], sport=struct.unpack_from(">H", d, o + 6)[0],
                dport=struct.unpack_from(">H", d, o + 8)[0], src=bytes(d[o + 10:o + 14]),
                dst=bytes(d[o + 14:o + 18]), l7=struct.unpack_from("<HH", d, o + 18))


def main(argv):
    if len(argv) != 4 or argv[1] not in ("decode", "encode"):
        sys.stderr.write(__doc__)
        return 2
    data = open(argv[2], "rb").read()
    out = decode(data)[2] if argv[1] == "decode" else encode(data)
    open(argv[3], "wb").write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
