#!/usr/bin/python3
"""Speed of the flow table's L7 side, run in turns, medians of RUNS runs:

1. orbixhx --l7 on a mixed pcap against lumo_probe classify on the same file
   (output to a file in the work directory; CPU time of each run);
2. flow export: hx_export_bench (JSON, TLV): a table thread's CPU time to
   expire and export 200,000 flows against expiring them alone, and a raw
   libzmq XPUB delivering messages of the same size to the same collector;
3. rule lookup per packet with 0 and with 500 rules (hx_rules_bench).

usage: l7_bench.py BUILD_DIR WORK_DIR [RUNS]"""
import os
import re
import resource
import statistics
import struct
import subprocess
import sys

from scapy.all import DNS, DNSQR, ICMP, IP, TCP, UDP, Ether, Raw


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
    """CPU seconds (user + system) of one run: on a shared machine the wall
    clock mostly measures the neighbours."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(out, "w") as f:
        subprocess.run(args, stdout=f, stderr=subprocess.DEVNULL, env=env, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def median(fn):
    return statistics.median(fn() for _ in range(RUNS))


def main():
    os.makedirs(WORK, exist_ok=True)
    mix = os.path.join(WORK, "l7mix.pcap")
    n = mixed(mix)
    out = os.path.join(WORK, "out.txt")
    t_hx = median(lambda: timed([ORBIXHX, "--l7", mix], out))
    # The default table is sized for 512,000 flows: its bucket array alone
    # does not stay in cache. The same run with a table sized for the file.
    t_small = median(lambda: timed([ORBIXHX, "--l7", "--max-flows", "4096", mix], out))
    t_probe = median(lambda: timed([PROBE, "classify", mix], out))
    print(f"mixed pcap, {n} packets: orbixhx --l7 {n / t_hx / 1e3:.0f} kpps ({t_hx:.2f} s), with --max-flows 4096 "
          f"{n / t_small / 1e3:.0f} kpps ({t_small:.2f} s), lumo_probe classify {n / t_probe / 1e3:.0f} kpps "
          f"({t_probe:.2f} s); table/probe time {t_hx / t_probe:.2f}, sized table/probe {t_small / t_probe:.2f}")

    # Export: one table thread's CPU time per flow (hx_export_bench, its own
    # collector thread), median of RUNS runs per format.
    for fmt in ("json", "tlv"):
        lines = []
        for _ in range(RUNS):
            r = subprocess.run([os.path.join(BUILD, "bench", "hx_export_bench"), "200000", fmt], env=ENV,
                               capture_output=True, text=True, check=True)
            lines.append(r.stdout.strip().splitlines()[-1])
        def num(line, pattern):
            m = re.search(pattern, line)
            return float(m.group(1)) if m else 0.0
        whole = [num(x, r"(\d+) k flows/s the whole flush") for x in lines]
        mid = lines[whole.index(statistics.median_low(whole))]
        print(f"export {fmt}, median of {RUNS} by whole-flush rate: {mid}")

    rules_bench()

if __name__ == "__main__":
    main()
