"""The voice, conferencing and chat dissectors on real traffic, judged by
tshark.

In a private network namespace, captured on its loopback: a sipp UAC calling
a sipp UAS, and IRC clients logging in to ngircd (NICK, USER, JOIN), one
sending each command in its own packet, one sending NICK and USER together.
Zoom and TeamSpeak come from scapy fixtures. Every capture is classified by
the library (`lumo_probe classify --json`) and compared with tshark's
decoding of the same file."""
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_web_live import Lab, tshark, wait_port  # noqa: E402
from test_p2p_remote_live import PROBE, check, classify, expect, failures  # noqa: E402
import live_lab  # noqa: E402

PY = "/usr/bin/python3"


def risk_messages(path):
    """The flows' risk messages from lumo_probe's text lines, by client port."""
    out = subprocess.run([PROBE, "classify", path], capture_output=True, text=True, timeout=60, check=True).stdout
    return {int(f[2]): f[9] for f in (line.split("\t") for line in out.splitlines()) if len(f) > 9}


def sip_checks(lab, work):
    uas = lab.start("sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", "5060", "-nostdin")
    wait_port(lab, "udp", 5060)

    def call():
        r = lab.run("sipp", "-sn", "uac", "-i", "127.0.0.1", "-p", "5061", "-m", "1", "-s", "alice", "-nostdin",
                    "-timeout", "20s", "127.0.0.1:5060")
        check("sipp UAC exit", r.returncode, 0)

    path = lab.capture("sip", "udp port 5060", call)
    lab.stop(uas)
    lumo = expect("sip", classify(path), 5060, "SIP")
    invite = tshark(path, 'sip.Method == "INVITE"', "sip.from.user", "sip.to.user")
    check("tshark sees one INVITE", len(invite), 1)
    if invite:
        from_user, to_user = invite[0]
        sip = lumo.get("sip", {})
        check("sip from holds tshark's user", f"sip:{from_user}@" in sip.get("from", ""), True)
        check("sip to holds tshark's user", f"sip:{to_user}@" in sip.get("to", ""), True)
    return [path]


NGIRCD_CONF = """[Global]
Name = irc.voice.test
Info = voice live test
Listen = 127.0.0.1
Ports = 6667
PidFile = {work}/ngircd.pid
MotdPhrase = hello
[Options]
Ident = no
PAM = no
DNS = yes
NoticeBeforeRegistration = yes
"""


