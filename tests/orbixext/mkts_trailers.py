"""Writes pcap files of frames carrying outside timestamps and, beside them,
the times and lengths a reader must report, computed here from the trailer
layouts alone.  Usage: /usr/bin/python3 mkts_trailers.py OUT_DIR TZ_NAME

metawatch.pcap  16-byte trailers {sub-ns word, sec, nsec, flags, device id, port}
ixia.pcap       19-byte trailers, seconds in local time of TZ_NAME
arista.pcap     a frame before any key-frame, a key-frame, tick counters above
                and below the key-frame's, a 0xD28B header frame
expected.txt    one line per delivered frame: file index caplen len sec usec ns dev port
"""
import struct
import sys
from datetime import datetime
from zoneinfo import ZoneInfo

from scapy.all import Ether, IP, UDP, Raw

out, tzname = sys.argv[1], sys.argv[2]
tz = ZoneInfo(tzname)
expected = []


def write_pcap(name, records):
    """records: (bytes, wire_len) with the captured bytes as given."""
    with open(f"{out}/{name}", "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, (data, wire) in enumerate(records):
            f.write(struct.pack("<IIII", 1700000000 + i, 0, len(data), wire))
            f.write(data)


def base(n=60):
    return bytes(Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(src="10.0.0.1", dst="10.0.0.2")
                 / UDP(sport=1, dport=2) / Raw(b"p" * n))


# Metawatch.
recs = []
for i, (sec, ns, flags, dev, port, word) in enumerate([
        (1800000000, 123456789, 1, 0x1234, 7, 0x80000000),
        (1800000001, 999999999, 0, 2, 255, 0)]):
    frame = base(40 + i) + struct.pack(">IIIBHB", word, sec, ns, flags, dev, port)
    recs.append((frame, len(frame)))
    expected.append(("metawatch", i, len(frame) - 16, len(frame) - 16, sec, ns // 1000,
                     sec * 10**9 + ns, dev, port))
sliced = base(80) + bytes(16)
recs.append((sliced[:100], len(sliced)))  # caplen below len: left as it is
expected.append(("metawatch", 2, 100, len(sliced), 1700000002, 0, 0, 0, 0))
recs.append((b"\x02" * 20, 20))  # too short to hold a header and a trailer
expected.append(("metawatch", 3, 20, 20, 1700000003, 0, 0, 0, 0))
write_pcap("metawatch.pcap", recs)

# IXIA: one winter and one summer time, local seconds of TZ_NAME.
recs = []
for i, (y, mo) in enumerate([(2026, 1), (2026, 7)]):
    utc = int(datetime(y, mo, 15, 12, 0, 0, tzinfo=ZoneInfo("UTC")).timestamp())
    local = utc + int(datetime.fromtimestamp(utc, tz).utcoffset().total_seconds())
    ns = 250000000 + i
    trailer = b"\x00\x00" + struct.pack(">II", local, ns) + b"\x00" + b"\xaf\x12" + bytes(6)
    frame = base(50) + trailer
    recs.append((frame, len(frame)))
    expected.append(("ixia", i, len(frame) - 19, len(frame) - 19, utc, ns // 1000, utc * 10**9 + ns, 0, 0))
bad = base(50) + b"\x00\x00" + struct.pack(">II", 1, 2) + b"\x00" + b"\xae\x12" + bytes(6)
recs.append((bad, len(bad)))  # marker byte 11 is not 0xAF: unchanged
expected.append(("ixia", 2, len(bad), len(bad), 1700000002, 0, 0, 0, 0))
write_pcap("ixia.pcap", recs)

# Arista.
recs = []
frame = base(30) + struct.pack(">I", 5000)
recs.append((frame, len(frame)))  # before any key-frame: time 0
expected.append(("arista", 0, len(frame) - 4, len(frame) - 4, 0, 0, 0, 0, 0))
ref_ticks, ref_ns = 1000000, 1800000000 * 10**9 + 500
payload = bytes(4) + struct.pack(">IQ", ref_ticks, ref_ns) + bytes(34)
key = bytes(Ether(src="02:00:00:00:00:09", dst="ff:ff:ff:ff:ff:ff") / IP(src="10.0.0.9", dst="10.0.0.255", proto=253)
            / Raw(payload))
recs.append((key, len(key)))  # key-frame: not delivered
for idx, ticks in [(2, ref_ticks + 350000), (3, ref_ticks - 10), (4, 0xFFFFFFF0)]:
    frame = base(30) + struct.pack(">I", ticks)
    recs.append((frame, len(frame)))
    delta = (ticks - ref_ticks) % 2**32
    t = ref_ns + int(float(delta) * 2.857)
    expected.append(("arista", idx, len(frame) - 4, len(frame) - 4, t // 10**9, (t % 10**9) // 1000, t, 0, 0))
hdr = (bytes.fromhex("020000000002020000000001") + b"\xd2\x8b" + bytes(4) + struct.pack(">II", 1800000123, 456789)
       + b"\x08\x00")
frame = hdr + bytes(base(30))[14:]
recs.append((frame, len(frame)))
expected.append(("arista", 5, len(frame), len(frame), 1800000123, 456, 1800000123 * 10**9 + 456789, 0, 0))
write_pcap("arista.pcap", recs)

with open(f"{out}/expected.txt", "w") as f:
    for e in expected:
        f.write(" ".join(str(x) for x in e) + "\n")
