#!/usr/bin/python3
"""The flow table bound to the DPI library: the binding's refusals, when
flows are settled (detected, given up, guessed), records a snapshot length
cut, and the rules file's verdicts on scapy traffic, through orbixhx and
through a capture ring opened with ORBIX_HX_CONF."""
import glob
import os
import re
import struct
import subprocess
import sys
import tempfile

from scapy.all import ICMP, IP, TCP, UDP, Ether, Raw, wrpcap

SRC = os.environ.get("SUITE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("SUITE_BINARY_DIR", os.path.join(SRC, "build"))
BIN = os.path.join(BUILD, "tools", "test", "orbixhx")
ORBIXCAP = os.path.join(BUILD, "tools", "test", "orbixcap")
STOVIK = os.path.join(BUILD, "recorder", "stovik")
LUMO = os.path.join(BUILD, "dpi", "liblumo.so.6.1.0")
FAKE = os.path.join(BUILD, "capture")
T0 = 1700000000
FLOW = re.compile(r"FLOW id=(\d+) end=\d+ tun=\S+ act=(\d+) l7=(\d+)\.(\d+) guessed=(\d) settled=(\S+)(?: [a-z0-9]+=\S+)* "
                  r"\[(\S+)\] (\S+):(\d+) <-> (\S+):(\d+) .*\[([^\]]*)\]$")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(args, lib=LUMO, env_extra=None):
    env = dict(os.environ, LUMO_LIB_PATH=lib)
    env.update(env_extra or {})
    return subprocess.run(args, capture_output=True, text=True, timeout=120, env=env)


def orbixhx(path, *opts, lib=LUMO):
    r = run([BIN, "--l7", *opts, path], lib)
    assert r.returncode == 0, r.stdout + r.stderr
    flows, other = {}, []
    for line in r.stdout.splitlines():
        m = FLOW.match(line)
        if m:
            g = m.groups()
            flows[(g[6], int(g[8]), int(g[10]))] = dict(act=int(g[1]), l7=(int(g[2]), int(g[3])), guessed=int(g[4]),
                                                        settled=g[5], name=g[11])
        else:
            other.append(line)
    verdicts = next(line for line in other if line.startswith("VERDICTS"))
    return flows, {int(k): int(v) for k, v in (p.split("=") for p in verdicts.split()[1:])}, other


E = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")


def udp_flow(sport, dport, n, payload=b"\x8f\x13zz\x01\x02"):
    return [E / IP(src="10.1.0.1", dst="10.1.0.2") / UDP(sport=sport, dport=dport) / Raw(payload)
            for _ in range(n)]


def tcp_flow(sport, dport, n, payload=b"\x8f\x13zz\x01\x02", dst="10.1.0.2"):
    return [E / IP(src="10.1.0.1", dst=dst) / TCP(sport=sport, dport=dport, flags="PA") / Raw(payload)
            for _ in range(n)]


def icmp_flow(n):
    return [E / IP(src="10.1.0.1", dst="10.1.0.9") / ICMP(type=8) / Raw(b"ping") for _ in range(n)]


def write(path, packets):
    for i, p in enumerate(packets):
        p.time = T0 + i * 0.001
    wrpcap(path, packets)
    return path


def binding(tmp, pcap):
    r = run([BIN, "--l7", pcap], lib="/nonexistent/liblumo.so")
    check(r.returncode != 0, "a missing library must fail the table")
    check("*** /nonexistent/liblumo.so not found, please install it ***" in r.stdout.splitlines(),
          "missing library: stdout line: " + r.stdout)
    check("*** /nonexistent/liblumo.so not found or missing symbols ***" in r.stderr.splitlines(),
          "missing library: stderr line: " + r.stderr)
    r = run([BIN, "--l7", pcap], lib=os.path.join(FAKE, "libhx_fake_lumo_nosha.so"))
    check(r.returncode != 0 and "*** lumo_sha256 not found, please install latest lumo library ***" in r.stdout,
          "library without lumo_sha256: " + r.stdout)
    r = run([BIN, "--l7", pcap], lib=os.path.join(FAKE, "libhx_fake_lumo_old.so"))
    check(r.returncode != 0 and "*** lumo library version mismatch, expected API rev.14832 (6.1.0) found "
          "rev.14831 (6.0.9-fake) ***" in r.stderr, "old API revision: " + r.stderr)
    # Without --l7 the table works without the library.
    r = run([BIN, pcap], lib="/nonexistent/liblumo.so")
    check(r.returncode == 0 and "not found" not in r.stdout + r.stderr, "a table without L7 must not bind")


def settling(tmp):
    pkts = (udp_flow(40001, 40002, 9) + tcp_flow(40003, 40004, 15) + icmp_flow(3)
            + udp_flow(40005, 53, 9))
    pcap = write(os.path.join(tmp, "settle.pcap"), pkts)
    flows, _, _ = orbixhx(pcap)
    udp, tcp, icmp = flows[("UDP", 40001, 40002)], flows[("TCP", 40003, 40004)], flows[("ICMP", 0, 2048)]
    check(udp["settled"] == "6" and udp["guessed"] == 1, f"UDP without a result is given up at packet 6: {udp}")
    check(tcp["settled"] == "13" and tcp["guessed"] == 1, f"TCP without a result is given up at packet 13: {tcp}")
    check(icmp["settled"] == "1" and icmp["guessed"] == 1, f"ICMP is settled at creation: {icmp}")
    # Junk on port 53: nothing detects it (a repeated single byte would be
    # one protocol's keep-alive), so only the port guess can name it.
    dns = flows[("UDP", 40005, 53)]
    check(dns["l7"] != (0, 0), f"port 53 is guessed: {dns}")
    flows, _, _ = orbixhx(pcap, "--no-guess")
    check(flows[("UDP", 40005, 53)]["l7"] == (0, 0), f"--no-guess: {flows[('UDP', 40005, 53)]}")
    check(flows[("UDP", 40001, 40002)]["settled"] == "6", "--no-guess gives up all the same")
    return pcap


def custom_detection(tmp):
    """A protocol bound to an address classifies on the first packet; with
    --extra the flow stays under inspection up to the minimum packets."""
    protos = os.path.join(tmp, "protos.txt")
    with open(protos, "w") as f:
        f.write("ip:10.1.0.2@HxTest\n")
    pcap = write(os.path.join(tmp, "custom.pcap"), tcp_flow(41000, 41001, 15) + udp_flow(41002, 41003, 8))
    flows, _, _ = orbixhx(pcap, "--protocols", protos)
    tcp, udp = flows[("TCP", 41000, 41001)], flows[("UDP", 41002, 41003)]
    check(tcp["settled"] == "1" and tcp["guessed"] == 0 and "HxTest" in tcp["name"], f"detected at once: {tcp}")
    check(udp["settled"] == "1" and "HxTest" in udp["name"], f"detected at once: {udp}")
    return protos


def metadata(tmp):
    """What the web dissector leaves in the flow: the host and the URL path;
    with --extra the flow stays under inspection past its detection."""
    host = "www.example.org"
    pkts = [E / IP(src="10.1.0.1", dst="10.1.0.5") / TCP(sport=41000, dport=80, flags="PA")
            / Raw(b"GET /a/b.html HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n") for _ in range(15)]
    pcap = write(os.path.join(tmp, "http.pcap"), pkts)
    r = run([BIN, "--l7", pcap])
    line = next((x for x in r.stdout.splitlines() if x.startswith("FLOW")), "")
    check(" l7=7." in line, "HTTP is detected: " + line)
    check(" host=" + host + " " in line, "HTTP host: " + line)
    check(" url=/a/b.html " in line, "HTTP URL path: " + line)
    r = run([BIN, "--l7", "--extra", pcap])
    line = next((x for x in r.stdout.splitlines() if x.startswith("FLOW")), "")
    # Kept under inspection past detection, until packet 13 or until the
    # HTTP dissector says it has nothing more to look at.
    settled = re.search(r" settled=(\d+) ", line)
    check(settled is not None and 1 < int(settled.group(1)) <= 13, "--extra HTTP settles past packet 1: " + line)


# The fixture: an unknown TCP flow of 300 packets (given up at 13), a UDP
# flow of 8 detected as HxTest on its first packet, 5 ICMP echoes (settled
# at creation).
RULE_CASES = [
    # (rules text, discarded frames, flows whose action becomes discard)
    ("[shunt]\ntcp = 1000\n", 300 - 255, ["TCP"]),
    ("[shunt]\nudp 4\n", 8 - 4, ["UDP"]),
    ("[shunt]\ndefault = 3\n", (5 - 3) + (8 - 3), ["ICMP", "UDP"]),
    ("[filter]\nHxTest = Discard\n", 8, ["UDP"]),
    ("[Global\ndefault = Discard\n", 8 + (300 - 12) + 5, ["UDP", "TCP", "ICMP"]),
    ("[global]\ndefault = drop\n", 0, []),
    ("[filter]\nNoSuchProto = discard\n", 0, []),
]


def rules(tmp, protos):
    pkts = tcp_flow(42000, 42001, 300, dst="10.1.0.3") + udp_flow(42002, 42003, 8) + icmp_flow(5)
    pcap = write(os.path.join(tmp, "rules.pcap"), pkts)
    for text, discards, discarded in RULE_CASES:
        path = os.path.join(tmp, "rules.ini")
        with open(path, "w") as f:
            f.write(text)
        flows, verdicts, _ = orbixhx(pcap, "--protocols", protos, "--rules", path)
        check(verdicts[2] == discards, f"{text!r}: {verdicts[2]} discards, want {discards}")
        got = sorted(k[0] for k, f in flows.items() if f["act"] == 2)
        check(got == sorted(discarded), f"{text!r}: discarded flows {got}")
    # The verbose lines, byte for byte.
    path = os.path.join(tmp, "verbose.ini")
    with open(path, "w") as f:
        f.write("[shunt]\ntcp = 1000\nHxTest 7\nNoSuch = 3\n[filter]\nHxTest = user_1\n")
    r = run([BIN, "--l7", "--verbose", "--protocols", protos, "--rules", path, pcap])
    want = ["[HX] The number of supported protocols is now 498",
            "[HX] Evaluating rule [shunt] tcp = 1000",
            "[HX] Evaluating rule [shunt] HxTest = 7",
            "[HX] Adding shunt rule (7 packets) for HxTest (497)",
            "[HX] Evaluating rule [shunt] NoSuch = 3",
            "[HX] Error: unknown protocol 'NoSuch'",
            "[HX] Evaluating rule [filter] HxTest = user_1",
            "[HX] Adding filter for HxTest (497)"]
    got = [line for line in r.stdout.splitlines() if line.startswith("[HX]")]
    check(got == want, "verbose lines:\n" + "\n".join(got))
    return pcap


def capture_ring(tmp, pcap, protos):
    """A ring opened with ORBIX_HX_CONF keeps exactly the frames the rules
    keep; a rules path naming no file fails the open."""
    path = os.path.join(tmp, "ring.ini")
    with open(path, "w") as f:
        f.write("[shunt]\nudp = 4\n")
    out = os.path.join(tmp, "ring.pcap")
    r = run([ORBIXCAP, "-i", "pcap:" + pcap, "-w", out], env_extra={"ORBIX_HX_CONF": path,
                                                                    "ORBIX_HX_PROTOCOLS": protos})
    check(r.returncode == 0, "orbixcap with ORBIX_HX_CONF: " + r.stderr)
    _, verdicts, _ = orbixhx(pcap, "--protocols", protos, "--rules", path)
    kept = subprocess.run(["tshark", "-r", out, "-T", "fields", "-e", "frame.len"], capture_output=True, text=True)
    total = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "frame.len"], capture_output=True, text=True)
    n_kept, n_total = len(kept.stdout.split()), len(total.stdout.split())
    check(n_kept == n_total - verdicts[2] and verdicts[2] == 4, f"ring kept {n_kept} of {n_total}")
    r = run([ORBIXCAP, "-i", "pcap:" + pcap, "-w", out], env_extra={"ORBIX_HX_CONF": "/nonexistent/rules.ini"})
    check(r.returncode != 0 and "Invalid argument" in r.stderr, "missing rules file: " + r.stderr)
    # A bad number, a binary file and a directory fail the open and name the place.
    with open(path, "w") as f:
        f.write("[global]\nflow_idle_timeout = xyz\n")
    binary = os.path.join(tmp, "binary.ini")
    with open(binary, "wb") as f:
        f.write(b"\x7fELF\x02\x01\x01\x00\x00\x00\n")
    for conf, message in ((path, f"[HX] Error: {path}:2: bad number 'xyz' for flow_idle_timeout"),
                          (binary, f"[HX] Error: {binary}:1: not a text file"),
                          (tmp, f"[HX] Error: {tmp}: Is a directory")):
        r = run([ORBIXCAP, "-i", "pcap:" + pcap, "-w", out], env_extra={"ORBIX_HX_CONF": conf})
        check(r.returncode != 0 and message in r.stderr and "Invalid argument" in r.stderr,
              f"rules file {conf}: rc {r.returncode} {r.stderr}")


