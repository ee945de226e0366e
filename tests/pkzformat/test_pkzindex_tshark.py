#!/usr/bin/python3
"""Indexes built by pkzindex agree with tshark on every packet: count, first
and last time, per-digest kind, protocol, ports, addresses, VLANs, captured
length and timestamps, and the bitmaps hold exactly the bits of those packets (ARP sender and
target addresses included).

tshark reports what is in each frame; the expected digest follows the header
parser's documented reach (802.1ad outer tags are not followed, tunnels only
with -G: GTP-U, VXLAN, GRE)."""
import ipaddress
import os
import shutil
import subprocess
import sys
import tempfile
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkzcheck  # noqa: E402

SRC = os.environ.get("SUITE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BIN = os.environ.get("SUITE_BINARY_DIR", os.path.join(SRC, "build"))
PKZINDEX = os.path.join(BIN, "tools/pkzindex/pkzindex")
FIELDS = ["frame.cap_len", "frame.time_epoch", "frame.protocols", "eth.dst", "eth.src", "eth.type",
          "vlan.id", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "tcp.srcport", "tcp.dstport",
          "udp.srcport", "udp.dstport", "sctp.srcport", "sctp.dstport", "arp.src.proto_ipv4",
          "arp.dst.proto_ipv4"]
L4 = {"tcp": 6, "udp": 17, "sctp": 132, "icmp": 1}

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        if len(failures) <= 30:
            print("FAIL:", what)


def tshark(path):
    cmd = ["tshark", "-r", path, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a",
           "-E", "aggregator=,"]
    for f in FIELDS:
        cmd += ["-e", f]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        vals = line.split("|")
        rows.append({f: (v.split(",") if v else []) for f, v in zip(FIELDS, vals)})
    return rows


def layers(row):
    """IP layers of a frame in order: version, addresses (last four bytes),
    L4 protocol and ports, and the tokens after the L4 header."""
    tokens = row["frame.protocols"][0].split(":")
    seen, occ = {}, []
    for t in tokens:
        occ.append(seen.get(t, 0))
        seen[t] = seen.get(t, 0) + 1
    out = []
    for i, t in enumerate(tokens):
        if t not in ("ip", "ipv6"):
            continue
        pre = "ip" if t == "ip" else "ipv6"
        if occ[i] >= len(row[pre + ".src"]):
            break  # a header tshark found too short to name its addresses
        src = ipaddress.ip_address(row[pre + ".src"][occ[i]]).packed[-4:]
        dst = ipaddress.ip_address(row[pre + ".dst"][occ[i]]).packed[-4:]
        j = i + 1
        while j < len(tokens) and tokens[j].startswith("ipv6."):
            j += 1
        nxt = tokens[j] if j < len(tokens) else ""
        proto, sport, dport = L4.get(nxt, 0), 0, 0
        if nxt in ("tcp", "udp", "sctp"):
            sport = int(row[nxt + ".srcport"][occ[j]])
            dport = int(row[nxt + ".dstport"][occ[j]])
        out.append(dict(ver=4 if t == "ip" else 6, src=src, dst=dst, proto=proto, sport=sport,
                        dport=dport, rest=tokens[j:]))
    return out


def expected(row, mode):
    """(first layer, second layer or None, comparable) as the digest should hold them."""
    eth_types = [int(x, 16) for x in row["eth.type"]]
    ls = layers(row)
    if eth_types and eth_types[0] == 0x88A8:
        ls = []  # the parser stops at an 802.1ad tag
    outer = ls[0] if ls else None
    inner, comparable = None, True
    if outer:
        rest = outer["rest"]
        tunnel = (rest[:2] == ["udp", "gtp"] or rest[:2] == ["udp", "vxlan"] or rest[:1] == ["gre"])
        if rest[:2] == ["gre", "erspan"]:
            comparable = mode == 0  # tshark does not open this ERSPAN
        elif tunnel and len(ls) > 1:
            inner = ls[1]
        if rest[:1] == ["gre"]:
            # GRE stays the outer protocol only where the parser follows it.
            outer = dict(outer, proto=47 if mode and inner else 0)
    if mode == 0:
        return outer, None, comparable
    if mode == 2:
        return inner, None, comparable
    return outer, inner, comparable


def kind(layer):
    if not layer:
        return 0
    return (1 if layer["ver"] == 4 else 3) + (1 if layer["proto"] else 0)


def set_bit(bm, n):
    bm[n >> 3] |= 1 << (n & 7)


def mark_layer(want_bm, lay):
    """Bits a layer sets in the address and port bitmaps."""
    for a in (lay["src"], lay["dst"]):
        v = int.from_bytes(a, "big")
        set_bit(want_bm["addr_a"], (v >> 8) & 0xFFFF)
        set_bit(want_bm["addr_b"], v & 0xFFFFF)
    if lay["proto"] in (6, 17, 132):
        set_bit(want_bm["ports"], lay["sport"])
        set_bit(want_bm["ports"], lay["dport"])


def compare_layer(i, which, got, want):
    check(got["kind"] == kind(want), f"packet {i} {which}: kind {got['kind']} != {kind(want)}")
    if not want:
        check(got["src"] == b"\0\0\0\0" and got["proto"] == 0, f"packet {i} {which}: fields of no layer")
        return
    check(got["src"] == want["src"] and got["dst"] == want["dst"],
          f"packet {i} {which}: addresses {got['src'].hex()}>{got['dst'].hex()}")
    check(got["proto"] == want["proto"], f"packet {i} {which}: proto {got['proto']} != {want['proto']}")
    check((got["sport"], got["dport"]) == (want["sport"], want["dport"]),
          f"packet {i} {which}: ports {got['sport']},{got['dport']} != {want['sport']},{want['dport']}")


def run_case(tmp, pcap, rows, name, args, mode):
    idx = os.path.join(tmp, name + ".idx")
    r = subprocess.run([PKZINDEX, "-i", pcap, "-o", idx, "-q"] + args, capture_output=True, text=True)
    check(r.returncode == 0, f"{name}: pkzindex status {r.returncode}: {r.stdout}{r.stderr}")
    if r.returncode:
        return
    hdr, bitmaps, digests = pkzcheck.read_index(open(idx, "rb").read())
    check(hdr["length"] == os.path.getsize(pcap), f"{name}: pcap length")
    check(hdr["count"] == len(rows) == len(digests), f"{name}: {hdr['count']}/{len(digests)} vs {len(rows)}")
    check(hdr["two_layer"] == (1 if mode == 1 else 0), f"{name}: two-layer flag")
    check(hdr["flags"] == (0x5F if "-t" in args else 0x4F), f"{name}: flags {hdr['flags']:#x}")

    def usec(t):
        d = Decimal(t)
        sec = int(d)
        return sec, int((d - sec) * 1000000)

    times = [usec(row["frame.time_epoch"][0]) for row in rows]
    check(hdr["first"] == min(times) and hdr["last"] == max(times), f"{name}: header times {hdr['first']} {hdr['last']}")

    want_bm = {k: bytearray(len(v)) for k, v in bitmaps.items()}
    skipped = 0
    for i, (row, d) in enumerate(zip(rows, digests)):
        check(d["caplen"] == int(row["frame.cap_len"][0]), f"{name}: packet {i} caplen")
        if "-t" in args:
            check(d["ts"] == times[i], f"{name}: packet {i} timestamp {d['ts']} != {times[i]}")
        eth_types = [int(x, 16) for x in row["eth.type"]]
        vlans = [int(v) for v in row["vlan.id"]] if eth_types and eth_types[0] == 0x8100 else []
        check(d["vlan"] == (vlans[0] if vlans else 0), f"{name}: packet {i} vlan {d['vlan']}")
        dst, src = row["eth.dst"][0], row["eth.src"][0]
        set_bit(want_bm["mac"], int(dst[-5:].replace(":", ""), 16))
        set_bit(want_bm["mac"], int(src[-5:].replace(":", ""), 16))
        set_bit(want_bm["l7"], 0)
        first, second, comparable = expected(row, mode)
        if mode != 2 and not first:
            # ARP sender and target addresses go into the address bitmaps too.
            for a in row["arp.src.proto_ipv4"] + row["arp.dst.proto_ipv4"]:
                v = int(ipaddress.ip_address(a))
                set_bit(want_bm["addr_a"], (v >> 8) & 0xFFFF)
                set_bit(want_bm["addr_b"], v & 0xFFFFF)
        if not comparable:
            skipped += 1
            for lay in d["layers"]:  # take what the index says, to compare the bitmaps
                if lay["kind"]:
                    mark_layer(want_bm, lay)
            continue
        compare_layer(i, f"{name} layer 1", d["layers"][0], first)
        if mode == 1:
            compare_layer(i, f"{name} layer 2", d["layers"][1], second)
        for lay in (first, second):
            if lay:
                mark_layer(want_bm, lay)
    for k in want_bm:
        check(bytes(want_bm[k]) == bitmaps[k], f"{name}: bitmap {k} differs")
    check(skipped < len(rows) // 10, f"{name}: too many packets not comparable ({skipped})")


def main():
    tmp = tempfile.mkdtemp(prefix="pkzindex_tshark.")
    try:
        mkmix = os.path.join(SRC, "tests/fixtures/mkmix.py")
        usec_pcap, nano_pcap = os.path.join(tmp, "mix.pcap"), os.path.join(tmp, "mix_ns.pcap")
        subprocess.run([sys.executable, mkmix, usec_pcap, "--count", "1200", "--seed", "5"], check=True)
        subprocess.run([sys.executable, mkmix, nano_pcap, "--count", "400", "--nano", "--gap-us", "1777",
                        "--seed", "6"], check=True)
        rows = tshark(usec_pcap)
        run_case(tmp, usec_pcap, rows, "outer", [], 0)
        run_case(tmp, usec_pcap, rows, "tunnels_two_layers", ["-G", "1"], 1)
        run_case(tmp, usec_pcap, rows, "tunnels_inner", ["-G", "2"], 2)
        run_case(tmp, nano_pcap, tshark(nano_pcap), "nano_timestamps", ["-t"], 0)
    finally:
        shutil.rmtree(tmp)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
