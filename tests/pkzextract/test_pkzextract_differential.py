#!/usr/bin/python3
# ctest: processors 4
"""Generated filters against tcpdump: several hundred expressions (hosts,
nets, ports, protocols, vlan, IPv6, TCP flags, header bytes, MAC addresses,
negation and nesting) are extracted from a pcap store and a pkz store over
several time ranges, and from single stored files with their indexes. Every
extraction must hold exactly the packets tcpdump selects over the same
range: over the stored packets for filters that name tags (vlan, mpls), and
over a copy with the tags removed for the others, which look through VLAN,
MPLS and PPPoE headers as the index does."""
import json
import os
import random
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exactness import (ARP_ONLY, MACS, PKZX, PORTS, STORE, V4, V6, failures, names_tags, read_pcap,  # noqa: E402
                       run_test, stripped_copy, tcpdump_times, traffic, usec_of, write_pcap)

FILTERS = 320
START = 1797170395  # five seconds before a 600-second slot boundary
GAP_US = 4000
COUNT = 3000


def primitive(rng):
    v4, v6, mac, port = rng.choice(V4), rng.choice(V6), rng.choice(MACS), rng.choice(PORTS)
    pool = [
        f"host {v4}", f"src host {v4}", f"dst host {v4}", f"ip host {v4}", f"host {ARP_ONLY}",
        "net 10.1.1.0/24", "net 10.1.0.0/16", "src net 10.1.2.0/24", "dst net 192.168.0.0/16",
        "net 10.1.1.0 mask 255.255.255.0", f"ip src {v4}",
        f"host {v6}", f"ip6 host {v6}", f"src host {v6}", "net 2001:db8:1::/48", "ip6 net 2001:db8::/32",
        f"port {port}", f"src port {port}", f"dst port {port}", f"tcp port {port}", f"udp port {port}",
        f"sctp port {port}", "portrange 20-80", "tcp portrange 50-450", "udp src portrange 1-100",
        "tcp", "udp", "icmp", "sctp", "ip", "ip6", "arp", "ip proto 17", "ip proto 6", "ip6 proto 17",
        "ip6 proto 6", "proto 6", "proto 17", "ip6 proto 50", "ip proto 1",
        f"ether host {mac}", f"ether src {mac}", f"ether dst {mac}", "ether proto 0x0806",
        "ether proto 0x0800", "ether proto 0x86dd", "ether proto 0x88cc",
        "vlan", "vlan 10", "vlan 20", "mpls", "mpls 101",
        "tcp[13] & 2 != 0", "tcp[13] & 0x12 = 0x12", "tcp[tcpflags] & tcp-fin != 0", "ip[8] > 100",
        "ip[6] & 0x20 != 0", "icmp[0] = 8", "udp[1] = 53", "ip6[6] = 17",
        "less 100", "greater 300",
    ]
    return rng.choice(pool)


def expression(rng, depth=0):
    r = rng.random()
    if depth >= 3 or r < 0.35:
        e = primitive(rng)
    elif r < 0.5:
        return "not " + wrap(expression(rng, depth + 1))
    else:
        op = rng.choice(["and", "or"])
        e = f"{wrap(expression(rng, depth + 1))} {op} {wrap(expression(rng, depth + 1))}"
    return e


def wrap(e):
    return e if " " not in e or e.startswith("(") and e.endswith(")") and e.count("(") == 1 else f"({e})"


