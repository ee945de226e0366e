#!/usr/bin/python3
"""One case per way an answer used to be wrong while the run reported success,
in tables: filter semantics (tags, IP versions, MAC and other fields the
index lacks, ARP), foreign link types and short snap lengths, output paths,
the decompressor's message and the message of a tool that cannot open a path
after dropping root. tcpdump judges every packet set."""
import json
import os
import pwd
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exactness import (PKZINDEX, PKZX, STORE, check, names_tags, read_pcap, run_test, stripped_copy,  # noqa: E402
                       tcpdump_times, usec_of, write_pcap)

PKZDECOMPRESS = os.path.join(os.path.dirname(PKZX), "..", "pkzdecompress", "pkzdecompress")
HARNESS = os.path.join(os.path.dirname(PKZX), "..", "pkzdecompress", "pkz_compress_harness")
START = 1797170450
def frames():
    from scapy.all import ARP, IP, TCP, UDP, DNS, Dot1Q, Ether, IPv6, PPPoE, PPP, Raw
    from scapy.contrib.mpls import MPLS
    m1, m2 = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02"), dict(src="02:00:00:00:00:03", dst="02:00:00:00:00:01")
    dns4 = IP(src="10.0.0.1", dst="10.0.0.53") / UDP(sport=3333, dport=53) / DNS()
    dns6 = IPv6(src="2001:db8:1::1", dst="2001:db8:2::1") / UDP(sport=3333, dport=53) / DNS()
    web4 = IP(src="10.0.0.2", dst="10.0.0.80") / TCP(sport=4444, dport=80, flags="S")
    web6 = IPv6(src="2001:db8:1::2", dst="2001:db8:9::1") / TCP(sport=4444, dport=6, flags="A")
    pkts = [
        Ether(**m1) / dns4, Ether(**m1) / dns6, Ether(**m2) / web4, Ether(**m2) / web6,
        Ether(**m1) / Dot1Q(vlan=10) / dns4, Ether(**m2) / Dot1Q(vlan=20) / web6,
        Ether(**m1) / MPLS(label=5, s=1) / dns4, Ether(**m2) / PPPoE(sessionid=3) / PPP(proto=0x21) / web4,
        Ether(**m1) / ARP(psrc="10.0.0.1", pdst="10.0.0.99"), Ether(**m2) / ARP(op=2, psrc="10.0.0.99", pdst="10.0.0.1"),
        Ether(**m2) / Dot1Q(vlan=10) / ARP(psrc="10.0.0.7", pdst="10.0.0.99"),
        Ether(**m1, type=0x88cc) / Raw(bytes(30)),
    ]
    return [(START + i * 0.01, bytes(p)) for i, p in enumerate(pkts * 5)]


def extract(args, out):
    if os.path.exists(out):
        os.unlink(out)
    r = subprocess.run([PKZX] + args + ["-o", out, "-j", "-u", "root"], capture_output=True, text=True)
    try:
        summary = json.loads(r.stdout)
    except ValueError:
        summary = {"error": "no summary: " + r.stdout + r.stderr}
    got = read_pcap(out)[1] if os.path.exists(out) else []
    return r.returncode, summary, got


def filter_cases(tmp):
    """Each filter over one stored file (single-file mode, index by pkzindex)
    and over a timeline of pcap and pkz files, against tcpdump over the
    stored packets when it names tags, else over the copy without them."""
    src = os.path.join(tmp, "f.pcap")
    write_pcap(src, frames())
    plain = os.path.join(tmp, "f-plain.pcap")
    stripped_copy(src, plain)
    subprocess.run([PKZINDEX, "-i", src, "-o", src + ".idx", "-q"], check=True, capture_output=True)
    tls = []
    for name, extra in (("pcap", []), ("pkz", ["-z"])):
        tl = os.path.join(tmp, "tl-" + name)
        subprocess.run([STORE, "-n", "16"] + extra + [src, os.path.join(tmp, "st-" + name), tl], check=True,
                       capture_output=True)
        tls.append(tl)
    rows = [
        ("vlan means tagged", "vlan"),
        ("vlan and a port take tagged packets only", "vlan and udp port 53"),
        ("a vlan id", "vlan 10 and udp"),
        ("ip proto honours ip", "ip proto 17"),
        ("ip6 proto honours ip6", "ip6 proto 6"),
        ("negated ip6 proto", "not (ip6 proto 6)"),
        ("negated MAC goes to BPF", "not ether src 02:00:00:00:00:01"),
        ("MAC nested in negation", "not (udp and not ether dst 02:00:00:00:00:02)"),
        ("full IPv6 address", "host 2001:db8:2::1"),
        ("IPv6 address negated", "not src host 2001:db8:1::1"),
        ("header bytes with an index primitive", "port 53 and ip[8] = 64"),
        ("ether proto of ARP", "ether proto 0x0806"),
        ("arp", "arp"),
        ("host also names ARP addresses", "host 10.0.0.99"),
        ("negated host keeps no ARP extra", "not host 10.0.0.1"),
        ("net on ARP", "net 10.0.0.0/24 and not ip"),
        ("ip host leaves ARP out", "ip host 10.0.0.1"),
        ("ports look through VLAN, MPLS and PPPoE", "udp port 53"),
        ("tcp looks through", "tcp and not port 6"),
    ]
    out = os.path.join(tmp, "o.pcap")
    for name, expr in rows:
        judge = src if names_tags(expr) else plain
        want = tcpdump_times(judge, expr)
        runs = [["-a", src, "-i", src + ".idx"]] + [["-t", tl, "-b", str(START - 1), "-e", str(START + 5)]
                                                   for tl in tls]
        for args in runs:
            status, summary, got = extract(args + ["-f", expr], out)
            check(status == 0 and "error" not in summary and [usec_of(g) for g in got] == want,
                  "%s (%s) via %s: status %d %s, %d packets, want %d" %
                  (name, expr, args[0], status, summary.get("error", ""), len(got), len(want)))
    # ether proto 0x0806 and arp are one filter.
    check(tcpdump_times(plain, "arp") == [usec_of(g) for g in extract(
        ["-a", src, "-i", src + ".idx", "-f", "ether proto 0x0806"], out)[2]], "ether proto 0x0806 equals arp")


