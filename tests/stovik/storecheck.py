#!/usr/bin/python3
"""Checks a recorder store the way a user relies on it, with code that shares
nothing with the recorder (pkz files decoded by the independent format
reader), and writes every packet of its final files to one pcap in time order.

  storecheck.py STORE OUT.pcap

Every final data file (*.pcap, *.pkz) must have its index, back links that
resolve to the file and to its index, and no temporary index beside it; what
is missing is printed and the exit status is 1. Standard output ends with the
first and last packet second."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'pkzformat'))
import pkzcheck  # noqa: E402


def records(pcap):
    magic = struct.unpack_from('<I', pcap)[0]
    nano = magic == 0xa1b23c4d
    off = 24
    while off + 16 <= len(pcap):
        sec, frac, caplen, wire = struct.unpack_from('<IIII', pcap, off)
        yield (sec, frac if nano else frac * 1000), pcap[off + 16:off + 16 + caplen], wire
        off += 16 + caplen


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
    sys.exit(main(sys.argv[1], sys.argv[2]))
