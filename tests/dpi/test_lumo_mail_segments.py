"""Mail logins of real clients (fixtures/mail_logins.pcap, recorded by
make_mail_login_fixtures.py: smtplib, curl, poplib, imaplib and a socket
client against aiosmtpd and dovecot; LOGIN and PLAIN exchanges, USER and
PASS, IMAP LOGIN with quoted strings and with literals) replayed as a busy
tap would have kept them: every payload segment lost, every pair of them
lost, each one repeated (right after itself or up to two segments later),
each one late (after up to three later segments), each one followed by a
segment that starts at its start, its middle or its last byte and carries
the rest of it with the next segment of its side (or the next two) as one,
each one repeated with other bytes (before the other side acknowledged it
and after), and the capture starting at each one (no handshake, nothing
before it). Every copy is a flow of its own in one capture that
`lumo_probe classify` reads in every output form, by default and with the
password knob. No record may hold a user but the login's (never its
password nor another line), nor with the knob a password but the login's
(never its user, never a part of it); by default no output holds the
password or its base64, and a risk message names no user but the login's
(on SMTP and POP3 never as IMAP's). The copies kept whole give the user, and
the password with the knob; so do the copies whose sequence numbers of one
side are renumbered so that one of its segments starts at 0 (and its bytes
run through 2^32), and the IMAP copies whose greeting was lost or came after
the client's first segment, which are IMAP too, never JSON.

The IMAP flows are replayed so a second time with the greeting's text
ending in "." (its last letter replaced). Their greeting (a [CAPABILITY
...] code, a text not ending in ".") cut in two segments at every byte:
each copy is IMAP, with its user and risk 36 "Found IMAP username (...)",
as the greeting kept whole."""
import base64
import json
import os
import struct
import subprocess
import sys
import tempfile
from itertools import combinations

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "fixtures/mail_logins.pcap")
KNOB = ("-k", "http,metadata.req.password,1")

# (form, server port, user, password): each login of the fixture.
LOGINS = [
    ("smtp smtplib", 25, "smtpa", "Smtppw11"),
    ("smtp smtplib initial", 25, "smtpb", "Smtppw22"),
    ("smtp curl", 25, "smtpc", "Smtppw33"),
    ("smtp smtplib plain", 25, "smtpd", "Smtppw12"),
    ("pop3 curl", 110, "popa", "Poppw44"),
    ("pop3 curl initial", 110, "popb", "Poppw55"),
    ("pop3 curl plain initial", 110, "popd", "Poppw14"),
    ("pop3 poplib user", 110, "popc", "Poppw13"),
    ("imap imaplib authenticate", 143, "imapa", "Imappw66"),
    ("imap curl authenticate", 143, "imapb", "Imappw77"),
    ("imap imaplib authenticate plain", 143, "imapd", "Imappw15"),
    ("imap curl plain initial", 143, "imape", "Imappw16"),
    ("imap imaplib login", 143, "imapc", "Imappw88"),
    ("imap literals, long user", 143, "literaluser99", "Litpw9"),
    ("imap literals, long password", 143, "lit", "Literalpw10"),
]
BLOCKS = {25: "smtp", 110: "pop", 143: "imap"}
# The servers' ports: the mail protocols' and IRC's.
SERVERS = set(BLOCKS) | {6667}
PAIRS = {25: "SMTP", 110: "POP3", 143: "IMAP"}
MESSAGES = {25: "username ({})", 110: "username ({})", 143: "Found IMAP username ({})"}
# Where the IPv4 header starts, by link type.
LINK_OFFSETS = {1: 14, 113: 16, 276: 20, 101: 0}

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def b64(text):
    return base64.b64encode(text.encode())


