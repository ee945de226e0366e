"""What the live DPI checks share: stopping the servers they start, capturing
while traffic runs, and classifying damaged copies of their captures."""
import json
import os
import random
import signal
import subprocess
import time


def stop(p):
    """Ends a process the check started, by its own PID."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def checker(failures):
    """check(what, got, want): notes a mismatch in failures."""
    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")
    return check


def probe_json(probe, path, *options):
    """The flow records of `probe classify --json [options] path`, in order."""
    r = subprocess.run([probe, "classify", "--json", *options, path], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise SystemExit(f"lumo_probe {path}: {r.returncode} {r.stderr}")
    dec, text, records, at = json.JSONDecoder(), r.stdout, [], 0
    while True:
        while at < len(text) and text[at] in " \n\r\t,[]":
            at += 1
        if at >= len(text):
            return records
        rec, at = dec.raw_decode(text, at)
        records.append(rec)


def transport_flows(probe, path):
    """The TCP and UDP records of `probe classify --json path`."""
    return [f for f in probe_json(probe, path) if f.get("proto") in ("TCP", "UDP")]


def tshark_fields(path, filt, *fields, extra=(), aggregator=","):
    """Rows of the fields tshark shows for the frames filt keeps."""
    cmd = ["tshark", "-r", path, *extra, "-Y", filt, "-T", "fields", "-E", "separator=\t", "-E",
           f"aggregator={aggregator}"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120).stdout
    return [line.split("\t") for line in out.splitlines()]


def write_frames(path, packet_lists, dst="02:00:00:00:00:02"):
    """Writes the scapy packets of each list in turn to path as Ethernet
    frames 1 ms apart."""
    from scapy.all import Ether, wrpcap
    frames, t = [], 1700000000.0
    for pkts in packet_lists:
        for p in pkts:
            f = Ether(src="02:00:00:00:00:01", dst=dst) / p
            t += 0.001
            f.time = t
            frames.append(f)
    wrpcap(path, frames)
    return path


def tshark_clean(path, check, decode_as=()):
    """tshark marks no frame of path malformed or with an error."""
    bad = tshark_fields(path, "_ws.malformed || _ws.expert.severity >= error", "frame.number", "frame.protocols",
                        extra=decode_as)
    check("tshark malformed or error frames", bad, [])


def tshark_layers(path, decode_as=()):
    """{destination port: the layers tshark decoded in frames to it}."""
    decoded = {}
    for tcp_port, udp_port, stack in tshark_fields(path, "tcp || udp", "tcp.dstport", "udp.dstport",
                                                   "frame.protocols", extra=[*decode_as, "-E", "occurrence=f"]):
        decoded.setdefault(int(tcp_port or udp_port), set()).update(stack.split(":"))
    return decoded


def capture_while(path, start_tcpdump, ping, traffic):
    """Runs traffic() while the tcpdump that start_tcpdump() starts writes
    path; ping() makes a packet it captures. Capturing starts once a ping
    shows up in the file and ends once a last one does (tcpdump writes with
    -U, so every packet seen is in the file)."""
    td = start_tcpdump()
    deadline = time.time() + 90
    while time.time() < deadline:
        ping()
        if os.path.exists(path) and os.path.getsize(path) > 24:
            break
        time.sleep(0.1)
    else:
        raise SystemExit("tcpdump captures nothing")
    traffic()
    size = os.path.getsize(path)
    # Counted from here: slow traffic must not use up the last ping's time.
    deadline = time.time() + 90
    while time.time() < deadline:
        ping()
        if os.path.getsize(path) > size:
            break
        time.sleep(0.1)
    stop(td)
    return path


def damaged_copies(paths, work, command, check, seed, rounds, start, share=0.5):
    """Flips payload bytes (from offset start of each frame) or cuts packets
    of the captures; command + [file] must classify every copy without a
    crash."""
    from scapy.all import rdpcap, wrpcap
    rng = random.Random(seed)
    for path in paths:
        packets = rdpcap(path)
        for round_ in range(rounds):
            out = []
            for p in packets:
                raw = bytearray(bytes(p))
                if len(raw) > start + 6 and rng.random() < share:
                    if rng.random() < 0.5:
                        for _ in range(rng.randint(1, 8)):
                            raw[rng.randrange(start, len(raw))] = rng.randrange(256)
                    else:
                        raw = raw[:rng.randrange(start, len(raw))]
                out.append(p.__class__(bytes(raw)))
            bad = os.path.join(work, "bad.pcap")
            wrpcap(bad, out)
            r = subprocess.run([*command, bad], capture_output=True, text=True, timeout=60)
            check(f"damaged {os.path.basename(path)} #{round_}", r.returncode, 0)


class VethLab:
    """A server and a client namespace on the two ends of one veth pair
    (sdev in the server's, cdev in the client's), IPv6 off, each process
    started here stopped by its own PID at close()."""

    def __init__(self, work, prefix, server, client, sdev, cdev, multicast=False):
        tag = f"{os.getpid()}-{random.randrange(1 << 30)}"
        self.sns, self.cns = f"{prefix}s{tag}", f"{prefix}c{tag}"
        self.server, self.client, self.sdev, self.cdev = server, client, sdev, cdev
        self.work = work
        self.procs = []
        for ns in (self.sns, self.cns):
            subprocess.run(["ip", "netns", "add", ns], check=True)
            subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "-n", self.sns, "link", "add", sdev, "type", "veth", "peer", "name", cdev, "netns",
                        self.cns], check=True)
        for ns, dev, addr in ((self.sns, sdev, server), (self.cns, cdev, client)):
            subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1"])
            subprocess.run(["ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", dev], check=True)
            subprocess.run(["ip", "-n", ns, "link", "set", dev, "up"], check=True)
            if multicast:
                subprocess.run(["ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", dev], check=True)

    def start(self, ns, *cmd, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", ns, *cmd], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def run_in(self, ns, *cmd, timeout=60):
        return subprocess.run(["ip", "netns", "exec", ns, *cmd], capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def stop(self, p):
        stop(p)

    def capture(self, name, traffic, on_client=True, expression=()):
        """Runs traffic() while tcpdump on one end writes NAME.pcap; pings
        from the client mark the start and the end in the file."""
        path = os.path.join(self.work, name + ".pcap")
        ns, dev = (self.cns, self.cdev) if on_client else (self.sns, self.sdev)
        return capture_while(
            path, lambda: self.start(ns, "tcpdump", "-i", dev, "-U", "-n", "-Z", "root", "-w", path, *expression),
            lambda: self.run_in(self.cns, "ping", "-c", "1", "-W", "1", self.server), traffic)

    def close(self):
        for p in self.procs:
            stop(p)
        for ns in (self.sns, self.cns):
            subprocess.run(["ip", "netns", "del", ns])


def run_lab(prefix, make_lab, checks, failures, keep_env, after=None):
    """Runs each check (lab, work) -> capture paths in one lab, then
    after(paths, work) if given; copies the captures to $keep_env when set
    (the benchmarks reuse them); exits 1 with the failures."""
    import shutil
    import sys
    import tempfile
    work = tempfile.mkdtemp(prefix=prefix)
    os.chmod(work, 0o755)
    lab = make_lab(work)
    try:
        paths = []
        for c in checks:
            paths += c(lab, work)
        if after:
            after(paths, work)
        keep = os.environ.get(keep_env)
        if keep:
            for path in paths:
                shutil.copy(path, keep)
    finally:
        lab.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


def wait_for(what, cond, seconds=90):
    """Polls cond() until it holds; exits with what after seconds."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if cond():
            return
        time.sleep(0.1)
    raise SystemExit(f"timed out waiting for {what}")


