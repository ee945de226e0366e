"""pkzextract against stores built from scapy traffic, with tcpdump, tshark
and libpcap as the judges: filtered time ranges equal what tcpdump selects,
several timelines merge in time order across pcap, pkz and nanosecond files,
and rotation, slicing, the JSON summary, verdicts, errors, standard output,
signals and the privilege drop behave as users rely on."""
import json
import os
import re
import resource
import signal
import stat
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exactness import check, read_pcap, run_test  # noqa: E402

BUILD = os.environ.get("SUITE_BINARY_DIR", "build")
SRC = os.environ.get("SUITE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PKZX = os.path.join(BUILD, "tools", "pkzextract", "pkzextract")
STORE = os.path.join(BUILD, "tools", "test", "pkz_store")
MKMIX = os.path.join(SRC, "tests", "fixtures", "mkmix.py")
START = 1797170398  # two seconds before a 600-second slot boundary
GAP_US = 1000
COUNT = 3000
# The index looks through VLAN tags, MPLS, PPPoE and IPv6 extension headers,
# which tcpdump's expressions only do when spelt out: filters are compared
# on the plain part of the traffic, where both must agree exactly.
PLAIN = "ip or (ip6 and (ip6[6] = 6 or ip6[6] = 17 or ip6[6] = 58))"


def run(args, **kw):
    kw.setdefault("capture_output", True)
    return subprocess.run([PKZX] + args, **kw)


def write_pcap(path, header, records, nano=False, big_endian=False):
    e = ">" if big_endian else "<"
    magic = 0xA1B23C4D if nano else 0xA1B2C3D4
    _, ver, tz, sig, snap, link = struct.unpack("<IIiIII", header)
    with open(path, "wb") as f:
        f.write(struct.pack(e + "IHHiIII", magic, 2, 4, 0, 0, snap, link))
        for sec, frac, cap, wire, data in records:
            f.write(struct.pack(e + "IIII", sec, frac * 1000 if nano else frac, cap, wire) + data)


def listing(path, expr=""):
    """tcpdump's view: one text per packet (time, summary and bytes)."""
    cmd = ["tcpdump", "-tt", "-nn", "-xx", "-r", path] + ([expr] if expr else [])
    r = subprocess.run(cmd, capture_output=True, text=True)
    assert r.returncode == 0, (cmd, r.stderr)
    pkts, cur = [], None
    for line in r.stdout.splitlines():
        if not re.match(r"\d+\.\d{6} ", line):
            cur[1] += line
        else:
            cur = [line.split(" ", 1)[0], line]
            pkts.append(cur)
    return [(float(t), text) for t, text in pkts]


def in_range(pkts, b, e):
    return [p for p in pkts if b <= p[0] <= e]


def body(tmp):
    src = os.path.join(tmp, "mix.pcap")
    subprocess.run(["/usr/bin/python3", MKMIX, src, "--count", str(COUNT), "--start", str(START),
                    "--gap-us", str(GAP_US)], check=True, capture_output=True)
    header, recs = read_pcap(src)

    def store(name, records, nano=False, big_endian=False, compress=False):
        p = os.path.join(tmp, name + ".pcap")
        write_pcap(p, header, records, nano, big_endian)
        tl = os.path.join(tmp, name, "timeline")
        args = [STORE, "-n", "400"] + (["-z"] if compress else []) + [p, os.path.join(tmp, name, "st"), tl]
        subprocess.run(args, check=True, capture_output=True)
        return tl

    tl_all = store("all", recs)
    plain_src = os.path.join(tmp, "plain-src.pcap")
    subprocess.run(["tcpdump", "-r", src, "-w", plain_src, PLAIN], check=True, capture_output=True)
    _, plain = read_pcap(plain_src)
    tl_plain = store("plain", plain)
    tl_plain_pkz = store("plainpkz", plain, compress=True)
    # The same traffic split over three timelines of different kinds.
    tl_even = store("even", recs[0::3])
    tl_odd = store("odd", recs[1::3], nano=True, big_endian=True)
    tl_third = store("third", recs[2::3], compress=True)

    out = os.path.join(tmp, "out.pcap")
    b, e = START + 1, START + 2.5  # crosses the slot boundary
    b_arg, e_arg = "%d" % b, "%d.%09d" % (int(e), int((e % 1) * 1e9))

    # Filters by how far the index answers them: entirely, partly with
    # bitmaps only, partly with BPF verifying, not at all (BPF).
    mac = subprocess.run(["tcpdump", "-e", "-nn", "-c", "1", "-r", src], capture_output=True,
                         text=True).stdout.split()[1]
    cases = ["", "tcp and port 22", "host 10.1.1.9", "ip6 and tcp", "not tcp", "udp and dst port 53",
             "portrange 20-25", "net 10.1.0.0/16", "ether host " + mac, "ip[0] = 69", "tcp[13] = 2"]
    for expr in cases:
        want = in_range(listing(plain_src, expr), b, e)
        check(len(want) > 0, "%r selects something in the range" % expr)
        for tl in (tl_plain, tl_plain_pkz):
            args = ["-t", tl, "-b", b_arg, "-e", e_arg, "-o", out, "-u", "root"]
            r = run(args + (["-f", expr] if expr else []))
            check(r.returncode == 0, "%r on %s: status %d %s" % (expr, tl, r.returncode, r.stderr))
            got = listing(out) if os.path.exists(out) else []
            check(got == want, "%r on %s: %d packets, tcpdump says %d" % (expr, tl, len(got), len(want)))
            if os.path.exists(out):
                os.unlink(out)

    # One stored file with its index, plain and pkz.
    # Both stores cut the same records into files: the second plain file
    # is tcpdump's input for either kind.
    def second_file(st_dir):
        base = os.path.join(tmp, st_dir, "st")
        return sorted(os.path.join(dp, n) for dp, _, ns in os.walk(base) for n in ns
                      if n.endswith((".pcap", ".pkz")))[1]
    plain_copy = second_file("plain")
    for st_dir in ("plain", "plainpkz"):
        stored = second_file(st_dir)
        for expr in ("tcp and port 22", "portrange 20-25", "ether host " + mac, "ip[0] = 69"):
            r = run(["-a", stored, "-i", stored + ".idx", "-f", expr, "-o", out, "-u", "root"])
            got = listing(out) if os.path.exists(out) else []
            check(r.returncode == 0 and got == listing(plain_copy, expr),
                  "-a %s %r: %d packets, tcpdump says %d" % (st_dir, expr, len(got), len(listing(plain_copy, expr))))
            if os.path.exists(out):
                os.unlink(out)
        r = run(["-a", stored, "-f", "tcp", "-o", out, "-u", "root"])
        check(r.returncode == 255 and b"Some mandatory parameters are missing" in r.stdout,
              "-a with a filter needs -i")

    # Three timelines of pcap (micro), big-endian nano pcap and pkz files
    # merge into the original order; the output is the first file's kind.
    r = run(["-t", tl_even, "-t", tl_odd, "-t", tl_third, "-b", str(START), "-e", str(START + 10),
             "-o", out, "-u", "root"])
    check(r.returncode == 0, "merge status %d %s" % (r.returncode, r.stderr))
    check(listing(out) == listing(src), "three timelines merge into the source order")
    _, merged = read_pcap(out)
    check([x[4] for x in merged] == [x[4] for x in recs], "merged bytes equal the source")
    os.unlink(out)

    # Rotation by packet count with a prefix, and a packet limit.
    outdir = os.path.join(tmp, "rot")
    r = run(["-t", tl_all, "-b", str(START), "-e", str(START + 10), "-o", outdir, "-N", "3", "-x", "p-",
             "-C", "7", "-u", "root", "-j"])
    counts = [len(read_pcap(os.path.join(outdir, "p-%d.pcap" % i))[1]) for i in (1, 2, 3)]
    check(r.returncode == 0 and counts == [3, 3, 1] and sorted(os.listdir(outdir)) == ["p-1.pcap", "p-2.pcap", "p-3.pcap"],
          "-N 3 -C 7 gives 3, 3 and 1 packets: %s %s" % (counts, os.listdir(outdir)))
    summary = json.loads(r.stdout)
    sizes = sum(os.path.getsize(os.path.join(outdir, n)) for n in os.listdir(outdir))
    check(summary == {"num_dumped_pkts": 7, "num_dumped_bytes": sizes, "num_dumped_files": 3},
          "summary matches the files written: %s (%d bytes on disk)" % (r.stdout, sizes))
    mode = stat.S_IMODE(os.stat(os.path.join(outdir, "p-1.pcap")).st_mode)
    check(mode & 0o027 == 0, "output files are not group-writable or world-accessible: %o" % mode)

    # -s cuts the captured length and keeps the wire length (tshark).
    r = run(["-t", tl_all, "-b", str(START), "-e", str(START + 10), "-o", out, "-s", "64", "-C", "50", "-u", "root"])
    t = subprocess.run(["tshark", "-r", out, "-T", "fields", "-e", "frame.cap_len", "-e", "frame.len"],
                       capture_output=True, text=True).stdout.split("\n")[:50]
    want = ["%d\t%d" % (min(64, x[2]), x[3]) for x in recs[:50]]
    check(t == want, "-s 64 cuts captured lengths and keeps wire lengths")

    # Nothing matched: no file (an earlier one is not left to pass for
    # the result), or with -0 the forged header alone.
    none = ["-t", tl_all, "-b", str(START), "-e", str(START + 10), "-o", out, "-u", "root", "-f", "host 1.2.3.4"]
    r = run(none)
    check(r.returncode == 0 and not os.path.exists(out), "no match leaves no output file")
    r = run(none + ["-0"])
    with open(out, "rb") as f:
        forged = f.read()
    check(forged == struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 1518, 1), "-0 writes the forged header")

    # A failed run leaves an existing output alone.
    with open(out, "wb") as f:
        f.write(b"keep me")
    for bad in (["-f", "l7proto nosuchproto"], ["-f", "this is not a filter"], ["-b", "179717039"],
                ["-P", "15"]):
        args = ["-t", tl_all, "-b", str(START), "-e", str(START + 10), "-o", out, "-u", "root"] + bad
        r = run(args)
        check(r.returncode == 255, "%s exits 255, got %d" % (bad, r.returncode))
    with open(out, "rb") as f:
        check(f.read() == b"keep me", "failed runs do not touch the output file")
    r = run(["-t", tl_all, "-b", str(START), "-o", out])
    check(r.returncode == 255 and b"Some mandatory parameters are missing" in r.stdout,
          "a missing -e exits 255 with the usage")
    r = run(["-t", tl_all, "-b", str(START), "-e", str(START + 10), "-o", out, "-u", "root", "-P", "15", "-j"])
    check(r.returncode == 255 and json.loads(r.stdout)["error"] ==
          "The specified number of MBytes for file is invalid: 15 MBytes (min: 16 MBytes, max: 2048 MBytes)",
          "-P 15 is refused in the summary: %s" % r.stdout)
    r = run(["-t", tl_all] * 17 + ["-b", str(START), "-e", str(START + 10), "-o", out, "-u", "root", "-C", "1"])
    check(r.returncode == 0 and b"Too many timelines: skipping " + tl_all.encode() in r.stdout,
          "a 17th timeline is skipped with an error line")

    # -F without -b prints one first-packet line and writes nothing; -l
    # lists the stored files holding a match.
    os.unlink(out)
    r = run(["-t", tl_all, "-F", "-f", "host 10.1.1.9", "-u", "root"])
    first = [p for p in listing(src, "host 10.1.1.9")][0][0]
    check(r.returncode == 0 and r.stdout.decode().startswith("First-TS: %d [" % int(first))
          and r.stdout.count(b"\n") == 1 and not os.path.exists(out), "-F: %s" % r.stdout)
    r = run(["-t", tl_all, "-b", str(START), "-e", str(START + 10), "-l", "-f", "tcp[13] = 2", "-u", "root"])
    listed = [l for l in r.stdout.decode().split("\n") if l.startswith("/")]
    check(r.returncode == 0 and listed and all(os.path.isfile(p) and p.startswith(os.path.join(tmp, "all", "st"))
                                               for p in listed), "-l lists stored files: %s" % listed)

    # Verdicts.
    verdicts = [
        (["-c", "1"], "tcp and port 22", '{ "level" :  "2", "description" : "all filter constraints satisfied" }'),
        (["-c", "1"], "portrange 20-25", '{ "level" :  "1", "description" : "index filter constraints partially satisfied (slow)" }'),
        (["-c", "1"], "ip[0] = 69", '{ "level" :  "0", "description" : "falling back to standard bpf" }'),
        (["-c", "1"], "foo bar", '{ "level" :  "-1", "description" : "invalid filter" }'),
        (["-c", "1"], None, '{ "level" :  "2", "description" : "all filter constraints satisfied" }'),
    ]
    for opt, expr, want in verdicts:
        r = run(opt + (["-f", expr] if expr else []))
        check(r.returncode == 0 and r.stdout.decode() == want, "verdict of %r: %s" % (expr, r.stdout))
    r = run(["-c", "2", "-f", "vlan 10 and vlan 20"])
    v = json.loads(r.stdout)
    check(r.returncode == 0 and (v["level"], v["description"]) in
          [("0", "capture filter constraints not satisfied (standard bpf?)"), ("0", "falling back to standard bpf"),
           ("1", "all filter constraints satisfied")], "-c 2 verdict: %s" % r.stdout)

    # Paths with quotes, backslashes and newlines stay valid JSON.
    weird = os.path.join(tmp, 'no"such\\dir\n', "out.pcap")
    r = run(["-t", tl_all, "-b", str(START), "-e", str(START + 10), "-o", weird, "-u", "root", "-j"])
    s = json.loads(r.stdout)
    check(s["error"].startswith("Unable to create file " + weird), "escaped error: %r" % r.stdout)

    # Standard output carries nothing but pcap; text goes to stderr.
    for o in (["-O"], ["-o", "-"]):
        r = run(["-t", tl_all, "-b", str(START), "-e", str(START + 10), "-u", "root", "-v", "3", "-j"] + o)
        check(r.returncode == 0 and r.stdout[:4] == b"\xd4\xc3\xb2\xa1" and b"num_dumped_pkts" in r.stderr,
              "%s: pcap on stdout, summary on stderr" % o)
        stream = os.path.join(tmp, "stream.pcap")
        with open(stream, "wb") as f:
            f.write(r.stdout)
        check(listing(stream) == listing(src), "%s: the stream holds every packet" % o)
    check(not os.path.exists("-"), "-o - creates no file named -")

    # A write the file system refuses: the error is reported, the status is
    # non-zero, and the file left empty is removed and not counted.
    full = os.path.join(tmp, "full.pcap")
    r = run(["-t", tl_all, "-b", str(START), "-e", str(START + 10), "-o", full, "-u", "root", "-j"],
            preexec_fn=lambda: (signal.signal(signal.SIGXFSZ, signal.SIG_IGN),
                                resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))))
    s = json.loads(r.stdout)
    check(r.returncode == 1 and s.get("error") == "Write error [File too large]" and s["num_dumped_bytes"] == 0
          and s["num_dumped_files"] == 0 and not os.path.exists(full),
          "write errors fail the run: %d %s" % (r.returncode, r.stdout))

    # A signal ends the run with the buffered tail written and a non-zero status.
    p = subprocess.Popen([PKZX, "-t", tl_all, "-b", str(START), "-e", str(START + 10), "-O", "-u", "root"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    head = p.stdout.read(100000)
    p.send_signal(signal.SIGINT)
    rest = p.stdout.read()
    p.wait()
    stream = os.path.join(tmp, "stream.pcap")
    with open(stream, "wb") as f:
        f.write(head + rest)
    t = subprocess.run(["tcpdump", "-r", stream, "-nn"], capture_output=True)
    check(p.returncode == 130 and t.returncode == 0 and b"truncated" not in t.stderr,
          "SIGINT: status %d, stream whole (%s)" % (p.returncode, t.stderr[-200:]))

    # Started as root without -u: the files belong to nobody.
    if os.geteuid() == 0:
        drop = os.path.join(tmp, "drop")
        os.mkdir(drop)
        os.chmod(drop, 0o777)
        target = os.path.join(drop, "o.pcap")
        r = run(["-t", tl_all, "-b", str(START), "-e", str(START + 10), "-o", target, "-C", "5"])
        st = os.stat(target) if os.path.exists(target) else None
        check(r.returncode == 0 and st is not None and st.st_uid == 65534 and stat.S_IMODE(st.st_mode) == 0o640,
              "root drops to nobody: %s %s" % (r.returncode, st))
        link = os.path.join(drop, "link.pcap")
        os.symlink(os.path.join(tmp, "victim"), link)
        r = run(["-t", tl_all, "-b", str(START), "-e", str(START + 10), "-o", link, "-C", "5"])
        check(r.returncode == 1 and not os.path.exists(os.path.join(tmp, "victim")),
              "the output open does not follow a symlink: %d" % r.returncode)


def main():
    run_test(body, "pkzextract_test_%d_" % os.getpid())


if __name__ == "__main__":
    main()
