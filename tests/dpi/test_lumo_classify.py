"""Flows classified by liblumo (through `lumo_probe classify`) against what
tshark sees in the same captures.

Captures: fixtures/lumo_lab.pcap (real traffic recorded by
make_lumo_fixtures.sh: HTTP, TLS, ping, a UDP query and answer, a closed
port) and flows built here with scapy (a late SYN+ACK, scan flags, one-way and
reversed UDP, IPv6, a VLAN tag). Apart from the flows a dissector
classifies (confidence "DPI", checked against tshark's protocol), every flow is
given up at its first packet with payload, or at the end of the file; the
expectation is worked out from tshark's fields with the default ports below,
the initiator rules, the refused-connection, handshake-time and scan rules and
the payload entropy of the packet the flow is given up on (a TCP or UDP
payload of 256 bytes or more).

Also checked: custom rules, the give-up knob, the dissector plug-ins and
their loader, an unreadable or truncated file."""
import math
import os
import shutil
import subprocess
import sys
import tempfile

from scapy.all import (ARP, ICMP, IP, TCP, UDP, Dot1Q, Ether, IPv6, Raw,  # noqa: E402
                       rdpcap, wrpcap)

BIN = os.environ["SUITE_BINARY_DIR"]
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
HERE = os.path.dirname(os.path.abspath(__file__))
LAB = os.path.join(HERE, "fixtures/lumo_lab.pcap")

# Default ports of the protocols the captures use: (transport, port) -> id.
# 8080 is a default port of HTTP_Connect (130) and of HTTP_Proxy (131); the
# protocol added to the port tree later takes a shared port.
PORTS = {("tcp", 80): 7, ("tcp", 443): 91, ("tcp", 22): 92, ("tcp", 8080): 131, ("udp", 53): 5, ("tcp", 53): 5}
NAMES = {0: "Unknown", 5: "DNS", 7: "HTTP", 81: "ICMP", 91: "TLS", 92: "SSH", 131: "HTTP_Proxy"}

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}:\n  got  {got}\n  want {want}")


def run_probe(*args, check_rc=True):
    r = subprocess.run([PROBE, "classify", *args], capture_output=True, text=True)
    if check_rc and r.returncode != 0:
        raise SystemExit(f"lumo_probe classify {args} exited {r.returncode}: {r.stderr}")
    return r


def tshark_packets(path):
    fields = ["frame.number", "frame.time_epoch", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "ip.proto",
              "ipv6.nxt", "tcp.srcport", "tcp.dstport", "udp.srcport", "udp.dstport", "tcp.flags", "tcp.len",
              "tcp.hdr_len", "tcp.window_size_value", "udp.length", "tcp.payload", "udp.payload"]
    cmd = ["tshark", "-r", path, "-T", "fields", "-E", "occurrence=f"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    raw = rdpcap(path)
    packets = []
    for line in out.splitlines():
        v = dict(zip(fields, line.split("\t")))
        src, dst = v["ip.src"] or v["ipv6.src"], v["ip.dst"] or v["ipv6.dst"]
        if not src:
            continue  # not IP
        proto = int(v["ip.proto"] or v["ipv6.nxt"])
        p = {"t": float(v["frame.time_epoch"]), "src": src, "dst": dst, "proto": proto, "sport": 0, "dport": 0,
             "flags": None, "payload": b""}
        if proto == 6:
            p.update(sport=int(v["tcp.srcport"]), dport=int(v["tcp.dstport"]), flags=int(v["tcp.flags"], 16),
                     hdr_len=int(v["tcp.hdr_len"]), window=int(v["tcp.window_size_value"]), payload=bytes.fromhex(v["tcp.payload"].replace(":", "")))
        elif proto == 17:
            p.update(sport=int(v["udp.srcport"]), dport=int(v["udp.dstport"]),
                     payload=bytes.fromhex(v["udp.payload"].replace(":", "")))
        elif proto == 1:
            # The engine takes the whole ICMP message as the payload.
            p["payload"] = bytes(raw[int(v["frame.number"]) - 1][ICMP])
        packets.append(p)
    return packets


def entropy(data):
    counts = [data.count(b) for b in set(data)]
    return sum(c / len(data) * math.log2(len(data) / c) for c in counts)


def entropy_label(e):
    for limit, text in ((7.312, "Encrypted or Random"), (7.174, "Encrypted Executable"),
                        (6.677, "Compressed Executable"), (4.941, "Executable")):
        if e >= limit:
            return text
    return "Unknown"


def tshark_apps(path):
    """{(client or server port): "HTTP" | "TLS"} of the TCP flows tshark decodes as such."""
    out = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "tcp.srcport", "-e", "tcp.dstport",
                          "-e", "frame.protocols"], capture_output=True, text=True, check=True).stdout
    apps = {}
    for line in out.splitlines():
        sport, dport, protocols = (line.split("\t") + ["", "", ""])[:3]
        layers = protocols.split(":")
        name = "HTTP" if "http" in layers else "TLS" if "tls" in layers else None
        if name and sport:
            apps[(int(sport), int(dport))] = name
    return apps