def linktype_cases(tmp):
    """Captures the index cannot describe are extracted with BPF; pkzindex
    refuses them naming the link type; a short snap length keeps records
    whole."""
    from scapy.all import IP, UDP, TCP, DNS
    recs = []
    for i in range(20):
        ip = bytes(IP(src="10.0.0.%d" % (i % 3 + 1), dst="10.0.0.53") /
                   (UDP(sport=3000 + i, dport=53) / DNS() if i % 2 else TCP(dport=80)))
        recs.append((START + i * 0.01, ip))
    out = os.path.join(tmp, "o.pcap")
    rows = [
        ("raw IP", 101, "RAW", lambda ip: ip),
        ("Linux cooked", 113, "LINUX_SLL", lambda ip: struct.pack(">HHH8sH", 0, 1, 6, b"\x02" * 6 + b"\0\0", 0x0800) + ip),
    ]
    for name, lt, lname, wrap in rows:
        f = os.path.join(tmp, "lt%d.pcap" % lt)
        write_pcap(f, [(t, wrap(ip)) for t, ip in recs], linktype=lt)
        r = subprocess.run([PKZINDEX, "-i", f, "-o", f + ".idx"], capture_output=True, text=True)
        check(r.returncode == 255 and lname in r.stdout + r.stderr and not os.path.exists(f + ".idx"),
              "%s: pkzindex refuses naming the link type: %d %s" % (name, r.returncode, r.stdout[-200:]))
        want = tcpdump_times(f, "udp port 53")
        status, summary, got = extract(["-a", f, "-i", f + ".idx", "-f", "udp port 53"], out)
        check(status == 0 and [usec_of(g) for g in got] == want and len(want) == 10,
              "%s: single file through BPF: %d %s %d/%d" % (name, status, summary, len(got), len(want)))
        # In a timeline, even with an index built as if it were Ethernet.
        tl = os.path.join(tmp, "tl%d" % lt)
        subprocess.run([STORE, "-n", "8", f, os.path.join(tmp, "st%d" % lt), tl], check=True, capture_output=True)
        status, summary, got = extract(["-t", tl, "-b", str(START - 1), "-e", str(START + 5), "-f", "udp port 53"], out)
        check(status == 0 and [usec_of(g) for g in got] == want,
              "%s: timeline through BPF: %d %s %d/%d" % (name, status, summary, len(got), len(want)))

    # A header snap length shorter than the records.
    from scapy.all import Ether, Raw
    f = os.path.join(tmp, "snap.pcap")
    full = [(START + i * 0.01, bytes(Ether() / IP(dst="10.0.0.53") / UDP(sport=1234, dport=53 if i % 2 else 99) / Raw(bytes(200))))
            for i in range(10)]
    write_pcap(f, full, snaplen=64)
    r = subprocess.run([PKZINDEX, "-i", f, "-o", f + ".idx", "-q"], capture_output=True, text=True)
    check(r.returncode == 0, "short snap length: pkzindex %d %s" % (r.returncode, r.stdout))
    status, summary, got = extract(["-a", f, "-i", f + ".idx", "-f", "udp port 53"], out)
    hdr = read_pcap(out)[0] if os.path.exists(out) else b""
    check(status == 0 and len(got) == 5 and all(g[4] == full[1][1] or len(g[4]) == len(full[1][1]) for g in got)
          and len(hdr) == 24 and struct.unpack_from("<I", hdr, 16)[0] >= len(full[0][1]),
          "short snap length: records whole, header raised: %d %s %d" % (status, summary, len(got)))


