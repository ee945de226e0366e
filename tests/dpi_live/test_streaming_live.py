"""Media streaming, file sharing and speed-test dissectors, and flows of IP
protocols other than TCP and UDP, judged by tshark.

ping between two private network namespaces and ping -6 to ::1 in a third
are captured and classified by the library (`lumo_probe classify --json`);
tshark's decoding of the same files says what they hold. The streaming and
file-sharing framings have no client here: they are scapy fixtures (TCP
conversations with their handshake), each of which tshark must decode as the
protocol (decode-as on ports it does not know) without a malformed mark
before the library's answer counts."""
import math
import os
import socket
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_lab  # noqa: E402

from scapy.all import ICMP, IP, TCP, UDP, Ether, Raw, checksum, rdpcap, wrpcap  # noqa: E402

BIN = os.environ["SUITE_BINARY_DIR"]
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
SERVER, CLIENT = "192.0.2.1", "192.0.2.2"

failures = []


check = live_lab.checker(failures)


def probe_json(path):
    return live_lab.probe_json(PROBE, path)


tshark = live_lab.tshark_fields


def dpi(rec):
    return rec["lumo"].get("confidence") == {"6": "DPI"}


def probe_messages(path):
    """The risk messages of each flow of the plain listing (its last column)."""
    r = subprocess.run([PROBE, "classify", path], capture_output=True, text=True, timeout=120)
    return [line.split("\t")[-1] for line in r.stdout.splitlines()]


def entropy(data):
    counts = [data.count(b) for b in set(data)]
    return -sum(c / len(data) * math.log2(c / len(data)) for c in counts)


# ---- live ping ---------------------------------------------------------------------------------

def icmp_checks(lab, work):
    def traffic():
        r = lab.run_in(lab.cns, "ping", "-c", "3", "-i", "0.2", "-s", "64", SERVER)
        check("ping exit status", r.returncode, 0)

    path = lab.capture("ping", traffic, on_client=False, expression=("icmp",))
    requests = tshark(path, "icmp.type == 8", "icmp.checksum.status")
    check("tshark sees echo requests with good checksums", bool(requests) and {r[0] for r in requests} == {"1"},
          True)
    flows = [r for r in probe_json(path) if r.get("proto") == "ICMP"]
    check("ICMP flows", len(flows), 1)
    first = next(p for p in rdpcap(path) if ICMP in p)
    body = bytes(first[ICMP])[8:]
    for r in flows:
        check("ping proto", (r["lumo"]["proto"], dpi(r)), ("ICMP", True))
        check("ping risks", "17" in r["lumo"].get("flow_risk", {}), False)
        got = float(r["lumo"].get("entropy", 0))
        if abs(got - entropy(body)) > 1e-4:
            failures.append(f"ping entropy: got {got}, want {entropy(body):.6f}")
    return [path]


def icmpv6_checks(lab, work):
    """ping -6 ::1 on the loopback of a namespace of its own."""
    ns = f"lumo-v6-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    path = os.path.join(work, "ping6.pcap")
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.lo.disable_ipv6=0"])
        ping = ["ip", "netns", "exec", ns, "ping", "-6", "-c", "1", "-W", "1", "::1"]
        pings = ["ip", "netns", "exec", ns, "ping", "-6", "-c", "3", "-i", "0.2", "::1"]
        live_lab.capture_while(
            path,
            lambda: lab.start(ns, "tcpdump", "-i", "lo", "-U", "-n", "-Z", "root", "-w", path, "icmp6"),
            lambda: subprocess.run(ping, capture_output=True, timeout=30),
            lambda: check("ping -6 exit status",
                          subprocess.run(pings, capture_output=True, timeout=30).returncode, 0))
    finally:
        for p in list(lab.procs):
            if p.poll() is None and p.args[3] == ns:
                lab.stop(p)
        subprocess.run(["ip", "netns", "del", ns])
    check("tshark sees ICMPv6 echo", bool(tshark(path, "icmpv6.type == 128", "frame.number")), True)
    flows = [r for r in probe_json(path) if r.get("proto") == "ICMPV6"]
    check("ICMPv6 flows", len(flows), 1)
    for r in flows:
        check("ping -6 proto", (r["lumo"]["proto"], dpi(r)), ("ICMPV6", True))
        check("ping -6 risks", "17" in r["lumo"].get("flow_risk", {}), False)
    return [path]


