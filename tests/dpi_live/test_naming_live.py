"""The naming dissectors on real traffic, judged by tshark.

Two private network namespaces joined by a veth pair: dnsmasq answers dig
(A, AAAA, NXDOMAIN, over UDP and TCP), dig asks the mDNS and LLMNR groups,
curl fetches a file from tftpd-hpa. Services the machine has no client for
(NetBIOS name service, NFS, Whois, RADIUS, PFCP, NAT-PMP) are small fixtures
written here, each checked to decode in tshark without a malformed mark.
Every capture is classified by `lumo_probe classify --json` and compared
with tshark's decoding of the same file."""
import json
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_lab  # noqa: E402

BIN = os.environ["SUITE_BINARY_DIR"]
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
DUMP = os.path.join(BIN, "dpi/web_dump")
CLIENT, SERVER = "10.77.0.1", "10.77.0.2"

failures = []


check = live_lab.checker(failures)


class Lab(live_lab.VethLab):
    """A client and a server namespace on the two ends of one veth pair."""

    def __init__(self, work):
        super().__init__(work, "nm", SERVER, CLIENT, "vs", "vc", multicast=True)

    def run(self, *cmd, timeout=30):
        return self.run_in(self.cns, *cmd, timeout=timeout)

    def capture(self, name, traffic):
        return super().capture(name, traffic, expression=("udp or tcp or icmp",))


def wait_port(lab, proto, port):
    live_lab.wait_for(f"{proto} {port}", lambda: live_lab.listening(lab, port, udp=proto == "udp"), seconds=10)


def classify(path):
    return live_lab.transport_flows(PROBE, path)


def tshark(path, filt, *fields, decode_as=()):
    return live_lab.tshark_fields(path, filt, *fields, extra=[a for d in decode_as for a in ("-d", d)])


