"""The tree matcher agrees with tcpdump on the same filters.

Packets are made with scapy and written to a pcap; tcpdump -r with each filter
names the packets it keeps, and tressel_cli match decides the same packets
from header records built here from the scapy fields.
"""
import os
import random
import subprocess
import sys
import tempfile

from scapy.all import ARP, ICMP, IP, TCP, UDP, Ether, IPv6, Raw, wrpcap

CLI = os.path.join(os.environ["SUITE_BINARY_DIR"], "tools", "test", "tressel_cli")

FILTERS = [
    "host 10.0.0.1",
    "src host 10.0.0.1",
    "dst host 10.0.0.2 or 10.0.0.3",
    "src and dst net 10.0.0.0/8",
    "net 10.1",
    "net 192.168.0.0 mask 255.255.0.0",
    "not host 10.0.0.1",
    "port 80",
    "tcp port 80",
    "udp dst port 53",
    "src port 1024 or 443",
    "portrange 1000-2000",
    "tcp portrange 20-25",
    "tcp",
    "udp",
    "icmp",
    "ip",
    "ip6",
    "host fe80::1",
    "ip6 net 2001:db8::/32",
    "src net 2001:db8:0:1::/64 and tcp",
    "ether host 00:11:22:33:44:55",
    "ether src 66:77:88:99:aa:bb and not tcp",
    "not (port 80 or port 443) and ip",
    "host 10.0.0.1 and (port 22 or 80)",
    "tcp and not src port 80",
]

MACS = ["00:11:22:33:44:55", "66:77:88:99:aa:bb", "02:00:00:00:00:01"]
V4 = ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.1.2.3", "192.168.7.7", "172.16.0.9"]
V6 = ["fe80::1", "fe80::2", "2001:db8::5", "2001:db8:0:1::9", "2001:db9::1"]
PORTS = [22, 25, 53, 80, 443, 999, 1000, 1500, 2000, 2001, 1024, 40000]


def make_packets(rng):
    pkts, records = [], []
    for _ in range(300):
        smac, dmac = rng.choice(MACS), rng.choice(MACS)
        kind = rng.choice(["v4", "v4", "v6", "arp"])
        eth = Ether(src=smac, dst=dmac)
        rec = {"smac": smac, "dmac": dmac}
        if kind == "arp":
            pkt = eth / ARP(psrc="192.0.2.1", pdst="192.0.2.2")
            rec["eth"] = "0x0806"
        else:
            if kind == "v4":
                src, dst = rng.choice(V4), rng.choice(V4)
                l3 = IP(src=src, dst=dst)
            else:
                src, dst = rng.choice(V6), rng.choice(V6)
                l3 = IPv6(src=src, dst=dst)
            rec["src"], rec["dst"] = src, dst
            l4kind = rng.choice(["tcp", "udp", "icmp"])
            if l4kind == "icmp" and kind == "v4":
                l4 = ICMP()
                rec["l4"] = 1
            elif l4kind == "icmp":
                l4 = UDP(sport=rng.choice(PORTS), dport=rng.choice(PORTS))
                l4kind = "udp"
            if l4kind in ("tcp", "udp"):
                sport, dport = rng.choice(PORTS), rng.choice(PORTS)
                l4 = (TCP if l4kind == "tcp" else UDP)(sport=sport, dport=dport)
                rec["l4"] = 6 if l4kind == "tcp" else 17
                rec["sport"], rec["dport"] = sport, dport
            pkt = eth / l3 / l4 / Raw(b"x" * 8)
        # The timestamp names the packet in tcpdump's output.
        pkt.time = 1_000_000 + len(pkts)
        pkts.append(pkt)
        records.append(" ".join(f"{k}={v}" for k, v in rec.items()))
    return pkts, records


def tcpdump_keeps(pcap, flt, count):
    out = subprocess.run(["tcpdump", "-nn", "-tt", "-r", pcap, flt], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"tcpdump failed on {flt!r}: {out.stderr}")
    kept = [0] * count
    for line in out.stdout.splitlines():
        if line[:1].isdigit():
            kept[int(line.split(".")[0]) - 1_000_000] = 1
    return kept


def tressel_keeps(records, flt):
    out = subprocess.run([CLI, "match", flt], input="\n".join(records) + "\n", capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"tressel_cli failed on {flt!r}: {out.stderr}")
    return [int(x) for x in out.stdout.split()]


def main():
    rng = random.Random(7)
    pkts, records = make_packets(rng)
    failures = 0
    with tempfile.TemporaryDirectory(prefix="tressel-oracle-") as tmp:
        pcap = os.path.join(tmp, "mix.pcap")
        wrpcap(pcap, pkts)
        for flt in FILTERS:
            want = tcpdump_keeps(pcap, flt, len(pkts))
            got = tressel_keeps(records, flt)
            if want != got:
                failures += 1
                bad = [i for i in range(len(pkts)) if want[i] != got[i]][:3]
                for i in bad:
                    print(f"{flt!r}: packet {i + 1} tcpdump={want[i]} tressel={got[i]} record: {records[i]}")
            elif sum(want) in (0, len(pkts)):
                failures += 1
                print(f"{flt!r}: the sample does not tell matches from misses")
    print(f"{len(FILTERS)} filters, {len(pkts)} packets, {failures} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
