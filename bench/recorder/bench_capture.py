"""The generated capture the recorder's benchmarks read: Ethernet/IPv4
UDP and TCP records of 64 to 1,514 bytes."""
import struct


def frame(i):
    """UDP or TCP over IPv4, 64 to 1,514 bytes."""
    size = 64 + (i * 733) % 1451
    eth = bytes.fromhex('020000000002020000000001') + b'\x08\x00'
    if i % 2:
        l4 = struct.pack('!HHHH', 1024 + i % 1000, 53, size - 34, 0)
        proto = 17
    else:
        l4 = struct.pack('!HHIIBBHHH', 30000 + i % 2000, 443, i, 0, 0x50, 0x18, 512, 0, 0)
        proto = 6
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, size - 14, i & 0xffff, 0, 64, proto, 0, bytes([10, 0, i % 256, 1]),
                     bytes([192, 168, 0, 1]))
    body = eth + ip + l4
    return body + bytes(size - len(body))


def make_input(path, count):
    with open(path, 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        shapes = [frame(k) for k in range(4096)]
        for i in range(count):
            p = shapes[i % 4096]
            f.write(struct.pack('<IIII', 1700000000 + i // 10000, (i % 10000) * 100, len(p), len(p)) + p)
