"""Network-control, address-assignment, monitoring and time dissectors on
real traffic, judged by tshark.

Two private network namespaces joined by a veth pair: dnsmasq hands dhclient
a lease, chronyd -Q asks a chronyd serving stratum 8, snmpget asks snmpd for
an OID it lacks, logger sends a syslog line. Everything is captured on the
server's side, classified by the library (`lumo_probe classify`) and compared
with tshark's decoding of the same file. Protocols without a client here are
scapy fixtures; tshark must decode each without a malformed or error mark
before the library's answer counts."""
import json
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_lab  # noqa: E402

from scapy.all import IP, IPv6, UDP, Raw  # noqa: E402
from scapy.layers.dhcp6 import DHCP6_Solicit, DHCP6OptClientId, DHCP6OptElapsedTime, DUID_LL  # noqa: E402

BIN = os.environ["SUITE_BINARY_DIR"]
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
SERVER, CLIENT = "192.0.2.1", "192.0.2.2"

failures = []


check = live_lab.checker(failures)


class Lab(live_lab.VethLab):
    """A server and a client namespace, veth s0 <-> c0."""

    def __init__(self, work):
        super().__init__(work, "nsvc-", SERVER, CLIENT, "s0", "c0")
        self.srv, self.cli = self.sns, self.cns

    def run(self, ns, *cmd, timeout=60):
        return self.run_in(ns, *cmd, timeout=timeout)

    def capture(self, name, traffic):
        return super().capture(name, traffic, on_client=False)


wait_for = live_lab.wait_for
tshark = live_lab.tshark_fields


def listening(lab, port):
    return live_lab.listening(lab, port, udp=True)


def probe_json(path):
    return live_lab.probe_json(PROBE, path)


def probe_text(path):
    """Rows of the plain listing: proto, client, cport, server, sport, name, ids, confidence, risks, messages."""
    return live_lab.probe_rows(PROBE, path)


def udp_records(records, port):
    return [r for r in records if r.get("proto") == "UDP" and port in (r.get("src_port"), r.get("dst_port"))]


def dpi(rec):
    return rec["lumo"].get("confidence") == {"6": "DPI"}


# ---- real clients and servers ------------------------------------------------------------------

def dhcp_checks(lab, work):
    leases = os.path.join(work, "dnsmasq.leases")
    srv = lab.start(lab.srv, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
                    "--interface=s0", "--bind-interfaces", "--user=root", "--dhcp-range=192.0.2.50,192.0.2.60,1h",
                    f"--dhcp-leasefile={leases}", f"--pid-file={os.path.join(work, 'dnsmasq.pid')}")
    wait_for("dnsmasq", lambda: listening(lab, 67))
    conf = os.path.join(work, "dhclient.conf")
    with open(conf, "w") as f:
        f.write('send host-name "lumo-client";\n'
                'send vendor-class-identifier "lumo-test-class";\n'
                "request subnet-mask, broadcast-address, routers, domain-name-servers, host-name, ntp-servers;\n")
    state = os.path.join(work, "dhclient.leases")

    def traffic():
        cl = lab.start(lab.cli, "dhclient", "-d", "-1", "-4", "-cf", conf, "-lf", state, "-pf",
                       os.path.join(work, "dhclient.pid"), "-sf", "/bin/true", "c0")
        wait_for("a lease", lambda: os.path.exists(state) and "fixed-address" in open(state).read(), 60)
        lab.stop(cl)

    path = lab.capture("dhcp", traffic)
    lab.stop(srv)
    want = tshark(path, "dhcp.option.dhcp == 1", "dhcp.option.hostname", "dhcp.option.request_list_item",
                  "dhcp.option.vendor_class_id")
    if not want:
        failures.append("tshark sees no DHCP discover")
        return [path]
    host, requested, vendor = want[0]
    flows = [r for r in udp_records(probe_json(path), 67) if r.get("src_port") == 68]
    check("dhcp client flows", len(flows), 1)
    for r in flows:
        lumo = r["lumo"]
        check("dhcp proto", (lumo["proto"], dpi(r)), ("DHCP", True))
        check("dhcp host name", lumo.get("hostname"), host)
        check("dhcp parameter-request fingerprint", lumo.get("dhcp", {}).get("fingerprint"), requested)
        check("dhcp class identifier", lumo.get("dhcp", {}).get("class_ident"), vendor)
    return [path]


