#!/usr/bin/python3
"""Speed of the flow table's L7 side, run in turns, medians of RUNS runs:

1. orbixhx --l7 on a mixed pcap against lumo_probe classify on the same file
   (output to a file in the work directory);
2. flow export: orbixhx --zmq (JSON, TLV) to a reading collector against the
   same run without export, and a raw pyzmq PUB sending the same messages;
3. rule lookup per packet with 0 and with 500 rules (hx_rules_bench).

usage: l7_bench.py BUILD_DIR WORK_DIR [RUNS]"""
import os
import statistics
import struct
import subprocess
import sys
import time

import zmq
from scapy.all import DNS, DNSQR, ICMP, IP, TCP, UDP, Ether, Raw

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "hx"))
import test_hx_export as export_checks  # noqa: E402  (its collector)

BUILD, WORK = sys.argv[1], sys.argv[2]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
ORBIXHX = os.path.join(BUILD, "tools", "test", "orbixhx")
PROBE = os.path.join(BUILD, "tools", "test", "lumo_probe")
ENV = dict(os.environ, LUMO_LIB_PATH=os.path.join(BUILD, "dpi", "liblumo.so.6.1.0"))
E = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")


def write_pcap(path, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("=IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i, fr in enumerate(frames):
            f.write(struct.pack("=IIII", 1700000000 + i // 100000, i % 100000 * 10, len(fr), len(fr)) + fr)


def rules_bench():
    subprocess.run([os.path.join(BUILD, "bench", "hx_rules_bench"), "--benchmark_repetitions=%d" % RUNS,
                    "--benchmark_report_aggregates_only=true"], check=True)


def mixed(path, flows=2000, per_flow=500):
    kinds = []
    for i in range(flows):
        a, b = "10.%d.%d.1" % (i >> 8, i & 255), "10.200.%d.%d" % (i >> 8, i & 255)
        k = i % 4
        if k == 0:
            p = E / IP(src=a, dst=b) / TCP(sport=20000 + i, dport=80, flags="PA") / Raw(
                b"GET /x HTTP/1.1\r\nHost: h%d.example\r\n\r\n" % i)
        elif k == 1:
            p = E / IP(src=a, dst=b) / UDP(sport=20000 + i, dport=53) / DNS(qd=DNSQR(qname="n%d.example" % i))
        elif k == 2:
            p = E / IP(src=a, dst=b) / UDP(sport=20000 + i, dport=30000 + i) / Raw(b"\x8f\x13zz" * 10)
        else:
            p = E / IP(src=a, dst=b) / ICMP() / Raw(b"ping" * 8)
        kinds.append(bytes(p))
    write_pcap(path, [kinds[j % flows] for j in range(flows * per_flow)])
    return flows * per_flow


def timed(args, out, env=ENV):
    start = time.monotonic()
    with open(out, "w") as f:
        subprocess.run(args, stdout=f, stderr=subprocess.DEVNULL, env=env, check=True)
    return time.monotonic() - start


def median(fn):
    return statistics.median(fn() for _ in range(RUNS))


def Collector():
    return export_checks.Collector(rcvhwm=0)


def raw_pub(messages):
    """The same messages through a plain PUB, to a plain SUB, CURVE alike."""
    c = Collector()
    ctx = zmq.Context()
    s = ctx.socket(zmq.PUB)
    s.sndhwm = 0
    pub, sec = zmq.curve_keypair()
    s.curve_serverkey, s.curve_publickey, s.curve_secretkey = c.public, pub, sec
    s.connect(c.endpoint)
    time.sleep(0.3)
    start = time.monotonic()
    for m in messages:
        s.send_multipart(m)
    while len(c.messages) < len(messages) and time.monotonic() - start < 30:
        time.sleep(0.001)
    took = time.monotonic() - start
    s.close(linger=0)
    ctx.term()
    c.close()
    return took


def main():
    os.makedirs(WORK, exist_ok=True)
    mix = os.path.join(WORK, "l7mix.pcap")
    n = mixed(mix)
    out = os.path.join(WORK, "out.txt")
    t_hx = median(lambda: timed([ORBIXHX, "--l7", mix], out))
    t_probe = median(lambda: timed([PROBE, "classify", mix], out))
    print(f"mixed pcap, {n} packets: orbixhx --l7 {n / t_hx / 1e3:.0f} kpps ({t_hx:.2f} s), "
          f"lumo_probe classify {n / t_probe / 1e3:.0f} kpps ({t_probe:.2f} s), table/probe time {t_hx / t_probe:.2f}")

    flows = 100000
    many = os.path.join(WORK, "flows.pcap")
    frames = []
    for i in range(flows):
        udp = struct.pack("!HHHH", 10000 + i % 50000, 53000, 12, 0) + b"data"
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                         bytes([10, 2 + i // 50000, 0, 1]), bytes([10, 3, 0, 1]))
        frames.append(bytes.fromhex("0200000000020200000000010800") + ip + udp)
    write_pcap(many, frames)
    t_plain = median(lambda: timed([ORBIXHX, "--l7", many], out))
    for fmt in ("json", "tlv"):
        times, sizes, msgs = [], [], None
        for _ in range(RUNS):
            c = Collector()
            times.append(timed([ORBIXHX, "--l7", "--zmq", c.endpoint, "--zmq-key", c.public.decode(), "--" + fmt,
                                "--zmq-wait", "300", many], out) - 0.3)
            c.close(quiet_s=0.3)
            decode = export_checks.json_records if fmt == "json" else export_checks.tlv_records
            records = sum(len(decode(m[1])) for m in c.messages)
            sizes.append(sum(len(m[1]) for m in c.messages) / max(records, 1))
            msgs = c.messages
        t = statistics.median(times) - t_plain
        t_raw = median(lambda: raw_pub(msgs))
        print(f"export {fmt}: {flows / t / 1e3:.0f} k flows/s added to the table run "
              f"({statistics.median(sizes):.0f} bytes per flow, {len(msgs)} messages received); "
              f"raw PUB of the same messages {flows / t_raw / 1e3:.0f} k flows/s")

    rules_bench()

if __name__ == "__main__":
    main()
