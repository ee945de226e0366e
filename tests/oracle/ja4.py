#!/usr/bin/python3
"""JA4 client fingerprints computed from tshark's decoding of ClientHellos.

Usage: ja4.py FILE.pcap  ->  one line per ClientHello: "SRCPORT<TAB>JA4"

Built from the hello fields tshark prints (cipher suites, extension types,
signature algorithms, ALPN, supported versions, server name), so that the
library's fingerprint can be compared with an independent decoder's view of
the same packets.
"""
import hashlib
import ipaddress
import subprocess
import sys

GREASE = {0x0A0A + 0x1010 * i for i in range(16)}
VERSIONS = {0x0304: "13", 0x0303: "12", 0x0302: "11", 0x0301: "10", 0x0300: "s3", 0x0002: "s2",
            0xFEFF: "d1", 0xFEFD: "d2", 0xFEFC: "d3"}
FIELDS = ["ciphersuite", "extension.type", "sig_hash_alg", "extensions_alpn_str",
          "extensions.supported_version", "version", "extensions_server_name"]


def ints(text):
    return [int(v, 0) for v in text.split(",") if v]


def hash12(text):
    return hashlib.sha256(text.encode()).hexdigest()[:12] if text else "000000000000"


def ja4(kind, fields):
    ciphers = [c for c in ints(fields["ciphersuite"]) if c not in GREASE]
    exts = [e for e in ints(fields["extension.type"]) if e not in GREASE]
    sigs = ints(fields["sig_hash_alg"])
    versions = [v for v in ints(fields["extensions.supported_version"]) if v not in GREASE]
    legacy = ints(fields["version"])[0]
    version = VERSIONS.get(max([legacy] + versions), "00")
    sni = fields["extensions_server_name"]
    try:
        ipaddress.ip_address(sni)
        named = False
    except ValueError:
        named = bool(sni)
    alpn = fields["extensions_alpn_str"].split(",")[0]
    a = "%s%s%s%02d%02d%s%s_" % (kind, version, "d" if named else "i", min(len(ciphers), 99),
                                 min(len(exts), 99), alpn[0] if alpn else "0", alpn[-1] if alpn else "0")
    b = hash12(",".join("%04x" % c for c in sorted(ciphers)))
    c_text = ",".join("%04x" % e for e in sorted(exts) if e not in (0x0000, 0x0010))
    if sigs:
        c_text += "_" + ",".join("%04x" % s for s in sigs)
    c = hash12(c_text) if exts else "000000000000"
    return a + b + "_" + c


def main():
    pcap = sys.argv[1]
    for layer in ("tls", "dtls"):
        cmd = ["tshark", "-r", pcap, "-Y", "%s.handshake.type == 1" % layer, "-T", "fields",
               "-E", "separator=\t", "-E", "aggregator=,", "-e", "frame.protocols",
               "-e", "tcp.srcport", "-e", "udp.srcport"]
        for f in FIELDS:
            cmd += ["-e", "%s.handshake.%s" % (layer, f)]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            cols = line.split("\t")
            protocols = cols[0].split(":")
            kind = "q" if "quic" in protocols else ("d" if layer == "dtls" else "t")
            port = cols[1] or cols[2]
            print("%s\t%s" % (port, ja4(kind, dict(zip(FIELDS, cols[3:])))))


if __name__ == "__main__":
    main()