def ntp_checks(lab, work):
    conf = os.path.join(work, "chrony-server.conf")
    with open(conf, "w") as f:
        f.write(f"local stratum 8\nallow all\nbindaddress {SERVER}\ncmdport 0\n"
                f"pidfile {os.path.join(work, 'chronyd-server.pid')}\n"
                f"driftfile {os.path.join(work, 'chrony.drift')}\n")
    srv = lab.start(lab.srv, "chronyd", "-d", "-x", "-u", "root", "-f", conf)
    wait_for("chronyd", lambda: listening(lab, 123))

    def traffic():
        lab.run(lab.cli, "chronyd", "-Q", "-u", "root", "-t", "20", f"server {SERVER} iburst maxsamples 2",
                f"pidfile {os.path.join(work, 'chronyd-client.pid')}", "cmdport 0", timeout=60)

    path = lab.capture("ntp", traffic)
    lab.stop(srv)
    replies = {int(r[0]): int(r[1]) for r in tshark(path, "ntp.flags.mode == 4", "udp.dstport", "ntp.stratum")}
    if not replies:
        failures.append("tshark sees no NTP server reply")
    flows = udp_records(probe_json(path), 123)
    check("ntp flows", len(flows), len(replies))
    for r in flows:
        lumo = r["lumo"]
        check("ntp proto", (lumo["proto"], dpi(r)), ("NTP", True))
        headers = lumo.get("ntp", {})
        stored = [h for h in headers.values() if h.get("mode") == 4]
        check("ntp stored replies", len(stored), 1)
        if stored:
            check("ntp stratum", stored[0]["stratum"], replies.get(r["src_port"]))
    return [path]


def snmp_checks(lab, work):
    conf = os.path.join(work, "snmpd.conf")
    with open(conf, "w") as f:
        f.write(f"agentaddress udp:{SERVER}:161\nrocommunity public default\n")
    srv = lab.start(lab.srv, "snmpd", "-f", "-C", "-c", conf, "-Lo", "-p", os.path.join(work, "snmpd.pid"))
    wait_for("snmpd", lambda: listening(lab, 161))

    def traffic():
        lab.run(lab.cli, "snmpget", "-v1", "-c", "public", "-r", "1", "-t", "5", SERVER, "1.3.6.1.2.1.1.99.0")

    path = lab.capture("snmp", traffic)
    lab.stop(srv)
    status = [int(r[0]) for r in tshark(path, "udp.srcport == 161 && snmp.error_status", "snmp.error_status")]
    check("tshark snmp error status", status, [2])
    flows = udp_records(probe_json(path), 161)
    check("snmp flows", len(flows), 1)
    for r in flows:
        lumo = r["lumo"]
        check("snmp proto", (lumo["proto"], dpi(r)), ("SNMP", True))
        check("snmp block", lumo.get("snmp"), {"version": 0, "primitive": 2, "error_status": status[0] if status else 2})
        check("snmp risk 43", "43" in lumo.get("flow_risk", {}), True)
    rows = [row for row in probe_text(path) if row[0] == "17" and "161" in (row[2], row[4])]
    check("snmp risk message", [row[9] for row in rows], ["SNMP Error 2"])
    dumped = subprocess.run([os.path.join(BIN, "dpi/web_dump"), path], capture_output=True, text=True, timeout=60)
    codes = [json.loads(line)["error_code"] for line in dumped.stdout.splitlines() if '"server_port": 161,' in line]
    check("snmp error code", (dumped.returncode, codes), (0, status[:1]))
    return [path]


def syslog_checks(lab, work):
    def traffic():
        lab.run(lab.cli, "logger", "-n", SERVER, "-P", "514", "-d", "-t", "lumotest", "hello from the client")

    path = lab.capture("syslog", traffic)
    check("tshark syslog", len(tshark(path, "syslog && !icmp", "frame.number")), 1)
    flows = udp_records(probe_json(path), 514)
    check("syslog flows", len(flows), 1)
    for r in flows:
        check("syslog proto", (r["lumo"]["proto"], dpi(r)), ("Syslog", True))
    return [path]


# ---- fixtures ------------------------------------------------------------------------------------

tcp_flow, udp_pkt = live_lab.tcp_flow, live_lab.udp_pkt


