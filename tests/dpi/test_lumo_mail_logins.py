"""Mail logins in flow records: SMTP and POP3 AUTH LOGIN, with the user as
the command's argument (the initial response) and step by step, in a capture
built here with scapy. The clients' lines as tshark reads them from the same
capture give each login's user and password. By default no password, in
clear text or in base64, is in any output of `lumo_probe classify` (text,
JSON, CSV, TLV and the TLV re-encoded as JSON); each flow's user is the one
sent and risk 36 names it with the protocol's own message. With the password
knob on, each block's "password" is the login's.

The same holds for LOGIN exchanges (SMTP, POP3, IMAP AUTHENTICATE) whose
client sent a response and its CRLF apart or ended it with a bare LF, or
pipelined it. One whose capture lost the user's segment gives neither user
nor password, with the knob too: the line after the gap is not read. An IMAP
LOGIN whose literal the server refused under its tag gives the retry's user
and password, never the retry's bytes read as the literal."""
import base64
import csv
import io
import json
import os
import subprocess
import sys
import tempfile

from scapy.all import IP, TCP, Ether, Raw, wrpcap  # noqa: E402

BIN = os.environ["SUITE_BINARY_DIR"]
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
KNOB = ("-k", "http,metadata.req.password,1")

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}:\n  got  {got!r}\n  want {want!r}")


def b64(text):
    return base64.b64encode(text.encode()).decode()


GREETING = [("S", "220 Mail.Lumo.Test ESMTP ready"), ("C", "EHLO me"), ("S", "250-hi"), ("S", "250 AUTH PLAIN LOGIN")]
POP_HELLO = [("S", "+OK ready"), ("C", "CAPA"), ("S", "+OK\r\nSASL PLAIN LOGIN\r\n.")]

# (block, server port, client port, user, password, lines). Each login has
# its own password, so that a leak names the login it came from.
LOGINS = [
    ("smtp", 25, 41001, "bob", "Smtppw66",
     GREETING + [("C", "AUTH LOGIN " + b64("bob")), ("S", "334 UGFzc3dvcmQ6"), ("C", b64("Smtppw66")),
                 ("S", "235 2.7.0 ok"), ("C", "QUIT"), ("S", "221 bye")]),
    ("smtp", 25, 41002, "bob", "Smtppw77",
     GREETING + [("C", "AUTH LOGIN"), ("S", "334 VXNlcm5hbWU6"), ("C", b64("bob")), ("S", "334 UGFzc3dvcmQ6"),
                 ("C", b64("Smtppw77")), ("S", "235 2.7.0 ok"), ("C", "QUIT"), ("S", "221 bye")]),
    ("pop", 110, 41003, "carol", "Poppw123",
     POP_HELLO + [("C", "AUTH LOGIN " + b64("carol")), ("S", "+ UGFzc3dvcmQ6"), ("C", b64("Poppw123")),
                  ("S", "+OK Logged in."), ("C", "QUIT"), ("S", "+OK bye")]),
    ("pop", 110, 41004, "dave", "Poppw456",
     POP_HELLO + [("C", "AUTH LOGIN"), ("S", "+ VXNlcm5hbWU6"), ("C", b64("dave")), ("S", "+ UGFzc3dvcmQ6"),
                  ("C", b64("Poppw456")), ("S", "+OK Logged in."), ("C", "QUIT"), ("S", "+OK bye")]),
]
MESSAGES = {"smtp": "Found SMTP username ({})", "pop": "Found username ({})", "imap": "Found IMAP username ({})"}

SMTP_AUTH = GREETING + [("C", "AUTH LOGIN"), ("S", "334 VXNlcm5hbWU6")]
POP_AUTH = POP_HELLO + [("C", "AUTH LOGIN"), ("S", "+ VXNlcm5hbWU6")]
IMAP_AUTH = [("S", "* OK ready"), ("C", "a1 CAPABILITY"), ("S", "* CAPABILITY IMAP4rev1 AUTH=LOGIN\r\na1 OK done"),
             ("C", "a2 AUTHENTICATE LOGIN"), ("S", "+ VXNlcm5hbWU6")]
