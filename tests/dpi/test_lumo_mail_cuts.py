"""Mail sessions of real clients (fixtures/mail_logins.pcap, recorded by
make_mail_login_fixtures.py: smtplib, curl, poplib, imaplib and a socket
client against aiosmtpd and dovecot) as a small MSS, a middlebox or a
re-segmenting tap cuts them, and with one segment lost, on the protocols'
standard ports and off them (SMTP on 2525, POP3 on 9110, IMAP on 9143), as
`lumo_probe classify` reads them.

Nothing lost: each payload segment cut in two at every byte, and every
segment re-cut to at most 100 bytes. Each copy gives what the whole session
gives: its protocol by DPI (off the standard ports too, where no port guess
stands in), its user, the same risks with the same messages (no entropy
risk from a piece of a text line), and with the password knob its password.

One segment lost at a time, off the standard ports: the whole session's
protocol by DPI stands, whatever the break cost of the login's credentials.
An IMAP session whose LOGIN or AUTHENTICATE command itself was lost is the
one exception: it is named no other protocol.

Each payload segment up to the login's answer cut in two at every byte with
one piece lost, repeated right after itself or repeated with other bytes:
the user is the whole session's or none, never a piece of it, and with the
password knob the password likewise; the session is never FTP or JSON.
Off the standard ports only, unless LUMO_MAIL_SWEEP is set in the
environment.

The session cut to each snapshot length from 60 to 1500 bytes (the records
longer than it cut short; each record keeps its length on the wire; a
length that cuts the same records as a shorter one makes that copy again
and is left out, and one past the longest record is the whole session): a
copy in which no byte of the login's own segments, from its
command to the server's answer, was cut gives the whole session's
protocol, confidence, user and password, and any copy gives the user whole
or none. One payload record at a time cut to each of its lengths, the
rest whole: the whole session's protocol, confidence, user and password
where the record is not one of the login's own; where it is, the user
whole or none, and so for each client segment of the login split in two
with its first piece's record cut to nothing or all but its last byte (a
line the client wrote over several segments: its rest begins no line,
and a literal's count runs over the bytes cut). Each payload segment of
either side sent again right after itself, before the other side
acknowledged it, and the end of each of the
server's replies (from each line start in it and from its middle) sent
again as a tail-loss probe does: each copy is the whole session. Each
payload segment with an IPv4 total length 20 or 1000 bytes larger than
its record, or 0: the whole session; 1 byte or half its payload smaller
(the library then takes that many bytes fewer): the whole session's
protocol, confidence, user and password where the segment is not one of
the login's own, the user whole or none where it is. The server's first
segment with its first 1 to all but one of its bytes lost, with its first
1 to all but one bytes kept and its rest lost, or cut by a snapshot length
to 0 to all but one of its bytes: each copy gives the whole session's
protocol, confidence, user and password. Off the standard ports every copy
but the lost pieces' is its protocol by DPI, never FTP, JSON or Unknown; no
copy exports a password by default.

The IMAP sessions re-cut to 34-byte segments (a path of MTU 90: the
greeting in four segments), and so with one of the greeting's segments but
the first lost or any of them sent again with other bytes: each such copy
gives the re-cut session's protocol, confidence, user and password.

The sessions of fixtures/after_greeting.pcap (make_mail_login_fixtures.py
--after-greeting): POP3 and SMTP AUTH LOGIN (step by step and with the user
in the command) and POP3 USER right after the greeting, copied as above and
each segment again with one byte changed, at each byte; where the break
falls in the login's own segments the user is whole or none, elsewhere
(any cut or loss in the greeting among them) the copy gives the whole
session's protocol by DPI, user and password. An IRC session (ngircd:
PASS, NICK, USER, JOIN, QUIT, each its own segment) on 6667 and 16667,
whole, re-cut with nothing lost, and with every single break: each segment
lost, cut in two with a piece lost, repeated or repeated with other bytes,
again with one byte changed, its record cut to each length, the snapshot
lengths (a long server segment only around its line starts and middle,
unless LUMO_MAIL_SWEEP is set): IRC by DPI (IRC or nothing where the
snapshot length cut the session's lines), no user but IRC's "ircuser" in a
risk message, and no FTP, POP, SMTP or IMAP block."""
import json
import os
import re
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_lumo_mail_segments as seg  # noqa: E402  (the fixture's reader and writer)

