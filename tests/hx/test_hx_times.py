#!/usr/bin/python3
"""Packet times past 2038, up to the last second a pcap record can hold
(4294967295): every flow comes back from the flow table, with its counts and
seconds as tshark reads them, through orbixhx and through stovik's export
to a real ZeroMQ collector; idle expiry and IPv4 fragments at the top of the
range."""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_hx_export as hx  # noqa: E402

base, check = hx.base, hx.check
STOVIK = os.path.join(hx.BUILD, "recorder", "stovik")
TOP = 4294967295


def frame(src, dst, proto, l4, ident=0, frag=0, total=None):
    length = 20 + len(l4) if total is None else total
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, length, ident, frag, 64, proto, 0, bytes(src), bytes(dst))
    return bytes.fromhex("020000000002020000000001" "0800") + ip + l4


def udp(sport, dport, data=b"data"):
    return struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data


def write_pcap(path, records):
    """records: (second, frame); the seconds as the unsigned field holds them."""
    with open(path, "wb") as f:
        f.write(struct.pack("=IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for sec, fr in records:
            f.write(struct.pack("=IIII", sec, 0, len(fr), len(fr)) + fr)
    return path


A, B, C, D = [10, 9, 0, 1], [10, 9, 0, 2], [10, 9, 0, 3], [10, 9, 0, 4]


def late_records():
    """Seven flows from just before 2^31 to the last second."""
    tcp = struct.pack("!HHIIBBHHH", 40000, 80, 1, 0, 0x50, 0x02, 1024, 0, 0)
    synack = struct.pack("!HHIIBBHHH", 80, 40000, 9, 2, 0x50, 0x12, 1024, 0, 0)
    icmp = struct.pack("!BBHHH", 8, 0, 0, 7, 1) + b"ping"
    return [
        (2147483647, frame(A, B, 17, udp(1000, 2000))),
        (2147483648, frame(A, B, 17, udp(1000, 2000))),
        (2147483648, frame(A, C, 17, udp(1001, 2001))),
        (3000000000, frame(A, D, 6, tcp)),
        (3000000001, frame(D, A, 6, synack)),
        (4294967294, frame(B, C, 17, udp(1002, 2002))),
        (TOP, frame(C, B, 17, udp(2002, 1002, b"back"))),
        (TOP, frame(B, D, 17, udp(1003, 2003))),
        (TOP, frame(C, D, 1, icmp)),
        (TOP, frame(D, C, 17, udp(1004, 2004, b"x" * 30))),
    ]


def fragments(second):
    """One UDP datagram of 48 payload bytes in three fragments, in order."""
    body = udp(6000, 7000, bytes(range(40)))
    parts = [body[0:16], body[16:32], body[32:48]]
    out = []
    for i, part in enumerate(parts):
        flags = (0x2000 if i < 2 else 0) | (i * 2)
        out.append((second, frame(A, B, 17, part, ident=77, frag=flags, total=20 + len(part))))
    return out


def single_packets(tmp):
    """One packet at each second: a FLOW line and no flow left active."""
    for sec in (2147483647, 2147483648, 3000000000, 4294967294, TOP):
        path = write_pcap(os.path.join(tmp, f"one-{sec}.pcap"), [(sec, frame(A, B, 17, udp(1000, 2000)))])
        flows, stats = base.orbixhx(path)
        check(len(flows) == 1 and flows[0]["end"] == 4 and flows[0]["pkts"] == (1, 0),
              f"one packet at {sec}: {flows}")
        check(stats["STATS"]["active"] == 0 and stats["STATS"]["created"] == 1, f"one packet at {sec}: {stats}")


def against_tshark(tmp):
    path = write_pcap(os.path.join(tmp, "late.pcap"), late_records())
    # No idle or lifetime end: every flow stays to the flush, as tshark sees it.
    flows, stats = base.compare(path, ["--idle", str(TOP), "--lifetime", str(TOP)], False)
    check(len(flows) == 7 and stats["STATS"]["active"] == 0, f"late: {len(flows)} flows, {stats['STATS']}")
    return path


def idle_expiry(tmp):
    # X idles out when Y's packet comes 31 s and 95 s later: before the
    # flush and with reason idle, also in the very last second.
    for first, later in ((2147483640, 2147483671), (4294967200, TOP)):
        path = write_pcap(os.path.join(tmp, f"idle-{first}.pcap"),
                          [(first, frame(A, B, 17, udp(1000, 2000))), (later, frame(C, D, 17, udp(1001, 2001)))])
        flows, stats = base.orbixhx(path, "--idle", "30")
        ends = [(f["key"][1], f["end"]) for f in flows]
        check(ends == [("10.9.0.1", 1), ("10.9.0.3", 4)], f"idle from {first} to {later}: {ends}")
        check(stats["STATS"]["active"] == 0, f"idle from {first}: {stats['STATS']}")


def fragments_at_top(tmp):
    for sec in (4294967294, TOP):
        path = write_pcap(os.path.join(tmp, f"frag-{sec}.pcap"), fragments(sec))
        flows, stats = base.orbixhx(path)
        check(len(flows) == 1 and flows[0]["pkts"] == (3, 0) and flows[0]["bytes"] == (3 * 50, 0),
              f"fragments at {sec}: {flows}")
        # The later fragments are charged through their slot, not looked up.
        check(stats["STATS"]["not_processed"] == 2, f"fragments at {sec}: {stats['STATS']}")


def stovik_export(tmp, src):
    out = os.path.join(tmp, "out")
    log = out + ".log"
    c = hx.Collector()
    r = subprocess.run([STOVIK, "-i", "pcap:" + src, "-o", out, "--dont-change-user", "-I", "-k", "0",
                        "--trace-log", log, "--zmq", c.endpoint, "--zmq-format", "json",
                        "--zmq-encryption-key", c.key], capture_output=True, text=True, timeout=120, env=hx.ENV)
    c.close()
    text = (open(log, errors="replace").read() if os.path.exists(log) else "") + r.stdout + r.stderr
    check(r.returncode == 0, f"stovik failed ({r.returncode}): {text[-2000:]}")
    records = []
    for m in c.messages:
        if hx.header(m[0])[0] == "flow":
            records += hx.json_records(m[1])
    check(len(records) == 7, f"stovik exported {len(records)} of 7 flows")
    hx.compare_records(records, src, "stovik late")
    # tshark's conversation tables count the same flows (one of them ICMP).
    convs = 1
    for kind in ("tcp", "udp"):
        out = subprocess.run(["tshark", "-r", src, "-q", "-z", "conv," + kind], capture_output=True, text=True,
                             check=True).stdout
        convs += sum(" <-> " in line for line in out.splitlines())
    check(len(records) == convs, f"stovik exported {len(records)} flows, tshark has {convs} conversations")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        single_packets(tmp)
        late = against_tshark(tmp)
        idle_expiry(tmp)
        fragments_at_top(tmp)
        stovik_export(tmp, late)
    if hx.failures:
        sys.exit(f"{len(hx.failures)} checks failed")
    print("ok")


if __name__ == "__main__":
    main()
