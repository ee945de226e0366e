"""The tunnel and VPN dissectors on real and on written traffic, judged by
tshark.

In a private network namespace, captured on its loopback: an OpenVPN client
and server in TLS mode without a tunnel device (`--dev null`), over UDP and
over TCP, with a throw-away CA made by openssl in the check's directory.
WireGuard, VXLAN, GTP-U and IKEv2 come from scapy fixtures. Every capture is
classified by the library (`lumo_probe classify --json`) and compared with
tshark's decoding of the same file; no fixture frame may carry tshark's
malformed mark. Damaged copies of the captures classify without a crash."""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_web_live import Lab, tshark, wait_port  # noqa: E402
# The failure list, its check() and the TCP/UDP records of lumo_probe.
from test_p2p_remote_live import PROBE, check, classify, failures  # noqa: E402
import live_lab  # noqa: E402


def flows_on(flows, port):
    return [f for f in flows if port in (f.get("dst_port"), f.get("src_port"))]


def expect(name, flows, port, proto, confidence="6"):
    found = flows_on(flows, port)
    if len(found) != 1:
        failures.append(f"{name}: {len(found)} flows on port {port}")
        return {}
    lumo = found[0]["lumo"]
    check(f"{name} protocol", lumo["proto"], proto)
    check(f"{name} confidence", list(lumo["confidence"]), [confidence])
    return lumo


def make_ca(work):
    """A CA, and a server and a client certificate signed by it."""
    def ssl(*args):
        subprocess.run(["openssl", *args], cwd=work, check=True, capture_output=True)
    ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
        "-out", "ca.crt", "-days", "2", "-subj", "/CN=throwaway-ca")
    for name, usage in (("server", "serverAuth"), ("client", "clientAuth")):
        with open(os.path.join(work, f"{name}.ext"), "w") as f:
            f.write(f"basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage={usage}\n")
        ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", "-subj", f"/CN={name}")
        ssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext")


def openvpn_session(lab, work, proto):
    """Runs a server and a client until the client has finished its TLS
    handshake (or 60 s passed); both are stopped by their PIDs."""
    common = ["openvpn", "--dev", "null", "--ca", "ca.crt", "--verb", "3", "--cipher", "AES-256-GCM",
              "--data-ciphers", "AES-256-GCM", "--ping", "1"]
    server_proto, client_proto = ("udp", "udp") if proto == "udp" else ("tcp-server", "tcp-client")
    slog, clog = os.path.join(work, f"server-{proto}.log"), os.path.join(work, f"client-{proto}.log")
    server = lab.start(*common, "--tls-server", "--cert", "server.crt", "--key", "server.key", "--dh", "none",
                       "--proto", server_proto, "--local", "127.0.0.1", "--lport", "1194", "--log", slog, cwd=work)
    if proto == "tcp":
        wait_port(lab, "tcp", 1194)
    else:
        wait_port(lab, "udp", 1194)
    client = lab.start(*common, "--tls-client", "--cert", "client.crt", "--key", "client.key", "--remote-cert-tls",
                       "server", "--proto", client_proto, "--remote", "127.0.0.1", "1194", "--nobind", "--log", clog,
                       cwd=work)
    deadline = time.time() + 60
    done = False
    while time.time() < deadline and not done:
        time.sleep(0.2)
        done = os.path.exists(clog) and "Initialization Sequence Completed" in open(clog, errors="replace").read()
    lab.stop(client)
    lab.stop(server)
    check(f"openvpn {proto} handshake finished", done, True)


def openvpn_checks(lab, work):
    make_ca(work)
    paths = []
    for proto in ("udp", "tcp"):
        path = lab.capture(f"openvpn_{proto}", f"{proto} port 1194", lambda: openvpn_session(lab, work, proto))
        flows = classify(path)
        expect(f"openvpn {proto}", flows, 1194, "OpenVPN")
        opcodes = [row[0] for row in tshark(path, "openvpn.opcode", "openvpn.opcode")]
        check(f"tshark openvpn {proto} opcodes start", opcodes[:2], ["0x07", "0x08"])
        paths.append(path)
    return paths


def le32(v):
    return v.to_bytes(4, "little")