def listening(lab, port, udp=False, on=None):
    """Whether a socket in the server namespace listens on port (on one of
    the addresses in on, when given)."""
    out = lab.run_in(lab.sns, "ss", "-lnuH" if udp else "-lntH").stdout.decode()
    return any(f"{a}:{port} " in out for a in on) if on else f":{port} " in out


def probe_rows(probe, path, *options):
    """Rows of `probe classify`: l4, client, cport, server, sport, name, ids, confidence, risks, messages."""
    r = subprocess.run([probe, "classify", *options, path], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise SystemExit(f"{probe} {path}: {r.returncode} {r.stderr}")
    return [line.split("\t") for line in r.stdout.splitlines()]


def tcp_flow(sport, dport, payloads, src="10.0.0.1", dst="10.0.0.2"):
    """Scapy packets: a handshake, then each payload: (True, bytes) from the
    server, else from the client."""
    from scapy.all import IP, TCP, Raw
    pkts = [IP(src=src, dst=dst) / TCP(sport=sport, dport=dport, flags="S", seq=100),
            IP(src=dst, dst=src) / TCP(sport=dport, dport=sport, flags="SA", seq=500, ack=101),
            IP(src=src, dst=dst) / TCP(sport=sport, dport=dport, flags="A", seq=101, ack=501)]
    seq = {False: 101, True: 501}
    for item in payloads:
        back, p = item if isinstance(item, tuple) else (False, item)
        a, b, sp, dp = (dst, src, dport, sport) if back else (src, dst, sport, dport)
        pkts.append(IP(src=a, dst=b) / TCP(sport=sp, dport=dp, flags="PA", seq=seq[back], ack=seq[not back]) / Raw(p))
        seq[back] += len(p)
    return pkts


def udp_pkt(sport, dport, payload, src="10.0.0.1", dst="10.0.0.2"):
    from scapy.all import IP, UDP, Raw
    return IP(src=src, dst=dst) / UDP(sport=sport, dport=dport) / Raw(payload)
