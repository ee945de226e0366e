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

The session cut to each snapshot length from 96 to 200 bytes (the records
longer than it cut short, their IP length kept): a session whose client
records all fit gives what the whole one gives. The server's first segment
with its first 1 to all but one of its bytes lost: each copy gives the
whole session's protocol, user and password. Off the standard ports every
copy but the lost pieces' is its protocol by DPI, never FTP, JSON or
Unknown."""
import os
import re
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_lumo_mail_segments as seg  # noqa: E402  (the fixture's reader and writer)

OFF_PORTS = {25: 2525, 110: 9110, 143: 9143}
LOGIN_COMMAND = re.compile(rb"^\S+ (LOGIN|AUTHENTICATE)\b", re.I)

CHUNK = 40000
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def on_port(p, port):
    """The packet with its server port replaced."""
    f = bytearray(p.frame)
    struct.pack_into("!H", f, p.tcp + (2 if seg.client_side(p) else 0), port)
    return seg.Packet(p.ts, bytes(f), p.ip)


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


def piece_copies(flow, login):
    """(what, packets): each payload segment up to the login's answer cut in
    two at every byte, one piece lost, repeated or repeated with other
    bytes."""
    out = []
    for i, p in enumerate(flow[:answered_at(flow, login) + 1]):
        n = len(p.payload)
        for k in range(1, n):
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


def fits(flow, snap):
    return all(len(p.frame) <= snap for p in flow if seg.client_side(p))


def greeting_lost(flow):
    """(what, packets): the server's first segment with its first n bytes
    lost."""
    g = seg.first_server_segment(flow)
    n = len(flow[g].payload)
    return [(f"greeting's first {k} bytes lost", flow[:g] + [flow[g].cut(k, n)] + flow[g + 1:]) for k in range(1, n)]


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


def main():
    if not os.path.exists(seg.FIXTURE):
        print(f"FAIL: no {seg.FIXTURE}: make it with make_mail_login_fixtures.py", file=sys.stderr)
        sys.exit(1)
    header, endian, packets = seg.read_pcap(seg.FIXTURE)
    # (login, port, what, packets); "whole" first for each login and port.
    copies = []
    for flow in seg.flows_of(packets).values():
        login = seg.login_of(flow)
        if login is None:
            failures.append(f"a flow of the fixture from port {flow[0].sport} holds no one login")
            continue
        for port in (login[1], OFF_PORTS[login[1]]):
            moved = [on_port(p, port) for p in flow]
            copies.append((login, port, "whole", moved))
            copies += [(login, port, what, p) for what, p in cut_copies(moved)]
            # Pieces off the standard ports, where no port guess stands in;
            # on them too with LUMO_MAIL_SWEEP set.
            pieces = piece_copies(flow, login) if port != login[1] or os.environ.get("LUMO_MAIL_SWEEP") else []
            copies += [(login, port, what, [on_port(p, port) for p in c])
                       for what, c in pieces + greeting_lost(flow)]
            copies += [(login, port, f"snapshot length {snap}{'' if fits(flow, snap) else ', a client record cut'}",
                        snapped(moved, snap)) for snap in range(96, 201)]
            if port != login[1]:
                for i, p in enumerate(moved):
                    if p.payload:
                        command = seg.client_side(flow[i]) and LOGIN_COMMAND.match(p.payload) and login[1] == 143
                        what = f"segment {i} lost" + (", the login's command" if command else "")
                        copies.append((login, port, what, moved[:i] + moved[i + 1:]))

    # In captures of CHUNK copies: each copy's client port is 20000 + its
    # index in its capture.
    lines, records, knob = {}, {}, {}
    with tempfile.TemporaryDirectory(prefix="lumo_mail_cuts.") as tmp:
        path = os.path.join(tmp, "copies.pcap")
        for start in range(0, len(copies), CHUNK):
            seg.write_pcap(path, header, endian, [(login, what, p) for login, _, what, p in copies[start:start + CHUNK]])
            for line in seg.probe("classify", path).decode("latin-1").splitlines():
                f = line.split("\t")
                if len(f) < 10 or not f[2].isdigit():
                    failures.append(f"a text line that is no record: {line[:120]!r}")
                    continue
                lines[start + int(f[2])] = (f[5], f[7], f[8], f[9])
            for got, options in ((records, ()), (knob, seg.KNOB)):
                for port, r in seg.records(seg.probe("classify", "--json", *options, path)).items():
                    got[start + port] = r

    whole = {}
    for n, ((form, std, user, password), port, what, _) in enumerate(copies):
        client = 20000 + n
        block = seg.BLOCKS[std]
        label = f"{form} on {port}, {what}"
        got = outcome(lines.get(client), records.get(client, {}), block)
        password_got = knob.get(client, {}).get("lumo", {}).get(block, {}).get("password")
        if got[0].split(".")[0] in ("FTP_CONTROL", "FTPS", "JSON"):
            check(f"{label}: protocol", got[0], seg.PAIRS[std])
        if what == "whole":
            whole[(form, port)] = got
            check(f"{label}: protocol, confidence, user, password with the knob",
                  (got[0], got[1], got[2], password_got), (seg.PAIRS[std], "DPI", user, password))
        elif " piece " in what or what.endswith("cut"):
            # Whole or nothing, never a piece.
            if got[2] not in ("", None, user) or password_got not in ("", None, password):
                check(f"{label}: user, password with the knob", (got[2], password_got), (user, password))
            if port != std and not what.endswith((" lost", "record cut")):
                check(f"{label}: protocol, confidence", got[:2], (seg.PAIRS[std], "DPI"))
        elif what.startswith(("greeting's", "snapshot")):
            check(f"{label}: protocol, confidence, user, password with the knob",
                  (got[0], got[1], got[2], password_got), (seg.PAIRS[std], "DPI", user, password))
        elif "lost" in what:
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