# ---- fixtures ----------------------------------------------------------------------------------

def tcp_conversation(sport, dport, segments):
    """Handshake, the segments [(from_client, payload)] with their sequence
    numbers, and a closing exchange."""
    c = Ether(src="02:00:00:00:00:02", dst="02:00:00:00:00:01") / IP(src=CLIENT, dst=SERVER)
    s = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(src=SERVER, dst=CLIENT)
    seq = {True: 1000, False: 50000}
    out = [c / TCP(sport=sport, dport=dport, flags="S", seq=seq[True] - 1),
           s / TCP(sport=dport, dport=sport, flags="SA", seq=seq[False] - 1, ack=seq[True]),
           c / TCP(sport=sport, dport=dport, flags="A", seq=seq[True], ack=seq[False])]
    for from_client, data in segments:
        side, ports = (c, (sport, dport)) if from_client else (s, (dport, sport))
        out.append(side / TCP(sport=ports[0], dport=ports[1], flags="PA", seq=seq[from_client],
                              ack=seq[not from_client]) / Raw(data))
        seq[from_client] += len(data)
    out.append(c / TCP(sport=sport, dport=dport, flags="FA", seq=seq[True], ack=seq[False]))
    out.append(s / TCP(sport=dport, dport=sport, flags="FA", seq=seq[False], ack=seq[True] + 1))
    out.append(c / TCP(sport=sport, dport=dport, flags="A", seq=seq[True] + 1, ack=seq[False] + 1))
    return out


def udp_datagrams(sport, dport, payloads):
    return [Ether() / IP(src=CLIENT, dst=SERVER) / UDP(sport=sport, dport=dport) / Raw(p) for p in payloads]


def smb2_negotiate():
    header = b"\xfeSMB" + (64).to_bytes(2, "little") + bytes(58)
    body = (36).to_bytes(2, "little") + (2).to_bytes(2, "little") + (1).to_bytes(2, "little") + bytes(2) + \
        bytes(4) + bytes(16) + bytes(8) + (0x0202).to_bytes(2, "little") + (0x0210).to_bytes(2, "little")
    smb = header + body
    return b"\x00" + len(smb).to_bytes(3, "big") + smb


def smb1_negotiate():
    dialects = b"\x02NT LM 0.12\x00"
    header = b"\xffSMB\x72" + bytes(4) + b"\x18" + (0xc853).to_bytes(2, "little") + bytes(12) + \
        b"\xff\xfe" + bytes(2) + b"\x00\x00" + b"\x01\x00"
    smb = header + b"\x00" + len(dialects).to_bytes(2, "little") + dialects
    return b"\x00" + len(smb).to_bytes(3, "big") + smb


def dccp_request(sport, dport):
    """A DCCP Request with extended sequence numbers and its checksum."""
    def header(checksum):
        return struct.pack("!HHBBHBB", sport, dport, 5, 0, checksum, 0x01, 0) + bytes(5) + b"\x01" + \
            (42).to_bytes(4, "big")
    pseudo = socket.inet_aton(CLIENT) + socket.inet_aton(SERVER) + struct.pack("!BBH", 0, 33, 20)
    return header(checksum(pseudo + header(0)))


def smpp(command, status=0, body=b""):
    return (16 + len(body)).to_bytes(4, "big") + command.to_bytes(4, "big") + status.to_bytes(4, "big") + \
        (7).to_bytes(4, "big") + body


# Ports tshark does not know for these protocols.
DECODE_AS = ("-d", "udp.port==5004,mp2t", "-d", "tcp.port==2775,smpp")


