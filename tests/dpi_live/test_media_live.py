"""The STUN, RTP/RTCP and messenger dissectors on real traffic, judged by
tshark.

Between two network namespaces: turnutils_stunclient against a turnserver
without authentication, and turnutils_uclient against one with long-term
credentials and a realm. RTP, RTCP, a STUN exchange followed by a DTLS hello,
and Telegram's relay framing come from scapy fixtures, each checked to decode
in tshark. Every capture is classified by the library (`lumo_probe classify
--json`) and compared with tshark's decoding of the same file."""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import live_lab  # noqa: E402

BIN = os.environ["SUITE_BINARY_DIR"]
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
SERVER, CLIENT = "10.79.0.1", "10.79.0.2"

failures = []


check = live_lab.checker(failures)


def classify(path):
    return live_lab.transport_flows(PROBE, path)


def by_client_port(flows):
    return {f["src_port"] if f.get("dst_port") == 3478 else f.get("dst_port"): f["lumo"] for f in flows}


def tshark_stun_addresses(path, attribute):
    """{client port: first value of the attribute} from tshark's verbose
    decoding (one value per packet, the packet's client port from its UDP
    header)."""
    out = subprocess.run(["tshark", "-r", path, "-V", "-Y", "stun"], capture_output=True, text=True).stdout
    seen, port = {}, None
    for line in out.splitlines():
        m = re.match(r"User Datagram Protocol, Src Port: (\d+), Dst Port: (\d+)", line)
        if m:
            src, dst = int(m.group(1)), int(m.group(2))
            port = src if dst == 3478 else dst
            continue
        m = re.match(r"        " + attribute + r": (\S+)$", line)
        if m and port is not None:
            seen.setdefault(port, m.group(1))
    return seen


def turnserver(lab, work, name, *auth):
    return lab.start(lab.sns, "turnserver", "-n", *auth, "--listening-ip", SERVER, "--relay-ip", SERVER,
                     "--listening-port", "3478", "--no-cli", "--no-tls", "--no-dtls", "--log-file", "stdout",
                     "--pidfile", os.path.join(work, name + ".pid"), "--min-port", "49152", "--max-port", "49300")


def wait_udp(lab, port):
    live_lab.wait_for(f"udp {port}", lambda: live_lab.listening(lab, port, udp=True), seconds=90)


def turn_check(lab, work, name, auth, client, attribute, key, least):
    """Runs client against a turnserver started with auth; every flow in
    which tshark finds attribute is STUN with key equal to its first value."""
    server = turnserver(lab, work, name, *auth)
    wait_udp(lab, 3478)
    path = lab.capture(name, lambda: lab.run_in(lab.cns, *client, timeout=120),
                       expression=("udp port 3478 or icmp",))
    lab.stop(server)
    flows = by_client_port(classify(path))
    values = tshark_stun_addresses(path, attribute)
    check(f"{name}: flows where tshark finds {attribute}", len(values) >= least, True)
    for port, address in values.items():
        lumo = flows.get(port, {})
        check(f"{name} {port} protocol", lumo.get("proto"), "STUN")
        check(f"{name} {port} confidence", list(lumo.get("confidence", {})), ["6"])
        check(f"{name} {port} {key}", lumo.get("stun", {}).get(key), address)
    return path


def stun_checks(lab, work):
    return [
        turn_check(lab, work, "stunclient", ["--no-auth"], ["turnutils_stunclient", SERVER], "XOR-MAPPED-ADDRESS",
                   "mapped_address", 1),
        turn_check(lab, work, "uclient", ["--lt-cred-mech", "--user", "alice:s3cret", "--realm", "media.test"],
                   ["turnutils_uclient", "-u", "alice", "-w", "s3cret", "-y", "-n", "2", "-m", "1", "-l", "100",
                    SERVER], "XOR-RELAYED-ADDRESS", "relayed_address", 2),
    ]


