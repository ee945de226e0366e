"""`lumo_probe classify` prints for each flow the verdict it gets at the end
of the file, which the JSON records (every flow kept to the end) show,
though it packs away the record of a flow that sits idle. The cases where the
two could part: an unknown UDP exchange between two hosts that, later in the
file but stamped earlier, speak BitTorrent (at the end of the file the
library classifies the exchange from the peers the BitTorrent flow cached),
and a flow resumed after its record was packed away, also into room that
resumed flows gave back. A capture read from a pipe prints the same lines as
the file."""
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
        failures.append(f"{what}:\n  got  {str(got)[:300]}\n  want {str(want)[:300]}")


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


def idle_then_resumed(path):
    """An HTTP request whose Host line comes after 4,200 other connections
    have each sent a SYN: the request's flow sits idle meanwhile, long enough
    for lumo_probe to pack its record away, and is classified by the Host
    line once resumed."""
    c, s = "10.9.1.1", "10.9.1.2"
    e = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    packets = [e / IP(src=c, dst=s) / TCP(sport=40001, dport=80, flags="S", seq=1),
               e / IP(src=s, dst=c) / TCP(sport=80, dport=40001, flags="SA", seq=100, ack=2),
               e / IP(src=c, dst=s) / TCP(sport=40001, dport=80, flags="A", seq=2, ack=101)]
    first = b"GET /search HTTP/1.1\r\nUser-Agent: probe\r\n"
    packets.append(e / IP(src=c, dst=s) / TCP(sport=40001, dport=80, flags="PA", seq=2, ack=101) / Raw(first))
    # Connections that are never answered: the library waits on each.
    for n in range(4200):
        packets.append(e / IP(src="10.9.2.%d" % (1 + n % 200), dst=s) / TCP(sport=20000 + n, dport=8000, flags="S"))
    second = b"Host: www.google.com\r\nAccept: */*\r\n\r\n"
    packets.append(e / IP(src=c, dst=s) / TCP(sport=40001, dport=80, flags="PA", seq=2 + len(first), ack=101) /
                   Raw(second))
    answer = b"HTTP/1.1 200 OK\r\nServer: gws\r\nContent-Length: 0\r\n\r\n"
    packets.append(e / IP(src=s, dst=c) / TCP(sport=80, dport=40001, flags="PA", seq=101,
                                              ack=2 + len(first) + len(second)) / Raw(answer))
    for n, p in enumerate(packets):
        p.time = 1000 + n / 1000
    wrpcap(path, packets)


def rooms_reused(path):
    """Requests A and B sit idle until packed away and resume; then C and D,
    alike, are packed away into the room A and B gave back, and resume in
    turn. Each is classified by its late Host line."""
    s = "10.9.1.2"
    e = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    first = b"GET /search HTTP/1.1\r\nUser-Agent: probe\r\n"
    second = b"Host: www.google.com\r\nAccept: */*\r\n\r\n"
    packets = []

    def start(n):
        c, port = "10.9.3.%d" % n, 40000 + n
        packets.extend([e / IP(src=c, dst=s) / TCP(sport=port, dport=80, flags="S", seq=1),
                        e / IP(src=s, dst=c) / TCP(sport=80, dport=port, flags="SA", seq=100, ack=2),
                        e / IP(src=c, dst=s) / TCP(sport=port, dport=80, flags="A", seq=2, ack=101),
                        e / IP(src=c, dst=s) / TCP(sport=port, dport=80, flags="PA", seq=2, ack=101) / Raw(first)])

    def finish(n):
        c, port = "10.9.3.%d" % n, 40000 + n
        packets.append(e / IP(src=c, dst=s) / TCP(sport=port, dport=80, flags="PA", seq=2 + len(first), ack=101) /
                       Raw(second))

    def idle(base):
        for n in range(4200):
            packets.append(e / IP(src="10.%d.%d.%d" % (base, n // 200, 1 + n % 200), dst=s) /
                           TCP(sport=20000 + n, dport=8000, flags="S"))

    start(1), start(2), idle(10), finish(1), finish(2)
    start(3), start(4), idle(11), finish(3), finish(4)
    for n, p in enumerate(packets):
        p.time = 1000 + n / 1000
    wrpcap(path, packets)


def same_as_records(name, path):
    """Each text line against the JSON record of its flow (records keep every
    flow's state to the end)."""
    lines = [line.split("\t") for line in probe(path).splitlines()]
    records = json.loads(probe("--json", path))
    check(f"{name}: flows", [(f[2], f[4]) for f in lines],
          [(str(r["src_port"]), str(r["dst_port"])) for r in records])
    for f, rec in zip(lines, records):
        # An unknown flow's record carries no confidence.
        confidence = list(rec["lumo"].get("confidence", {}).values()) or ["Unknown"]
        check(f"{name}: {f[2]} -> {f[4]} as in the record", (f[5], f[7]), (rec["lumo"]["proto"], *confidence))
    return lines


def main():
    work = tempfile.TemporaryDirectory()
    peers = os.path.join(work.name, "cached_peers.pcap")
    cached_peers(peers)
    lines = same_as_records("cached peers", peers)
    check("exchange from the cached peers", [f[5] for f in lines if f[4] == "50000"], ["BitTorrent"])

    idle = os.path.join(work.name, "idle_then_resumed.pcap")
    idle_then_resumed(idle)
    lines = same_as_records("idle then resumed", idle)
    check("request classified by its late Host line", [f[5] for f in lines if f[2] == "40001"], ["HTTP.Google"])

    reused = os.path.join(work.name, "rooms_reused.pcap")
    rooms_reused(reused)
    lines = same_as_records("rooms reused", reused)
    check("requests resumed from reused room", [f[5] for f in lines if f[4] == "80"], ["HTTP.Google"] * 4)

    for path in (peers, idle, os.path.join(HERE, "fixtures", "lumo_lab.pcap")):
        with open(path, "rb") as f:
            piped = probe("/dev/stdin", stdin=f)
        check(f"{os.path.basename(path)} from a pipe", piped, probe(path))
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