def output_cases(tmp):
    """Output paths: only a pcap of an earlier run is removed when nothing
    matches, a prefix may not leave the directory, and only files that hold
    what was written are counted."""
    from scapy.all import Ether, IP, UDP
    f = os.path.join(tmp, "out-src.pcap")
    write_pcap(f, [(START + i * 0.01, bytes(Ether() / IP(dst="10.0.0.1") / UDP(dport=53))) for i in range(5)])
    subprocess.run([PKZINDEX, "-i", f, "-o", f + ".idx", "-q"], check=True, capture_output=True)
    d = os.path.join(tmp, "outs")
    os.mkdir(d)
    text = os.path.join(d, "notes.txt")
    old = os.path.join(d, "old.pcap")
    victim = os.path.join(tmp, "victim")
    link = os.path.join(d, "link.pcap")
    os.symlink(victim, link)

    def prepare_text():
        open(text, "w").write("keep me\n")

    def prepare_old():
        shutil.copy(f, old)

    rows = [
        ("no match leaves a file that is not a pcap", ["-f", "port 9"], text, prepare_text, 0,
         lambda s: open(text).read() == "keep me\n"),
        ("no match removes a pcap of an earlier run", ["-f", "port 9"], old, prepare_old, 0,
         lambda s: not os.path.exists(old)),
        ("a prefix with '/' is refused", ["-N", "1", "-x", "../../esc"], os.path.join(d, "rot"), None, 255,
         lambda s: not os.path.exists(os.path.join(tmp, "esc1.pcap")) and not os.path.exists(os.path.join(d, "rot"))),
        ("a symlinked output is refused and not counted", [], link, None, 1,
         lambda s: s.get("num_dumped_files") == 0 and "error" in s and not os.path.exists(victim)),
    ]
    for name, args, path, prepare, want_status, ok in rows:
        if prepare:
            prepare()
        r = subprocess.run([PKZX, "-a", f, "-i", f + ".idx"] + args + ["-o", path, "-j", "-u", "root"],
                           capture_output=True, text=True)
        try:
            s = json.loads(r.stdout)
        except ValueError:
            s = {}
        check(r.returncode == want_status and ok(s), "%s: status %d %s" % (name, r.returncode, r.stdout))


def tool_message_cases(tmp):
    """pkzdecompress names the damaged chunk; pkzextract says which user may
    not open which path after dropping root, and how to choose another."""
    from scapy.all import Ether, IP, UDP, Raw
    f = os.path.join(tmp, "d.pcap")
    write_pcap(f, [(START + i * 0.001, bytes(Ether() / IP() / UDP() / Raw(os.urandom(900)))) for i in range(2500)])
    z = os.path.join(tmp, "d.pkz")
    subprocess.run([HARNESS, f, z], check=True, capture_output=True)
    data = bytearray(open(z, "rb").read())
    rows = [
        ("chunk table entry", lambda b: b.__setitem__(slice(64, 72), struct.pack("<Q", (0xfffff << 4) | (1 << 36) | 2))),
        ("file cut short", lambda b: b.__delitem__(slice(len(b) - 500, len(b)))),
    ]
    for name, mutate in rows:
        b = bytearray(data)
        mutate(b)
        bad = os.path.join(tmp, "bad.pkz")
        open(bad, "wb").write(bytes(b))
        r = subprocess.run([PKZDECOMPRESS, "-i", bad, "-o", os.path.join(tmp, "bad.pcap")], capture_output=True,
                           text=True)
        text = r.stdout + r.stderr
        check(r.returncode == 255 and "Decompression error at chunk " in text and "error -1" not in text,
              "pkzdecompress, %s: %d %s" % (name, r.returncode, text[-300:]))

    if os.geteuid() != 0:
        return
    closed = os.path.join(tmp, "closed")
    os.mkdir(closed, 0o700)
    subprocess.run([STORE, "-n", "400", f, os.path.join(closed, "st"), os.path.join(closed, "tl")], check=True,
                   capture_output=True)
    nobody = pwd.getpwuid(65534).pw_name
    r = subprocess.run([PKZX, "-t", os.path.join(closed, "tl"), "-b", str(START), "-e", str(START + 5), "-O",
                        "-u", nobody], capture_output=True, errors="replace")
    check(r.returncode == 1 and nobody in r.stderr and os.path.join(closed, "tl") in r.stderr and "-u" in r.stderr,
          "timeline the dropped user cannot open: %d %s" % (r.returncode, r.stderr[-300:]))
    r = subprocess.run([PKZX, "-a", f, "-O", "-u", nobody], capture_output=True, errors="replace")
    check(r.returncode == 0, "a readable file as %s: %d %s" % (nobody, r.returncode, r.stderr[-200:]))
    r = subprocess.run([PKZX, "-a", f, "-o", os.path.join(closed, "o.pcap"), "-u", nobody], capture_output=True,
                       text=True)
    check(r.returncode != 0 and nobody in r.stdout + r.stderr and "-u" in r.stdout + r.stderr,
          "output the dropped user cannot create: %d %s" % (r.returncode, (r.stdout + r.stderr)[-300:]))


def body(tmp):
    for part in (filter_cases, linktype_cases, output_cases, tool_message_cases):
        sub = os.path.join(tmp, part.__name__)
        os.mkdir(sub)
        os.chmod(sub, 0o755)
        part(sub)


def main():
    run_test(body, "pkzx_exact_")


if __name__ == "__main__":
    main()