def avp(code, data, flags=0x40):
    body = struct.pack("!IB", code, flags) + struct.pack("!I", 8 + len(data))[1:] + data
    return body + b"\0" * (-len(body) % 4)


def netflow_v5(export_time):
    record = struct.pack("!4s4s4sHHIIIIHHBBBBHHBBH", bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]), bytes(4), 1, 2,
                         10, 1000, 0, 100, 1234, 80, 0, 0x18, 6, 0, 0, 0, 24, 24, 0)
    return struct.pack("!HHIIIIBBH", 5, 1, 100000, export_time, 0, 1, 0, 0, 0) + record


def fixtures(now):
    """(expected protocol name, server port, packets); each flow on its own ports."""
    ff = b"\xff" * 16
    bgp_open = ff + struct.pack("!HBBHH4sB", 29, 1, 4, 65001, 180, bytes([192, 0, 2, 1]), 0)
    bfd = struct.pack("!BBBBIIIII", 0x20, 0xC0, 3, 24, 1, 2, 1000000, 1000000, 0)
    hsrp = struct.pack("!BBBBBBBB8s4s", 0, 0, 16, 3, 10, 100, 1, 0, b"cisco", bytes([192, 0, 2, 254]))
    glbp = (struct.pack("!BBHH6s", 1, 0, 1, 0, bytes.fromhex("00005e000101")) +
            struct.pack("!BBBBBBHIIHHHBB4s", 1, 28, 0, 32, 0, 100, 0, 3000, 10000, 600, 14400, 0, 1, 4,
                        bytes([192, 0, 2, 254])))
    hello_tlv = struct.pack("!HHHH", 0x0400, 4, 15, 0)
    ldp_msg = struct.pack("!HHI", 0x0100, 4 + len(hello_tlv), 1) + hello_tlv
    ldp = struct.pack("!HH4sH", 1, 6 + len(ldp_msg), bytes([192, 0, 2, 1]), 0) + ldp_msg
    avps = (avp(264, b"client.example.test") + avp(296, b"example.test") + avp(257, b"\x00\x01" + bytes([10, 0, 0, 1]))
            + avp(266, struct.pack("!I", 0)) + avp(269, b"lumo", flags=0))
    diameter = struct.pack("!I", (1 << 24) | (20 + len(avps))) + struct.pack("!I", (0x80 << 24) | 257) + \
        struct.pack("!III", 0, 1, 2) + avps
    inner = bytes(IP(src="10.1.1.1", dst="10.2.2.2") / UDP(sport=1000, dport=2000) / Raw(b"data"))
    lisp = struct.pack("!BBBBI", 0x80, 0, 0, 1, 0) + inner
    capwap = (bytes([0, 0x20, 0x02, 0x10, 0, 0, 0, 0, 6]) + bytes.fromhex("020000000001") + b"\0" +
              struct.pack("!IBHB", 1, 0, 8, 0) + struct.pack("!HHB", 20, 1, 1))
    peer_type = b"\0" + b"lumo-test-radio"
    dlep_items = struct.pack("!HH", 4, len(peer_type)) + peer_type
    dlep = b"DLEP" + struct.pack("!HH", 2, len(dlep_items)) + dlep_items
    cpha = struct.pack("!HHHHHHHHHHHH", 0x1a90, 2, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0) + bytes(12)
    sflow = struct.pack("!II4sIIII", 5, 1, bytes([10, 0, 0, 1]), 0, 1, 1000, 0)
    rmcp = bytes([6, 0, 0xff, 6]) + struct.pack("!IBBBB", 4542, 0x80, 0, 0, 0)
    nonce = b"\x5a" * 64
    roughtime = struct.pack("<II", 2, 64) + b"NONC" + b"PAD\xff" + nonce + b"\0" * 944
    ripe = b"MGLNND" + bytes(19)
    template = struct.pack("!HHHHHHHH", 256, 3, 8, 4, 12, 4, 1, 4)
    nf9 = struct.pack("!HHIIII", 9, 1, 1000, now, 1, 0) + struct.pack("!HH", 0, 4 + len(template)) + template
    ipfix_set = struct.pack("!HH", 2, 4 + len(template)) + template
    ipfix = struct.pack("!HHIII", 10, 16 + len(ipfix_set), now, 1, 0) + ipfix_set
    solicit = (IPv6(src="fe80::1", dst="ff02::1:2") / UDP(sport=546, dport=547) /
               DHCP6_Solicit(trid=0x1234) / DHCP6OptClientId(duid=DUID_LL(lladdr="00:11:22:33:44:55")) /
               DHCP6OptElapsedTime())
    return [
        ("BGP", 179, tcp_flow(40001, 179, [bgp_open])),
        ("BFD", 3784, [udp_pkt(49152, 3784, bfd)]),
        ("HSRP", 1985, [udp_pkt(1985, 1985, hsrp, "10.0.0.3", "224.0.0.2")]),
        ("GLBP", 3222, [udp_pkt(3222, 3222, glbp, "10.0.0.4", "224.0.0.102")]),
        ("LDP", 646, [udp_pkt(646, 646, ldp, "10.0.0.5", "224.0.0.2")]),
        ("Diameter", 3868, tcp_flow(40002, 3868, [diameter])),
        ("LISP", 4341, [udp_pkt(4341, 4341, lisp, "10.0.0.6", "10.0.0.7")]),
        ("CAPWAP", 5246, [udp_pkt(40003, 5246, capwap, "10.0.0.8", "255.255.255.255")]),
        ("DLEP", 854, [udp_pkt(40004, 854, dlep, "10.0.0.9", "224.0.0.117")]),
        ("CPHA", 8116, [udp_pkt(8116, 8116, cpha, "0.0.0.0", "10.0.0.255")]),
        ("sFlow", 6343, [udp_pkt(40005, 6343, sflow), udp_pkt(40005, 6343, sflow)]),
        ("RMCP", 623, [udp_pkt(40006, 623, rmcp)]),
        ("Roughtime", 2002, [udp_pkt(40007, 2002, roughtime)]),
        ("RipeAtlas", 33434, [udp_pkt(40008, 33434, ripe)]),
        ("NetFlow", 2055, [udp_pkt(40009, 2055, netflow_v5(now))]),
        ("NetFlow", 2056, [udp_pkt(40010, 2056, nf9)]),
        ("NetFlow", 4739, [udp_pkt(40011, 4739, ipfix)]),
        ("DHCPV6", 547, [solicit]),
        # Export times that prove nothing: 1999 and a year ahead.
        (None, 2057, [udp_pkt(40012, 2057, netflow_v5(946684799))]),
        (None, 2058, [udp_pkt(40013, 2058, netflow_v5(now + 366 * 86400))]),
    ]