class Packet:
    """A frame of the fixture and the TCP fields it is cut and renamed by."""

    def __init__(self, ts, frame, ip, length=None):
        self.ts, self.frame, self.ip = ts, frame, ip
        # The record's length on the wire: a snapshot length may cut it.
        self.length = len(frame) if length is None else length
        self.tcp = ip + (frame[ip] & 15) * 4
        self.sport, self.dport, self.seq = struct.unpack_from("!HHI", frame, self.tcp)
        self.payload = frame[self.tcp + (frame[self.tcp + 12] >> 4) * 4:]

    def renamed(self, client_port, ts):
        """The frame with its client port replaced, at time ts."""
        f = bytearray(self.frame)
        at = self.tcp if self.sport > self.dport else self.tcp + 2
        struct.pack_into("!H", f, at, client_port)
        return ts, bytes(f)

    def cut(self, start, end):
        """A packet of the payload's bytes [start, end), sequence numbers
        and IP length to match."""
        return self.carrying(self.seq + start, self.payload[start:end])

    def carrying(self, seq, payload):
        """This packet's headers with another payload at seq."""
        f = bytearray(self.frame[:len(self.frame) - len(self.payload)] + payload)
        struct.pack_into("!H", f, self.ip + 2, len(f) - self.ip)
        struct.pack_into("!H", f, self.ip + 10, 0)
        header = f[self.ip:self.ip + (f[self.ip] & 15) * 4]
        s = sum(struct.unpack(f"!{len(header) // 2}H", header))
        s = (s & 0xffff) + (s >> 16)
        struct.pack_into("!H", f, self.ip + 10, ~((s & 0xffff) + (s >> 16)) & 0xffff)
        struct.pack_into("!I", f, self.tcp + 4, seq & 0xffffffff)
        return Packet(self.ts, bytes(f), self.ip)

    def renumbered(self, shift):
        """The packet with each side's sequence numbers moved on by shift[side]
        (side 0 the client), its acknowledgement with them."""
        f = bytearray(self.frame)
        side = 0 if self.dport in SERVERS else 1
        seq, ack = struct.unpack_from("!II", f, self.tcp + 4)
        struct.pack_into("!II", f, self.tcp + 4, (seq + shift[side]) & 0xffffffff, (ack + shift[1 - side]) & 0xffffffff)
        return Packet(self.ts, bytes(f), self.ip)


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data)[0]
    endian = "<" if magic in (0xa1b2c3d4, 0xa1b23c4d) else ">"
    link = struct.unpack_from(endian + "I", data, 20)[0]
    ip = LINK_OFFSETS[link]
    packets, at = [], 24
    while at + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack_from(endian + "IIII", data, at)
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        packets.append(Packet((sec, frac), frame, ip))
    return data[:24], endian, packets


def flows_of(packets):
    """{client port: the flow's packets} of the mail and IRC flows."""
    flows = {}
    for p in packets:
        if p.dport in SERVERS:
            flows.setdefault(p.sport, []).append(p)
        elif p.sport in SERVERS:
            flows.setdefault(p.dport, []).append(p)
    return flows


def login_of(flow, logins=None):
    """The entry of logins (LOGINS by default) whose password the flow's
    client sent."""
    sent = b"".join(p.payload for p in flow if p.dport in SERVERS)
    found = [login for login in logins or LOGINS if login[1] == flow[0].dport and
             (b64(login[3]) in sent or login[3].encode() in sent or b64(f"\0{login[2]}\0{login[3]}") in sent)]
    return found[0] if len(found) == 1 else None


def other_bytes(payload):
    """The payload with other bytes of the same length: letters' case swapped,
    digits moved on by one; line ends kept."""
    out = bytearray(payload)
    for i, b in enumerate(out):
        if b < 0x80 and chr(b).isalpha():
            out[i] = b ^ 0x20
        elif 0x30 <= b <= 0x39:
            out[i] = 0x30 + (b - 0x2f) % 10
    return bytes(out)


def client_side(p):
    return p.dport in SERVERS


def carries_login(p, login):
    """Whether a client segment holds the login's user or password, in
    clear text or base64."""
    _, _, user, password = login
    forms = (user, password, b64(user), b64(password), b64(f"\0{user}\0{password}"))
    return client_side(p) and any((f if isinstance(f, bytes) else f.encode()) in p.payload for f in forms)


# What a copy whose segment that holds the user or password was repeated
# with other bytes, before the server acknowledged it, is called: the server
# may have taken either, so the login is unknown.
AMBIGUOUS = "holding the login, again with other bytes"


