"""Builds WORK/mixed.pcap for the DPI benchmarks: every *.pcap of WORK (live
captures, Ethernet frames) copied COPIES times on distinct address pairs,
plus as many flows of random first payloads (TCP and UDP), each flow's
packets kept together. Writes the packet count to WORK/count and the number
of flows (protocol and both address/port pairs) to WORK/flows.

Usage: mix_captures.py WORK COPIES"""
import glob, os, random, struct, sys
work, copies = sys.argv[1], int(sys.argv[2])
records = []
for path in sorted(glob.glob(os.path.join(work, "*.pcap"))):
    data = open(path, "rb").read()
    at = 24
    flow = []
    while at + 16 <= len(data):
        caplen = struct.unpack("<I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        # Whole datagrams only: a later fragment has no ports.
        if len(frame) > 38 and frame[12:14] == b"\x08\x00" and frame[23] in (6, 17) \
                and not struct.unpack("!H", frame[20:22])[0] & 0x1fff:
            flow.append(frame)
    records.append(flow)
rng = random.Random(1)
out = open(os.path.join(work, "mixed.pcap"), "wb")
out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
n = 0
flows = set()
def write(frame):
    global n
    ihl = (frame[14] & 0x0f) * 4
    a, b = frame[26:30] + frame[14 + ihl:16 + ihl], frame[30:34] + frame[16 + ihl:18 + ihl]
    flows.add((frame[23], min(a, b), max(a, b)))
    out.write(struct.pack("<IIII", 1000 + n // 1000, (n % 1000) * 1000, len(frame), len(frame)) + frame)
    n += 1
for c in range(copies):
    for flow in records:
        # Every copy on its own address pair; the ports stay as captured.
        for frame in flow:
            f = bytearray(frame)
            f[26 + 1] = f[30 + 1] = (c >> 8) & 0xff
            f[26 + 2] = f[30 + 2] = c & 0xff
            write(bytes(f))
    for proto in (6, 17):
        sport, dport = 1024 + rng.randrange(60000), 1 + rng.randrange(65000)
        payload = bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 600)))
        if proto == 6:
            l4 = struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 0x50, 0x18, 65535, 0, 0) + payload
        else:
            l4 = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBHII", 0x45, 0, 20 + len(l4), 0, 0x4000, 64, proto, 0,
                         0x0b000000 | rng.getrandbits(24), 0x0c000000 | rng.getrandbits(24)) + l4
        write(b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip)
print(f"capture: {n} packets")
open(os.path.join(work, "count"), "w").write(str(n))
open(os.path.join(work, "flows"), "w").write(str(len(flows)))