def frames(path):
    """The frames of a pcap file, without their record headers."""
    data, out, off = open(path, "rb").read(), [], 24
    while off + 16 <= len(data):
        caplen = int.from_bytes(data[off + 8:off + 12], "little")
        out.append(data[off + 16:off + 16 + caplen])
        off += 16 + caplen
    return out


def recorder_ring(tmp, pcap):
    """stovik with --l7-filter-conf keeps the frames a ring opened with
    ORBIX_HX_CONF keeps: each packet meets the ring's table once, so a
    shunt limit of n keeps n packets of the flow, not n / 2."""
    path = os.path.join(tmp, "recorder.ini")
    with open(path, "w") as f:
        f.write("[shunt]\nudp = 4\ntcp = 10\n")
    ring_out = os.path.join(tmp, "recorder-ring.pcap")
    r = run([ORBIXCAP, "-i", "pcap:" + pcap, "-w", ring_out], env_extra={"ORBIX_HX_CONF": path})
    check(r.returncode == 0, "orbixcap with ORBIX_HX_CONF: " + r.stderr)
    out = os.path.join(tmp, "recorded")
    r = run([STOVIK, "-i", "pcap:" + pcap, "-o", out, "--dont-change-user", "--l7-filter-conf", path])
    check(r.returncode == 0, f"stovik --l7-filter-conf: rc {r.returncode} {r.stderr[-1000:]}")
    files = glob.glob(os.path.join(out, "**", "*.pcap"), recursive=True)
    got = [fr for f in sorted(files) for fr in frames(f)]
    want, every = frames(ring_out), frames(pcap)
    # 10 of the 300 TCP packets, 4 of the 8 UDP ones, the 5 ICMP echoes.
    check(len(want) == 19, f"the ring kept {len(want)} frames, want 19")
    check(got == want, f"stovik kept {len(got)} frames, the ring {len(want)} of {len(every)}")