OFF_PORTS = {25: 2525, 110: 9110, 143: 9143}
# (form, server port, user, password): the sessions of
# fixtures/after_greeting.pcap (make_mail_login_fixtures.py --after-greeting).
AFTER_GREETING = [
    ("irc ngircd", 6667, "ircuser", "Ircpw1234"),
    ("pop3 AUTH LOGIN after the greeting", 110, "popg", "Poppw61"),
    ("pop3 AUTH LOGIN initial after the greeting", 110, "poph", "Poppw62"),
    ("pop3 USER after the greeting", 110, "popi", "Poppw65"),
    ("smtp AUTH LOGIN after the greeting", 25, "smtpg", "Smtppw63"),
    ("smtp AUTH LOGIN initial after the greeting", 25, "smtph", "Smtppw64"),
]
IRC_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures/irc_sessions.pcap")
# (form, bytes its client sends, user, password): the sessions of
# IRC_FIXTURE (make_mail_login_fixtures.py --irc), on 6667.
IRC_SESSIONS = [
    ("irc USER first", b"USER ircfirst ", "ircfirst", None),
    ("irc capabilities", b"CAP REQ :multi-prefix", "irccap", None),
    ("irc sasl", b"AUTHENTICATE PLAIN", "ircsasl", "Ircsaslpw7"),
]
LOGIN_COMMAND = re.compile(rb"^\S+ (LOGIN|AUTHENTICATE)\b", re.I)
# A login's command in any of the three protocols.
ANY_LOGIN_COMMAND = re.compile(rb"(^|\n)(AUTH |USER |\S+ (LOGIN|AUTHENTICATE)\b)", re.I)
SWEEP = bool(os.environ.get("LUMO_MAIL_SWEEP"))
# What a copy must give: the whole session's line and password with the
# knob; its protocol, confidence, user and password with the knob; its
# user whole or none.
SAME, LOGIN, WHOLE_OR_NONE = "same", "login", "whole or none"

CHUNK = 40000
failures = []
AFTER_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures/after_greeting.pcap")
HEADER = None
IRC_OFF_PORT = 16667
# FTP's port: an IRC session there names no FTP user.
FTP_PORT = 21
IRC_USER_MESSAGE = "Found IRC username (ircuser)"
# An IRC copy with a break in it.
IRC_BREAK = "irc break"
# A copy with a break in the login's own lines: the user whole or none.
BROKEN_LOGIN = "login broken"
# A session re-cut to small segments, and copies of it that must give what
# it gives.
RECUT, AS_RECUT = "re-cut", "as re-cut"


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def on_port(p, port):
    """The packet with its server port replaced."""
    f = bytearray(p.frame)
    struct.pack_into("!H", f, p.tcp + (2 if seg.client_side(p) else 0), port)
    return seg.Packet(p.ts, bytes(f), p.ip, p.length)


def recut(flow, size):
    """The flow with every payload segment cut into pieces of at most size
    bytes."""
    out = []
    for p in flow:
        n = len(p.payload)
        out += [p.cut(k, min(k + size, n)) for k in range(0, n, size)] if n > size else [p]
    return out


def answered_at(flow, login):
    """The index of the segment that answers the login: the first server
    segment after the client segment holding its password."""
    sent = next(i for i, p in enumerate(flow) if seg.carries_login(p, login) and (
        login[3].encode() in p.payload or seg.b64(login[3]) in p.payload or
        seg.b64(f"\0{login[2]}\0{login[3]}") in p.payload))
    return next(i for i in range(sent + 1, len(flow)) if flow[i].payload and not seg.client_side(flow[i]))