def dump(path):
    """What the library stored per flow (dpi/web_dump), TCP and UDP only."""
    r = subprocess.run([DUMP, path], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise SystemExit(f"web_dump {path}: {r.returncode} {r.stderr}")
    return [f for f in map(json.loads, r.stdout.splitlines()) if f["l4"] in (6, 17)]


def flows_to(flows, port):
    return [f for f in flows if f.get("dst_port") == port or f.get("src_port") == port]


def lumo(f):
    return f.get("lumo", {})


def dns_checks(lab, work):
    srv = lab.start(lab.sns, "dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--user=root",
                    "--bind-interfaces", f"--listen-address={SERVER}", "--local=/test/", "--local-ttl=300",
                    "--host-record=example.test,192.0.2.10", "--host-record=v6.test,2001:db8::10",
                    "--pid-file=" + os.path.join(work, "dnsmasq.pid"))
    wait_port(lab, "udp", 53)
    wait_port(lab, "tcp", 53)
    dig = ["dig", f"@{SERVER}", "+tries=1", "+time=5"]

    def traffic():
        lab.run(*dig, "+noedns", "example.test", "A")
        lab.run(*dig, "+noedns", "v6.test", "AAAA")
        lab.run(*dig, "nosuch.test", "A")
        lab.run(*dig, "+tcp", "example.test", "A")
        lab.run("dig", "+tries=1", "+time=1", "-p", "5353", "@224.0.0.251", "printer.local", "A")
        lab.run("dig", "+tries=1", "+time=1", "-p", "5355", "@224.0.0.252", "somehost", "A")

    path = lab.capture("dns", traffic)
    lab.stop(srv)
    flows = classify(path)
    fields = ("dns.qry.name", "dns.a", "dns.aaaa", "dns.resp.ttl", "dns.count.answers", "dns.count.auth_rr",
              "dns.count.add_rr", "dns.flags.rcode")
    answers = {}
    for row in tshark(path, "dns.flags.response == 1 && ip.src == " + SERVER, "udp.dstport", "tcp.dstport", *fields):
        answers[int(row[0] or row[1])] = dict(zip(fields, row[2:]))
    dns_flows = [f for f in flows if f.get("dst_port") == 53]
    codes = {f["client_port"]: f["error_code"] for f in dump(path) if f["server_port"] == 53}
    check("dns flows", len(dns_flows), 4)
    for f in dns_flows:
        port = f["src_port"]
        want = answers.get(port)
        if not want:
            failures.append(f"no tshark answer for port {port}")
            continue
        name = want["dns.qry.name"]
        d = lumo(f).get("dns", {})
        check(f"{name} proto", (lumo(f).get("proto"), list(lumo(f).get("confidence", {}).keys())), ("DNS", ["6"]))
        check(f"{name} host", f.get("host_name"), name)
        check(f"{name} reply code", str(d.get("reply_code")), want["dns.flags.rcode"])
        check(f"{name} error code", str(codes.get(port)), want["dns.flags.rcode"])
        total = sum(int(want[k] or 0) for k in ("dns.count.answers", "dns.count.auth_rr", "dns.count.add_rr"))
        check(f"{name} num_answers", d.get("num_answers"), total)
        addrs = [a for a in (want["dns.a"] or want["dns.aaaa"]).split(",") if a]
        ttls = [t for t in want["dns.resp.ttl"].split(",") if t]
        check(f"{name} rsp_addr", d.get("rsp_addr"), [f"{a},ttl={t}" for a, t in zip(addrs, ttls)])
        if f["proto"] == "TCP":
            check("tcp answer", d.get("rsp_addr"), ["192.0.2.10,ttl=300"])
        if name == "nosuch.test":
            check("nxdomain code", want["dns.flags.rcode"], "3")
            risk = lumo(f).get("flow_risk", {}).get("43", {}).get("risk")
            check("nxdomain risk", risk, "Error Code")
            text = subprocess.run([PROBE, "classify", path], capture_output=True, text=True).stdout
            line = next((l for l in text.splitlines() if f"\t{port}\t" in l), "")
            check("nxdomain message", line.split("\t")[-1:], ["DNS Error Code NXDOMAIN"])
        elif f["proto"] == "UDP":  # asked without EDNS: no additional record
            check(f"{name} answers alone", d.get("num_answers"), int(want["dns.count.answers"]))
    check("a flow over TCP", sum(f["proto"] == "TCP" for f in dns_flows), 1)
    for group, port, proto in (("224.0.0.251", 5353, "MDNS"), ("224.0.0.252", 5355, "LLMNR")):
        mf = [f for f in flows if f.get("dest_ip") == group and f.get("dst_port") == port]
        check(f"{proto} flows", len(mf), 1)
        for f in mf:
            check(f"{proto} proto", (lumo(f).get("proto"), list(lumo(f).get("confidence", {}).keys())), (proto, ["6"]))
    return path


def tftp_checks(lab, work):
    root = os.path.join(work, "tftp")
    os.makedirs(root)
    with open(os.path.join(root, "boot.img"), "wb") as f:
        f.write(bytes(range(256)) * 20)
    os.chmod(root, 0o755)
    srv = lab.start(lab.sns, "in.tftpd", "-L", "-a", f"{SERVER}:69", "-u", "root", "-s", root)
    wait_port(lab, "udp", 69)

    def traffic():
        lab.run("curl", "-s", "-o", "/dev/null", f"tftp://{SERVER}/boot.img")

    path = lab.capture("tftp", traffic)
    lab.stop(srv)
    flows = classify(path)
    names = {int(r[0]): r[1] for r in tshark(path, "tftp.opcode == 1", "udp.srcport", "tftp.source_file")}
    requests = [f for f in flows if f.get("dst_port") == 69]
    check("tftp request flows", len(requests), 1)
    for f in requests:
        check("tftp proto", (lumo(f).get("proto"), list(lumo(f).get("confidence", {}).keys())), ("TFTP", ["6"]))
        check("tftp filename", lumo(f).get("tftp", {}).get("filename"), names.get(f["src_port"]))
    data = [f for f in flows if f.get("dst_port") not in (69, None) and f.get("src_port") != 69
            and lumo(f).get("proto") != "ICMP" and f["proto"] == "UDP"]
    check("tftp transfer classified", [lumo(f).get("proto") for f in data], ["TFTP"])
    # Blocks one way, acknowledgements the other: never "no server to client
    # traffic", though the flow is settled at its first packet.
    sides = {tuple(r) for r in tshark(path, "tftp && !(udp.port == 69)", "udp.srcport", "udp.dstport")}
    check("tftp transfer both ways (tshark)", len(sides), 2)
    check("tftp transfer one-way risk", [sorted(lumo(f).get("flow_risk", {})) for f in data
                                         if "46" in lumo(f).get("flow_risk", {})], [])
    return path


# ---- fixtures --------------------------------------------------------------------


def udp_frame(src, dst, sport, dport, payload):
    return ip_frame(17, src, dst, struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload)


def tcp_frames(src, dst, sport, dport, payload):
    """Handshake, then the payload in one segment."""
    def seg(a, b, pa, pb, seq, ack, flags, data=b""):
        return ip_frame(6, a, b, struct.pack("!HHIIBBHHH", pa, pb, seq, ack, 0x50, flags, 65535, 0, 0) + data)
    return [seg(src, dst, sport, dport, 100, 0, 0x02), seg(dst, src, dport, sport, 500, 101, 0x12),
            seg(src, dst, sport, dport, 101, 501, 0x10), seg(src, dst, sport, dport, 101, 501, 0x18, payload)]


def ip_frame(proto, src, dst, l4):
    from scapy.all import IP, TCP, UDP, Ether, raw
    ip = IP(src=src, dst=dst, proto=proto) / (UDP(l4) if proto == 17 else TCP(l4))
    # Checksums recomputed so that tshark judges nothing but the payload.
    del ip[1].chksum
    return Ether(src="02:00:00:00:00:01", dst="ff:ff:ff:ff:ff:ff") / IP(raw(ip))


def nb_encode(name, suffix=0):
    plain = name.ljust(15).encode() + bytes([suffix])
    return b"\x20" + bytes(c for b in plain for c in (0x41 + (b >> 4), 0x41 + (b & 15))) + b"\x00"


def fixtures(work):
    """(file, tshark layer, decode-as, protocol lumo must give, check)."""
    out = []

    def write(name, frames):
        from scapy.all import wrpcap
        path = os.path.join(work, name + ".pcap")
        wrpcap(path, frames)
        return path

    nbns = struct.pack("!HHHHHH", 0x8a01, 0x0110, 1, 0, 0, 0) + nb_encode("SOMEHOST") + struct.pack("!HH", 0x20, 1)
    out.append((write("nbns", [udp_frame("10.77.0.1", "10.77.0.255", 137, 137, nbns)]), "nbns", (), "NetBIOS",
                "nbns"))
    # GETATTR of an 8-byte file handle, no credentials.
    rpc = struct.pack("!IIIIII", 0x1234, 0, 2, 100003, 3, 1) + bytes(16) + struct.pack("!I", 8) + bytes(range(8))
    out.append((write("nfs", tcp_frames("10.77.0.1", "10.77.0.2", 800, 2049,
                                         struct.pack("!I", 0x80000000 | len(rpc)) + rpc)), "nfs", (), "NFS", None))
    out.append((write("whois", tcp_frames("10.77.0.1", "10.77.0.2", 40001, 43, b"example.test\r\n")), "whois", (),
                "Whois-DAS", "whois"))
    attrs = b"\x01\x07alice" + b"\x04\x06\x0a\x4d\x00\x02"
    radius = struct.pack("!BBH", 1, 7, 20 + len(attrs)) + bytes(range(16)) + attrs
    out.append((write("radius", [udp_frame("10.77.0.1", "10.77.0.2", 40002, 1812, radius)]), "radius", (), "Radius",
                None))
    # Session deletion request: header with SEID, no information elements.
    pfcp = struct.pack("!BBH", 0x21, 54, 12) + struct.pack("!Q", 0x1122334455667788) + struct.pack("!I", 0x000101 << 8)
    out.append((write("pfcp", [udp_frame("10.77.0.1", "10.77.0.2", 8805, 8805, pfcp)]), "pfcp", (), "PFCP", None))
    natpmp = [udp_frame("10.77.0.1", "10.77.0.2", 40003, 5351, b"\x00\x00"),
              udp_frame("10.77.0.2", "10.77.0.1", 5351, 40003, struct.pack("!BBHI4s", 0, 128, 0, 77,
                                                                           bytes([198, 51, 100, 1])))]
    out.append((write("natpmp", natpmp), "nat-pmp", ("udp.port==5351,nat-pmp",), "NAT-PMP", "natpmp"))
    return out


def fixture_checks(work):
    paths = []
    for path, layer, decode_as, proto, extra in fixtures(work):
        name = os.path.basename(path)
        protos = tshark(path, "frame", "frame.protocols", decode_as=decode_as)
        check(f"{name} decoded as {layer}", any(layer in r[0].split(":") for r in protos), True)
        check(f"{name} malformed", tshark(path, "_ws.malformed || _ws.expert.severity >= 0x00800000",
                                          "frame.number", decode_as=decode_as), [])
        flows = classify(path)
        check(f"{name} flows", len(flows), 1)
        for f in flows:
            check(f"{name} proto", (lumo(f).get("proto"), list(lumo(f).get("confidence", {}).keys())), (proto, ["6"]))
            if extra == "nbns":
                tname = tshark(path, "nbns", "nbns.name")[0][0]
                check("nbns host", f.get("host_name"), tname.split("<")[0].lower())
            elif extra == "whois":
                check("whois host", f.get("host_name"), "example.test")
            elif extra == "natpmp":
                addr = tshark(path, "nat-pmp.external_ip", "nat-pmp.external_ip", decode_as=decode_as)
                check("natpmp address", lumo(f).get("natpmp", {}).get("external_address"), addr[0][0] if addr else None)
        paths.append(path)
    return paths


def main():
    for tool in ("dnsmasq", "dig", "in.tftpd", "tshark", "tcpdump"):
        if not shutil.which(tool):
            print(f"{tool} missing (scripts/packages)")
            sys.exit(1)
    live_lab.run_lab("naming_live.", Lab,
                     [lambda lab, work: [dns_checks(lab, work), tftp_checks(lab, work)],
                      lambda lab, work: fixture_checks(work)], failures, "NAMING_LIVE_KEEP",
                     lambda paths, work: live_lab.damaged_copies(paths, work, [PROBE, "classify", "--json"], check,
                                                                 seed=11, rounds=10, start=42, share=0.6))


if __name__ == "__main__":
    main()