def snapped(tmp):
    """Records a snapshot length cut short: the flow table passes each
    record's length on the wire with its bytes, so an IMAP session off its
    port whose greeting and login answer were cut to 5 bytes is IMAP (told
    from the captured bytes alone, the cut is a loss that costs the
    verdict)."""
    c, s = ("10.1.0.1", 43000), ("10.1.0.7", 9143)
    seq = {c: 1000, s: 5000}

    def segment(src, flags, data=b""):
        dst = s if src == c else c
        p = (E / IP(src=src[0], dst=dst[0]) /
             TCP(sport=src[1], dport=dst[1], flags=flags, seq=seq[src], ack=seq[dst] if "A" in flags else 0) /
             Raw(data))
        seq[src] += len(data) + ("S" in flags)
        return bytes(p), len(data)

    greeting = b"* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE AUTH=PLAIN] ready\r\n"
    answer = b"* CAPABILITY IMAP4rev1 SASL-IR ID ENABLE IDLE SORT\r\na1 OK [CAPABILITY IMAP4rev1] Logged in\r\n"
    # (frame, payload bytes, payload bytes the capture kept; None: all)
    records = [segment(c, "S") + (None,), segment(s, "SA") + (None,), segment(c, "A") + (None,),
               segment(s, "PA", greeting) + (5,), segment(c, "PA", b'a1 LOGIN imapuser "Imappw1"\r\n') + (None,),
               segment(s, "PA", answer) + (5,), segment(c, "PA", b"a2 LOGOUT\r\n") + (None,),
               segment(s, "PA", b"* BYE Logging out\r\na2 OK Logout completed.\r\n") + (None,)]
    path = os.path.join(tmp, "snapped.pcap")
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i, (frame, n, kept) in enumerate(records):
            data = frame if kept is None else frame[:len(frame) - n + kept]
            f.write(struct.pack("<IIII", T0, i * 1000, len(data), len(frame)) + data)
    flows, _, _ = orbixhx(path)
    flow = flows.get(("TCP", c[1], s[1]))
    check(flow is not None and flow["l7"][1] == 4, f"IMAP with its cut records: {flow}")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        pcap = settling(tmp)
        binding(tmp, pcap)
        protos = custom_detection(tmp)
        metadata(tmp)
        snapped(tmp)
        rules_pcap = rules(tmp, protos)
        capture_ring(tmp, rules_pcap, protos)
        recorder_ring(tmp, rules_pcap)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