def body(tmp):
    src = os.path.join(tmp, "src.pcap")
    write_pcap(src, traffic(COUNT, START, GAP_US))
    plain = os.path.join(tmp, "stripped.pcap")
    stripped_copy(src, plain)
    _, recs = read_pcap(src)
    by_time = {usec_of(r): r for r in recs}
    assert len(by_time) == len(recs)

    stores = {}
    for name, extra in (("pcap", []), ("pkz", ["-z"])):
        tl = os.path.join(tmp, name, "timeline")
        subprocess.run([STORE, "-n", "400"] + extra + [src, os.path.join(tmp, name, "st"), tl],
                       check=True, capture_output=True)
        stores[name] = tl
    # One stored file of each kind for single-file runs, and its packets.
    singles = []
    for name, ext in (("pcap", ".pcap"), ("pkz", ".pkz")):
        for root, _, files in sorted(os.walk(os.path.join(tmp, name, "st"))):
            picked = sorted(f for f in files if f.endswith(ext))
            if len(picked) > 1:
                singles.append(os.path.join(root, picked[1]))
                break
    single_times = {}
    for path in singles:
        plain_file = path + ".plain"
        if path.endswith(".pkz"):
            subprocess.run([os.path.join(os.path.dirname(PKZX), "..", "pkzdecompress", "pkzdecompress"),
                            "-i", path, "-o", plain_file], check=True, capture_output=True)
        else:
            shutil.copy(path, plain_file)
        single_times[path] = {usec_of(r) for r in read_pcap(plain_file)[1]}

    first, last = usec_of(recs[0]), usec_of(recs[-1])
    ranges = [
        (first - 1000000, last + 1000000),               # everything
        (first + 3000000, first + 7000000),              # across the slot boundary
        (first + 800123, first + 1300000),               # inside one file
        (usec_of(recs[500]), usec_of(recs[1700])),       # bounds on packets, both kept
    ]

    rng = random.Random(2024)
    filters, seen = [], set()
    while len(filters) < FILTERS:
        e = expression(rng)
        if e in seen:
            continue
        seen.add(e)
        judge = src if names_tags(e) else plain
        times = tcpdump_times(judge, e)
        if times is None:
            continue
        filters.append((e, times))

    def arg(us):
        return "%d.%09d" % (us // 1000000, us % 1000000 * 1000)

    jobs = []
    for i, (expr, times) in enumerate(filters):
        kind = ("pcap", "pkz")[i % 2]
        b, e = ranges[i % len(ranges)]
        want = sorted(t for t in times if b <= t <= e)
        jobs.append((expr, ["-t", stores[kind], "-b", arg(b), "-e", arg(e)], want, kind, i % len(ranges)))
        if i % 4 == 0:
            path = singles[(i // 4) % len(singles)]
            want = sorted(t for t in times if t in single_times[path])
            jobs.append((expr, ["-a", path, "-i", path + ".idx"], want, "file", os.path.basename(path)))

    def run(job):
        expr, where, want, kind, rng_id = job
        out = os.path.join(tmp, "out-%d.pcap" % (hash((expr, kind, rng_id)) & 0xffffffff))
        r = subprocess.run([PKZX] + where + ["-f", expr, "-o", out, "-j", "-u", "root", "-0"],
                           capture_output=True, text=True)
        problem = None
        try:
            summary = json.loads(r.stdout)
        except ValueError:
            summary = {}
        if r.returncode != 0 or "error" in summary:
            problem = "status %d %s %s" % (r.returncode, r.stdout, r.stderr[-300:])
        else:
            got = read_pcap(out)[1]
            times = [usec_of(g) for g in got]
            if times != want:
                extra = sorted(set(times) - set(want))[:5]
                missing = sorted(set(want) - set(times))[:5]
                problem = "%d packets, want %d; extra %s missing %s" % (len(times), len(want), extra, missing)
            elif any(g[4] != by_time[usec_of(g)][4] for g in got):
                problem = "packet bytes differ from the stored packets"
        if os.path.exists(out):
            os.unlink(out)
        return None if problem is None else "%s [%s, range %s]: %s" % (expr, kind, rng_id, problem)

    with ThreadPoolExecutor(max_workers=6) as pool:
        for res in pool.map(run, jobs):
            if res:
                failures.append(res)
    # How far the index took part: the verdicts of a sample of the filters.
    classes = {}
    for expr, _ in filters[::8]:
        r = subprocess.run([PKZX, "-c", "1", "-f", expr], capture_output=True, text=True)
        level = json.loads(r.stdout)["level"] if r.returncode == 0 else "?"
        classes[level] = classes.get(level, 0) + 1
    print("filters %d, runs %d, verdict levels %s, packets kept in all %d" %
          (len(filters), len(jobs), classes, sum(len(j[2]) for j in jobs)))
    if classes.get("2", 0) + classes.get("1", 0) < len(filters[::8]) // 4:
        failures.append("too few filters used the index: %s" % classes)


def main():
    run_test(body, "pkzx_differential_")


if __name__ == "__main__":
    main()
