"""What `lumo_probe classify` refuses: captures of a link type it does not
decode, files that are no capture, a directory as the rules file (each an
error with a message and status 1, nothing on standard output), output
that cannot be written (status 1), and
packets that belong to no flow (not IP, later IP fragments, transport headers
cut short), which are counted on standard error instead of being printed as
flows without addresses. The fragments are cut by scapy and the expected
flows read back by tshark."""
import logging
import os
import shutil
import subprocess
import sys
import tempfile

from scapy.all import (ARP, IP, PPP, TCP, UDP, Dot11, Ether, IPv6, IPv6ExtHdrFragment, RadioTap, Raw,  # noqa: E402
                       fragment, fragment6, wrpcap)

logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
PROBE = os.path.join(os.environ["SUITE_BINARY_DIR"], "tools/test/lumo_probe")
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}:\n  got  {got}\n  want {want}")


def probe(*args):
    return subprocess.run([PROBE, "classify", *args], capture_output=True, text=True)


def refused_inputs(work):
    """(case, arguments, words the message must hold): each exits 1 and prints no flow."""
    cases = []
    udp = IP(src="10.1.0.1", dst="10.1.0.2") / UDP(sport=4000, dport=53) / Raw(b"x" * 20)
    for name, linktype, frame in (("radiotap", 127, RadioTap() / Dot11() / Raw(bytes(udp))),
                                  ("ppp", 9, PPP() / udp), ("arcnet", 7, Raw(b"\x01\x02\xd4" + bytes(udp)))):
        path = os.path.join(work, name + ".pcap")
        wrpcap(path, [frame], linktype=linktype)
        cases.append((name, [path], f"link type {linktype}"))
    empty = os.path.join(work, "empty.pcap")
    open(empty, "wb").close()
    good = os.path.join(work, "good.pcap")
    wrpcap(good, [Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / udp])
    cases += [("empty file", [empty], "not a pcap file"),
              ("directory as capture", [work], "Is a directory"),
              ("missing capture", [os.path.join(work, "missing.pcap")], "No such file"),
              ("directory as rules", ["-p", work, good], "Is a directory")]
    return cases


def tshark_flows(path):
    """Sorted (address, address, proto) of the IP packets tshark does not mark
    as later fragments, one per address pair and protocol."""
    out = subprocess.run(["tshark", "-r", path, "-T", "fields", "-E", "occurrence=f", "-o", "ip.defragment:FALSE",
                          "-o", "ipv6.defragment:FALSE", "-e", "ip.src", "-e", "ipv6.src", "-e", "ip.dst",
                          "-e", "ipv6.dst", "-e", "ip.frag_offset", "-e", "ipv6.fraghdr.offset", "-e", "ip.proto",
                          "-e", "ipv6.fraghdr.nxt", "-e", "ipv6.nxt"],
                         capture_output=True, text=True, check=True).stdout
    flows = set()
    for line in out.splitlines():
        src4, src6, dst4, dst6, off4, off6, proto4, frag_nxt, nxt = line.split("\t")
        if not (src4 or src6) or int(off4 or 0) or int(off6 or 0):
            continue
        flows.add((*sorted((src4 or src6, dst4 or dst6)), int(proto4 or frag_nxt or nxt)))
    return sorted(flows)


def stray_packets(path):
    """A capture of whole flows mixed with packets that belong to none; returns
    the counts (not IP, later fragments, unreadable headers) it holds."""
    big = Raw(bytes(range(256)) * 8)
    udp4 = IP(src="10.2.0.1", dst="10.2.0.2", id=7) / UDP(sport=5000, dport=5001) / big
    tcp4 = IP(src="10.2.0.3", dst="10.2.0.4", id=8) / TCP(sport=40000, dport=80, flags="PA") / big
    udp6 = IPv6(src="fd00::1", dst="fd00::2") / IPv6ExtHdrFragment(id=9) / UDP(sport=6000, dport=6001) / big
    frags4 = fragment(udp4, fragsize=512) + fragment(tcp4, fragsize=512)
    frags6 = fragment6(udp6, 600)
    later = len(frags4) - 2 + len(frags6) - 1
    cut_tcp = IP(src="10.2.0.5", dst="10.2.0.6", proto=6) / Raw(b"\x9c\x40\x00\x50" + b"\x00" * 6)
    cut_udp = IP(src="10.2.0.7", dst="10.2.0.8", proto=17) / Raw(b"\x13\x88\x13")
    bad_offset = IP(src="10.2.0.9", dst="10.2.0.10") / TCP(sport=40001, dport=80, dataofs=15)
    whole = IP(src="10.2.0.11", dst="10.2.0.12") / UDP(sport=7000, dport=53) / Raw(b"q" * 30)
    eth = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    frames = [eth / ARP(psrc="10.2.0.1", pdst="10.2.0.2"), eth / whole]
    frames += [eth / p for p in frags4 + frags6 + [cut_tcp, cut_udp, bad_offset]]
    wrpcap(path, frames)
    return 1, later, 3


def main():
    work = tempfile.mkdtemp(prefix="lumo_probe_input.")
    try:
        for case, args, words in refused_inputs(work):
            r = probe(*args)
            check(case, (r.returncode, r.stdout, words in r.stderr), (1, "", True))

        if os.path.exists("/dev/full"):
            with open("/dev/full", "w") as full:
                r = subprocess.run([PROBE, "classify", os.path.join(work, "good.pcap")], stdout=full,
                                   stderr=subprocess.PIPE, text=True)
            check("output to a full disk", (r.returncode, "No space left" in r.stderr), (1, True))

        path = os.path.join(work, "stray.pcap")
        not_ip, later, headers = stray_packets(path)
        r = probe(path)
        check("stray packets exit", r.returncode, 0)
        rows = [line.split("\t") for line in r.stdout.splitlines()]
        got = sorted((*sorted((f[1], f[3])), int(f[0])) for f in rows)
        check("flows are the packets' with a transport header", got,
              [f for f in tshark_flows(path) if not {"10.2.0.5", "10.2.0.7", "10.2.0.9"} & set(f)])
        check("no flow without addresses", [f for f in rows if f[1] in ("0.0.0.0", "::")], [])
        total = not_ip + later + headers
        check("closing summary", r.stderr.strip().split(": ", 2)[-1],
              f"{total} of {total + 4} packets in no flow ({not_ip} not IP, {later} later IP fragments, "
              f"{headers} with an IP or transport header it cannot read)")
    finally:
        shutil.rmtree(work)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