def without_dpi(what, got, want, path):
    """Drops the flows a dissector classified from both lists, after checking
    them against tshark: the engine's own path is compared on the rest."""
    apps = tshark_apps(path)
    keys = set()
    for line in got:
        f = line.split("\t")
        if f[7] != "DPI":
            continue
        keys.add(tuple(f[:5]))
        ports = (int(f[2]), int(f[4]))
        # ICMP flows are named by their IP protocol alone.
        app = "ICMP" if f[0] == "1" else apps.get(ports) or apps.get(ports[::-1])
        check(f"{what}: dissector flow {f[2]}->{f[4]}", f[5], app)
    keep = [line for line in got if tuple(line.split("\t")[:5]) not in keys]
    return keep, [line for line in want if tuple(line.split("\t")[:5]) not in keys]


def expect(packets, rules=None, guess=True):
    """Expected classify lines, in order of each flow's first packet."""
    rules = rules or {}
    flows = {}
    for p in packets:
        key = (p["proto"], tuple(sorted([(p["src"], p["sport"]), (p["dst"], p["dport"])])))
        flows.setdefault(key, []).append(p)
    lines = []
    for pk in flows.values():
        first = pk[0]
        proto = first["proto"]
        syn = next((p for p in pk if proto == 6 and p["flags"] & 0x12 == 0x02), None)
        if syn:
            client_first = syn["src"] == first["src"] and syn["sport"] == first["sport"]
        elif proto == 6 and first["flags"] & 0x12 == 0x12:
            client_first = False
        elif proto in (6, 17):
            client_first = not (first["sport"] < 1024 < first["dport"])
        else:
            client_first = True
        client = (first["src"], first["sport"]) if client_first else (first["dst"], first["dport"])
        server = (first["dst"], first["dport"]) if client_first else (first["src"], first["sport"])

        def from_client(p):
            return (p["src"], p["sport"]) == client

        # Given up at the first packet with payload that no dissector is
        # offered (any ICMP packet), else at the end of the file. The TCP and
        # UDP dissectors all exclude themselves at the first payload of a flow
        # that is not theirs.
        with_payload = [i for i, p in enumerate(pk) if p["payload"]]
        skip = 1 if proto in (6, 17) else 0
        stop = with_payload[skip] if len(with_payload) > skip else len(pk) - 1
        seen = pk[:stop + 1]

        transport = {6: "tcp", 17: "udp"}.get(proto)
        app, confidence = 0, "Unknown"
        custom = rules.get((server[0], server[1])) or rules.get(("port", client[1])) \
            or rules.get(("port", server[1]))
        if custom:
            app, confidence, name = custom[0], "Match by custom rule", custom[1]
            seen = pk[:1]
        else:
            if guess:
                if proto == 1:
                    app = 81
                else:
                    app = PORTS.get((transport, server[1])) or PORTS.get((transport, client[1])) or 0
                confidence = "Match by port" if app else "Unknown"
            name = NAMES[app]

        risks = {}

        def add(rid, text):
            risks.setdefault(rid, [])
            if text not in risks[rid]:
                risks[rid].append(text)

        gave_up_on = seen[-1]
        # A TCP or UDP payload's entropy is judged only over 256 bytes or more.
        payload = gave_up_on["payload"]
        if not custom and payload and (proto not in (6, 17) or len(payload) >= 256):
            e = entropy(gave_up_on["payload"])
            if e >= 4.941:
                add(35, "Entropy: %.3f (%s?)" % (e, entropy_label(e)))

        def direction(p):
            if p["sport"] != p["dport"]:
                return 1 if p["sport"] < p["dport"] else 0
            return 1 if p["src"] < p["dst"] else 0

        if proto == 6:
            syn = next((p for p in seen if p["flags"] & 0x12 == 0x02), None)
            if syn and syn["hdr_len"] == 20:
                add(28, {1024: "Massive scanner detected (probably masscan)",
                         65535: "Massive scanner detected (probably zmap)"}.get(syn["window"],
                                                                               "Massive scanner detected"))
            for p in seen:
                if p["flags"] == 0:
                    add(50, "TCP NULL scan")
                elif p["flags"] == 0x29:
                    add(50, "TCP XMAS scan")
        # A one-way verdict given when the flow settles is withdrawn by a
        # later packet from the silent side: it holds for the whole flow.
        from_c = sum(1 for p in pk if from_client(p))
        if from_c == 0:
            add(46, "No client to server traffic")
        elif from_c == len(pk):
            add(46, "No server to client traffic")
        if proto == 6:
            f = [0, 0]
            back = 0
            for p in seen:
                f[direction(p)] |= p["flags"]
                back += direction(p) == 1
            payload = any(p["payload"] for p in seen)
            refused = None
            if not f[0] & 2 and f[1] & 4 and back == 1:
                refused = "Connection refused"
            elif f[0] & 2 and f[1] & 4 and not payload:
                refused = "Connection refused (server)"
            elif f[0] & 2 and f[1] & 4 and back == 1:
                refused = "Connection refused"
            elif f[0] & 2 and f[0] & 4 and not f[1] & 4 and not payload:
                refused = "Connection refused (client)"
            if refused:
                add(50, refused)
                add(55, "TCP probing attempt")
            t_syn = t_synack = t_ack = None
            for p in seen:
                ms = int(round(p["t"] * 1000))
                if p["flags"] & 0x12 == 0x12:
                    t_synack = ms
                elif p["flags"] & 0x02:
                    t_syn = ms
                elif p["flags"] & 0x10 and t_ack is None:
                    t_ack = ms
            if t_synack and t_syn and abs(t_synack - t_syn) > 1500:
                add(57, "Slow TCP 3WH (SYN_ACK): %.1f sec" % (abs(t_synack - t_syn) / 1000))
            if t_synack and t_ack and abs(t_ack - t_synack) > 1500:
                add(57, "Slow TCP 3WH (ACK): %.1f sec" % (abs(t_ack - t_synack) / 1000))

        ids = sorted(risks)
        texts = [t for rid in ids for t in risks[rid]]
        lines.append("\t".join([str(proto), client[0], str(client[1]), server[0], str(server[1]), name,
                                f"0/{app}", confidence, ",".join(map(str, ids)) or "-", ";".join(texts) or "-"]))
    return lines