# Logins cut or split: (what, block, server port, client port, user sent,
# password, lines, the user the records must give; the password with the
# knob is given with it). "C" and "S" lines get
# their CRLF; "c" is a client segment as it stands; "lost" a client segment
# the capture misses (its bytes count in the sequence numbers).
CUT_LOGINS = [
    ("SMTP, the user's segment lost", "smtp", 25, 41011, "erin", "Smtpcut11",
     SMTP_AUTH + [("lost", b64("erin") + "\r\n"), ("S", "334 UGFzc3dvcmQ6"), ("C", b64("Smtpcut11")),
                  ("S", "235 2.7.0 ok"), ("C", "QUIT"), ("S", "221 bye")], ""),
    ("SMTP, the user's text and CRLF apart", "smtp", 25, 41012, "erin", "Smtpcut12",
     SMTP_AUTH + [("c", b64("erin")), ("c", "\r\n"), ("S", "334 UGFzc3dvcmQ6"), ("C", b64("Smtpcut12")),
                  ("S", "235 2.7.0 ok"), ("C", "QUIT"), ("S", "221 bye")], "erin"),
    ("SMTP, the user ends in a bare LF", "smtp", 25, 41013, "erin", "Smtpcut13",
     SMTP_AUTH + [("c", b64("erin") + "\n"), ("S", "334 UGFzc3dvcmQ6"), ("C", b64("Smtpcut13")),
                  ("S", "235 2.7.0 ok"), ("C", "QUIT"), ("S", "221 bye")], "erin"),
    ("SMTP, pipelined", "smtp", 25, 41014, "erin", "Smtpcut14",
     GREETING + [("c", "AUTH LOGIN\r\n" + b64("erin") + "\r\n" + b64("Smtpcut14") + "\r\n"),
                 ("S", "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 2.7.0 ok"), ("C", "QUIT"), ("S", "221 bye")],
     "erin"),
    ("POP3, the user's segment lost", "pop", 110, 41021, "frank", "Popcut21",
     POP_AUTH + [("lost", b64("frank") + "\r\n"), ("S", "+ UGFzc3dvcmQ6"), ("C", b64("Popcut21")),
                 ("S", "+OK Logged in."), ("C", "QUIT"), ("S", "+OK bye")], ""),
    ("POP3, the user's text and CRLF apart", "pop", 110, 41022, "frank", "Popcut22",
     POP_AUTH + [("c", b64("frank")), ("c", "\r\n"), ("S", "+ UGFzc3dvcmQ6"), ("C", b64("Popcut22")),
                 ("S", "+OK Logged in."), ("C", "QUIT"), ("S", "+OK bye")], "frank"),
    ("POP3, the user ends in a bare LF", "pop", 110, 41023, "frank", "Popcut23",
     POP_AUTH + [("c", b64("frank") + "\n"), ("S", "+ UGFzc3dvcmQ6"), ("C", b64("Popcut23")),
                 ("S", "+OK Logged in."), ("C", "QUIT"), ("S", "+OK bye")], "frank"),
    # The server's prompt and its +OK in one segment: QUIT after them is a
    # command, not the password.
    ("POP3, pipelined", "pop", 110, 41024, "frank", "Popcut24",
     POP_HELLO + [("c", "AUTH LOGIN " + b64("frank") + "\r\n" + b64("Popcut24") + "\r\n"),
                  ("S", "+ UGFzc3dvcmQ6\r\n+OK Logged in."), ("C", "QUIT"), ("S", "+OK bye")], "frank"),
    ("IMAP, each response and its CRLF apart", "imap", 143, 41031, "gina", "Imapcut31",
     IMAP_AUTH + [("c", b64("gina")), ("c", "\r\n"), ("S", "+ UGFzc3dvcmQ6"), ("c", b64("Imapcut31")),
                  ("c", "\r\n"), ("S", "a2 OK Logged in"), ("C", "a3 LOGOUT"), ("S", "a3 OK bye")], "gina"),
    ("IMAP, the user's segment lost", "imap", 143, 41032, "gina", "Imapcut32",
     IMAP_AUTH + [("lost", b64("gina") + "\r\n"), ("S", "+ UGFzc3dvcmQ6"), ("C", b64("Imapcut32")),
                  ("S", "a2 OK Logged in"), ("C", "a3 LOGOUT"), ("S", "a3 OK bye")], ""),
    # The literal announced is refused under its tag: it never comes, and the
    # retry's bytes are a command of their own.
    ("IMAP, a literal refused, then a retry", "imap", 143, 41033, "n76", "Edge9pw7",
     IMAP_AUTH[:3] + [("C", "a2 LOGIN {6}"), ("S", "a2 NO [CANNOT] no literals"), ("C", 'a3 LOGIN "n76" "Edge9pw7"'),
                      ("S", "a3 OK Logged in"), ("C", "a4 LOGOUT"), ("S", "a4 OK bye")], "n76"),
]


