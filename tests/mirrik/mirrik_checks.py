"""mirrik against a real redis-server, with tcpdump, tshark, the independent
pkz/index reader and pkzextract as judges. Run by test_mirrik.sh inside a
private network namespace (Redis on 127.0.0.1:6379 is this test's own) and
a private mount namespace (small tmpfs volumes for the disk limit).

Two hand-built input timelines: microsecond pcaps of both byte orders
indexed with pkzindex, and nanosecond pcaps stored as pkz by the independent
writer."""
import glob
import os
import platform
import pwd
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.environ.get("SUITE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("SUITE_BINARY_DIR", os.path.join(SRC, "build"))
MIRRIK = os.path.join(BUILD, "tools", "mirrik", "mirrik")
STOVIK = os.path.join(BUILD, "recorder", "stovik")
PKZINDEX = os.path.join(BUILD, "tools", "pkzindex", "pkzindex")
PKZEXTRACT = os.path.join(BUILD, "tools", "pkzextract", "pkzextract")
sys.path.insert(0, os.path.join(SRC, "tests", "pkzformat"))
import pkzcheck  # noqa: E402

from scapy.all import ARP, ICMP, IP, TCP, UDP, Dot1Q, Ether, IPv6, Raw  # noqa: E402

H1, H2 = "10.1.0.1", "10.2.0.2"
TUPLE = ("10.3.0.1", "10.3.0.2", 40000, 443)
OTHER = "10.9.9.9"      # listed for another instance
NOINST = "10.8.8.8"     # listed without an instance
F = ("ip host %s or ip host %s or (tcp and ((src host %s and dst host %s and src port %d and dst port %d)"
     " or (src host %s and dst host %s and src port %d and dst port %d)))"
     % (H1, H2, TUPLE[0], TUPLE[1], TUPLE[2], TUPLE[3], TUPLE[1], TUPLE[0], TUPLE[3], TUPLE[2]))
REFERENCE_FILTER = "%s or (vlan and (%s))" % (F, F)
SLOT_LINE = re.compile(r"(\d+) packets \((\d+) bytes\) matched the filter for slot \[(\d+), (\d+)\]")

failures = []

# mirrik's clock, when the preload library is there: each run starts 1300 s
# after slot E, which is then due at once and the next one 500 s later, so
# the test never has to wait for a quiet moment of the real clock.
FAKETIME_LIB = next(iter(sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))), None)
MIRRIK_CLOCK = {}


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


# ---- Redis -------------------------------------------------------------

