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
one exception: it is named no other protocol."""
import os
import re
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_lumo_mail_segments as seg  # noqa: E402  (the fixture's reader and writer)

OFF_PORTS = {25: 2525, 110: 9110, 143: 9143}
LOGIN_COMMAND = re.compile(rb"^\S+ (LOGIN|AUTHENTICATE)\b", re.I)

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
            if port != login[1]:
                for i, p in enumerate(moved):
                    if p.payload:
                        command = seg.client_side(flow[i]) and LOGIN_COMMAND.match(p.payload) and login[1] == 143
                        what = f"segment {i} lost" + (", the login's command" if command else "")
                        copies.append((login, port, what, moved[:i] + moved[i + 1:]))

    with tempfile.TemporaryDirectory(prefix="lumo_mail_cuts.") as tmp:
        path = os.path.join(tmp, "copies.pcap")
        seg.write_pcap(path, header, endian, [(login, what, p) for login, _, what, p in copies])
        text = seg.probe("classify", path).decode("latin-1")
        records = seg.records(seg.probe("classify", "--json", path))
        knob = seg.records(seg.probe("classify", "--json", *seg.KNOB, path))
    lines = {}
    for line in text.splitlines():
        f = line.split("\t")
        if len(f) < 10 or not f[2].isdigit():
            failures.append(f"a text line that is no record: {line[:120]!r}")
            continue
        lines[int(f[2])] = (f[5], f[7], f[8], f[9])

    whole = {}
    for n, ((form, std, user, password), port, what, _) in enumerate(copies):
        client = 20000 + n
        block = seg.BLOCKS[std]
        label = f"{form} on {port}, {what}"
        got = outcome(lines.get(client), records.get(client, {}), block)
        password_got = knob.get(client, {}).get("lumo", {}).get(block, {}).get("password")
        if what == "whole":
            whole[(form, port)] = got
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