def tcp_flow(client_port, server_port, lines, t):
    """A whole conversation: handshake, one segment per line, each
    acknowledged, and the close."""
    c, s = "10.59.0.1", "10.59.0.2"
    seq = {"C": 1000, "S": 5000}
    packets = []

    def put(side, flags, data=b""):
        nonlocal t
        src, dst, sport, dport = (c, s, client_port, server_port) if side == "C" else (s, c, server_port, client_port)
        other = "S" if side == "C" else "C"
        p = Ether() / IP(src=src, dst=dst) / TCP(sport=sport, dport=dport, flags=flags, seq=seq[side],
                                                 ack=seq[other] if "A" in flags else 0)
        if data:
            p = p / Raw(data)
        p.time = t
        t += 0.001
        packets.append(p)
        seq[side] += len(data) + (1 if "S" in flags or "F" in flags else 0)

    put("C", "S")
    put("S", "SA")
    put("C", "A")
    for side, line in lines:
        if side == "lost":
            seq["C"] += len(line)
            put("S", "A")
            continue
        data = (line if side == "c" else line + "\r\n").encode()
        side = side.upper()
        put(side, "PA", data)
        put("S" if side == "C" else "C", "A")
    put("C", "FA")
    put("S", "FA")
    put("C", "A")
    return packets


def oracle(path):
    """{client port: (user, password)} of the AUTH LOGIN exchanges in the
    clients' lines, from the TCP payloads tshark shows: the user is the
    command's argument or the next line, the password the line after it."""
    out = subprocess.run(["tshark", "-r", path, "-Y", "(tcp.dstport == 25 || tcp.dstport == 110) && tcp.len > 0", "-T", "fields", "-e",
                          "tcp.srcport", "-e", "tcp.payload"], capture_output=True, text=True, check=True).stdout
    lines = {}
    for row in out.splitlines():
        port, payload = row.split("\t")
        lines.setdefault(int(port), []).extend(bytes.fromhex(payload.replace(":", "")).decode().splitlines())
    got = {}
    for port, sent in lines.items():
        auth = [i for i, line in enumerate(sent) if line.upper().startswith("AUTH LOGIN")]
        if auth:
            responses = sent[auth[0]].split()[2:] + sent[auth[0] + 1:]
            got[port] = tuple(base64.b64decode(r).decode() for r in responses[:2])
    return got


def outputs(path, *options):
    """The capture's records in every form, as bytes; the JSON records, the
    risk messages of the text lines and the CSV rows, by client port; the
    records of the TLV re-encoded as JSON, by client port."""
    def run(*args, stdin=None):
        r = subprocess.run([PROBE, *args], input=stdin, capture_output=True)
        if r.returncode != 0:
            raise SystemExit(f"lumo_probe {args} exited {r.returncode}: {r.stderr.decode()}")
        return r.stdout

    text = run("classify", *options, path)
    js = run("classify", "--json", *options, path)
    csv_out = run("classify", "--csv", *options, path)
    tlv = run("classify", "--tlv", *options, path)
    again = run("tlv2json", stdin=tlv)
    forms = {"text": text, "JSON": js, "CSV": csv_out, "TLV": tlv, "TLV as JSON": again}
    records = {r.get("src_port"): r for r in json.loads(js)}
    messages = {int(f[2]): f[9] for f in (line.split("\t") for line in text.decode().splitlines())}
    rows = {int(r[2]): r for r in list(csv.reader(io.StringIO(csv_out.decode())))[1:]}
    return forms, records, messages, rows, {r.get("src_port"): r for r in json.loads(again)}


def sent_payloads(path):
    """{client port: the client's payloads} as tshark reads them."""
    out = subprocess.run(["tshark", "-r", path, "-Y", "tcp.srcport > 40000 && tcp.len > 0", "-T", "fields", "-e",
                          "tcp.srcport", "-e", "tcp.payload"], capture_output=True, text=True, check=True).stdout
    got = {}
    for row in out.splitlines():
        port, payload = row.split("\t")
        got[int(port)] = got.get(int(port), b"") + bytes.fromhex(payload.replace(":", ""))
    return got