def scapy_flows(path):
    c, s, c6, s6 = "10.1.0.1", "10.99.0.3", "2001:470::1", "2001:470::2"
    e = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    frames = [
        (1000.0, e / IP(src=c, dst=s) / TCP(sport=40010, dport=443, flags="S", seq=1)),
        (1002.0, e / IP(src=s, dst=c) / TCP(sport=443, dport=40010, flags="SA", seq=9, ack=2)),
        (1002.01, e / IP(src=c, dst=s) / TCP(sport=40010, dport=443, flags="A", seq=2, ack=10)),
        (1003.0, e / IP(src=c, dst=s) / TCP(sport=40011, dport=22, flags=0)),
        (1003.1, e / IP(src=c, dst=s) / TCP(sport=40012, dport=22, flags=0x29)),
        (1004.0, e / IP(src=s, dst=c) / UDP(sport=53, dport=40000) / Raw(b"answer answer")),
        (1004.1, e / IP(src=c, dst=s) / UDP(sport=40001, dport=53) / Raw(b"query query")),
        (1005.0, e / IPv6(src=c6, dst=s6) / UDP(sport=40007, dport=5000) / Raw(b"hello hello")),
        (1005.1, e / Dot1Q(vlan=7) / IP(src=c, dst=s) / TCP(sport=40020, dport=80, flags="S")),
        (1005.2, e / ARP(psrc=c, pdst=s)),
        (1006.0, e / IP(src=c, dst=s) / TCP(sport=40030, dport=8099, flags="S")),
        (1006.1, e / IP(src=c, dst=s) / TCP(sport=40998, dport=1234, flags="S")),
        (1007.0, e / IP(src=c, dst=s) / TCP(sport=40040, dport=8080, flags="S")),
        (1007.1, e / IP(src=s, dst=c) / TCP(sport=8080, dport=40040, flags="SA", ack=1)),
        (1007.2, e / IP(src=c, dst=s) / TCP(sport=40040, dport=8080, flags="A", seq=1)),
        (1007.3, e / IP(src=c, dst=s) / TCP(sport=40040, dport=8080, flags="PA", seq=1) / Raw(b"GET / HTTP/1.0\r\n\r\n")),
        (1008.0, e / IPv6(src=c6, dst=s6) / TCP(sport=40050, dport=443, flags="S")),
        (1008.1, e / IPv6(src=s6, dst=c6) / TCP(sport=443, dport=40050, flags="RA")),
        # Answered only after the flow is settled: at its first packet by a
        # custom rule, at the end of the file otherwise.
        (1009.0, e / IP(src=c, dst=s) / UDP(sport=40060, dport=40061) / Raw(b"first first")),
        (1009.1, e / IP(src=c, dst=s) / UDP(sport=40060, dport=40061) / Raw(b"second second")),
        (1009.2, e / IP(src=s, dst=c) / UDP(sport=40061, dport=40060) / Raw(b"late answer")),
        # Equal ports over IPv6: both sides speak though the direction bit
        # is the same for every packet.
        (1010.0, e / IPv6(src=c6, dst=s6) / UDP(sport=40070, dport=40070) / Raw(b"from the client")),
        (1010.1, e / IPv6(src=s6, dst=c6) / UDP(sport=40070, dport=40070) / Raw(b"from the server")),
        (1011.0, e / IPv6(src=c6, dst=s6) / UDP(sport=40080, dport=40080) / Raw(b"nobody answers")),
    ]
    pkts = []
    for t, f in frames:
        f.time = t
        pkts.append(f)
    wrpcap(path, pkts)


