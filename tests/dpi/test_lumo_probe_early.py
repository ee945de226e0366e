"""`lumo_probe classify` gives a flow up after its last packet in the file
and prints the verdict the flow would get at the end of the file, which the
JSON records (every flow kept to the end) show. The case where the two could
part: an unknown UDP exchange between two hosts that, later in the file but
stamped earlier, speak BitTorrent; at the end of the file the library
classifies the exchange from the peers the BitTorrent flow cached. A capture
read from a pipe (read once, every flow kept to the end) prints the same
lines as the file."""
import json
import os
import subprocess
import sys
import tempfile

from scapy.all import IP, TCP, UDP, Ether, Raw, wrpcap  # noqa: E402

PROBE = os.path.join(os.environ["SUITE_BINARY_DIR"], "tools/test/lumo_probe")
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}:\n  got  {got}\n  want {want}")


def probe(*args, stdin=None):
    r = subprocess.run([PROBE, "classify", *args], stdin=stdin, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"lumo_probe classify {args} exited {r.returncode}: {r.stderr}")
    return r.stdout


def cached_peers(path):
    c, s = "10.9.0.1", "10.9.0.2"
    packets = []

    def add(p, t):
        p.time = t
        packets.append(Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / p)

    add(IP(src=c, dst=s) / UDP(sport=40000, dport=50000) / Raw(bytes(range(7, 90))), 1002.0)
    add(IP(src=s, dst=c) / UDP(sport=50000, dport=40000) / Raw(bytes(range(9, 70))), 1002.1)
    hello = b"\x13BitTorrent protocol" + bytes(8) + bytes(range(20)) + b"-XX0001-" + bytes(12)
    add(IP(src=c, dst=s) / TCP(sport=41000, dport=6881, flags="S", seq=1), 1001.0)
    add(IP(src=s, dst=c) / TCP(sport=6881, dport=41000, flags="SA", seq=100, ack=2), 1001.1)
    add(IP(src=c, dst=s) / TCP(sport=41000, dport=6881, flags="A", seq=2, ack=101), 1001.2)
    add(IP(src=c, dst=s) / TCP(sport=41000, dport=6881, flags="PA", seq=2, ack=101) / Raw(hello), 1001.3)
    add(IP(src=s, dst=c) / TCP(sport=6881, dport=41000, flags="PA", seq=101, ack=2 + len(hello)) / Raw(hello),
        1001.4)
    wrpcap(path, packets)


def main():
    work = tempfile.TemporaryDirectory()
    peers = os.path.join(work.name, "cached_peers.pcap")
    cached_peers(peers)
    lines = [line.split("\t") for line in probe(peers).splitlines()]
    records = json.loads(probe("--json", peers))
    check("flows", [(f[2], f[4]) for f in lines], [(str(r["src_port"]), str(r["dst_port"])) for r in records])
    for f, rec in zip(lines, records):
        check(f"{f[2]} -> {f[4]} as in the record", (f[5], f[7]),
              (rec["lumo"]["proto"], *rec["lumo"]["confidence"].values()))
    check("exchange from the cached peers", [f[5] for f in lines if f[4] == "50000"], ["BitTorrent"])

    for path in (peers, os.path.join(HERE, "fixtures", "lumo_lab.pcap")):
        with open(path, "rb") as f:
            piped = probe("/dev/stdin", stdin=f)
        check(f"{os.path.basename(path)} from a pipe", piped, probe(path))
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
