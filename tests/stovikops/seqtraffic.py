#!/usr/bin/python3
"""Traffic whose packets carry their sequence number, and the readers the
storage tests check stored files with (plain struct, independent of the
recorder's code).

  seqtraffic.py make OUT.pcap --mb N --start EPOCH --first SEQ
  seqtraffic.py seqs FILE.pcap...      first and last sequence number per file
  seqtraffic.py journal FILE           the records of a notification journal
"""
import struct
import sys

PAYLOAD = 1400


def make(out, mb, start, first):
    count = mb * 1024 * 1024 // (16 + 42 + PAYLOAD)
    with open(out, 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        eth = bytes.fromhex('020000000002020000000001') + b'\x08\x00'
        for i in range(count):
            seq = first + i
            ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + 8 + PAYLOAD, seq & 0xffff, 0, 64, 17, 0,
                             bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
            udp = struct.pack('!HHHH', 4000, 5000, 8 + PAYLOAD, 0)
            payload = struct.pack('!Q', seq) + bytes(PAYLOAD - 8)
            pkt = eth + ip + udp + payload
            usec = i * 100  # 10,000 packets a second
            f.write(struct.pack('<IIII', start + usec // 1000000, usec % 1000000, len(pkt), len(pkt)))
            f.write(pkt)
    print(count)


def seqs(path):
    with open(path, 'rb') as f:
        data = f.read()
    if len(data) < 24 or struct.unpack('<I', data[:4])[0] not in (0xa1b2c3d4, 0xa1b23c4d):
        raise SystemExit('%s: not a pcap file' % path)
    off, first, last = 24, None, None
    while off + 16 <= len(data):
        caplen = struct.unpack('<I', data[off + 8:off + 12])[0]
        if off + 16 + caplen > len(data):
            raise SystemExit('%s: truncated record' % path)
        pkt = data[off + 16:off + 16 + caplen]
        if len(pkt) >= 50:
            seq = struct.unpack('!Q', pkt[42:50])[0]
            if first is None:
                first = seq
            elif seq != last + 1:
                raise SystemExit('%s: gap after %d' % (path, last))
            last = seq
        off += 16 + caplen
    return first, last


def journal(path):
    """(path, id) of every record; a damaged or partial record is an error."""
    with open(path, 'rb') as f:
        data = f.read()
    out, off = [], 0
    while off < len(data):
        if off + 2 > len(data):
            raise SystemExit('partial record at %d' % off)
        total = struct.unpack('!H', data[off:off + 2])[0] + 2
        rec = data[off:off + total]
        if len(rec) != total or rec[2] != 1:
            raise SystemExit('bad record at %d' % off)
        n = struct.unpack('!H', rec[3:5])[0]
        if total != n + 12 or rec[5 + n] != 2 or struct.unpack('!H', rec[6 + n:8 + n])[0] != 4:
            raise SystemExit('bad record at %d' % off)
        out.append((rec[5:5 + n].decode(), struct.unpack('!I', rec[8 + n:12 + n])[0]))
        off += total
    return out


if __name__ == '__main__':
    cmd = sys.argv[1]
    if cmd == 'make':
        args = dict(zip(sys.argv[3::2], sys.argv[4::2]))
        make(sys.argv[2], int(args.get('--mb', '10')), int(args.get('--start', '1700000000')),
             int(args.get('--first', '0')))
    elif cmd == 'seqs':
        for p in sys.argv[2:]:
            print(p, *seqs(p))
    elif cmd == 'journal':
        for p, i in journal(sys.argv[2]):
            print(i, p)