def cut_points(p, every):
    """Where a segment is cut or changed: at every byte, or (a long server
    segment, unless every or LUMO_MAIL_SWEEP) at its line starts, the bytes
    around them and its middle."""
    n = len(p.payload)
    if every or SWEEP or seg.client_side(p) or n <= 200:
        return range(n)
    starts = {j + 1 for j in range(n - 1) if p.payload[j] == 0x0a} | {0, n // 2}
    return sorted({k + d for k in starts for d in (-1, 0, 1)} & set(range(n)))


def piece_copies(flow, login, upto=None):
    """(what, packets): each payload segment up to the login's answer (or
    the first upto, then a long server segment at its line starts only)
    cut in two at every byte, one piece lost, repeated or repeated with
    other bytes."""
    out = []
    for i, p in enumerate(flow[:answered_at(flow, login) + 1 if upto is None else upto]):
        n = len(p.payload)
        for k in (k for k in cut_points(p, upto is None) if k):
            a, b = p.cut(0, k), p.cut(k, n)
            changed = a.carrying(a.seq, seg.other_bytes(a.payload))
            rest = flow[i + 1:]
            out += [(f"segment {i} cut at {k}, its first piece lost", flow[:i] + [b] + rest),
                    (f"segment {i} cut at {k}, its second piece lost", flow[:i] + [a] + rest),
                    (f"segment {i} cut at {k}, its first piece again", flow[:i] + [a, a, b] + rest),
                    (f"segment {i} cut at {k}, its first piece again changed", flow[:i] + [a, changed, b] + rest)]
    return out


def snapped(flow, snap):
    """The flow as a capture with snapshot length snap keeps it."""
    return [seg.Packet(p.ts, p.frame[:snap], p.ip, len(p.frame)) for p in flow]


def login_span(flow, login):
    """The indexes of the login's own segments: from the client segment
    holding its command to the server segment answering it."""
    first = next(i for i, p in enumerate(flow) if seg.client_side(p) and ANY_LOGIN_COMMAND.search(p.payload))
    return range(first, answered_at(flow, login) + 1)


def snapshots(flow, login):
    """(what, packets, kind): the flow at each snapshot length that cuts
    other records than a shorter one did."""
    span = login_span(flow, login)
    longest = max(len(p.frame) for p in flow)
    out, cuts = [], set()
    for snap in range(60, longest):
        cut = tuple(min(len(p.frame), snap) for p in flow)
        if cut in cuts:
            continue
        cuts.add(cut)
        lost = any(flow[i].payload and len(flow[i].frame) > snap for i in span)
        out.append((f"snapshot length {snap}" + (", the login's lines cut" if lost else ""), snapped(flow, snap),
                    WHOLE_OR_NONE if lost else LOGIN))
    return out


def repeats(flow):
    """(what, packets, kind): each payload segment again right after itself,
    and the end of each server segment again after it."""
    out = []
    for i, p in enumerate(flow):
        if not p.payload:
            continue
        out.append((f"segment {i} again", flow[:i + 1] + [p] + flow[i + 1:], SAME))
        if seg.client_side(p):
            continue
        n = len(p.payload)
        starts = {j + 1 for j in range(n - 1) if p.payload[j] == 0x0a} | {n // 2}
        for k in sorted(k for k in starts if 0 < k < n):
            a, b = p.cut(0, k), p.cut(k, n)
            out.append((f"segment {i}'s end from byte {k} again", flow[:i] + [a, b, b] + flow[i + 1:], SAME))
    return out


def with_ip_length(p, total):
    """The packet with another IPv4 total length, its header checksum to
    match."""
    f = bytearray(p.frame)
    struct.pack_into("!H", f, p.ip + 2, total)
    struct.pack_into("!H", f, p.ip + 10, 0)
    header = f[p.ip:p.ip + (f[p.ip] & 15) * 4]
    s = sum(struct.unpack(f"!{len(header) // 2}H", header))
    s = (s & 0xffff) + (s >> 16)
    struct.pack_into("!H", f, p.ip + 10, ~((s & 0xffff) + (s >> 16)) & 0xffff)
    return seg.Packet(p.ts, bytes(f), p.ip)


def ip_lengths(flow, login):
    """(what, packets, kind): each payload segment with another IPv4 total
    length."""
    span = login_span(flow, login)
    out = []
    for i, p in enumerate(flow):
        if not p.payload:
            continue
        total = len(p.frame) - p.ip
        for what, value in (("20 larger", total + 20), ("1000 larger", total + 1000), ("0", 0),
                            ("1 smaller", total - 1), ("half its payload smaller", total - len(p.payload) // 2)):
            kind = SAME if not value or value > total else WHOLE_OR_NONE if i in span else LOGIN
            out.append((f"segment {i}'s IPv4 length {what}", flow[:i] + [with_ip_length(p, value)] + flow[i + 1:],
                        kind))
    return out


def greeting_lost(flow):
    """(what, packets, kind): the server's first segment with its first k
    bytes lost, its rest lost after its first k, or cut by a snapshot
    length after its first k."""
    g = seg.first_server_segment(flow)
    p = flow[g]
    n = len(p.payload)
    header = len(p.frame) - n
    out = [(f"greeting's first {k} bytes lost", flow[:g] + [p.cut(k, n)] + flow[g + 1:], LOGIN) for k in range(1, n)]
    out += [(f"greeting's rest lost after {k} bytes", flow[:g] + [p.cut(0, k)] + flow[g + 1:], LOGIN)
            for k in range(1, n)]
    out += [(f"greeting's record cut to {k} bytes", flow[:g] + [seg.Packet(p.ts, p.frame[:header + k], p.ip,
                                                                            len(p.frame))] + flow[g + 1:], LOGIN)
            for k in range(0, n)]
    return out


def record_cuts(flow, login):
    """(what, packets, kind): one payload record at a time cut by the
    capture to each of its lengths, the rest whole; and each client segment
    of the login split in two, its first piece's record cut to nothing or
    to all but its last byte, as a client writing a line over several
    segments is cut."""
    span = login_span(flow, login)

    def kept(p, k):
        return seg.Packet(p.ts, p.frame[:len(p.frame) - len(p.payload) + k], p.ip, len(p.frame))

    out = []
    for i, p in enumerate(flow):
        out += [(f"segment {i}'s record cut to {k} bytes", flow[:i] + [kept(p, k)] + flow[i + 1:],
                 WHOLE_OR_NONE if i in span else LOGIN) for k in range(len(p.payload))]
    for i in span:
        p = flow[i]
        n = len(p.payload)
        if not seg.client_side(p):
            continue
        for j in range(1, n):
            a, b = p.cut(0, j), p.cut(j, n)
            out += [(f"segment {i} cut at {j}, its first piece's record cut to {k} bytes",
                     flow[:i] + [kept(a, k), b] + flow[i + 1:], WHOLE_OR_NONE) for k in sorted({0, j - 1})]
    return out


def cut_copies(flow):
    """(what, packets): each payload segment cut in two at every byte, and
    the flow re-cut to 100-byte segments."""
    out = [("re-cut to 100 bytes", recut(flow, 100))]
    for i, p in enumerate(flow):
        n = len(p.payload)
        out += [(f"segment {i} cut at {k} of {n}", flow[:i] + [p.cut(0, k), p.cut(k, n)] + flow[i + 1:])
                for k in range(1, n)]
    return out


def outcome(text_fields, record, block):
    """(protocol, confidence, user, risks, messages) of a flow's text line
    and JSON record. Risk 5 and its message are left out: each copy has a
    client port of its own, and some of those are other protocols' ports,
    which decides that risk."""
    got = record.get("lumo", {})
    proto, confidence, risks, messages = text_fields or ("", "", "", "")
    risks = frozenset(r for r in risks.split(",") if r != "5")
    messages = frozenset(m for m in messages.split(";") if not m.startswith("Expected on port"))
    return proto, confidence, got.get(block, {}).get("user"), risks, messages


def one_byte_changed(flow):
    """(what, packets): each payload segment again right after itself, before
    the other side acknowledged it, with one byte changed, at each of its
    bytes (a long server segment's around its line starts)."""
    out = []
    for i, p in enumerate(flow):
        for k in cut_points(p, False):
            b = bytearray(p.payload)
            b[k] = seg.other_bytes(b[k:k + 1])[0] if seg.other_bytes(b[k:k + 1]) != b[k:k + 1] else b[k] ^ 1
            out.append((f"segment {i} again with byte {k} changed",
                        flow[:i + 1] + [p.carrying(p.seq, bytes(b))] + flow[i + 1:]))
    return out


def mail_copies(flow, login, after=False):
    """(login, port, what, packets, kind) of a mail flow. after: a session
    of the after-greeting fixture, whose login's lines are its only ones
    past the greeting: a break in them may cost the verdict too (the
    previous release's verdict of such a copy was none either)."""
    span = login_span(flow, login)

    def in_login(what, kind):
        n = re.match(r"segment (\d+)", what)
        return BROKEN_LOGIN if after and n and int(n.group(1)) in span and kind in (WHOLE_OR_NONE, "lost", LOGIN) else kind

    out = []
    for port in (login[1], OFF_PORTS[login[1]]):
        moved = [on_port(p, port) for p in flow]
        out.append((login, port, "whole", moved, SAME))
        out += [(login, port, what, p, SAME) for what, p in cut_copies(moved)]
        # Pieces off the standard ports, where no port guess stands in;
        # on them too with LUMO_MAIL_SWEEP set.
        pieces = piece_copies(flow, login) if port != login[1] or SWEEP else []
        out += [(login, port, what, [on_port(p, port) for p in c], in_login(what, WHOLE_OR_NONE))
                for what, c in pieces]
        out += [(login, port, what, [on_port(p, port) for p in c], kind)
                for what, c, kind in greeting_lost(flow) + snapshots(flow, login) + record_cuts(flow, login) +
                repeats(flow) + ip_lengths(flow, login) + (greeting_segments(flow) if login[1] == 143 else [])]
        if after:
            # A repeat with one byte changed: in the greeting, or anywhere
            # before the login, it costs nothing.
            out += [(login, port, what, [on_port(p, port) for p in c], in_login(what, LOGIN))
                    for what, c in one_byte_changed(flow)]
        if port != login[1]:
            for i, p in enumerate(moved):
                if p.payload:
                    command = seg.client_side(flow[i]) and LOGIN_COMMAND.match(p.payload) and login[1] == 143
                    what = f"segment {i} lost" + (", the login's command" if command else "")
                    out.append((login, port, what, moved[:i] + moved[i + 1:], in_login(what, "lost")))
    return out


def greeting_segments(flow, size=34):
    """(what, packets, kind): the flow re-cut to segments of size bytes, as
    a path of MTU 90 cuts it, and so with one of the greeting's segments
    but its first lost or any of them repeated right after itself with
    other bytes: the first copy is the reference of the others."""
    out = [(f"re-cut to {size} bytes", recut(flow, size), RECUT)]
    g = seg.first_server_segment(flow)
    p = flow[g]
    n = len(p.payload)
    pieces = [p.cut(k, min(k + size, n)) for k in range(0, n, size)]
    for j, q in enumerate(pieces):
        changed = q.carrying(q.seq, seg.other_bytes(q.payload))
        copies = [(f"greeting's segment {j} of {len(pieces)} again with other bytes",
                   pieces[:j + 1] + [changed] + pieces[j + 1:])]
        if j:
            copies.append((f"greeting's segment {j} of {len(pieces)} lost", pieces[:j] + pieces[j + 1:]))
        out += [(f"re-cut to {size} bytes, {what}", recut(flow[:g], size) + c + recut(flow[g + 1:], size), AS_RECUT)
                for what, c in copies]
    return out


def irc_copies(flow, login):
    """(login, port, what, packets, kind) of the IRC flow: whole, re-cut
    with nothing lost, and with every single break."""
    out = []
    for port in (login[1], IRC_OFF_PORT, FTP_PORT):
        moved = [on_port(p, port) for p in flow]
        out.append((login, port, "whole", moved, SAME))
        out += [(login, port, what, p, SAME) for what, p in cut_copies(moved)]
        out += [(login, port, what, [on_port(p, port) for p in c], kind)
                for what, c, kind in snapshots(flow, login) + record_cuts(flow, login) + repeats(flow)]
        broken = piece_copies(flow, login, len(flow)) + one_byte_changed(flow)
        broken += [(f"segment {i} lost", flow[:i] + flow[i + 1:]) for i, p in enumerate(flow) if p.payload]
        out += [(login, port, what, [on_port(p, port) for p in c], IRC_BREAK) for what, c in broken]
    return out


def irc_session_copies(flow, session):
    """(session, port, what, packets, kind) of a session of IRC_FIXTURE on
    6667 and FTP's port: whole, each payload segment cut in two at every
    byte (a long server segment around its line starts, unless
    LUMO_MAIL_SWEEP is set), and with one piece lost, repeated or repeated
    changed, each segment lost, the snapshot lengths."""
    out = []
    for port in (6667, FTP_PORT):
        moved = [on_port(p, port) for p in flow]
        out.append((session, port, "whole", moved, SAME))
        broken = [(f"segment {i} lost", moved[:i] + moved[i + 1:]) for i, p in enumerate(moved) if p.payload]
        for i, p in enumerate(moved):
            n = len(p.payload)
            out += [(session, port, f"segment {i} cut at {k} of {n}", moved[:i] + [p.cut(0, k), p.cut(k, n)] +
                     moved[i + 1:], SAME) for k in cut_points(flow[i], False) if k]
            for k in (k for k in cut_points(flow[i], False) if k):
                a, b = p.cut(0, k), p.cut(k, n)
                changed = a.carrying(a.seq, seg.other_bytes(a.payload))
                rest = moved[i + 1:]
                broken += [(f"segment {i} cut at {k}, its first piece lost", moved[:i] + [b] + rest),
                           (f"segment {i} cut at {k}, its second piece lost", moved[:i] + [a] + rest),
                           (f"segment {i} cut at {k}, its first piece again changed", moved[:i] + [a, changed, b] + rest)]
        longest = max(len(p.frame) for p in moved)
        broken += [(f"snapshot length {snap}", snapped(moved, snap)) for snap in range(60, longest, 7)]
        out += [(session, port, what, c, IRC_BREAK) for what, c in broken]
    return out


def check_irc_session(label, session, port, what, kind, got, record, knob, whole):
    """A copy of a session of IRC_FIXTURE: no user but IRC's own in a risk
    message, no block of FTP or the mail protocols holding a user or a
    password, the password in no record, IRC or nothing by DPI (FTP only by
    port, on its port); a whole session, and every copy that loses nothing,
    as the whole session on its port."""
    form, _, user, password = session
    proto, confidence, _, _, messages = got
    users = sorted(m for m in messages if "sername (" in m)
    if users not in ([], [f"Found IRC username ({user})"]):
        check(f"{label}: risk messages", users, [f"Found IRC username ({user})"])
    for r, knobbed in ((record, False), (knob, True)):
        for name in ("ftp", "pop", "smtp", "imap"):
            block = r.get("lumo", {}).get(name)
            if block is not None and (block.get("user"), block.get("password")) != ("", ""):
                check(f"{label}: the {name} block{' with the knob' if knobbed else ''}", block, None)
        if password:
            text = json.dumps(r)
            for secret in (password, seg.b64(password).decode(), seg.b64(f"{user}\0{user}\0{password}").decode()):
                if secret in text:
                    check(f"{label}: a record{' with the knob' if knobbed else ''} holds the password", secret, None)
    # A guess by a port (FTP's, or the copy's client port) names nothing.
    if proto.split(".")[0] not in ("IRC", "Unknown", "") and confidence != "Match by port":
        check(f"{label}: protocol, confidence", (proto, confidence), ("IRC", "DPI"))
    if kind == SAME and what != "whole":
        # Each copy has a client port of its own: a guess by it may differ.
        def named(g):
            return ("Unknown", "Unknown") + g[2:] if g[1] == "Match by port" else g
        check(f"{label}: as the whole session", named(got), named(whole))
    if what == "whole" and form == "irc USER first":
        check(f"{label}: protocol, confidence", (proto, confidence), ("IRC", "DPI"))


def run_copies(copies):
    """{client port: (text fields, record, record with the knob)} of the
    copies, by their index."""
    lines, records, knob = {}, {}, {}
    with tempfile.TemporaryDirectory(prefix="lumo_mail_cuts.") as tmp:
        path = os.path.join(tmp, "copies.pcap")
        for start in range(0, len(copies), CHUNK):
            seg.write_pcap(path, HEADER[0], HEADER[1],
                           [(login, what, p) for login, _, what, p, _ in copies[start:start + CHUNK]])
            for line in seg.probe("classify", path).decode("latin-1").splitlines():
                f = line.split("\t")
                if len(f) < 10 or not f[2].isdigit():
                    failures.append(f"a text line that is no record: {line[:120]!r}")
                    continue
                lines[start + int(f[2])] = (f[5], f[7], f[8], f[9])
            for got, options in ((records, ()), (knob, seg.KNOB)):
                for port, r in seg.records(seg.probe("classify", "--json", *options, path)).items():
                    got[start + port] = r
    return lines, records, knob


def check_irc(label, what, kind, got, record, knob, whole):
    """An IRC copy: never another protocol, no user but the IRC user's
    from its USER line, no block of a protocol with a user or password;
    IRC by DPI unless the snapshot length cut its lines (then IRC or
    nothing); what the whole session gives where nothing was lost."""
    proto, confidence, _, risks, messages = got
    users = sorted(m for m in messages if "sername (" in m)
    if users not in ([], [IRC_USER_MESSAGE]):
        check(f"{label}: risk messages", users, [IRC_USER_MESSAGE])
    for r, knobbed in ((record, False), (knob, True)):
        for name in ("ftp", "pop", "smtp", "imap"):
            block = r.get("lumo", {}).get(name)
            # Only a guess by FTP's port writes a block, and it holds no user.
            if block is not None and (name != "ftp" or (block.get("user"), block.get("password")) != ("", "")):
                check(f"{label}: a {name} block{' with the knob' if knobbed else ''}", block, None)
    if kind == SAME:
        check(f"{label}: as the whole session", got, whole)
    elif what.endswith("lines cut"):
        if proto.split(".")[0] not in ("IRC", "Unknown", "") and (proto, confidence) != ("FTP_CONTROL", "Match by port"):
            check(f"{label}: protocol", proto, "IRC")
    else:
        check(f"{label}: protocol, confidence", got[:2], ("IRC", "DPI"))


def main():
    global HEADER
    copies = []
    for fixture, logins in ((seg.FIXTURE, seg.LOGINS), (AFTER_FIXTURE, AFTER_GREETING)):
        if not os.path.exists(fixture):
            print(f"FAIL: no {fixture}: make it with make_mail_login_fixtures.py", file=sys.stderr)
            sys.exit(1)
        header, endian, packets = seg.read_pcap(fixture)
        HEADER = (header, endian)
        # (login, port, what, packets, kind); "whole" first for each login
        # and port.
        for flow in seg.flows_of(packets).values():
            login = seg.login_of(flow, logins)
            if login is None:
                failures.append(f"a flow of {os.path.basename(fixture)} from port {flow[0].sport} holds no one login")
                continue
            copies += irc_copies(flow, login) if login[1] == 6667 else mail_copies(flow, login,
                                                                                    logins is AFTER_GREETING)
    if not os.path.exists(IRC_FIXTURE):
        print(f"FAIL: no {IRC_FIXTURE}: make it with make_mail_login_fixtures.py --irc", file=sys.stderr)
        sys.exit(1)
    for flow in seg.flows_of(seg.read_pcap(IRC_FIXTURE)[2]).values():
        sent = b"".join(p.payload for p in flow if seg.client_side(p))
        found = [s for s in IRC_SESSIONS if s[1] in sent]
        if len(found) != 1:
            failures.append(f"a flow of {os.path.basename(IRC_FIXTURE)} from port {flow[0].sport} is no one session")
            continue
        copies += irc_session_copies(flow, found[0])
    lines, records, knob = run_copies(copies)

    whole = {}
    sessions = {s[0]: s for s in IRC_SESSIONS}
    for n, ((form, std, user, password), port, what, _, kind) in enumerate(copies):
        client = 20000 + n
        label = f"{form} on {port}, {what}"
        if form in sessions:
            got = outcome(lines.get(client), records.get(client, {}), "irc")
            if what == "whole":
                whole[(form, port)] = got
            check_irc_session(label, sessions[form], port, what, kind, got, records.get(client, {}),
                              knob.get(client, {}), whole[(form, port)])
            continue
        if std == 6667:
            got = outcome(lines.get(client), records.get(client, {}), "irc")
            if what == "whole":
                whole[(form, port)] = got
                check(f"{label}: protocol, confidence, risks", got[:2] + got[3:],
                      ("IRC", "DPI", frozenset({"22", "36"}), frozenset({IRC_USER_MESSAGE})))
            check_irc(label, what, kind, got, records.get(client, {}), knob.get(client, {}), whole[(form, port)])
            continue
        block = seg.BLOCKS[std]
        got = outcome(lines.get(client), records.get(client, {}), block)
        password_got = knob.get(client, {}).get("lumo", {}).get(block, {}).get("password")
        if got[0].split(".")[0] in ("FTP_CONTROL", "FTPS", "JSON"):
            check(f"{label}: protocol", got[0], seg.PAIRS[std])
        by_default = records.get(client, {}).get("lumo", {}).get(block, {}).get("password")
        if by_default:
            check(f"{label}: password by default", by_default, "")
        if what == "whole":
            whole[(form, port)] = got
            check(f"{label}: protocol, confidence, user, password with the knob",
                  (got[0], got[1], got[2], password_got), (seg.PAIRS[std], "DPI", user, password))
        elif kind in (WHOLE_OR_NONE, BROKEN_LOGIN):
            # Whole or nothing, never a piece.
            if got[2] not in ("", None, user) or password_got not in ("", None, password):
                check(f"{label}: user, password with the knob", (got[2], password_got), (user, password))
            if (port != std and kind == WHOLE_OR_NONE and not what.endswith((" lost", "record cut", "lines cut")) and
                    "smaller" not in what):
                check(f"{label}: protocol, confidence", got[:2], (seg.PAIRS[std], "DPI"))
        elif kind == RECUT:
            whole[(form, port, RECUT)] = (got, password_got)
            # What the whole session gives, unless the packet limit is met
            # first (the session then names its protocol by port at most).
            if got[0] != "Unknown" and got[1] == "DPI":
                check(f"{label}: as the whole session", (got, password_got), (whole[(form, port)], password))
        elif kind == AS_RECUT:
            check(f"{label}: protocol, confidence, user, password with the knob", (got[:3], password_got),
                  (whole[(form, port, RECUT)][0][:3], whole[(form, port, RECUT)][1]))
        elif kind == LOGIN:
            check(f"{label}: protocol, confidence, user, password with the knob",
                  (got[0], got[1], got[2], password_got), (seg.PAIRS[std], "DPI", user, password))
        elif kind == "lost":
            if what.endswith("the login's command"):
                check(f"{label}: named another protocol", got[0] in (seg.PAIRS[std], "Unknown"), True)
            else:
                check(f"{label}: protocol, confidence", got[:2], whole[(form, port)][:2])
        else:
            check(f"{label}: as the whole session", (got, password_got), (whole[(form, port)], password))
    if failures:
        print(f"{len(failures)} failures of {len(copies)} copies")
        print("\n".join(failures[:60]))
        sys.exit(1)
    print(f"mail cuts: {len(copies)} copies ok")


if __name__ == "__main__":
    main()