def plugin_checks(work, packets_path):
    good = os.path.join(BIN, "dpi/test_plugin_good.so")
    stale = os.path.join(BIN, "dpi/test_plugin_stale.so")
    dirs = {"good": [(good, "a.so")], "stale": [(good, "a.so"), (stale, "b.so")],
            "versioned": [(good, "x.so.1"), (good, ".hidden.so")]}
    results = {}
    for name, files in dirs.items():
        d = os.path.join(work, name)
        os.mkdir(d)
        for src, dst in files:
            shutil.copy(src, os.path.join(d, dst))
        r = run_probe("-P", d, packets_path)
        # The loader's count comes first; the closing summary of packets in
        # no flow (the ARP frame) follows it.
        results[name] = (r.stderr.splitlines()[0], r.stdout.splitlines())
    check("plug-ins loaded", results["good"][0], "plugins: 1")
    check("plug-in of another API", results["stale"][0], "plugins: -1")
    check("versioned and hidden names skipped", results["versioned"][0], "plugins: 0")
    # The plug-in claims UDP packets with payload, IPv4 and IPv6, nothing else.
    for line in results["good"][1]:
        f = line.split("\t")
        claimed = f[5] == "LastFM"
        want = f[0] == "17"
        check(f"plug-in on {f[0]} {f[2]}->{f[4]}", claimed, want)
        if claimed:
            check("plug-in confidence", f[7], "DPI")
    check("plug-in saw IPv6", any(line.split("\t")[5] == "LastFM" and ":" in line.split("\t")[1]
                                  for line in results["good"][1]), True)


def main():
    work = tempfile.mkdtemp(prefix="lumo_classify.")
    try:
        built = os.path.join(work, "built.pcap")
        scapy_flows(built)
        for path in (LAB, built):
            packets = tshark_packets(path)
            name = os.path.basename(path)
            check(name, *without_dpi(name, run_probe(path).stdout.splitlines(), expect(packets), path))
            off = run_probe("-k", ",dpi.guess_on_giveup,0", path).stdout.splitlines()
            check(name + " without guesses", *without_dpi(name, off, expect(packets, guess=False), path))

        rules = os.path.join(work, "rules.txt")
        with open(rules, "w") as f:
            f.write("ip:10.99.0.3:8099@Web8099=1000\ntcp:40998@HTTP\nudp:40061@HTTP\nip:localhost@Nowhere\n")
        r = run_probe("-p", rules, built)
        got = [line for line in r.stdout.splitlines() if "\t" in line]
        check("address rule by name refused", "Invalid rule 'ip:localhost'" in r.stdout, True)
        packets = tshark_packets(built)
        want = expect(packets, rules={("10.99.0.3", 8099): (1000, "Web8099"), ("port", 40998): (7, "HTTP"),
                                       ("port", 40061): (7, "HTTP")})
        check("custom rules", *without_dpi("custom rules", got, want, built))
        check("custom rule lines present", sum("custom rule" in line for line in got), 3)

        plugin_checks(work, built)

        bad = os.path.join(work, "bad.pcap")
        with open(bad, "wb") as f:
            f.write(b"not a capture")
        r = run_probe(bad, check_rc=False)
        check("unreadable file exit", r.returncode, 1)
        r = run_probe(os.path.join(work, "missing.pcap"), check_rc=False)
        check("missing file exit", r.returncode, 1)
        cut = os.path.join(work, "cut.pcap")
        with open(built, "rb") as f, open(cut, "wb") as g:
            g.write(f.read()[:-5])
        r = run_probe(cut, check_rc=False)
        check("truncated file exit", (r.returncode, "truncated record" in r.stderr), (1, True))
        for args in (["-k", ",no.such.knob,1"], ["-p", os.path.join(work, "missing.txt")]):
            r = run_probe(*args, built, check_rc=False)
            check(f"refused setup {args} exit", (r.returncode, "\t" in r.stdout), (1, False))
    finally:
        shutil.rmtree(work)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