# name: (packets, tshark's protocol column on at least one frame, the
# library's protocol name with DPI confidence, or None: no dissector decides)
def fixtures():
    ts = b"".join(b"\x47\x01\x00" + bytes([0x10 | i]) + bytes(184) for i in range(7))
    c1 = bytes(4) + bytes(4) + bytes((i * 7) & 0xff for i in range(1528))
    s1 = bytes(4) + bytes(4) + bytes((i * 11) & 0xff for i in range(1528))
    return {
        "mpegts": (udp_datagrams(40000, 5004, [ts]), "MPEG TS", "MPEG_TS"),
        "mpegts_short": (udp_datagrams(40000, 5004, [ts[:1315]]), "MPEG TS", None),
        "rtmp": (tcp_conversation(40001, 1935, [(True, b"\x03" + c1), (False, b"\x03" + s1)]), "RTMP", "RTMP"),
        "rtmp_split": (tcp_conversation(40002, 1935, [(True, b"\x03"), (True, c1), (False, b"\x03" + s1)]), "RTMP",
                       "RTMP"),
        "smb2": (tcp_conversation(40003, 445, [(True, smb2_negotiate())]), "SMB2", "NetBIOS.SMBv23"),
        "smb1_negotiate": (tcp_conversation(40004, 445, [(True, smb1_negotiate())]), "SMB", None),
        "smpp": (tcp_conversation(40005, 2775, [(True, smpp(0x15))]), "SMPP", "SMPP"),
        "smpp_20": (tcp_conversation(40006, 2775, [(True, smpp(0x15, body=bytes(4)))]), "SMPP", None),
        "ookla": (tcp_conversation(40007, 8080, [(True, b"HI\n"), (False, b"HELLO 2.9 (2.9.4) 2023-01-01\n")]),
                  "TCP", "Ookla"),
        "icmp_bad_checksum": ([Ether() / IP(src=CLIENT, dst=SERVER) / ICMP(type=8, chksum=0x1234) / Raw(bytes(32))],
                              "ICMP", "ICMP"),
        "ip_protocol_33": ([Ether() / IP(src=CLIENT, dst=SERVER, proto=33) / Raw(dccp_request(40008, 5001))],
                           "DCCP", None),
    }


def fixture_checks(lab, work):
    """Every fixture to its own file for the library, all of them in one file
    for tshark (one pass)."""
    paths, everything, frames = [], [], {}
    for name, (packets, column, want) in fixtures().items():
        path = os.path.join(work, f"{name}.pcap")
        wrpcap(path, packets)
        paths.append(path)
        frames[name] = range(len(everything) + 1, len(everything) + len(packets) + 1)
        everything += packets
        records = probe_json(path)
        check(f"{name} flows", len(records), 1)
        for r in records:
            if want:
                check(f"{name} proto", (r["lumo"]["proto"], dpi(r)), (want, True))
            else:
                check(f"{name} not classified by a dissector", dpi(r), False)
        if name == "icmp_bad_checksum":
            check("wrong ICMP checksum raised", ["Invalid ICMP checksum" in m for m in probe_messages(path)], [True])
    combined = os.path.join(work, "fixtures.pcap")
    wrpcap(combined, everything)
    decoded = {int(n): (col, status, severity) for n, col, status, severity in
               tshark(combined, "frame", "frame.number", "_ws.col.Protocol", "icmp.checksum.status",
                      "_ws.expert.severity", extra=DECODE_AS)}
    for name, (_, column, _) in fixtures().items():
        rows = [decoded.get(n, ("", "", "")) for n in frames[name]]
        check(f"{name}: tshark decodes {column}", any(col == column for col, _, _ in rows), True)
        if name == "icmp_bad_checksum":
            check("tshark finds the ICMP checksum bad", [status for _, status, _ in rows], ["0"])
            continue
        # Severity 8388608 is an error (malformed frames are errors too); the
        # cut transport stream is one for tshark as well.
        errors = [n for n, (_, _, sev) in zip(frames[name], rows) if "8388608" in sev.split(",")]
        check(f"{name}: frames tshark marks as errors", len(errors), 1 if name == "mpegts_short" else 0)
    return paths


def make_lab(work):
    return live_lab.VethLab(work, "strm-", SERVER, CLIENT, "s0", "c0")


def after(paths, work):
    live_lab.damaged_copies(paths, work, [PROBE, "classify"], check, seed=29, rounds=2, start=34)


if __name__ == "__main__":
    live_lab.run_lab("lumo-streaming-", make_lab, [icmp_checks, icmpv6_checks, fixture_checks], failures,
                     "STREAMING_LIVE_KEEP", after)