def irc_login(port, packets):
    """Connects, reads the server's notices, sends each packet on its own and
    waits for the server's answers between them."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    got = b""
    deadline = time.time() + 60
    while got.count(b"NOTICE") < 2 and time.time() < deadline:
        got += s.recv(4096)
    for data in packets:
        s.sendall(data)
        time.sleep(0.3)
    s.sendall(b"QUIT :bye\r\n")
    time.sleep(0.3)
    s.close()


def accepted_irc_frames(path, port):
    """The flow's payload frames as tshark decodes them, keeping those whose
    command IRC accepts, in order: (frame number, commands)."""
    rows = tshark(path, f"tcp.port == {port} && tcp.len > 0 && irc", "frame.number", "irc.request.command",
                  "irc.response.command")
    client = {"USER", "NICK", "PASS", "PONG", "HELLO", "YOURIP", "PING", "JOIN", "MODE", "NOTICE", "PRIVMSG",
              "VERSION"}
    out = []
    for row in rows:
        row += [""] * (3 - len(row))
        requests = [c for c in row[1].split(",") if c]
        responses = [c for c in row[2].split(",") if c]
        first = (requests or responses or [""])[0]
        if first in client or (responses and first in ("NOTICE", "PRIVMSG")):
            out.append((row[0], requests + responses))
        else:
            break
    return out


def irc_checks(lab, work):
    conf = os.path.join(work, "ngircd.conf")
    with open(conf, "w") as f:
        f.write(NGIRCD_CONF.format(work=work))
    server = lab.start("ngircd", "-n", "-f", conf)
    wait_port(lab, "tcp", 6667)
    ports = {}

    def traffic():
        for name, packets in (("alice", [b"NICK alice\r\n", b"USER alice 0 * :Alice\r\n", b"JOIN #voice\r\n"]),
                              ("bob", [b"NICK bob\r\nUSER bob 0 * :Bob\r\n", b"JOIN #voice\r\n"])):
            r = lab.run(PY, "-c", f"import sys; sys.path.insert(0, {HERE!r}); import test_voice_live as t; "
                        f"t.irc_login(6667, {packets!r})")
            check(f"irc client {name}", r.returncode, 0)

    path = lab.capture("irc", "tcp port 6667", traffic)
    lab.stop(server)
    flows = classify(path)
    messages = risk_messages(path)
    for f in flows:
        if 6667 in (f.get("dst_port"), f.get("src_port")):
            client_port = f["src_port"] if f.get("dst_port") == 6667 else f["dst_port"]
            ports[client_port] = f["lumo"]
    check("irc flows", len(ports), 2)
    # Whose flow is whose, from the NICK the client sent: the kernel does
    # not promise the second client a higher port.
    users = {}
    for port in ports:
        sent = b"".join(bytes.fromhex(row[0].replace(":", "")) for row in
                        live_lab.tshark_fields(path, f"tcp.srcport == {port} && tcp.dstport == 6667", "tcp.payload"))
        users[port] = next((u for u in ("alice", "bob") if b"NICK " + u.encode() in sent), None)
    check("irc users", sorted(u for u in users.values() if u), ["alice", "bob"])
    for port, lumo in sorted(ports.items()):
        user = users[port]
        check(f"irc {user} protocol", lumo.get("proto"), "IRC")
        check(f"irc {user} confidence", list(lumo.get("confidence", {})), ["6"])
        commands = {c for row in tshark(path, f"tcp.port == {port}", "irc.request.command") for c in row[0].split(",")}
        check(f"tshark irc {user} commands", {"NICK", "USER", "JOIN"} <= commands, True)
        # The user name is reported when USER is among the three accepted
        # packets that classify the flow (e.g. NICK, USER, then a NOTICE).
        first_three = accepted_irc_frames(path, port)[:3]
        want = [f"Found IRC username ({user})"] if any("USER" in cmds for _, cmds in first_three) else []
        got = [t for t in messages.get(port, "").split(";") if "IRC username" in t]
        check(f"irc {user} user name", got, want)
    return [path]


def fixture_checks(work):
    """Zoom and TeamSpeak datagrams written by scapy; tshark reads the same
    file (RTP inside Zoom through decode-as at its offset is not possible, so
    the inner RTP is checked by decoding a bare copy)."""
    from scapy.all import IP, UDP, Ether, Raw, wrpcap

    packets = []
    t = [1700000000.0]

    def add(src, dst, sport, dport, data):
        p = Ether() / IP(src=src, dst=dst) / UDP(sport=sport, dport=dport) / Raw(data)
        t[0] += 0.02
        p.time = t[0]
        packets.append(p)

    def rtp(seq, pt=0):
        return bytes([0x80, pt]) + seq.to_bytes(2, "big") + (seq * 160).to_bytes(4, "big") + b"\x12\x34\x56\x78" + \
            b"\xd5" * 160

    # Zoom server flow: type-5 packets carrying audio (kind 0x0f, RTP at 19).
    for seq in range(10, 40):
        header = b"\x05\x10" + seq.to_bytes(2, "big") + (0x9e3779b9 + seq * 160).to_bytes(4, "big")
        add("10.8.0.1", "10.8.0.2", 50010, 8801, header + b"\x0f" + bytes(18) + rtp(seq))
    # TeamSpeak keep-alives of 4 bytes.
    for i in range(4):
        add("10.8.0.1", "10.8.0.2", 50011, 9987, bytes([1, i, 0, 1]))
    # The RTP that the Zoom packets carry, bare, for tshark.
    for seq in range(10, 13):
        add("10.8.0.1", "10.8.0.2", 50012, 40000, rtp(seq))
    path = os.path.join(work, "voice_fixtures.pcap")
    wrpcap(path, packets)

    flows = classify(path)
    lumo = expect("zoom", flows, 8801, "SRTP.Zoom")
    check("zoom stream content", lumo.get("stream_content"), "Audio")
    expect("teamspeak", flows, 9987, "TeamSpeak")
    check("tshark reads every fixture frame", len(tshark(path, "udp", "frame.number")), len(packets))
    seqs = subprocess.run(["tshark", "-r", path, "-d", "udp.port==40000,rtp", "-Y", "rtp", "-T", "fields",
                                          "-e", "rtp.seq"], capture_output=True, text=True).stdout.split()
    check("tshark decodes the inner RTP", seqs, ["10", "11", "12"])
    return [path]


def damaged(paths, work):
    live_lab.damaged_copies(paths, work, [PROBE, "classify", "--json"], check, seed=29, rounds=3, start=42)


def main():
    live_lab.run_lab("voice_live.", Lab, [sip_checks, irc_checks, lambda lab, work: fixture_checks(work)], failures,
                     "VOICE_LIVE_KEEP", after=damaged)


if __name__ == "__main__":
    main()