def fixture_checks(work):
    """WireGuard, VXLAN, GTP-U and IKEv2 exchanges written by scapy."""
    from scapy.all import IP, UDP, ICMP, Ether, Raw, wrpcap
    from scapy.layers.vxlan import VXLAN
    from scapy.contrib.gtp import GTP_U_Header
    from scapy.contrib.wireguard import (Wireguard, WireguardInitiation, WireguardResponse,
                                         WireguardTransport)

    packets = []
    t = [1700000000.0]
    c, s = "10.8.0.1", "10.8.0.2"

    def add(p):
        p = Ether() / p
        t[0] += 0.001
        p.time = t[0]
        packets.append(p)

    def udp(cport, sport, d, payload):
        src, dst, sp, dp = (c, s, cport, sport) if d == 0 else (s, c, sport, cport)
        add(IP(src=src, dst=dst) / UDP(sport=sp, dport=dp) / payload)

    # WireGuard: initiation and response; a retransmitted initiation; one-way
    # transport data.
    udp(40001, 51820, 0, Wireguard() / WireguardInitiation(sender_index=0x1234))
    udp(40001, 51820, 1, Wireguard(message_type=2) / WireguardResponse(sender_index=0x5678, receiver_index=0x1234))
    udp(40002, 51820, 0, Wireguard() / WireguardInitiation(sender_index=0x2345))
    udp(40002, 51820, 0, Wireguard() / WireguardInitiation(sender_index=0x2345))
    for n in range(6):
        udp(40003, 51820, 0, Wireguard(message_type=4) / WireguardTransport(receiver_index=0x9999, counter=n,
                                                                            encrypted_encapsulated_packet=b"e" * 32))
    udp(40004, 4789, 0, VXLAN(flags=0x08, NextProtocol=0, vni=42) / Ether() / IP(src="192.168.1.1", dst="192.168.1.2") / ICMP())
    udp(40005, 2152, 0, GTP_U_Header(teid=7) / IP(src="192.168.2.1", dst="192.168.2.2") / ICMP())

    def ike_sa_init(request):
        """IKE_SA_INIT with one proposal: AES-CBC 256, HMAC-SHA2-256 as PRF
        and integrity, DH group 14; then a nonce."""
        def transform(last, kind, ident, attrs=b""):
            return bytes([0 if last else 3, 0]) + (8 + len(attrs)).to_bytes(2, "big") + bytes([kind, 0]) + \
                ident.to_bytes(2, "big") + attrs
        transforms = (transform(False, 1, 12, bytes.fromhex("800e0100")) + transform(False, 2, 5) +
                      transform(False, 3, 12) + transform(True, 4, 14))
        prop = bytes([0, 0]) + (8 + len(transforms)).to_bytes(2, "big") + bytes([1, 1, 0, 4]) + transforms
        sa = bytes([40, 0]) + (4 + len(prop)).to_bytes(2, "big") + prop
        nonce = bytes([0, 0]) + (4 + 16).to_bytes(2, "big") + (b"n" if request else b"m") * 16
        body = sa + nonce
        header = (b"I" * 8 + (bytes(8) if request else b"R" * 8) + bytes([33, 0x20, 34, 0x08 if request else 0x20]) +
                  bytes(4) + (28 + len(body)).to_bytes(4, "big"))
        return Raw(header + body)

    udp(500, 500, 0, ike_sa_init(True))
    udp(500, 500, 1, ike_sa_init(False))
    path = os.path.join(work, "tunnel_fixtures.pcap")
    wrpcap(path, packets)

    check("tshark malformed frames", tshark(path, "_ws.malformed", "frame.number"), [])
    flows = classify(path)
    expect("wireguard handshake", flows, 40001, "WireGuard")
    expect("wireguard retransmitted initiation", flows, 40002, "WireGuard")
    # Left to the port guess at the end, never to the dissector.
    check("wireguard one-way data confidence", [f["lumo"]["confidence"] for f in flows_on(flows, 40003)] != [{"6": "DPI"}],
          True)
    check("tshark wg sender/receiver", tshark(path, "udp.port == 40001", "wg.sender", "wg.receiver"),
          [["0x00001234", ""], ["0x00005678", "0x00001234"]])
    expect("vxlan", flows, 4789, "VXLAN")
    check("tshark vxlan vni", tshark(path, "vxlan", "vxlan.vni"), [["42"]])
    expect("gtp-u", flows, 2152, "GTP.GTP_U")
    check("tshark gtp teid", tshark(path, "gtp", "gtp.teid"), [["0x00000007"]])
    lumo = expect("ikev2", flows, 500, "IPSec")
    ipsec = lumo.get("ipsec", {})
    check("ike version", ipsec.get("ike_version"), "2.0")
    proposals = ipsec.get("proposals", [])
    check("ike proposals", [(p.get("type"), p.get("encryption_key_bits"), p.get("num_transforms")) for p in proposals],
          [("request", 256, 4), ("response", 256, 4)])
    check("tshark ike transforms", sorted({row[0] for row in tshark(path, "isakmp", "isakmp.tf.id.encr")}), ["12"])
    return [path]


def main():
    # Damaged copies (bytes flipped past the IPv4 and UDP headers, packets
    # cut) must classify without a crash.
    live_lab.run_lab("tunnels_live.", Lab, [openvpn_checks, lambda lab, work: fixture_checks(work)], failures,
                     "TUNNELS_LIVE_KEEP",
                     lambda paths, work: live_lab.damaged_copies(paths, work, [PROBE, "classify", "--json"], check,
                                                                 seed=13, rounds=10, start=42, share=0.6))


if __name__ == "__main__":
    main()