FIXTURES = r'''
import struct, sys
from scapy.all import IP, UDP, Raw, Ether, wrpcap

out = sys.argv[1]
C, S = "10.79.1.2", "10.79.1.1"

def udp(src, dst, sport, dport, data):
    return Ether() / IP(src=src, dst=dst) / UDP(sport=sport, dport=dport) / Raw(data)

def rtp(pt, seq):
    return struct.pack("!BBHII", 0x80, pt, seq, seq * 160, 0x11223344) + b"\x55" * 160

def stun(t, attrs=b""):
    return struct.pack("!HHI", t, len(attrs), 0x2112A442) + b"abcdefghijkl" + attrs

def attr(t, v):
    a = struct.pack("!HH", t, len(v)) + v
    return a + b"\0" * (-len(a) % 4)

def dtls_hello(name):
    n = name.encode()
    sni = struct.pack("!HHHBH", 0, len(n) + 5, len(n) + 3, 0, len(n)) + n
    exts = sni + struct.pack("!HHHH", 10, 4, 2, 29)
    body = (struct.pack("!H", 0xFEFD) + b"r" * 32 + b"\0\0" + struct.pack("!HHH", 4, 0xC02B, 0xC02F) + b"\x01\x00" +
            struct.pack("!H", len(exts)) + exts)
    hs = bytes([1]) + len(body).to_bytes(3, "big") + b"\0\0" + b"\0\0\0" + len(body).to_bytes(3, "big") + body
    return bytes([22]) + struct.pack("!H", 0xFEFF) + b"\0" * 8 + struct.pack("!H", len(hs)) + hs

pkts = []
pkts += [udp(C, S, 50000, 40000, rtp(0, s)) for s in (10, 11, 12)]
pkts += [udp(C, S, 50002, 40002, rtp(0, s)) for s in (10, 11, 10)]
sr = struct.pack("!BBH", 0x80, 200, 6) + b"\x01" * 24
pkts += [udp(C, S, 50004, 40004, sr) for _ in range(5)]
call = stun(0x0001, attr(0x4002, b"xxxx"))
pkts += [udp(C, S, 50006, 3478, call), udp(S, C, 3478, 50006, stun(0x0101)),
         udp(C, S, 50006, 3478, dtls_hello("media.example.test"))]
pkts += [udp(C, S, 50006, 3479, stun(0x0001))]
tg = b"a" * 20 + b"\xff" * 12 + b"b" * 28
pkts += [udp(C, S, 50008, 543, tg)]
pkts += [udp(C, S, 50010, 544, b"a" * 20 + b"\xff" * 13 + b"b" * 27)]
wrpcap(out, pkts)
'''


def fixture_checks(lab, work):
    path = os.path.join(work, "media_fixtures.pcap")
    subprocess.run(["/usr/bin/python3", "-c", FIXTURES, path], check=True)
    records = {(f.get("src_port"), f.get("dst_port")): f for f in classify(path)}
    flows = {k: f["lumo"] for k, f in records.items()}

    def tshark_fields(decode, filt, *fields):
        cmd = ["tshark", "-r", path, "-d", decode, "-Y", filt, "-T", "fields"]
        for f in fields:
            cmd += ["-e", f]
        return subprocess.run(cmd, capture_output=True, text=True).stdout.split()

    rtp_flow = flows.get((50000, 40000), {})
    check("rtp protocol", rtp_flow.get("proto"), "RTP")
    check("rtp confidence", list(rtp_flow.get("confidence", {})), ["6"])
    check("rtp stream content", rtp_flow.get("stream_content"), "Audio")
    check("tshark rtp sequence", tshark_fields("udp.port==40000,rtp", "rtp", "rtp.seq"), ["10", "11", "12"])
    check("repeated sequence is not RTP", flows.get((50002, 40002), {}).get("proto") == "RTP", False)
    rtcp = flows.get((50004, 40004), {})
    check("rtcp protocol", rtcp.get("proto"), "RTCP")
    check("tshark rtcp sender reports", tshark_fields("udp.port==40004,rtcp", "rtcp.pt==200", "rtcp.pt"), ["200"] * 5)

    call = flows.get((50006, 3478), {})
    check("call over STUN protocol", call.get("proto"), "STUN.WhatsAppCall")
    check("call over STUN keeps the DTLS hello's name", records.get((50006, 3478), {}).get("host_name"),
          "media.example.test")
    sni = tshark_fields("udp.port==3478,stun", "dtls.handshake.extensions_server_name",
                        "dtls.handshake.extensions_server_name")
    check("tshark dtls server name", sni, ["media.example.test"])
    second = flows.get((50006, 3479), {})
    check("second flow protocol", second.get("proto"), "STUN.WhatsAppCall")
    check("second flow confidence", list(second.get("confidence", {})), ["5"])

    check("telegram twelve 0xFF", flows.get((50008, 543), {}).get("proto"), "Telegram")
    check("telegram thirteen 0xFF", flows.get((50010, 544), {}).get("proto") == "Telegram", False)
    return [path]


def make_lab(work):
    return live_lab.VethLab(work, "md", SERVER, CLIENT, "mds0", "mdc0")


live_lab.run_lab("media-live-", make_lab, [stun_checks, fixture_checks], failures, "MEDIA_LIVE_KEEP")