def variants(flow, login):
    """(what, packets) copies of a flow as a tap may keep it."""
    data = [i for i, p in enumerate(flow) if p.payload]
    out = [("whole", list(flow))]

    def without(*gone):
        return [p for i, p in enumerate(flow) if i not in gone]

    for a in data:
        out.append((f"segment {a} lost", without(a)))
    for a, b in combinations(data, 2):
        out.append((f"segments {a} and {b} lost", without(a, b)))
    for n, a in enumerate(data):
        for later in data[n:n + 3]:
            copy = list(flow)
            copy.insert(later + 1, flow[a])
            out.append((f"segment {a} again after {later}", copy))
        for later in data[n + 1:n + 4]:
            late = without(a)
            late.insert(late.index(flow[later]) + 1, flow[a])
            out.append((f"segment {a} late, after {later}", late))
    for n, a in enumerate(data):
        A = flow[a]
        side = [i for i in data[n + 1:] if client_side(flow[i]) == client_side(A)]
        # In place of the next segment of its side (or the next two), one
        # that starts within this one and carries them all: an overlap with
        # new bytes.
        for k in sorted({0, len(A.payload) // 2, len(A.payload) - 1}):
            for upto in side[:2]:
                merged = A.payload[k:] + b"".join(flow[i].payload for i in side if i <= upto)
                copy = [flow[side[0]].carrying(A.seq + k, merged) if i == side[0] else p
                        for i, p in enumerate(flow) if i not in side[1:] or i > upto]
                out.append((f"segment {a} overlapped from byte {k} with segments up to {upto}", copy))
        # Its bytes again, other ones: before the other side acknowledged
        # them, and after its next segment did.
        again = A.carrying(A.seq, other_bytes(A.payload))
        out.append((f"segment {a} {AMBIGUOUS if carries_login(A, login) else 'again with other bytes'}",
                    flow[:a + 1] + [again] + flow[a + 1:]))
        answer = next((i for i in data[n + 1:] if client_side(flow[i]) != client_side(A)), None)
        if answer is not None:
            out.append((f"segment {a} again with other bytes after {answer}",
                        flow[:answer + 1] + [again] + flow[answer + 1:]))
        out.append((f"the capture starting at segment {a}", flow[a:]))
    return out


def must_give_login(flow):
    """(what, packets) copies of a flow that must give its login as the
    whole one does: each side renumbered so that one of its segments starts
    at 0; an IMAP flow without its greeting or with the greeting after the
    client's first segment."""
    out = []
    for i, p in enumerate(flow):
        if p.payload:
            shift = [0, 0]
            shift[0 if client_side(p) else 1] = -p.seq
            out.append((f"sequence numbers through 0 at segment {i}", [q.renumbered(shift) for q in flow]))
    if flow[0].dport == 143:
        g = first_server_segment(flow)
        c = next(i for i, p in enumerate(flow) if p.payload and client_side(p))
        out.append(("greeting lost", flow[:g] + flow[g + 1:]))
        out.append(("greeting after the client's first segment", flow[:g] + flow[g + 1:c + 1] + [flow[g]] +
                    flow[c + 1:]))
    return out


def first_server_segment(flow):
    return next(i for i, p in enumerate(flow) if p.payload and p.sport in SERVERS)


def dotted(flow):
    """The flow with its greeting's text ending in "." (its last letter
    replaced), as dovecot's own greeting ends."""
    first = first_server_segment(flow)
    g = flow[first]
    return flow[:first] + [g.carrying(g.seq, g.payload[:-3] + b"." + g.payload[-2:])] + flow[first + 1:]


def greeting_cuts(flow):
    """(what, packets) copies of an IMAP flow with the server's first
    segment cut in two at every byte."""
    first = first_server_segment(flow)
    greeting = flow[first]
    n = len(greeting.payload)
    return [(f"greeting cut at {k} of {n}", flow[:first] + [greeting.cut(0, k), greeting.cut(k, n)] + flow[first + 1:])
            for k in range(1, n)]


def write_pcap(path, header, endian, copies):
    """Each copy as a flow of its own: its client port is 20000 + its index,
    its time a second apart from the copy before."""
    with open(path, "wb") as f:
        f.write(header)
        for n, (_, _, packets) in enumerate(copies):
            base = packets[0].ts[0]
            for p in packets:
                (sec, frac), frame = p.renamed(20000 + n, (p.ts[0] - base + 1000000 + n, p.ts[1]))
                f.write(struct.pack(endian + "IIII", sec, frac, len(frame), p.length) + frame)


def probe(*args, stdin=None):
    r = subprocess.run([os.path.join(os.environ["SUITE_BINARY_DIR"], "tools/test/lumo_probe"), *args], input=stdin,
                       capture_output=True, timeout=300)
    if r.returncode != 0:
        raise SystemExit(f"lumo_probe {args}: {r.returncode} {r.stderr.decode()[-500:]}")
    return r.stdout


def records(out):
    return {r.get("src_port"): r for r in json.loads(out)}


def main():
    if not os.path.exists(FIXTURE):
        # The capture is part of the tree: without it the test is broken, not
        # unable to run here.
        print(f"FAIL: no {FIXTURE}: make it with make_mail_login_fixtures.py", file=sys.stderr)
        sys.exit(1)
    header, endian, packets = read_pcap(FIXTURE)
    copies, logins = [], {}
    for flow in flows_of(packets).values():
        login = login_of(flow)
        if login is None:
            failures.append(f"a flow of the fixture from port {flow[0].sport} holds no one login")
            continue
        logins[login[0]] = login
        copies += [(login, what, p) for what, p in variants(flow, login) + must_give_login(flow)]
        if login[1] == 143:
            copies += [(login, what, p) for what, p in greeting_cuts(flow)]
            copies += [(login, f"greeting ending in '.', {what}", p) for what, p in variants(dotted(flow), login)]
    check("the fixture's logins", sorted(logins), sorted(login[0] for login in LOGINS))

    with tempfile.TemporaryDirectory(prefix="lumo_mail_segments.") as tmp:
        path = os.path.join(tmp, "copies.pcap")
        write_pcap(path, header, endian, copies)
        forms = {"text": probe("classify", path), "JSON": probe("classify", "--json", path),
                 "CSV": probe("classify", "--csv", path), "TLV": probe("classify", "--tlv", path)}
        forms["TLV as JSON"] = probe("tlv2json", stdin=forms["TLV"])
        knob_tlv = probe("classify", "--tlv", *KNOB, path)
        with_knob = {"JSON": records(probe("classify", "--json", *KNOB, path)),
                     "TLV as JSON": records(probe("tlv2json", stdin=knob_tlv))}
    by_default = {"JSON": records(forms["JSON"]), "TLV as JSON": records(forms["TLV as JSON"])}
    messages = {}
    for line in forms["text"].decode("latin-1").splitlines():
        f = line.split("\t")
        if len(f) < 10 or not f[2].isdigit():
            failures.append(f"a text line that is no record: {line[:120]!r}")
            continue
        messages[int(f[2])] = (f[5], f[9])

    for _, _, user, password in LOGINS:
        for secret in (password.encode(), b64(password)):
            check(f"{secret!r} in an output by default", [name for name, data in forms.items() if secret in data], [])
    for n, ((form, port, user, password), what, _) in enumerate(copies):
        client = 20000 + n
        block = BLOCKS[port]
        label = f"{form}, {what}"
        for name, recs in by_default.items():
            got = recs.get(client, {}).get("lumo", {}).get(block, {})
            if got.get("user", "") not in ("", user) or got.get("password", "") != "":
                check(f"{label}: {name} by default", (got.get("user"), got.get("password")), (user, ""))
        for name, recs in with_knob.items():
            got = recs.get(client, {}).get("lumo", {}).get(block, {})
            if got.get("user", "") not in ("", user) or got.get("password", "") not in ("", password):
                check(f"{label}: {name} with the password knob", (got.get("user"), got.get("password")),
                      (user, password))
        pair, text = messages.get(client, ("", ""))
        named = [m for m in text.split("|") if "username (" in m]
        if any(MESSAGES[port].format(user) not in m for m in named):
            check(f"{label}: risk messages", text, MESSAGES[port].format(user))
        if what.endswith(AMBIGUOUS):
            knob = with_knob["JSON"].get(client, {}).get("lumo", {}).get(block, {})
            check(f"{label}: user, password with the knob, a risk message naming a user",
                  (knob.get("user"), knob.get("password"), named), ("", "", []))
        if what.endswith("whole") or what.startswith(("greeting cut", "greeting lost", "greeting after", "sequence")):
            rec = by_default["JSON"].get(client, {}).get("lumo", {}).get(block, {})
            knob = with_knob["JSON"].get(client, {}).get("lumo", {}).get(block, {})
            check(f"{label}: pair, user, risk 36 message, password with the knob",
                  (pair.split(".")[0], rec.get("user"), MESSAGES[port].format(user) in text, knob.get("password")),
                  (PAIRS[port], user, True, password))
    if failures:
        print(f"{len(failures)} failures of {len(copies)} copies")
        print("\n".join(failures[:60]))
        sys.exit(1)
    print(f"mail segments: {len(copies)} copies ok")


if __name__ == "__main__":
    main()
