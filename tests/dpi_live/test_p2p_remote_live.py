"""The peer-to-peer, mining and remote-access dissectors on real traffic,
judged by tshark.

In a private network namespace, captured on its loopback: rsync --daemon
listed by the rsync client, curl through a small SOCKS5 proxy, a Telnet login
through telnetd, a BitTorrent handshake between small Python peers followed
by a second flow of the same client, and a Stratum subscription. Remote
desktop protocols come from scapy fixtures. Every capture is classified by
the library (`lumo_probe classify --json`) and compared with tshark's
decoding of the same file."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_web_live import Lab, tshark, wait_port  # noqa: E402
import live_lab  # noqa: E402

BIN = os.environ["SUITE_BINARY_DIR"]
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
PEERS = os.path.join(HERE, "p2p_remote_peers.py")
PY = "/usr/bin/python3"
INFO_HASH = "6a1f3c0be29d4478a5c3e1f2d0b9a8c7e6f5d4c3"

failures = []


check = live_lab.checker(failures)


def classify(path):
    return live_lab.transport_flows(PROBE, path)


def flow_to(flows, port):
    """The flow whose server port is port (either direction of the record)."""
    for f in flows:
        if port in (f.get("dst_port"), f.get("src_port")):
            return f
    return None


def expect(name, flows, port, proto, confidence="6"):
    f = flow_to(flows, port)
    if f is None:
        failures.append(f"{name}: no flow on port {port}")
        return {}
    lumo = f["lumo"]
    check(f"{name} protocol", lumo["proto"], proto)
    check(f"{name} confidence", list(lumo["confidence"]), [confidence])
    return lumo


def start_servers(lab, work):
    """rsync --daemon, a web server behind the SOCKS5 proxy, telnetd behind
    an inetd-style launcher, a BitTorrent peer and a Stratum pool."""
    share, site = os.path.join(work, "share"), os.path.join(work, "site")
    os.makedirs(share)
    os.makedirs(site)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write("hello\n")
    conf = os.path.join(work, "rsyncd.conf")
    with open(conf, "w") as f:
        f.write(f"pid file = {work}/rsyncd.pid\nuse chroot = no\n[share]\npath = {share}\nread only = yes\n")
    login = os.path.join(work, "login.sh")
    with open(login, "w") as f:
        f.write("#!/bin/sh\nprintf 'login: '\nread user\nprintf 'Password: '\nstty -echo 2>/dev/null\n"
                "read pw\nstty echo 2>/dev/null\nprintf '\\r\\nLogin incorrect\\r\\n'\nsleep 1\n")
    os.chmod(login, 0o755)
    servers = [lab.start("rsync", "--daemon", "--no-detach", f"--config={conf}", "--port=873", "--address=127.0.0.1"),
               lab.start(PY, "-m", "http.server", "--bind", "127.0.0.1", "8000", cwd=site),
               lab.start(PY, PEERS, "socks5", "1080"),
               lab.start(PY, PEERS, "telnet-inetd", "23", login),
               lab.start(PY, PEERS, "bt-peer", "6881", "7000"),
               lab.start(PY, PEERS, "stratum-pool", "3333")]
    for port in (873, 8000, 1080, 23, 6881, 3333):
        wait_port(lab, "tcp", port)
    return servers


def live_traffic(lab):
    lab.run("rsync", "rsync://127.0.0.1/")
    lab.run("curl", "-s", "-o", "/dev/null", "--socks5", "127.0.0.1:1080", "http://127.0.0.1:8000/index.html")
    lab.run(PY, PEERS, "telnet-client", "23", "alice", "s3cret")
    lab.run(PY, PEERS, "bt-client", "6881", "7000", INFO_HASH)
    lab.run(PY, PEERS, "stratum-miner", "3333")


def live_checks(lab, work):
    servers = start_servers(lab, work)
    path = lab.capture("p2p_remote", " or ".join(f"tcp port {p}" for p in (873, 1080, 23, 6881, 7000, 3333)),
                       lambda: live_traffic(lab))
    for p in servers:
        lab.stop(p)
    flows = classify(path)

    expect("rsync", flows, 873, "RSYNC")
    check("tshark rsync", bool(tshark(path, "rsync", "frame.number")), True)

    expect("socks", flows, 1080, "SOCKS")
    check("tshark socks.version", {row[0] for row in tshark(path, "socks.version", "socks.version")}, {"5"})

    lumo = expect("telnet", flows, 23, "Telnet")
    check("telnet user", lumo.get("telnet", {}).get("username"), "alice")
    check("telnet password kept out", lumo.get("telnet", {}).get("password"), "")
    check("telnet risk", "36" in lumo.get("flow_risk", {}), True)
    check("tshark telnet", bool(tshark(path, "telnet", "frame.number")), True)

    lumo = expect("bittorrent", flows, 6881, "BitTorrent")
    out = subprocess.run(["tshark", "-r", path, "-d", "tcp.port==6881,bittorrent", "-Y", "bittorrent.info_hash", "-T",
                          "fields", "-e", "bittorrent.info_hash"], capture_output=True, text=True).stdout
    check("tshark info hashes", {h.replace(":", "") for h in out.split()}, {INFO_HASH})
    check("bittorrent hash", lumo.get("bittorrent", {}).get("hash"), INFO_HASH)
    # The same client later, with nothing BitTorrent in its packets.
    expect("bittorrent second flow", flows, 7000, "BitTorrent", confidence="5")

    expect("mining", flows, 3333, "Mining")
    check("tshark sees the subscription",
          bool(tshark(path, 'tcp.payload contains "mining.subscribe"', "frame.number")), True)
    return [path]


def fixture_checks(work):
    """Remote-desktop exchanges written by scapy; tshark decodes the same
    file."""
    from scapy.all import IP, TCP, UDP, Ether, Raw, wrpcap

    packets = []
    t = [1700000000.0]

    def add(p):
        p = Ether() / p
        t[0] += 0.001
        p.time = t[0]
        packets.append(p)

    def tcp_flow(cport, sport, msgs):
        c, s = "10.7.0.1", "10.7.0.2"
        seq = {0: 1000, 1: 5000}
        add(IP(src=c, dst=s) / TCP(sport=cport, dport=sport, flags="S", seq=seq[0] - 1))
        add(IP(src=s, dst=c) / TCP(sport=sport, dport=cport, flags="SA", seq=seq[1] - 1, ack=seq[0]))
        add(IP(src=c, dst=s) / TCP(sport=cport, dport=sport, flags="A", seq=seq[0], ack=seq[1]))
        for d, data in msgs:
            src, dst, sp, dp = (c, s, cport, sport) if d == 0 else (s, c, sport, cport)
            add(IP(src=src, dst=dst) / TCP(sport=sp, dport=dp, flags="PA", seq=seq[d], ack=seq[1 - d]) / Raw(data))
            seq[d] += len(data)

    def udp_flow(cport, sport, msgs):
        c, s = "10.7.0.1", "10.7.0.2"
        for d, data in msgs:
            src, dst, sp, dp = (c, s, cport, sport) if d == 0 else (s, c, sport, cport)
            add(IP(src=src, dst=dst) / UDP(sport=sp, dport=dp) / Raw(data))

    def tpkt(code, rest):
        x224 = bytes([6 + len(rest), code]) + b"\x00\x00\x12\x34\x00" + rest
        return b"\x03\x00" + (4 + len(x224)).to_bytes(2, "big") + x224

    tcp_flow(50001, 3389, [(0, tpkt(0xE0, b"Cookie: mstshash=operator\r\n" + bytes.fromhex("0100080000000000"))),
                           (1, tpkt(0xD0, bytes.fromhex("0200080000000000")))])
    tcp_flow(50002, 5900, [(1, b"RFB 003.008\n"), (0, b"RFB 003.008\n")])
    udp_flow(50003, 5938, [(0, b"\x00" + b"t" * 10 + b"\x17\x24" + b"tv-payload")])
    udp_flow(50004, 177, [(0, bytes.fromhex("00010002000100"))])
    tcp_flow(50005, 4899, [(0, bytes.fromhex("01000000010000000808")),
                           (1, bytes.fromhex("01000000250000021208020000" + "0a") + bytes(32))])
    tcp_flow(1023, 514, [(0, b"1022\x00"), (0, b"alice\x00bob\x00uname -a\x00")])
    udp_flow(50006, 902, [(0, b"\xa4" + b"v" * 65)])
    tcp_flow(50007, 4000, [(1, b"NXSH-1.5.0\n")])
    path = os.path.join(work, "remote_fixtures.pcap")
    wrpcap(path, packets)

    flows = classify(path)
    for port, proto, risk in [(3389, "RDP", "30"), (5900, "VNC", "30"), (5938, "TeamViewer", "30"), (177, "XDMCP", None),
                              (4899, "Radmin", "30"), (514, "RSH", "36"), (902, "VMware", None),
                              (4000, "NoMachine", "30")]:
        lumo = expect(f"fixture {port}", flows, port, proto)
        if risk:
            check(f"fixture {port} risk {risk}", risk in lumo.get("flow_risk", {}), True)

    fields = ("tcp.port", "udp.port", "rdp.neg_type", "vnc.server_proto_ver", "vnc.client_proto_ver", "xdmcp.opcode",
              "rsh.server_username", "rsh.command")
    rows = [dict(zip(fields, row)) for row in tshark(path, "frame", *fields)]

    def seen(field):
        return [r[field] for r in rows if r.get(field)]

    check("tshark RDP negotiation", seen("rdp.neg_type"), ["0x01", "0x02"])
    check("tshark VNC banners", seen("vnc.server_proto_ver") + seen("vnc.client_proto_ver"), ["003.008", "003.008"])
    check("tshark XDMCP", seen("xdmcp.opcode"), ["0x0002"])
    lumo = flow_to(flows, 514)["lumo"]
    check("RSH user and command as tshark", [lumo["rsh"]["server_username"], lumo["rsh"]["command"]],
          seen("rsh.server_username") + seen("rsh.command"))
    # The fixtures tshark has no decoder for: it still reads every frame.
    others = [r for r in rows if {"5938", "902"} & set(r.get("udp.port", "").split(",")) or
              {"4899", "4000"} & set(r.get("tcp.port", "").split(","))]
    check("tshark reads the other fixtures", len(others), 1 + 1 + 5 + 4)
    return [path]


def main():
    live_lab.run_lab("p2p_live.", Lab, [live_checks, lambda lab, work: fixture_checks(work)], failures,
                     "P2P_LIVE_KEEP")


if __name__ == "__main__":
    main()
