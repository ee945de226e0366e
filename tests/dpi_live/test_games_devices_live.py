"""Discovery, device and game dissectors on traffic judged by tshark.

A Python client in a private network namespace sends an SSDP M-SEARCH to
239.255.255.250:1900 over a veth pair; the capture is classified by the
library (`lumo_probe classify`) with and without the SSDP metadata knob and
compared with tshark's reading of the ST line. Protocols without a peer here
(MikroTik discovery, SLP, TiVoConnect, RakNet and the game rows) are scapy
fixtures; where tshark knows the protocol it must decode the flow without a
malformed or error mark before the library's answer counts."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_lab  # noqa: E402

from scapy.all import IP, UDP, Raw  # noqa: E402

BIN = os.environ["SUITE_BINARY_DIR"]
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
SERVER, CLIENT = "192.0.2.1", "192.0.2.2"
ST = "urn:schemas-upnp-org:device:MediaRenderer:1"

failures = []


check = live_lab.checker(failures)


def probe_json(path, *knobs):
    return live_lab.probe_json(PROBE, path, *knobs)


def probe_text(path):
    """Rows: l4, client, cport, server, sport, name, ids, confidence, risks, messages."""
    return live_lab.probe_rows(PROBE, path)


def tshark(path, filt, *fields, extra=()):
    return live_lab.tshark_fields(path, filt, *fields, extra=extra, aggregator="|")


class Lab(live_lab.VethLab):
    def __init__(self, work):
        super().__init__(work, "game-", SERVER, CLIENT, "s0", "c0", multicast=True)


SEARCH = (f"import socket\n"
          f"s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
          f"s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)\n"
          f"s.sendto(b'M-SEARCH * HTTP/1.1\\r\\nHOST: 239.255.255.250:1900\\r\\nMAN: \"ssdp:discover\"\\r\\n"
          f"MX: 1\\r\\nST: {ST}\\r\\nUSER-AGENT: Linux/6.1 UPnP/1.1 lumo-check/1.0\\r\\n\\r\\n', "
          f"('239.255.255.250', 1900))\n")


def ssdp_checks(lab, work):
    path = lab.capture("ssdp", lambda: lab.run_in(lab.cns, "/usr/bin/python3", "-c", SEARCH))
    lines = tshark(path, "ssdp && http.request.method == \"M-SEARCH\"", "http.request.line")
    # tshark shows the line with its end written out as \r\n.
    st = [h[3:].replace("\\r\\n", "").strip()
          for row in lines for h in row[0].split("|") if h.upper().startswith("ST:")]
    check("tshark sees the M-SEARCH ST line", st, [ST])
    flows = [r for r in probe_json(path) if r.get("dst_port") == 1900]
    check("SSDP flows", len(flows), 1)
    for r in flows:
        lumo = r["lumo"]
        check("SSDP protocol", (lumo.get("proto"), lumo.get("confidence")), ("SSDP", {"6": "DPI"}))
        meta = lumo.get("ssdp", {})
        check("SSDP METHOD", meta.get("METHOD"), "M-SEARCH")
        check("SSDP ST equals tshark's", [meta.get("ST")], st)
    for r in [r for r in probe_json(path, "-k", "ssdp,metadata,0") if r.get("dst_port") == 1900]:
        check("SSDP without metadata: protocol", r["lumo"].get("proto"), "SSDP")
        check("SSDP without metadata: block", r["lumo"].get("ssdp", {}), {})
    return [path]


# ---- fixtures ------------------------------------------------------------------------------------

def udp(sport, dport, payload, src="10.0.0.1", dst="10.0.0.2"):
    return IP(src=src, dst=dst) / UDP(sport=sport, dport=dport) / Raw(payload)


def tlv(t, v):
    return struct.pack("!HH", t, len(v)) + v


def slp_reply(entries):
    body = struct.pack("!HH", 0, entries)
    for i in range(entries):
        url = f"service:printer:lpr://10.0.0.{i}/queue".encode()
        body += b"\0" + struct.pack("!HH", 10800, len(url)) + url + b"\0"
    head = bytes([2, 2]) + (16 + len(body)).to_bytes(3, "big") + bytes(5) + b"\x12\x34" + struct.pack("!H", 2) + b"en"
    return head + body


MAGIC = bytes.fromhex("00ffff00fefefefefdfdfdfd12345678")


def fixtures():
    """(name, expected protocol or None, server port, packets, tshark layer or None)."""
    mndp = (bytes(4) + tlv(1, bytes.fromhex("4c5e0c112233")) + tlv(5, b"core-router") + tlv(7, b"7.12 (stable)") +
            tlv(12, b"RB4011") + tlv(16, b"ether1"))
    beacon = (b"tivoconnect=1\nmethod=broadcast\nidentity=uuid:0b5c4a8e-3f4e-4d3a-9c6b-2f0e8a1d7c55\n"
              b"machine=Living room\nplatform=pc/linux\nservices=TiVoMediaServer:8080/http")
    open1 = b"\x05" + MAGIC + b"\x0a" + bytes(1464 - 18)
    reply1 = b"\x06" + MAGIC + bytes(8) + b"\x00\x05\xb8"
    open2 = b"\x07" + MAGIC + bytes([4, 10, 0, 0, 2]) + struct.pack("!HH", 19132, 1464) + bytes(8)
    act_c, act_s = b"\x0c\x02" + bytes(18), b"\x0d\x02" + bytes(18)
    xbox = bytes(24)
    riot = b"hello" + bytes.fromhex("aaaaaaaabbbbbbbb")
    return [
        ("MikroTik broadcast", "Mikrotik", 5678, [udp(5678, 5678, mndp, "10.0.0.3", "255.255.255.255")], "mndp"),
        ("MikroTik on 5679", None, 5679, [udp(5679, 5679, mndp, "10.0.0.4", "255.255.255.255")], None),
        ("MikroTik unicast", None, 5678, [udp(5678, 5678, mndp, "10.0.0.5", "10.0.0.6")], "mndp"),
        ("SLP no URLs", "Service_Location_Protocol", 427, [udp(427, 40001, slp_reply(0), "10.0.0.7")], "srvloc"),
        ("SLP six URLs", "Service_Location_Protocol", 427, [udp(427, 40002, slp_reply(6), "10.0.0.8")], "srvloc"),
        ("TiVoConnect", "TiVoConnect", 2190, [udp(2190, 2190, beacon, "10.0.0.9", "255.255.255.255")],
         "tivoconnect"),
        ("RakNet", "RakNet", 19132,
         [udp(40003, 19132, open1), udp(19132, 40003, reply1, "10.0.0.2", "10.0.0.1"), udp(40003, 19132, open2)],
         "raknet"),
        ("Activision", "Activision", 3074,
         [udp(40004, 3074, act_c), udp(3074, 40004, act_s, "10.0.0.2", "10.0.0.1"), udp(40004, 3074, b")" + bytes(19)),
          udp(3074, 40004, b"(" + bytes(19), "10.0.0.2", "10.0.0.1"), udp(40004, 3074, act_c)], None),
        ("CryNetwork", "CryNetwork", 61088, [udp(40005, 61088, b"1234") for _ in range(10)], None),
        ("Xbox", "Xbox", 3074, [udp(40006, 3074, xbox, "10.0.0.10"), udp(3074, 40006, xbox, "10.0.0.2", "10.0.0.10")],
         None),
        ("RiotGames", "RiotGames", 5100, [udp(40007, 5100, riot)], None),
    ]


def fixture_checks(work):
    path = os.path.join(work, "fixtures.pcap")
    flows = fixtures()
    live_lab.write_frames(path, [f[3] for f in flows], dst="ff:ff:ff:ff:ff:ff")
    decode_as = ["-d", "udp.port==19132,raknet"]
    live_lab.tshark_clean(path, check, decode_as)
    frame_layers = [set(r[0].split(":")) for r in tshark(path, "frame", "frame.protocols", extra=decode_as)]
    rows = probe_text(path)
    records = probe_json(path)
    at = 0
    for name, want, port, pkts, layer in flows:
        first = frame_layers[at] if at < len(frame_layers) else set()
        at += len(pkts)
        if layer:
            check(f"tshark decodes {name} as {layer}", layer in first, True)
        ends = {(pkts[0][IP].src, str(pkts[0][UDP].sport)), (pkts[0][IP].dst, str(pkts[0][UDP].dport))}
        row = next((r for r in rows if {(r[1], r[2]), (r[3], r[4])} == ends), None)
        if row is None:
            failures.append(f"{name}: no flow")
            continue
        if want:
            check(name, (row[5], row[7]), (want, "DPI"))
        else:
            check(f"{name} is not MikroTik", row[5] != "Mikrotik", True)
        if name == "MikroTik on 5679":
            check(f"{name} decides nothing", row[7], "Unknown")
        if name == "SLP no URLs":
            check(f"{name} risk", "Invalid URL entries" in row[9], True)
        if name == "SLP six URLs":
            check(f"{name} risk", "Invalid URL entries" in row[9], False)
        if name == "TiVoConnect":
            check(f"{name} risk", "TiViConnect beacon malformed packet" in row[9], True)
    mikrotik = next((r["lumo"].get("mikrotik") for r in records if r.get("src_ip") == "10.0.0.3"), None)
    check("MikroTik metadata", mikrotik, {"mac_address": "4C:5E:0C:11:22:33", "identity": "core-router",
                                          "version": "7.12 (stable)", "board": "RB4011", "iface_name": "ether1"})
    tivo = next((r["lumo"].get("tivoconnect") for r in records if r.get("src_ip") == "10.0.0.9"), None)
    check("TiVoConnect metadata", tivo, {"identity_uuid": "0b5c4a8e-3f4e-4d3a-9c6b-2f0e8a1d7c55",
                                         "machine": "Living room", "platform": "pc/linux", "services": ""})
    return [path]


def main():
    live_lab.run_lab("games_live.", Lab, [ssdp_checks, lambda lab, work: fixture_checks(work)], failures,
                     "GAMES_LIVE_KEEP")


if __name__ == "__main__":
    main()
