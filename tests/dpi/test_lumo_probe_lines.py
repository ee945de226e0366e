"""`lumo_probe classify` prints a flow the library has finished with as it
stands at the end of the file, as the JSON records (which keep every flow's
state to the end) do: for every flow the text line and the record name the
same protocol and the same risks. Captures: fixtures/lumo_lab.pcap and
fixtures/quic_answered.pcap (a QUIC connection between real client and
server, recorded in the live web check: settled at its first packet, then
answered, which tshark confirms; a one-way verdict must not outlive the
answer), and the same exchange moved to IPv6 with equal ports on both sides,
where only the server's address tells a reply, with and without the server's
packets."""
import json
import os
import subprocess
import sys
import tempfile

from scapy.all import IPv6, UDP, Ether, Raw, rdpcap, wrpcap  # noqa: E402

PROBE = os.path.join(os.environ["SUITE_BINARY_DIR"], "tools/test/lumo_probe")
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}:\n  got  {got}\n  want {want}")


def probe(*args):
    r = subprocess.run([PROBE, "classify", *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"lumo_probe classify {args} exited {r.returncode}: {r.stderr}")
    return r.stdout


def equal_ports_v6(quic, work):
    """The QUIC exchange on fd00::1 <-> fd00::2, port 4443 on both sides:
    answered, and with the server's packets left out."""
    both = []
    for p in rdpcap(quic):
        if UDP not in p:
            continue
        client = p[UDP].dport == 4443
        src, dst = ("fd00::1", "fd00::2") if client else ("fd00::2", "fd00::1")
        q = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IPv6(src=src, dst=dst) / \
            UDP(sport=4443, dport=4443) / Raw(bytes(p[UDP].payload))
        q.time = p.time
        both.append(q)
    paths = {}
    for name, packets in (("v6_answered.pcap", both), ("v6_one_way.pcap", [q for q in both if q[IPv6].src == "fd00::1"])):
        paths[name] = os.path.join(work, name)
        wrpcap(paths[name], packets)
    return paths


def main():
    quic = os.path.join(HERE, "fixtures", "quic_answered.pcap")
    work = tempfile.TemporaryDirectory()
    v6 = equal_ports_v6(quic, work.name)
    paths = {name: os.path.join(HERE, "fixtures", name) for name in ("lumo_lab.pcap", "quic_answered.pcap")}
    paths.update(v6)
    for name, path in paths.items():
        lines = [line.split("\t") for line in probe(path).splitlines()]
        records = json.loads(probe("--json", path))
        check(f"{name} flows", len(lines), len(records))
        for f, rec in zip(lines, records):
            lumo = rec.get("lumo", {})
            risks = ",".join(sorted(lumo.get("flow_risk", {}), key=int)) or "-"
            check(f"{name} {f[1]}:{f[2]} -> {f[3]}:{f[4]}", (f[5], f[8]), (lumo.get("proto"), risks))
    back = subprocess.run(["tshark", "-r", quic, "-Y", "quic && udp.srcport == 4443", "-T", "fields",
                           "-e", "frame.number"], capture_output=True, text=True, check=True).stdout.split()
    check("quic answered (tshark)", len(back) > 0, True)
    rows = [line.split("\t") for line in probe(quic).splitlines() if "\tQUIC\t" in line]
    check("quic one-way risk", [(r[5], "46" in r[8].split(",")) for r in rows], [("QUIC", False)])
    for name, one_way in (("v6_answered.pcap", False), ("v6_one_way.pcap", True)):
        rows = [line.split("\t") for line in probe(v6[name]).splitlines()]
        check(f"{name} one-way risk", [(r[5], "46" in r[8].split(",")) for r in rows], [("QUIC", one_way)])
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