def fixture_checks(work):
    now = int(time.time())
    path = os.path.join(work, "fixtures.pcap")
    flows = fixtures(now)
    live_lab.write_frames(path, [f[-1] for f in flows])
    decode_as = []
    for port, proto in ((2056, "cflow"), (2057, "cflow"), (2058, "cflow"), (4739, "cflow")):
        decode_as += ["-d", f"udp.port=={port},{proto}"]
    live_lab.tshark_clean(path, check, decode_as)
    layers = {"BGP": "bgp", "BFD": "bfd", "HSRP": "hsrp", "GLBP": "glbp", "LDP": "ldp", "Diameter": "diameter",
              "LISP": "lisp-data", "CAPWAP": "capwap", "DLEP": "dlep", "CPHA": "cpha", "sFlow": "sflow",
              "RMCP": "asf", "NetFlow": "cflow", "DHCPV6": "dhcpv6"}
    rows = probe_text(path)
    decoded = live_lab.tshark_layers(path, decode_as)
    for name, port, _ in flows:
        if name in layers:
            check(f"tshark decodes {name} on {port}", layers[name] in decoded.get(port, set()), True)
        row = next((r for r in rows if port in (int(r[2]), int(r[4]))), None)
        if row is None:
            failures.append(f"no flow on port {port}")
            continue
        if name:
            check(f"{name} on {port}", (row[5], row[7]), (name, "DPI"))
        else:
            check(f"netflow with a doubtful time on {port} is not detected", row[7] != "DPI", True)
    return [path]


def main():
    live_lab.run_lab("netsvc_live.", Lab,
                     [lambda lab, work: fixture_checks(work), dhcp_checks, ntp_checks, snmp_checks, syslog_checks],
                     failures, "NETSVC_LIVE_KEEP")


if __name__ == "__main__":
    main()