class Redis:
    def __init__(self, workdir):
        self.workdir, self.proc = workdir, None

    def start(self):
        self.proc = subprocess.Popen(["redis-server", "--port", "6379", "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no", "--dir", self.workdir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 90
        while time.time() < deadline:
            if self.cli("PING").strip() == "PONG":
                return
            time.sleep(0.05)
        raise RuntimeError("redis-server did not start")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()
            self.proc = None

    def cli(self, *args):
        r = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", "6379"] + list(args),
                           capture_output=True, text=True)
        return r.stdout

    def keys(self, names):
        self.cli("FLUSHALL")
        for n in names:
            self.cli("SET", n, "1")


# ---- pcap files and timelines -----------------------------------------

def write_pcap(path, records, nano=False, big_endian=False):
    """records: (time_ns, frame bytes)."""
    e = ">" if big_endian else "<"
    with open(path, "wb") as f:
        f.write(struct.pack(e + "IHHiIII", 0xA1B23C4D if nano else 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for t, data in records:
            frac = t % 10**9 if nano else (t % 10**9) // 1000
            f.write(struct.pack(e + "IIII", t // 10**9, frac, len(data), len(data)) + data)


def slot_dir(root, t):
    return os.path.join(root, time.strftime("%Y/%m/%d/%H/%M", time.gmtime(t - t % 600)))


def store_file(tmp, timeline, records, nano=False, big_endian=False, pkz=False):
    """One stored file with its pkzindex index, linked into timeline."""
    first = records[0][0]
    name = "%d.%06d" % (first // 10**9, (first % 10**9) // 1000)
    store = os.path.join(tmp, "stores", os.path.basename(timeline))
    os.makedirs(store, exist_ok=True)
    pcap = os.path.join(store, name + ".pcap")
    write_pcap(pcap, records, nano, big_endian)
    r = subprocess.run([PKZINDEX, "-i", pcap, "-o", pcap + ".idx"], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    # pkzindex keeps its index to root and root's group; the runs as nobody
    # read these as the recorder's user would read its own.
    os.chmod(pcap + ".idx", 0o644)
    stored, ext = pcap, ".pcap"
    if pkz:
        stored, ext = os.path.join(store, name + ".pkz"), ".pkz"
        with open(stored, "wb") as f:
            f.write(pkzcheck.encode(open(pcap, "rb").read()))
        os.rename(pcap + ".idx", stored + ".idx")
        os.unlink(pcap)
    d = slot_dir(timeline, first // 10**9)
    os.makedirs(d, exist_ok=True)
    os.symlink(stored, os.path.join(d, name + ext))
    os.symlink(stored + ".idx", os.path.join(d, name + ext + ".idx"))


def read_pcap(path):
    data = open(path, "rb").read()
    endian = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    out, off = [], 24
    while off + 16 <= len(data):
        sec, frac, cap, wire = struct.unpack(endian + "IIII", data[off:off + 16])
        out.append((sec, frac, cap, data[off + 16:off + 16 + cap]))
        off += 16 + cap
    return data[:24], out


def listing(paths, expr=None):
    """tcpdump's view of files one after the other: time, summary and bytes."""
    out = []
    for p in paths:
        cmd = ["tcpdump", "-nn", "-tt", "-xx", "-r", p] + ([expr] if expr else [])
        r = subprocess.run(cmd, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        for line in r.stdout.splitlines():
            if re.match(r"\d+\.\d{6} ", line):
                out.append(line)
            else:
                out[-1] += line
    return out


def stored_pcaps(root):
    """Output pcaps, oldest first, as (directory name, file name, path)."""
    out = []
    for d in sorted(os.listdir(root)) if os.path.isdir(root) else []:
        full = os.path.join(root, d)
        if os.path.isdir(full) and re.match(r"\d+\.\d{6}$", d):
            out += [(d, n, os.path.join(full, n)) for n in sorted(os.listdir(full)) if n.endswith(".pcap")]
    return sorted(out, key=lambda x: x[1])


# ---- running mirrik ------------------------------------------------------

def run_mirrik(args, until=SLOT_LINE, at_match=None, steps=None, timeout=90, env=None, cwd=None, prefix=(),
               pid_file=None):
    """Runs mirrik through steps, each (pattern, action): wait for a line
    matching pattern, then call action(process) when given. After the last
    step SIGTERM (to the process in pid_file, when mirrik runs under a
    prefix such as gdb); returns (status, output). A process that ends by
    itself (until=None) is simply waited for."""
    if steps is None:
        steps = [(until, at_match)] if until is not None else []
    env = dict(os.environ if env is None else env, **MIRRIK_CLOCK)
    p = subprocess.Popen(list(prefix) + [MIRRIK] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, env=env, cwd=cwd)
    lines = []
    t = threading.Thread(target=lambda: [lines.append(line) for line in p.stdout], daemon=True)
    t.start()
    seen = 0
    for pattern, action in steps:
        deadline, matched = time.time() + timeout, False
        while not matched and time.time() < deadline and (p.poll() is None or t.is_alive()):
            while seen < len(lines) and not matched:
                matched = bool(pattern.search(lines[seen]))
                seen += 1
            if not matched:
                time.sleep(0.02)
        if not matched:
            break
        if action:
            action(p)
    if steps and p.poll() is None:
        if pid_file and os.path.exists(pid_file):
            os.kill(int(open(pid_file).read()), signal.SIGTERM)
        else:
            p.send_signal(signal.SIGTERM)
    try:
        rc = p.wait(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = p.wait()
    t.join(5)
    return rc, "".join(lines)


def slot_counts(out, slot):
    for m in SLOT_LINE.finditer(out):
        if int(m.group(3)) == slot:
            return int(m.group(1)), int(m.group(2))
    return None


# ---- traffic -------------------------------------------------------------

def eth(pkt):
    return bytes(Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / pkt)


def frames(seq):
    """The mix of kinds; True where the filter keeps the frame."""
    s, d = TUPLE[0], TUPLE[1]
    pay = Raw(bytes([seq % 256]) * 30)
    return [
        (eth(IP(src=H1, dst="10.7.0.1") / TCP(sport=1000 + seq % 1000, dport=80) / pay), True),
        (eth(IP(src="10.7.0.2", dst=H2) / UDP(sport=53, dport=5353) / pay), True),
        (eth(Dot1Q(vlan=12) / IP(src="10.7.0.3", dst=H1) / ICMP() / pay), True),
        (eth(IP(src=H2, dst="10.7.0.4") / ICMP(type=0) / pay), True),
        (eth(IP(src=s, dst=d) / TCP(sport=TUPLE[2], dport=TUPLE[3]) / pay), True),
        (eth(IP(src=d, dst=s) / TCP(sport=TUPLE[3], dport=TUPLE[2]) / pay), True),
        (eth(IP(src=s, dst=d) / UDP(sport=TUPLE[2], dport=TUPLE[3]) / pay), False),
        (eth(IP(src=s, dst=d) / TCP(sport=TUPLE[2], dport=444) / pay), False),
        (eth(IPv6(src="2001:db8::1", dst="2001:db8::2") / TCP(sport=1, dport=2) / pay), False),
        (eth(ARP(psrc="10.7.0.9", pdst="10.7.0.8")), False),
        (eth(IP(src="10.7.0.5", dst="10.7.0.6") / TCP(sport=5, dport=6) / pay), False),
        (eth(IP(src=OTHER, dst="10.7.0.6") / TCP(sport=5, dport=6) / pay), False),
        (eth(IP(src=NOINST, dst="10.7.0.6") / TCP(sport=5, dport=6) / pay), False),
    ]


def bulk(seq):
    """A large frame of H1: enough of them spread the slot over two files."""
    return eth(IP(src=H1, dst="10.7.1.1") / TCP(sport=2000, dport=3000) / Raw(bytes([seq % 256]) * 1400))


def build_inputs(tmp, E):
    """Timelines A (µs pcaps, little- and big-endian) and B (ns pkz);
    returns them and the
    records each holds as (time_ns, input, frame)."""
    tl_a, tl_b = os.path.join(tmp, "A"), os.path.join(tmp, "B")
    a_prev, a1, a2, b_main, b_next = [], [], [], [], []
    ns = 10**9
    for k in range(6):  # slot E - 600
        a_prev.append(((E - 300 + k) * ns, frames(k)[0][0]))
    t = E * ns + 100_000_000
    seq = 0
    for rnd in range(40):
        for f, _ in frames(seq):
            a1.append((t, f))
            # B: in between, with sub-microsecond digits, every eighth one at
            # exactly A's time (A first on equal times).
            tb = t - t % 1000 if seq % 8 == 0 else t + 1_234_567
            b_main.append((tb, frames(seq + 7)[seq % 13][0]))
            t += 2_000_000_000 // 13
            seq += 1
    for k in range(900):
        a1.append((t, bulk(k)))
        if k % 2 == 0:
            b_main.append((t + 500, bulk(k + 1)))
        t += 100_000_000
    t = (E + 400) * ns
    for rnd in range(10):
        for f, _ in frames(seq):
            a2.append((t, f))
            t += 1_400_000_000
            seq += 1
    a2.append(((E + 600) * ns - 1000, frames(0)[0][0]))   # the slot's last microsecond
    b_main.sort(key=lambda r: r[0])
    b_next.append(((E + 600) * ns, frames(1)[0][0]))      # exactly on the boundary
    b_next.append(((E + 600) * ns + 5, frames(2)[3][0]))
    store_file(tmp, tl_a, a_prev)
    store_file(tmp, tl_a, a1)
    store_file(tmp, tl_a, a2, big_endian=True)
    store_file(tmp, tl_b, b_main, nano=True, pkz=True)
    store_file(tmp, tl_b, b_next, nano=True, pkz=True)
    # A's files hold microseconds: its packets sort by what is stored.
    recs = [(t - t % 1000, 0, f) for t, f in a_prev + a1 + a2] + [(t, 1, f) for t, f in b_main + b_next]
    return tl_a, tl_b, recs


def reference(tmp, recs, E, order=(0, 1)):
    """The slot's records merged by time (the first -t first on ties),
    microsecond pcap, filtered by tcpdump."""
    rank = {inp: i for i, inp in enumerate(order)}
    slot = [r for r in recs if E * 10**9 <= r[0] < (E + 600) * 10**9 and r[1] in rank]
    slot.sort(key=lambda r: (r[0], rank[r[1]]))
    merged = os.path.join(tmp, "merged.pcap")
    write_pcap(merged, [(t - t % 1000, f) for t, _, f in slot])
    ref = os.path.join(tmp, "reference.pcap")
    subprocess.run(["tcpdump", "-r", merged, "-w", ref, REFERENCE_FILTER], check=True, capture_output=True)
    return ref


# ---- the checks ------------------------------------------------------------

def tshark_rows(path):
    fields = ["frame.cap_len", "ip.src", "ip.dst", "ip.proto", "ipv6.src", "ipv6.dst", "ipv6.nxt",
              "tcp.srcport", "tcp.dstport", "udp.srcport", "udp.dstport", "vlan.id"]
    cmd = ["tshark", "-r", path, "-T", "fields", "-E", "separator=|"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return [dict(zip(fields, line.split("|"))) for line in out.splitlines()]


def expected_digest(row):
    import ipaddress
    sport = int(row["tcp.srcport"] or row["udp.srcport"] or 0)
    dport = int(row["tcp.dstport"] or row["udp.dstport"] or 0)
    if row["ip.src"]:
        proto = int(row["ip.proto"])
        kind = 2 if proto in (1, 6, 17, 132) else 1
        src, dst = ipaddress.ip_address(row["ip.src"]).packed, ipaddress.ip_address(row["ip.dst"]).packed
    elif row["ipv6.src"]:
        proto = int(row["ipv6.nxt"])
        kind = 4 if proto in (6, 17, 132) else 3
        src = ipaddress.ip_address(row["ipv6.src"]).packed[-4:]
        dst = ipaddress.ip_address(row["ipv6.dst"]).packed[-4:]
    else:
        return dict(kind=0, proto=0, sport=0, dport=0, src=b"\0" * 4, dst=b"\0" * 4)
    if kind in (1, 3):
        proto = sport = dport = 0
    return dict(kind=kind, proto=proto, sport=sport, dport=dport, src=src, dst=dst)


def check_index(path):
    """The index beside path agrees with the file and with tshark."""
    hdr, _, digests = pkzcheck.read_index(open(path + ".idx", "rb").read())
    gh, recs = read_pcap(path)
    nano = gh[:4] in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
    usec = [(s, f // 1000 if nano else f) for s, f, _, _ in recs]
    ok = (hdr["length"] == os.path.getsize(path) and hdr["count"] == len(recs) == len(digests)
          and hdr["first"] == min(usec) and hdr["last"] == max(usec))
    for d, row, (_, _, cap, _) in zip(digests, tshark_rows(path), recs):
        want = expected_digest(row)
        got = d["layers"][0]
        ok = ok and d["caplen"] == cap and d["vlan"] == int(row["vlan.id"] or 0)
        ok = ok and all(got[k] == want[k] for k in ("kind", "proto", "sport", "dport", "src", "dst"))
    return ok


def check_links(out_dir, timeline, pcaps):
    ok = True
    for d, name, path in pcaps:
        first = int(name.split(".")[0])
        link = os.path.join(slot_dir(timeline, first), name)
        for f, l in ((path, link), (path + ".idx", link + ".idx")):
            ok = ok and os.path.islink(l) and os.path.realpath(l) == os.path.realpath(f)
            ok = ok and os.readlink(f + ".timeline") == l and os.readlink(l).startswith("/")
    return ok


def main_reference_check(tmp, redis, tl_a, tl_b, recs, E):
    redis.keys(["stovik.eth0.filter.host." + H1, "stovik.eth0.filter.host." + H2,
                "stovik.eth0.filter.tuple.%s,%s,%d,%d,6" % TUPLE,
                "stovik.eth1.filter.host." + OTHER, "stovik.filter.host." + NOINST,
                "stovik.eth0.filter.host.not-an-address"])
    out_dir, out_tl = os.path.join(tmp, "out"), os.path.join(tmp, "out-tl")
    conf = os.path.join(tmp, "mirrik.conf")
    with open(conf, "w") as f:
        f.write("in-timeline %s\n--in-timeline=%s\n-o \"%s\"\n\nout-timeline=%s\nmax-file-len 1\n"
                "instance eth0\nverbose 4\nuser root\n" % (tl_a, tl_b, out_dir, out_tl))
    rc, out = run_mirrik([conf])
    check(rc == 0, "SIGTERM after the slot: status 0 (%d)" % rc)
    check("Processing slot %d - %d" % (E, E + 600) in out and "could not be read whole" not in out,
          "'Processing slot E - E+600' logged, inputs read whole")
    check("Skipping filter key 'stovik.eth0.filter.host.not-an-address'" in out, "malformed key named and skipped")
    check("Filter Host " + OTHER not in out and "Filter Host " + NOINST not in out,
          "keys of another instance and of none are not read")

    pcaps = stored_pcaps(out_dir)
    ref = reference(tmp, recs, E)
    want = listing([ref])
    got = listing([p for _, _, p in pcaps])
    check(len(want) > 1000 and got == want,
          "slot E equals the merged, tcpdump-filtered reference (%d packets, reference %d)" % (len(got), len(want)))
    counts = slot_counts(out, E)
    sizes = sum(os.path.getsize(p) for _, _, p in pcaps)
    check(counts == (len(want), sizes), "slot line counts the packets and the files' bytes: %s vs %s"
          % (counts, (len(want), sizes)))

    check(len(pcaps) >= 2 and all(os.path.getsize(p) <= 1 << 20 for _, _, p in pcaps),
          "files cut at -p 1 MiB (%d files)" % len(pcaps))
    names_ok = True
    for d, name, path in pcaps:
        gh, r = read_pcap(path)
        nano = gh[:4] in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
        names_ok = names_ok and name == "%d.%06d.pcap" % (r[0][0], r[0][1] // 1000 if nano else r[0][1])
    check(names_ok, "files named after their first packet")
    check(pcaps[0][0] + ".pcap" == pcaps[0][1] and len({d for d, _, _ in pcaps}) == 1,
          "directory named after its first file")
    check([read_pcap(p)[0][:4] for _, _, p in pcaps[:2]] == [b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"],
          "each file takes its first packet's format (A's microseconds, then B's nanoseconds)")
    check(all(check_index(p) for _, _, p in pcaps), "each index agrees with its file and tshark")
    check(check_links(out_dir, out_tl, pcaps), "timeline links and back links resolve")
    modes = {os.stat(p).st_mode & 0o777 for _, _, p in pcaps} | {os.stat(os.path.dirname(pcaps[0][2])).st_mode & 0o777}
    check(modes == {0o640, 0o750}, "files 0640, directories 0750: %s" % sorted(oct(m) for m in modes))
    check(not any(n.endswith(".tmp") for _, _, fs in os.walk(out_dir) for n in fs), "no temporary file left")

    x = os.path.join(tmp, "extracted.pcap")
    r = subprocess.run([PKZEXTRACT, "-t", out_tl, "-b", str(E), "-e", str(E + 600), "-o", x, "-u", "root",
                        "-v", "4"], capture_output=True, text=True)
    check(r.returncode == 0 and listing([x]) == want and "does not match" not in r.stdout + r.stderr,
          "pkzextract over the output returns every packet, no index mismatch")

    # B named first: ties go to B, and the output starts in B's format.
    out2 = os.path.join(tmp, "out2")
    rc, out = run_mirrik(["-t", tl_b, "-t", tl_a, "-o", out2, "-p", "16", "-i", "eth0", "-u", "root", "-v", "3"])
    pcaps2 = stored_pcaps(out2)
    got2 = listing([p for _, _, p in pcaps2])
    check(rc == 0 and got2 == listing([reference(tmp, recs, E, order=(1, 0))]),
          "with the other -t first, ties go the other way (%d packets)" % len(got2))
    check(read_pcap(pcaps2[0][2])[0][:4] == b"\x4d\x3c\xb2\xa1", "output in the nanosecond format of B")
    check(all(check_index(p) for _, _, p in pcaps2), "indexes of nanosecond output agree")


def redis_outage_check(tmp, redis, tl_a, E):
    # Saved now, the key is there from the restart's first answer on: set
    # after the restart, mirrik could ask in between and get no keys.
    redis.keys(["stovik.filter.host." + H1])
    redis.cli("SAVE")
    redis.stop()
    out_dir = os.path.join(tmp, "out-outage")

    def restart(p):
        time.sleep(2.5)
        check(not stored_pcaps(out_dir), "nothing written while Redis is away")
        redis.start()
    rc, out = run_mirrik(["-t", tl_a, "-o", out_dir, "-p", "16", "-u", "root", "-v", "3"],
                         steps=[(re.compile("Redis connection error"), restart), (SLOT_LINE, None)])
    check(out.count("Redis connection error") >= 2,
          "'Redis connection error' each second (%d lines)" % out.count("Redis connection error"))
    counts = slot_counts(out, E)
    check(rc == 0 and counts is not None and counts[0] > 0 and stored_pcaps(out_dir),
          "Redis back: the slot proceeds (%s)" % (counts,))


def damaged_input_check(tmp, redis, E):
    """An input file that cannot be read whole makes the slot an error the
    user sees, never a quietly shorter slot."""
    redis.keys(["stovik.filter.host." + H1])
    short = lambda k: eth(IP(src=H1, dst="10.7.2.1") / UDP(sport=7, dport=7) / Raw(b"s" * (10 + k % 3)))
    long_ = lambda k: eth(IP(src=H1, dst="10.7.2.1") / UDP(sport=7, dport=7) / Raw(b"l" * (200 + k % 3)))

    def retime(recs, t0):
        return [(t0 + i * 10**9, f) for i, (_, f) in enumerate(recs)]

    def index_of_other_records(pcap):
        # Same size, count and times, lengths in another order: the digests
        # disagree with the records from the first one on.
        other = pcap + ".other"
        hdr, recs = read_pcap(pcap)
        frames_ = [r[3] for r in recs]
        swapped = [frames_[i + 1 - 2 * (i % 2)] for i in range(len(frames_))]
        write_pcap(other, [(r[0] * 10**9 + r[1] * 1000, f) for r, f in zip(recs, swapped)])
        subprocess.run([PKZINDEX, "-i", other, "-o", pcap + ".idx"], check=True, capture_output=True)
        os.unlink(other)

    cases = [
        ("index truncated", lambda p: os.truncate(p + ".idx", 40)),
        ("index missing", lambda p: os.unlink(p + ".idx")),
        ("index of other records", index_of_other_records),
        ("stored file gone", lambda p: os.unlink(p)),
    ]
    for n, (what, damage) in enumerate(cases):
        tl = os.path.join(tmp, "damaged%d" % n)
        good = retime([(0, short(k) if k % 2 else long_(k)) for k in range(20)], (E + 10) * 10**9)
        bad = retime([(0, short(k) if k % 2 else long_(k)) for k in range(20)], (E + 100) * 10**9)
        store_file(tmp, tl, good)
        store_file(tmp, tl, bad)
        bad_name = "%d.%06d.pcap" % (E + 100, 0)
        damage(os.path.join(tmp, "stores", os.path.basename(tl), bad_name))
        out_dir = os.path.join(tmp, "out-damaged%d" % n)
        rc, out = run_mirrik(["-t", tl, "-o", out_dir, "-p", "16", "-u", "root", "-v", "3"])
        counts = slot_counts(out, E)
        check(rc == 1 and counts is not None and counts[0] >= 20 and bad_name in out
              and "Slot [%d, %d] is incomplete: 1 input file(s) could not be read whole" % (E, E + 600) in out
              and "1 slot(s) could not be read whole: [%d, %d]" % (E, E + 600) in out,
              "%s: the slot is reported incomplete, naming the file, status 1 (%s, %d)" % (what, counts, rc))


def unreadable_input_check(tmp, redis, E):
    """A timeline the -u user may not read is refused at start with the
    hint the output check gives; a slot it may not read (a slot directory
    only root may enter) is an error: not merged, named, status 1."""
    redis.keys(["stovik.filter.host." + H1])
    home = os.path.join(tmp, "nobody-in")
    os.makedirs(home)
    os.chmod(home, 0o777)
    locked = os.path.join(tmp, "locked-tl")
    os.makedirs(locked)
    os.chmod(locked, 0o700)
    rc, out = run_mirrik(["-t", locked, "-o", "out", "-p", "16", "-u", "nobody"], until=None, cwd=home)
    check(rc == 255 and "User nobody may not read input timeline %s [Permission denied]: give that user access, "
          "or choose another with -u (-u root keeps root)" % locked in out
          and "Processing slot" not in out and "merged" not in out,
          "a timeline nobody may not read: refused at start with the user and -u (%d)" % rc)

    tl = os.path.join(tmp, "slot-locked")
    store_file(tmp, tl, [((E + 10 + i) * 10**9, eth(IP(src=H1, dst="10.7.3.1") / UDP(sport=9, dport=9)))
                         for i in range(5)])
    os.chmod(slot_dir(tl, E), 0o700)
    rc, out = run_mirrik(["-t", tl, "-o", "out-slot", "-p", "16", "-u", "nobody", "-v", "3"], cwd=home)
    check(rc == 1 and "0 slot(s) merged" in out and "1 slot(s) could not be read whole: [%d, %d]" % (E, E + 600) in out,
          "a slot nobody may not read: not merged, named, status 1 (%d)" % rc)


def temp_name_check(tmp, redis, E):
    """Whatever is planted at the temporary name of the next output file is
    never written through or destroyed: only a stale file of mirrik's own
    user is removed; anything else stops the run with the reason."""
    redis.keys(["stovik.filter.host." + H1])
    tl = os.path.join(tmp, "tmpname-tl")
    store_file(tmp, tl, [((E + 20 + i) * 10**9, eth(IP(src=H1, dst="10.7.4.1") / UDP(sport=9, dport=9)))
                         for i in range(5)])
    name = "%d.000000" % (E + 20)
    nobody = pwd.getpwnam("nobody")

    def symlink(temp, evidence):
        os.symlink(evidence, temp)

    def hardlink(temp, evidence):
        os.link(evidence, temp)

    def others(temp, evidence):
        with open(temp, "w") as f:
            f.write("another user's\n")
        os.chown(temp, nobody.pw_uid, nobody.pw_gid)

    def stale(temp, evidence):
        with open(temp, "w") as f:
            f.write("left by a crash\n")

    # what, plant, status, reason (None: the run goes on)
    cases = [
        ("symbolic link", symlink, 255, "it is a symbolic link"),
        ("hard link", hardlink, 255, "it has other hard links"),
        ("another user's file", others, 255, "it exists and is not a file of this run's user"),
        ("stale file of its own", stale, 0, None),
    ]
    # The index's temporary name too, refused after the data file's was
    # made: only what the run made is removed.
    cases += [(what + " (index)", plant, status, reason) for what, plant, status, reason in cases[:3]]
    for n, (what, plant, status, reason) in enumerate(cases):
        out_dir = os.path.join(tmp, "out-tmpname%d" % n)
        evidence = os.path.join(tmp, "evidence%d" % n)
        with open(evidence, "w") as f:
            f.write("evidence\n")
        index = what.endswith("(index)")
        temp = os.path.join(out_dir, name, name + (".pcap.idx.tmp" if index else ".pcap.tmp"))
        os.makedirs(os.path.dirname(temp))
        plant(temp, evidence)
        before = os.lstat(temp)
        rc, out = run_mirrik(["-t", tl, "-o", out_dir, "-p", "16", "-u", "root", "-v", "3"],
                             until=None if reason else SLOT_LINE)
        check(open(evidence).read() == "evidence\n", "%s: the file behind it untouched" % what)
        if reason:
            after = os.lstat(temp) if os.path.lexists(temp) else None
            check(rc == status and "Unable to create %s %s [%s]" % ("index file" if index else "file", temp, reason) in out,
                  "%s at the temporary name: refused with the reason (%d)" % (what, rc))
            check(after is not None and (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode),
                  "%s at the temporary name: left as it was" % what)
        else:
            pcaps = stored_pcaps(out_dir)
            check(rc == status and len(pcaps) == 1 and len(read_pcap(pcaps[0][2])[1]) == 5
                  and not os.path.lexists(temp), "%s: removed, the file written whole (%d)" % (what, rc))


def named_and_made_dirs_check(tmp, redis, tl_a, E):
    """A directory named on the command line may be a link an administrator
    made: followed, resolved once at start (links and back links hold the
    real path). A name mirrik makes inside (a file's directory, a timeline
    slot directory) is never gone through when something planted a link
    there."""
    redis.keys(["stovik.filter.host." + H1])
    vol2 = os.path.join(tmp, "vol2")
    real_out, real_tl = os.path.join(vol2, "store"), os.path.join(vol2, "tl")
    os.makedirs(real_out)
    os.makedirs(real_tl)
    links = {}
    for name, target in (("store-link", real_out), ("tl-link", real_tl), ("in-link", tl_a)):
        links[name] = os.path.join(tmp, name)
        os.symlink(target, links[name])
    rc, out = run_mirrik(["-t", links["in-link"], "-o", links["store-link"], "-O", links["tl-link"], "-p", "16",
                          "-u", "root", "-v", "3"])
    pcaps = stored_pcaps(real_out)
    check(rc == 0 and pcaps and (slot_counts(out, E) or (0,))[0] > 0, "-t, -o and -O through links: the store in the target (%d)" % rc)
    check(check_links(real_out, real_tl, pcaps), "links and back links hold the resolved paths")
    check(all(os.path.islink(p) for p in links.values()), "the named links stay links")

    tl = os.path.join(tmp, "planted-tl")
    store_file(tmp, tl, [((E + 30 + i) * 10**9, eth(IP(src=H1, dst="10.7.5.1") / UDP(sport=9, dport=9)))
                         for i in range(5)])
    victim = os.path.join(tmp, "planted-victim")
    os.makedirs(victim)
    out_dir = os.path.join(tmp, "out-planted")
    os.makedirs(out_dir)
    made = os.path.join(out_dir, "%d.000000" % (E + 30))
    os.symlink(victim, made)
    rc, out = run_mirrik(["-t", tl, "-o", out_dir, "-p", "16", "-u", "root", "-v", "3"], until=None)
    check(rc == 255 and "Unable to create directory %s [it is a symbolic link]" % made in out and not os.listdir(victim),
          "a link planted at a file's directory: refused, nothing written through it (%d)" % rc)

    out_dir, out_tl = os.path.join(tmp, "out-planted2"), os.path.join(tmp, "tl-planted2")
    os.makedirs(out_tl)
    year = os.path.join(out_tl, time.strftime("%Y", time.gmtime(E)))
    os.symlink(victim, year)
    rc, out = run_mirrik(["-t", tl, "-o", out_dir, "-O", out_tl, "-p", "16", "-u", "root", "-v", "3"])
    check(rc == 0 and len(stored_pcaps(out_dir)) == 1 and not os.listdir(victim)
          and "Unable to create timeline links for" in out and "%s is a symbolic link" % year in out,
          "a link planted at a timeline slot directory: not gone through, said (%d)" % rc)


def exchanger(tmp):
    """A copy of exchange.py that uid 4242 may read: the checkout may lie in
    a home of mode 700."""
    copy = os.path.join(tmp, "exchange.py")
    shutil.copy(os.path.join(SRC, "tests", "storagebase", "exchange.py"), copy)
    os.chmod(copy, 0o644)
    return copy


def exchanged_dir_check(tmp, redis, E):
    """The store's user (uid 4242 owns the output directory) exchanges the
    directory mirrik made for a file with its link to a directory of
    root's, at the very open of the file's temporary name (held there by
    gdb): nothing reaches root's directory, the file is not linked under a
    path that now leads there, and it is said."""
    if platform.machine() != "x86_64" or not shutil.which("gdb"):
        print("SKIP exchanged directory: needs gdb on x86-64 to hold mirrik at its open")
        return
    redis.keys(["stovik.filter.host." + H1])
    tl = os.path.join(tmp, "exchange-tl")
    store_file(tmp, tl, [((E + 40 + i) * 10**9, eth(IP(src=H1, dst="10.7.6.1") / UDP(sport=9, dport=9)))
                         for i in range(5)])
    name = "%d.000000" % (E + 40)
    victim = os.path.join(tmp, "exchange-victim")
    os.makedirs(victim)
    for n in (name + ".pcap", name + ".pcap.idx"):
        with open(os.path.join(victim, n), "w") as f:
            f.write("root's own %s\n" % n)
    before = tree(victim)
    out_dir, out_tl = os.path.join(tmp, "out-exchange"), os.path.join(tmp, "tl-exchange")
    os.makedirs(out_dir)
    os.chown(out_dir, 4242, 4242)
    os.symlink(victim, os.path.join(out_dir, "lnk"))
    os.lchown(os.path.join(out_dir, "lnk"), 4242, 4242)
    pid_file = os.path.join(tmp, "exchange-pid")
    # The exchanger runs on the real clock: the mocked one's shared state is
    # root's, which 4242 may not open.
    env = dict(os.environ, HOLD_CALLS="open,openat", HOLD_MATCH=r"\.pcap\.tmp$", HOLD_PID=pid_file,
               HOLD_DONE=os.path.join(tmp, "exchange-held"),
               HOLD_DO="env -u LD_PRELOAD -u FAKETIME setpriv --reuid 4242 --regid 4242 --clear-groups %s %s %s %s" % (
                   sys.executable, exchanger(tmp), os.path.join(out_dir, name), os.path.join(out_dir, "lnk")))
    rc, out = run_mirrik(["-t", tl, "-o", out_dir, "-O", out_tl, "-p", "16", "-u", "root", "-v", "3"], env=env,
                         prefix=["gdb", "-q", "-batch", "-nx", "-x", os.path.join(SRC, "tests", "storagebase", "hold_at.py"),
                                 "--args"], pid_file=pid_file)
    check(os.path.exists(os.path.join(tmp, "exchange-held")), "exchanged directory: mirrik held at its open, the "
          "directory exchanged")
    check(tree(victim) == before, "exchanged directory: root's directory as it was")
    check("was exchanged or moved while the file was written into it" in out, "exchanged directory: said")
    linked = [os.path.realpath(os.path.join(d, n)) for d, _, ns in os.walk(out_tl) for n in ns]
    check(all(p.startswith(os.path.realpath(out_dir) + "/") for p in linked),
          "exchanged directory: nothing linked to a path that leads out of the store (%s)" % linked)
    if "exchanged directory" in " ".join(failures):
        print("\n".join(line for line in out.splitlines() if "Catchpoint" not in line and "exchange" in line or
                         "Unable" in line or "directory" in line)[-3000:])


def exchanged_level_check(tmp, redis, E):
    """uid 4242 owns the levels of mirrik's output timeline and exchanges one
    for its link to a directory of root's at the very call that makes a name
    in it (held by gdb): the slot as the file's link is made, the hour as
    the slot is made in it. Nothing is made where the link leads; the link
    lies in the level as mirrik held it, now at the link's former name."""
    if platform.machine() != "x86_64" or not shutil.which("gdb"):
        print("SKIP exchanged timeline level: needs gdb on x86-64 to hold mirrik at its call")
        return
    redis.keys(["stovik.filter.host." + H1])
    slot = time.strftime("%Y/%m/%d/%H/%M", time.gmtime(E))
    for n, (what, calls, level, made) in enumerate((
            ("the own link's slot", "symlink,symlinkat", slot, slot),
            ("the hour the slot is made in", "mkdir,mkdirat", os.path.dirname(slot), os.path.dirname(slot)))):
        t = E + 50 + n
        name = "%d.000000.pcap" % t
        held_name = name if calls.startswith("symlink") else os.path.basename(slot)
        tl = os.path.join(tmp, "level-tl%d" % n)
        store_file(tmp, tl, [((t + i) * 10**9, eth(IP(src=H1, dst="10.7.6.2") / UDP(sport=9, dport=9)))
                             for i in range(5)])
        victim = os.path.join(tmp, "level-victim%d" % n)
        os.makedirs(victim)
        with open(os.path.join(victim, "keep"), "w") as f:
            f.write("root's own\n")
        before = tree(victim)
        out_dir, out_tl = os.path.join(tmp, "out-level%d" % n), os.path.join(tmp, "tl-level%d" % n)
        exchanged = os.path.join(out_tl, level)
        os.makedirs(os.path.join(out_tl, made))
        lnk = os.path.join(os.path.dirname(exchanged), "lnk")
        os.symlink(victim, lnk)
        for d, subdirs, names in os.walk(out_tl):
            for entry in [d] + [os.path.join(d, e) for e in subdirs + names]:
                os.lchown(entry, 4242, 4242)
        pid_file, held = os.path.join(tmp, "level-pid%d" % n), os.path.join(tmp, "level-held%d" % n)
        env = dict(os.environ, HOLD_CALLS=calls, HOLD_MATCH=r"(^|/)%s$" % re.escape(held_name), HOLD_PID=pid_file,
                   HOLD_DONE=held,
                   HOLD_DO="env -u LD_PRELOAD -u FAKETIME setpriv --reuid 4242 --regid 4242 --clear-groups %s %s %s %s" % (
                       sys.executable, exchanger(tmp), exchanged, lnk))
        rc, out = run_mirrik(["-t", tl, "-o", out_dir, "-O", out_tl, "-p", "16", "-u", "root", "-v", "3"], env=env,
                             prefix=["gdb", "-q", "-batch", "-nx", "-x",
                                     os.path.join(SRC, "tests", "storagebase", "hold_at.py"), "--args"],
                             pid_file=pid_file)
        check(os.path.exists(held), "exchanged timeline level, %s: mirrik held at its call, the level exchanged" % what)
        check(tree(victim) == before, "exchanged timeline level, %s: root's directory as it was" % what)
        # The level as mirrik held it now lies at the link's former name.
        check(os.path.islink(os.path.normpath(os.path.join(lnk, os.path.relpath(slot, level), name))),
              "exchanged timeline level, %s: the link made in the level held (%d)" % (what, rc))


def tree(top):
    """What a tree holds (tests/storagebase/tree_state.py)."""
    return subprocess.run([sys.executable, os.path.join(SRC, "tests", "storagebase", "tree_state.py"), top],
                          capture_output=True, text=True).stdout


def no_keys_check(tmp, redis, tl_a, E):
    redis.keys([])
    out_dir = os.path.join(tmp, "out-empty")
    rc, out = run_mirrik(["-t", tl_a, "-o", out_dir, "-p", "16", "-u", "root", "-v", "3"])
    check(rc == 0 and slot_counts(out, E) == (0, 0) and not stored_pcaps(out_dir), "no keys: no file, 0 packets")


def mount_tmpfs(path, mb):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % mb, "tmpfs", path], check=True)


def old_file(out_dir, timeline, epoch, mb):
    """An older stored file of mirrik's layout, with index, links and back links."""
    name = "%d.000000" % epoch
    d = os.path.join(out_dir, name)
    os.makedirs(d)
    pcap = os.path.join(d, name + ".pcap")
    with open(pcap, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        f.write(b"\0" * (mb * 1024 * 1024 - 24))
    open(pcap + ".idx", "wb").write(b"\0" * 4096)
    sd = slot_dir(timeline, epoch)
    os.makedirs(sd, exist_ok=True)
    for f in (pcap, pcap + ".idx"):
        link = os.path.join(sd, os.path.basename(f))
        os.symlink(f, link)
        os.symlink(link, f + ".timeline")
    return pcap


def disk_limit_check(tmp, redis, tl_a, E):
    vol = os.path.join(tmp, "vol")
    mount_tmpfs(vol, 64)
    out_dir, out_tl = os.path.join(vol, "out"), os.path.join(vol, "tl")
    old = [old_file(out_dir, out_tl, E - 86400 * (5 - i), 10) for i in range(4)]
    redis.keys(["stovik.filter.host." + H2])
    run_dir = os.environ["ORBIX_RUN_DIR"]
    stats = {}

    def read_stats(p):
        # The text follows the slot line: wait until its last line is in.
        d = os.path.join(run_dir, "stats")
        deadline = time.time() + 60
        while time.time() < deadline:
            for n in os.listdir(d) if os.path.isdir(d) else []:
                if n.startswith("%d-none." % p.pid):
                    stats["text"] = open(os.path.join(d, n)).read()
            if "\nTimelinePath:" in stats.get("text", "") and stats["text"].endswith("\n"):
                return
            time.sleep(0.02)
    # -p 8 and -l 40: before the slot, room for two 8 MiB files under 40 MiB.
    rc, out = run_mirrik(["-t", tl_a, "-o", out_dir, "-O", out_tl, "-p", "8", "-l", "40", "-u", "root", "-v", "4"],
                         at_match=read_stats)
    gone, kept = old[:2], old[2:]
    check(rc == 0 and not any(os.path.exists(p) or os.path.exists(p + ".idx") or os.path.exists(os.path.dirname(p))
                              for p in gone),
          "the two oldest files go with their indexes and emptied directories")
    check(all(not os.path.exists(os.path.join(slot_dir(out_tl, E - 86400 * (5 - i)), "%d.000000.pcap" % (E - 86400 * (5 - i))))
              for i in range(2)) and not os.path.exists(os.path.join(out_tl, time.strftime("%Y/%m/%d", time.gmtime(E - 86400 * 5)))),
          "their timeline links and emptied timeline directories go too")
    check(all(os.path.exists(p) and os.path.exists(p + ".idx") and os.path.islink(p + ".timeline") for p in kept),
          "newer files stay")
    new = stored_pcaps(out_dir)
    total = sum(os.path.getsize(p) + os.path.getsize(p + ".idx") for _, _, p in new)
    last = read_pcap(new[-1][2])[1][-1][0]
    want = ("Application Name: mirrik\nFirstDumpedEpoch:  %d\nLastDumpedEpoch:   %d\nBytesOnDisk:       %d\n"
            "TimelinePath:      %s\n" % (E - 86400 * 3, last, total, out_tl))
    check(stats.get("text") == want, "statistics text: %r, expected %r" % (stats.get("text"), want))

    for limit, msg in (("0", "Misconfiguration: configured disk limit seems to be 0"),
                       ("65", "Misconfiguration: configured disk limit exceeds disk size"),
                       ("15", "Misconfiguration: configured disk limit")):
        rc, out = run_mirrik(["-t", tl_a, "-o", out_dir, "-p", "8", "-l", limit, "-u", "root"], until=None)
        check(rc == 255 and msg in out, "-l %s: status 255 and '%s' (%d)" % (limit, msg, rc))


def hostile_back_link_check(tmp, redis, tl_a, E):
    """Whoever may write the output store re-points the back links of the
    oldest file through ".." at root's copy of the output timeline, whose
    links lead to the very file: the disk limit removes the file, and root's
    copy stays byte for byte as it was (a back link is never followed out of
    the timeline, and that is said)."""
    vol = os.path.join(tmp, "vol2")
    mount_tmpfs(vol, 64)
    out_dir, out_tl = os.path.join(vol, "out"), os.path.join(vol, "tl")
    old = [old_file(out_dir, out_tl, E - 86400 * (5 - i), 10) for i in range(4)]
    copy = os.path.join(tmp, "vict", "tlcopy")
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    subprocess.run(["cp", "-a", out_tl, copy], check=True)
    for f in (old[0], old[0] + ".idx"):
        rest = os.readlink(f + ".timeline")[len(out_tl) + 1:]
        os.unlink(f + ".timeline")
        os.symlink(out_tl + "/../../vict/tlcopy/" + rest, f + ".timeline")
    state = [sys.executable, os.path.join(SRC, "tests", "storagebase", "tree_state.py"), copy]
    before = subprocess.run(state, capture_output=True, text=True).stdout
    redis.keys(["stovik.filter.host." + H2])
    rc, out = run_mirrik(["-t", tl_a, "-o", out_dir, "-O", out_tl, "-p", "8", "-l", "40", "-u", "root", "-v", "4"])
    check(rc == 0 and not os.path.exists(old[0]), "hostile back link: the oldest file goes (%d)" % rc)
    check(subprocess.run(state, capture_output=True, text=True).stdout == before,
          "hostile back link: root's copy of the timeline is as it was")
    check("leads out of the timeline" in out, "hostile back link: said in the log")


def recorder_back_link_names_check(tmp, redis, E):
    """A store the recorder wrote whose back links' names hold what it never
    writes there (a regular file holding the link's path, a FIFO, a
    directory at an index's): mirrik reads every record of the slot, before
    the recorder's restart and after it (which moves those aside and makes
    the back links again)."""
    redis.keys(["stovik.filter.host." + H1])
    pcap, store, tl = (os.path.join(tmp, n) for n in ("recorded.pcap", "recorded", "recorded-tl"))
    write_pcap(pcap, [((E + 10 + k) * 10**9, eth(IP(src=H1, dst="10.7.3.1") / UDP(sport=9, dport=9) /
                                                 Raw(bytes([k]) * 40))) for k in range(40)])
    write_pcap(pcap + ".empty", [])
    record = [STOVIK, "-o", store, "-p", "4", "-b", "16", "-u", "root", "-N", "10", "-n", "1", "-m", "8", "-I",
              "-A", tl]
    r = subprocess.run(record[:1] + ["-i", pcap] + record[1:], capture_output=True, text=True)
    check(r.returncode == 0, "recorder's back link names: the store is recorded (%d)" % r.returncode)
    files = sorted(glob.glob(os.path.join(store, "1", "*.pcap")))
    target = os.readlink(files[0] + ".timeline")
    os.unlink(files[0] + ".timeline")
    open(files[0] + ".timeline", "w").write(target)
    os.unlink(files[1] + ".timeline")
    os.mkfifo(files[1] + ".timeline")
    os.unlink(files[2] + ".idx.timeline")
    os.mkdir(files[2] + ".idx.timeline")
    for when in ("before the restart", "after the restart"):
        out_dir = os.path.join(tmp, "out-recorded-" + when.split()[0])
        rc, out = run_mirrik(["-t", tl, "-o", out_dir, "-p", "16", "-u", "root", "-v", "3"])
        counts = slot_counts(out, E)
        check(rc == 0 and counts is not None and counts[0] == 40,
              "recorder's back link names, %s: every record of the slot, status 0 (%s, %d)" % (when, counts, rc))
        if when.startswith("before"):
            r = subprocess.run(record[:1] + ["-i", pcap + ".empty"] + record[1:], capture_output=True, text=True)
            check(r.returncode == 0 and all(os.path.islink(f + ".timeline") and os.path.islink(f + ".idx.timeline")
                                            for f in files[:3]),
                  "recorder's back link names: the restart ends 0 and makes the back links again (%d)" % r.returncode)


def judged_links_check(tmp, redis, E):
    """mirrik takes an input link only where the store that wrote its file
    says so, as every reader does: a back link spelled through ".." is
    read; a second link to a file without back link, a store at the link's
    path that links into no timeline, and a slot name the recorder never
    writes are said, status 1, and no record is read twice."""
    redis.keys(["stovik.filter.host." + H1])
    recs = [((E + 10) * 10**9 + i * 10**7, eth(IP(src=H1, dst="10.7.3.1") / UDP(sport=9, dport=9) / Raw(b"j" * 30)))
            for i in range(20)]
    name = "%d.000000.pcap" % (E + 10)

    def dotdot(tl, stored):
        rest = os.path.relpath(os.path.join(slot_dir(tl, E), name), tl).split("/")
        os.symlink("/".join([tl, rest[0], rest[1], "..", rest[1]] + rest[2:]), stored + ".timeline")

    def second(tl, stored):
        os.symlink(stored, os.path.join(slot_dir(tl, E), "%d.000500.pcap" % (E + 10)))

    def no_timeline(tl, stored):
        st = os.stat(os.path.dirname(stored))
        with open(os.path.join(os.path.dirname(stored), ".stovik.store"), "w") as f:
            f.write("stovik store 1\nid %s\nmade %s\ndev %d\nino %d\n"
                    % ("ab" * 16, os.path.dirname(stored), st.st_dev, st.st_ino))

    def other_word(tl, stored):
        os.symlink(stored, os.path.join(slot_dir(tl, E), "%d.000000.other.0123456789abcdef.pcap" % (E + 10)))

    cases = [
        ("a back link spelled through '..'", dotdot, 20, 0, ""),
        ("no back link, a second link 500 us on", second, 20, 1, "%d.000500.pcap" % (E + 10)),
        ("no back link, its store links into no timeline", no_timeline, 0, 1, "does not link into this timeline"),
        ("a slot name of another form", other_word, 20, 1, ".other.0123456789abcdef.pcap"),
    ]
    for n, (what, change, want, status, said) in enumerate(cases):
        tl = os.path.join(tmp, "judged%d" % n)
        store_file(tmp, tl, recs)
        change(tl, os.path.join(tmp, "stores", os.path.basename(tl), name))
        rc, out = run_mirrik(["-t", tl, "-o", os.path.join(tmp, "out-judged%d" % n), "-p", "16", "-u", "root",
                              "-v", "3"])
        counts = slot_counts(out, E)
        check(rc == status and counts is not None and counts[0] == want and said in out,
              "%s: %s of %d records, status %d (want %d)" % (what, counts, want, rc, status))
    # A file whose first record lies 0.4 s before slot E, its store linking
    # into the timeline, without back link, and a second link to it in slot
    # E: its 40 records of slot E are read once, the second link said.
    tl = os.path.join(tmp, "judged_edge")
    store_file(tmp, tl, [(E * 10**9 - 4 * 10**8 + i * 10**7, recs[0][1]) for i in range(80)])
    store = os.path.join(tmp, "stores", "judged_edge")
    st, t = os.stat(store), os.stat(tl)
    with open(os.path.join(store, ".stovik.store"), "w") as f:
        f.write("stovik store 1\nid %s\nmade %s\ndev %d\nino %d\ntimeline %d %d\n"
                % ("cd" * 16, store, st.st_dev, st.st_ino, t.st_dev, t.st_ino))
    second = os.path.join(slot_dir(tl, E), "%d.000100.pcap" % E)
    os.makedirs(os.path.dirname(second))
    for ext in ("", ".idx"):
        os.symlink(os.path.join(store, "%d.600000.pcap%s" % (E - 1, ext)), second + ext)
    rc, out = run_mirrik(["-t", tl, "-o", os.path.join(tmp, "out-judged-edge"), "-p", "16", "-u", "root", "-v", "3"])
    counts = slot_counts(out, E)
    check(rc == 1 and counts is not None and counts[0] == 40 and second in out,
          "no back link, a second link in the next slot: %s of 40 records, status %d (want 1)" % (counts, rc))


def full_disk_check(tmp, redis, tl_a, E):
    """A file that does not fit is lost whole: nothing partial, nothing linked."""
    vol = os.path.join(tmp, "small")
    mount_tmpfs(vol, 1)
    redis.keys(["stovik.filter.host." + H1])
    out_dir = os.path.join(vol, "out")
    rc, out = run_mirrik(["-t", tl_a, "-o", out_dir, "-p", "1", "-u", "root", "-v", "3"])
    pcaps = stored_pcaps(out_dir)
    left = [n for _, _, fs in os.walk(vol) for n in fs if not n.endswith((".pcap", ".idx", ".timeline"))]
    counts = slot_counts(out, E)
    on_disk = sum(len(read_pcap(p)[1]) for _, _, p in pcaps)
    check(rc == 0 and "Write error" in out and not left and all(check_index(p) for _, _, p in pcaps),
          "full disk: 'Write error', no partial or temporary file (%s)" % left)
    check(counts is not None and counts[0] == on_disk and "could not be written" in out,
          "the slot line counts only what reached the disk (%s, %d on disk)" % (counts, on_disk))
    check(check_links(out_dir, out_dir, pcaps), "only complete files are linked")
    subprocess.run(["umount", vol], capture_output=True)
    # A volume with no room even for the first file: its directory goes too.
    mount_tmpfs(vol, 1)
    with open(os.path.join(vol, "filler"), "wb") as f:
        f.write(bytes(900 * 1024))
    rc, out = run_mirrik(["-t", tl_a, "-o", out_dir, "-p", "1", "-u", "root", "-v", "3"])
    made = os.listdir(out_dir) if os.path.isdir(out_dir) else None
    check(rc == 0 and "Write error" in out and made == [], "first file lost: no empty directory left (%s)" % made)
    subprocess.run(["umount", vol], capture_output=True)


def config_check(tmp, tl_a):
    conf = os.path.join(tmp, "many.conf")
    with open(conf, "w") as f:
        for i in range(64):
            f.write("in-timeline /tl%d\n" % i)
    rc, out = run_mirrik([conf], until=None)
    check(rc == 1 and "Too many options (129)" in out and len(re.findall(r"\[\d+\]\[", out)) == 129,
          "129 arguments: 'Too many options', 129 '[n][arg]' lines, status 1")
    rc, out = run_mirrik(["-t", tl_a, "-o", tmp + "/x", "-p", "4096"], until=None)
    check(rc == 255 and "The specified number of MBytes for file is invalid: 4096 MBytes (max 2048 MBytes)" in out,
          "-p 4096: the message and status 255")
    for args, missing in ((["-t", tl_a], "-o <out directory>"), (["-o", tmp + "/x"], "-t <in timeline>"),
                          (["-v", "2"], "-t <in timeline> and -o <out directory>")):
        rc, out = run_mirrik(args, until=None)
        check(rc == 255 and "Some mandatory parameters are missing (%s)" % missing in out and "Usage: mirrik" in out,
              "missing %s: named, usage and status 255" % missing)
    for opt in ("-h", "--help"):
        rc, out = run_mirrik([opt], until=None)
        check(rc == 0 and "Usage: mirrik" in out and "(MBytes or %)" in out, "%s: usage and status 0" % opt)
    # What a wrong path gives: status 255 and a line that says what is wrong.
    plain = os.path.join(tmp, "plain-file")
    open(plain, "w").close()
    for args, msg in ((["-t", plain, "-o", tmp + "/x"], "Input timeline %s is not a directory" % plain),
                      (["-t", tl_a, "-o", plain + "/out"], "Unable to create directory %s/out [Not a directory]" % plain),
                      ([tmp], "Unable to read config file %s [Is a directory]" % tmp)):
        rc, out = run_mirrik(args, until=None)
        check(rc == 255 and msg in out, "%s: status 255 and '%s' (%d)" % (args, msg, rc))
    rc, out = run_mirrik(["-t", tl_a, "-o", tmp + "/x", "-u", "no-such-user-here"], until=None)
    check(rc == 255 and not os.path.exists(tmp + "/x"), "a user that does not exist is an error (%d)" % rc)


def sigterm_and_user_check(tmp, redis, tl_a, tl_b, E):
    redis.keys(["stovik.filter.host." + H1, "stovik.filter.host." + H2])
    home = os.path.join(tmp, "nobody")
    os.makedirs(home)
    os.chmod(home, 0o777)

    def term(p):
        p.send_signal(signal.SIGTERM)
    rc, out = run_mirrik(["-t", tl_a, "-t", tl_b, "-o", "rel-out", "-O", "rel-tl", "-p", "16", "-u", "nobody",
                          "-v", "4"], until=re.compile("Processing slot"), at_match=term, cwd=home)
    out_dir, out_tl = os.path.join(home, "rel-out"), os.path.join(home, "rel-tl")
    pcaps = stored_pcaps(out_dir)
    check(rc == 0 and slot_counts(out, E) is not None and pcaps and check_links(out_dir, out_tl, pcaps),
          "SIGTERM during a slot: the slot completes, its files linked, status 0 (%d)" % rc)
    nobody = pwd.getpwnam("nobody").pw_uid
    check(all(os.stat(p).st_uid == nobody and os.stat(p + ".idx").st_uid == nobody for _, _, p in pcaps),
          "with -u nobody the files belong to nobody")
    check("Caught termination signal 15" in out, "the signal is logged")
    check(re.search(r"1 slot\(s\) merged: %d packets \(\d+ bytes\) matched the filter" % slot_counts(out, E)[0], out)
          if slot_counts(out, E) else False, "the run ends with its summary")

    # Output under a directory only root may write, as docs/mirrik.md's example:
    # made while root, for the user mirrik becomes, and written by it.
    parent = os.path.join(tmp, "rootonly")
    os.makedirs(parent)
    os.chmod(parent, 0o755)
    store = os.path.join(parent, "a", "archive")
    rc, out = run_mirrik(["-t", tl_a, "-o", store, "-O", parent + "/tl", "-p", "16", "-u", "nobody", "-v", "3"])
    pcaps = stored_pcaps(store)
    check(rc == 0 and pcaps and "Unable to create" not in out, "new output directories made for -u nobody (%d)" % rc)
    check({os.stat(d).st_uid for d in (parent + "/a", store, parent + "/tl")} == {nobody},
          "the directories made belong to nobody")
    # A directory that user may not write into: said, with the user and -u.
    locked = os.path.join(parent, "locked")
    os.makedirs(locked)
    os.chmod(locked, 0o755)
    rc, out = run_mirrik(["-t", tl_a, "-o", locked, "-p", "16", "-u", "nobody"], until=None)
    check(rc == 255 and "User nobody may not write into %s [Permission denied]: give that user access, or "
          "choose another with -u" % locked in out, "a store nobody may not write: the user and -u named (%d)" % rc)


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root")
        return 77
    os.environ["TZ"] = "UTC"
    time.tzset()
    now = time.time()
    E = int((now - 1200) // 600 * 600)
    if FAKETIME_LIB:
        MIRRIK_CLOCK.update(LD_PRELOAD=FAKETIME_LIB,
                            FAKETIME=time.strftime("@%Y-%m-%d %H:%M:%S", time.gmtime(E + 1300)))
    elif E + 1800 - now < 120:
        # On the real clock the slot after E must not come due while the
        # test runs.
        time.sleep(E + 1802 - now)
        E += 600
    tmp = tempfile.mkdtemp(prefix="mirrik_test_")
    os.chmod(tmp, 0o755)
    os.environ["ORBIX_RUN_DIR"] = os.path.join(tmp, "run")
    redis = Redis(tmp)
    try:
        redis.start()
        tl_a, tl_b, recs = build_inputs(tmp, E)
        main_reference_check(tmp, redis, tl_a, tl_b, recs, E)
        no_keys_check(tmp, redis, tl_a, E)
        damaged_input_check(tmp, redis, E)
        unreadable_input_check(tmp, redis, E)
        temp_name_check(tmp, redis, E)
        named_and_made_dirs_check(tmp, redis, tl_a, E)
        exchanged_dir_check(tmp, redis, E)
        exchanged_level_check(tmp, redis, E)
        disk_limit_check(tmp, redis, tl_a, E)
        hostile_back_link_check(tmp, redis, tl_a, E)
        recorder_back_link_names_check(tmp, redis, E)
        judged_links_check(tmp, redis, E)
        full_disk_check(tmp, redis, tl_a, E)
        config_check(tmp, tl_a)
        sigterm_and_user_check(tmp, redis, tl_a, tl_b, E)
        redis_outage_check(tmp, redis, tl_a, E)
    finally:
        redis.stop()
        for vol in ("vol", "vol2"):
            subprocess.run(["umount", os.path.join(tmp, vol)], capture_output=True)
        if not os.environ.get("MIRRIK_TEST_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