def refused(lines):
    """"1" when an IMAP server line refuses a command under its tag, else "0"."""
    return "1" if any(side == "S" and line.split()[1:2] in (["NO"], ["BAD"]) for side, line in lines) else "0"


def check_cut_logins(path):
    """The cut and split logins in every output, by default and with the
    password knob."""
    sent = sent_payloads(path)
    for what, block, _, port, user, password, _, want in CUT_LOGINS:
        # The capture holds the password and, only when its segment was
        # kept, the user, in base64 or in clear: the checks below test what
        # they mean to.
        def held(text):
            return any(f.encode() in sent.get(port, b"") for f in (b64(text), f'"{text}"'))
        check(f"{what}: in the capture (password, user)", (held(password), held(user)), (True, want == user))
    forms, records, messages, _, decoded = outputs(path)
    for what, block, _, port, user, password, _, want in CUT_LOGINS:
        for name, data in forms.items():
            for secret in (password, b64(password)):
                check(f"{what}: {secret} in the {name} output by default", secret.encode() in data, False)
        for name, recs in (("JSON", records), ("TLV as JSON", decoded)):
            got = recs.get(port, {}).get("lumo", {}).get(block, {})
            check(f"{what}: {name} user and password", (got.get("user"), got.get("password")), (want, ""))
        text = messages.get(port, "")
        if want:
            check(f"{what}: risk 36 message", MESSAGES[block].format(want) in text, True)
        else:
            check(f"{what}: a risk message names a user", "username" in text, False)
    forms, records, _, rows, decoded = outputs(path, *KNOB)
    for what, block, _, port, user, password, lines, want in CUT_LOGINS:
        for name, recs in (("JSON", records), ("TLV as JSON", decoded)):
            got = recs.get(port, {}).get("lumo", {}).get(block, {})
            check(f"{what}: {name} with the password knob", (got.get("user"), got.get("password")),
                  (want, password if want else ""))
        check(f"{what}: CSV row with the password knob", rows.get(port, [])[-3:],
              [want, password if want else "", refused(lines)])


def main():
    with tempfile.TemporaryDirectory(prefix="lumo_mail_logins.") as tmp:
        path = os.path.join(tmp, "logins.pcap")
        packets, t = [], 1700000000.0
        for _, server_port, client_port, _, _, lines in LOGINS:
            packets += tcp_flow(client_port, server_port, lines, t)
            t += 1
        wrpcap(path, packets)
        cut = os.path.join(tmp, "cut.pcap")
        packets = []
        for _, _, server_port, client_port, _, _, lines, _ in CUT_LOGINS:
            packets += tcp_flow(client_port, server_port, lines, t)
            t += 1
        wrpcap(cut, packets)
        check_cut_logins(cut)

        seen = oracle(path)
        for block, _, port, user, password, _ in LOGINS:
            check(f"tshark's reading of the {block} login from {port}", seen.get(port), (user, password))

        forms, records, messages, _, decoded = outputs(path)
        for block, _, port, user, password, _ in LOGINS:
            for name, data in forms.items():
                for secret in (password, b64(password)):
                    check(f"{block} {port}: {secret} in the {name} output by default", secret.encode() in data,
                          False)
            for name, recs in (("JSON", records), ("TLV as JSON", decoded)):
                lumo = recs.get(port, {}).get("lumo", {})
                want_user = seen.get(port, ("?",))[0]
                check(f"{block} {port}: {name} user and password", (lumo.get(block, {}).get("user"),
                                                                    lumo.get(block, {}).get("password")),
                      (want_user, ""))
            text = messages.get(port, "")
            check(f"{block} {port}: risk 36 message", MESSAGES[block].format(seen.get(port, ("?",))[0]) in text, True)
            if block == "pop":
                check(f"pop {port}: a risk message names another protocol", "SMTP" in text, False)

        forms, records, _, rows, decoded = outputs(path, *KNOB)
        for block, _, port, user, password, _ in LOGINS:
            want = seen.get(port, ("?", "?"))
            for name, recs in (("JSON", records), ("TLV as JSON", decoded)):
                got = recs.get(port, {}).get("lumo", {}).get(block, {})
                check(f"{block} {port}: {name} with the password knob", (got.get("user"), got.get("password")),
                      want)
            check(f"{block} {port}: CSV row with the password knob", rows.get(port, [])[-3:], [*want, "0"])
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("mail logins: ok")


if __name__ == "__main__":
    main()
