"""The mail and FTP dissectors on real traffic, judged by tshark.

In a private network namespace, captured on its loopback: dovecot (IMAP and
POP3 logins from a password file, IMAP STARTTLS with a test certificate),
aiosmtpd with AUTH PLAIN and AUTH LOGIN and vsftpd (anonymous, passive) with
curl. Each capture is classified by the library (lumo_probe classify, text
and JSON) and compared with tshark's decoding of the same file; the hello
after STARTTLS is compared with the JA4 computed from tshark's fields. The
POP3 and SMTP AUTH LOGIN logins of curl and smtplib, with the user as the
command's argument and step by step, and imaplib's AUTHENTICATE LOGIN (each
response and its CRLF sent apart), also go through the CSV and TLV forms: no
password is in any of them by default. Copies of these captures without the
client's segment that holds the user, as a recorder that lost it would
keep them, give neither user nor password, with the password knob too: the
password's line comes after a gap in the client's bytes. dovecot's IMAP and
POP3 logins over a loopback whose small MTU makes the kernel cut their
lines are read as over the whole loopback."""
import base64
import json
import os
import shutil
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_web_live as web  # noqa: E402  (the namespace lab and tshark helpers)
import live_lab  # noqa: E402

BIN = os.environ["SUITE_BINARY_DIR"]
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
check = web.check


def classify(path, *options):
    """Flows by server port: the text line's fields and the JSON record
    (records[i] in the order of the text lines), with knobs like
    ("-k", "http,metadata.req.password,1") as options."""
    text = subprocess.run([PROBE, "classify", *options, path], capture_output=True, text=True, timeout=60,
                          check=True).stdout
    js = subprocess.run([PROBE, "classify", "--json", *options, path], capture_output=True, text=True, timeout=60,
                        check=True).stdout
    records = json.loads(js) if js.strip() else []
    flows = {}
    for line, rec in zip(text.splitlines(), records):
        f = line.split("\t")
        if f[0] != "6":
            continue
        flows.setdefault(int(f[4]), []).append({"proto": f[5], "pair": f[6], "confidence": f[7], "risks": f[8],
                                                "messages": f[9], "client_port": int(f[2]), "record": rec})
    return flows


PASSWORD_KNOB = ("-k", "http,metadata.req.password,1")


def credentials(path, port, block):
    """{client port: (user, password, auth_failed)} of the flows to port,
    as the records write them by default and with the password knob on."""
    out = []
    for options in ((), PASSWORD_KNOB):
        got = {}
        for f in classify(path, *options).get(port, []):
            b = f["record"]["lumo"].get(block, {})
            got[f["client_port"]] = (b.get("user"), b.get("password"), b.get("auth_failed"))
        out.append(got)
    return out


def outputs(path, *options):
    """The capture's records in every form, as bytes: text, JSON, CSV, TLV
    and the TLV re-encoded as JSON."""
    forms = {}
    for name, form in (("text", ()), ("JSON", ("--json",)), ("CSV", ("--csv",)), ("TLV", ("--tlv",))):
        forms[name] = subprocess.run([PROBE, "classify", *form, *options, path], capture_output=True, timeout=60,
                                     check=True).stdout
    forms["TLV as JSON"] = subprocess.run([PROBE, "tlv2json"], input=forms["TLV"], capture_output=True, timeout=60,
                                          check=True).stdout
    return forms


def check_auth_logins(what, path, port, block, logins, pair, message, late_password=False):
    """The AUTH LOGIN flows to port against logins, {client port: (user,
    password, form)} as tshark read them: both forms seen, each flow
    classified with its user and its protocol's risk message, the password
    and its base64 in no output by default, exported with the knob. With
    late_password the password may come after the packets the flow is
    followed for once classified: then none is kept, never another one."""
    check(f"{what} forms seen", sorted({form for _, _, form in logins.values()}), ["argument", "step by step"])
    flows = {f["client_port"]: f for f in classify(path).get(port, [])}
    check(f"{what} flows", sorted(flows), sorted(logins))
    forms = outputs(path)
    default, knob = credentials(path, port, block)
    for client, (user, password, form) in logins.items():
        f = flows.get(client, {"proto": None, "confidence": None, "messages": ""})
        check(f"{what} {form} pair", (f["proto"], f["confidence"]), (pair, "DPI"))
        check(f"{what} {form} message", message.format(user) in f["messages"], True)
        if block == "pop":
            check(f"{what} {form} message of another protocol", "SMTP" in f["messages"], False)
        check(f"{what} {form} by default", default.get(client), (user, "", 0))
        got = knob.get(client)
        if late_password and got == (user, "", 0):
            got = (user, password, 0)
        check(f"{what} {form} password, knob on", got, (user, password, 0))
        for secret in (password, base64.b64encode(password.encode()).decode()):
            check(f"{what} {form}: {secret} in outputs by default",
                  [name for name, data in forms.items() if secret.encode() in data], [])


def check_logins(what, path, port, block, want, message, sent=None):
    """The flows to port against want, {client port: (user, password)}: the
    records by default (user, no password) and with the password knob, the
    risk message naming the user or, without one, no user at all, and the
    password the client sent (sent, {client port: password}, else the one
    wanted) and its base64 in no output by default."""
    flows = {f["client_port"]: f for f in classify(path).get(port, [])}
    check(f"{what} flows", sorted(flows), sorted(want))
    forms = outputs(path)
    default, knob = credentials(path, port, block)
    for client, (user, password) in want.items():
        messages = flows.get(client, {"messages": ""})["messages"]
        if user:
            check(f"{what} {client} message", message.format(user) in messages, True)
        else:
            check(f"{what} {client} a message names a user", "username" in messages, False)
        check(f"{what} {client} by default", default.get(client), (user, "", 0))
        check(f"{what} {client} password, knob on", knob.get(client), (user, password, 0))
        secret = (sent or {}).get(client, password)
        for secret in (secret, base64.b64encode(secret.encode()).decode()):
            check(f"{what} {client}: {secret} in outputs by default",
                  [name for name, data in forms.items() if secret.encode() in data], [])


def without_users(path, port, users):
    """A copy of the capture without the client segments to port that hold a
    base64 user of users as a response of its own (the segment a recorder
    loses), made with editcap; the client ports of the segments left out."""
    encoded = {base64.b64encode(u.encode()) for u in users}
    frames, clients = [], set()
    for frame, client, payload in web.tshark(path, f"tcp.dstport == {port} && tcp.len > 0", "frame.number",
                                             "tcp.srcport", "tcp.payload"):
        if bytes.fromhex(payload.replace(":", "")).strip() in encoded:
            frames.append(frame)
            clients.add(int(client))
    out = path.replace(".pcap", "-user-lost.pcap")
    subprocess.run(["editcap", "-F", "pcap", path, out, *frames], check=True, capture_output=True, timeout=60)
    return out, clients


def check_user_lost(what, path, port, block, logins, message):
    """check_logins on a copy of the capture without the user segments of
    the step by step logins, {client port: (user, password, form)}."""
    lost, clients = without_users(path, port, {user for user, _, _ in logins.values()})
    step = {client for client, (_, _, form) in logins.items() if form == "step by step"}
    check(f"{what}, user lost: segments left out", sorted(clients), sorted(step))
    want = {client: ("", "") if client in step else (user, password) for client, (user, password, _) in logins.items()}
    check_logins(f"{what}, user lost", lost, port, block, want, message,
                 {client: password for client, (_, password, _) in logins.items()})
    return lost


def auth_logins(path, port):
    """{client port: (user, password, form)} of the AUTH LOGIN exchanges in
    the clients' lines to port, from the TCP payloads tshark shows: the user
    is the command's argument or the next line, the password the line after
    the user. (tshark's own SMTP decoding takes the password of a step by
    step exchange for the user.)"""
    lines = {}
    for client, payload in web.tshark(path, f"tcp.dstport == {port} && tcp.len > 0", "tcp.srcport", "tcp.payload"):
        text = bytes.fromhex(payload.replace(":", "")).decode("latin-1")
        lines.setdefault(int(client), []).extend(text.splitlines())
    logins = {}
    for client, sent in lines.items():
        auth = [i for i, line in enumerate(sent) if line.upper().startswith("AUTH LOGIN")]
        if not auth:
            continue
        argument = sent[auth[0]].split()[2:]
        user, password = (base64.b64decode(r).decode() for r in (argument + sent[auth[0] + 1:])[:2])
        logins[client] = (user, password, "argument" if argument else "step by step")
    return logins


def one(flows, port, what):
    got = flows.get(port, [])
    if len(got) != 1:
        web.failures.append(f"{what}: {len(got)} flows on port {port}")
        return None
    return got[0]


def make_cert(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=mail.lumo.test", "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def start_dovecot(lab, d, settings):
    """Starts dovecot in the lab on 127.0.0.1 (IMAP 143, POP3 110) with its
    files under D and the users of D/passwd, plain and LOGIN logins allowed
    without TLS, and SETTINGS (lines of its configuration) added."""
    conf = os.path.join(d, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(textwrap.dedent(f"""\
            base_dir = {d}/run
            state_dir = {d}/state
            log_path = {d}/dovecot.log
            protocols = imap pop3
            listen = 127.0.0.1
            disable_plaintext_auth = no
            auth_mechanisms = plain login
            passdb {{
              driver = passwd-file
              args = scheme=PLAIN username_format=%u {d}/passwd
            }}
            userdb {{
              driver = static
              args = uid=dovecot gid=dovecot home={d}/home/%u
            }}
            mail_location = maildir:~/Maildir
            first_valid_uid = 1
            """) + "".join(line + "\n" for line in settings))
    srv = lab.start("/usr/sbin/dovecot", "-F", "-c", conf)
    web.wait_port(lab, "tcp", 143)
    web.wait_port(lab, "tcp", 110)
    return srv


def dovecot_checks(lab, work):
    d = os.path.join(work, "dovecot")
    for sub in ("run", "state", "home/bob", "home/erin"):
        os.makedirs(os.path.join(d, sub))
    for user in ("bob", "erin"):
        shutil.chown(os.path.join(d, "home", user), "dovecot", "dovecot")
    cert, key = make_cert(d)
    with open(os.path.join(d, "passwd"), "w") as f:
        f.write("bob:{PLAIN}pw\n")
        f.write(f"carol:{{PLAIN}}{CAROL_PASSWORD}\n")
        f.write(f"erin:{{PLAIN}}{POP_PASSWORD}\n")
    srv = start_dovecot(lab, d, ["ssl = yes", f"ssl_cert = <{cert}", f"ssl_key = <{key}"])
    script = textwrap.dedent("""\
        import imaplib, poplib, ssl
        c = imaplib.IMAP4("127.0.0.1", 143); c.login("bob", "pw"); c.logout()
        p = poplib.POP3("127.0.0.1", 110); p.user("bob"); p.pass_("pw"); p.quit()
        c = imaplib.IMAP4("127.0.0.1", 143)
        c.starttls(ssl._create_unverified_context()); c.login("bob", "pw"); c.logout()
        c = imaplib.IMAP4("127.0.0.1", 143)
        try:
            c.login("bob", "wrong")
        except imaplib.IMAP4.error:
            pass
        c.logout()
        """)
    def traffic():
        r = lab.run("/usr/bin/python3", "-c", script)
        check("mail clients", (r.returncode, r.stderr.decode()[-300:]), (0, ""))
        # curl logs in with AUTHENTICATE (PLAIN, or LOGIN when told) in clear
        # text: the server offers STARTTLS but curl is not asked to use it.
        for options, want in (((), 0), (("--login-options", "AUTH=LOGIN"), 0), (("-u", "bob:bad"), 67)):
            r = lab.run("curl", "-s", "-u", "bob:pw", *options, "imap://127.0.0.1/")
            check(f"curl imap {options}", r.returncode, want)

    path = lab.capture("dovecot", "tcp port 143 or tcp port 110", traffic)
    literals = literal_logins(lab)
    sasl = pop_sasl_logins(lab)
    sasl.append(refused_logins(lab, "dovecot-pop-refused", 110, "pop", POP_REFUSED, 2))
    imap_sasl = imap_sasl_logins(lab)
    small = small_mss_logins(lab)
    lab.stop(srv)
    if web.failures:
        with open(os.path.join(d, "dovecot.log")) as f:
            web.failures.append(f.read()[-1500:])
    flows = classify(path)
    imap = sorted(flows.get(143, []), key=lambda f: f["client_port"])
    logins = web.tshark(path, "imap.request.command == \"LOGIN\"", "tcp.srcport", "imap.request")
    plain = [f for f in imap if f["proto"] == "IMAP"]
    starttls = [f for f in imap if f["proto"] != "IMAP"]
    # LOGIN, LOGIN refused, AUTHENTICATE PLAIN, AUTHENTICATE LOGIN, PLAIN refused.
    check("IMAP flows", (len(plain), len(starttls)), (5, 1))
    # What tshark saw of each login: the command and mechanism, the tagged
    # answer, the credentials in clear text.
    tags = {}
    for port, tag, command, line in web.tshark(path, "imap.request.command == \"LOGIN\" || "
                                               "imap.request.command == \"AUTHENTICATE\"", "tcp.srcport",
                                               "imap.request_tag", "imap.request.command", "imap.request"):
        words = line.upper().split()
        mechanism = words[words.index("AUTHENTICATE") + 1] if "AUTHENTICATE" in words[:-1] else ""
        tags[(int(port), tag)] = (command.upper(), mechanism)
    answers = {}
    for port, tag, status in web.tshark(path, "imap.response_tag && imap.response.status", "tcp.dstport",
                                        "imap.response_tag", "imap.response.status"):
        if (int(port), tag) in tags:
            answers[int(port)] = (*tags[(int(port), tag)], status.upper())
    clear = {}
    for port, user, password in web.tshark(path, "imap.request.username", "tcp.srcport", "imap.request.username",
                                           "imap.request.password"):
        clear[int(port)] = (user.strip('"'), password.strip('"'))
    kinds = sorted(answers.values())
    check("tshark IMAP logins", kinds, sorted([("LOGIN", "", "OK"), ("LOGIN", "", "NO"), ("AUTHENTICATE", "PLAIN", "OK"),
                                              ("AUTHENTICATE", "LOGIN", "OK"), ("AUTHENTICATE", "PLAIN", "NO")]))
    default, knob = credentials(path, 143, "imap")
    for f in plain:
        port = f["client_port"]
        command, mechanism, status = answers.get(port, ("?", "?", "?"))
        what = f"IMAP {command} {mechanism} {status}"
        rec = f["record"]["lumo"]
        check(f"{what} confidence", f["confidence"], "DPI")
        check(f"{what} clear text", (rec.get("encrypted"), "5" in f["risks"].split(",")), (0, False))
        check(f"{what} user", rec.get("imap", {}).get("user"), "bob")
        check(f"{what} risk", "36" in f["risks"].split(","), True)
        check(f"{what} message", "Found IMAP username (bob)" in f["messages"], True)
        check(f"{what} auth_failed", rec.get("imap", {}).get("auth_failed"), int(status != "OK"))
        want_pw = clear.get(port, (None, "pw" if status == "OK" else "bad"))[1]
        check(f"{what} password by default", default.get(port), ("bob", "", int(status != "OK")))
        check(f"{what} password, knob on", knob.get(port), ("bob", want_pw, int(status != "OK")))
        if command == "LOGIN":
            seen = [r for r in logins if int(r[0]) == port]
            check("tshark IMAP LOGIN", len(seen) == 1 and "bob" in seen[0][1], True)
    if starttls:
        f = starttls[0]
        check("IMAP STARTTLS pair", f["proto"], "IMAPS")
        dumped = [x for x in web.dump(path) if x["client_port"] == f["client_port"]]
        ja4 = web.ja4_oracle(path).get(f["client_port"])
        check("IMAPS JA4", dumped[0]["tls"]["ja4"] if dumped else None, ja4)
    pop = one(flows, 110, "POP3")
    if pop:
        users = web.tshark(path, "pop.request.command == \"USER\"", "pop.request.parameter")
        check("POP3 pair", (pop["proto"], pop["confidence"]), ("POP3", "DPI"))
        check("POP3 user", pop["record"]["lumo"].get("pop", {}).get("user"), users[0][0] if users else None)
        check("POP3 message", "Found username (bob)" in pop["messages"], True)
        passes = web.tshark(path, "pop.request.command == \"PASS\"", "pop.request.parameter")
        default, knob = credentials(path, 110, "pop")
        user = users[0][0] if users else None
        check("POP3 password by default", list(default.values()), [(user, "", 0)])
        check("POP3 password, knob on", list(knob.values()), [(user, passes[0][0] if passes else None, 0)])
    return [path, literals, *sasl, *imap_sasl, small]


def small_mss_logins(lab):
    """dovecot's IMAP and POP3 logins over a loopback of MTU 160 with the
    segmentation offloads off: the kernel sends at most 108 bytes a segment
    and so cuts IMAP's greeting, CAPABILITY answer and login answer
    mid-line, as tshark's payloads show. Each flow is still IMAP or POP3 by
    DPI with its user, and its password with the knob."""
    def mtu(size, offload):
        for cmd in (("ip", "link", "set", "lo", "mtu", str(size)), ("ethtool", "-K", "lo", "tso", offload, "gso",
                                                                    offload)):
            r = lab.run(*cmd)
            check(" ".join(cmd), (r.returncode, r.stderr.decode()[-200:]), (0, ""))

    script = textwrap.dedent("""\
        import imaplib, poplib
        c = imaplib.IMAP4("127.0.0.1", 143); c.login("bob", "pw"); c.logout()
        p = poplib.POP3("127.0.0.1", 110); p.user("bob"); p.pass_("pw"); p.quit()
        """)

    def traffic():
        check("small MSS mail clients", lab.run("/usr/bin/python3", "-c", script).returncode, 0)
        for url, options in (("imap", ()), ("imap", ("--login-options", "AUTH=LOGIN")),
                             ("pop3", ("--login-options", "AUTH=LOGIN"))):
            r = lab.run("curl", "-s", "-u", "bob:pw", *options, f"{url}://127.0.0.1/")
            check(f"small MSS curl {url} {options}", r.returncode, 0)

    mtu(160, "off")
    try:
        path = lab.capture("dovecot-small-mss", "tcp port 143 or tcp port 110", traffic)
    finally:
        mtu(65536, "on")
    cut = {}
    for client, payload in web.tshark(path, "(tcp.srcport == 143 || tcp.srcport == 110) && tcp.len > 0",
                                      "tcp.dstport", "tcp.payload"):
        data = bytes.fromhex(payload.replace(":", ""))
        check("small MSS segment size", len(data) <= 108, True)
        cut[int(client)] = cut.get(int(client), False) or not data.endswith(b"\n")
    flows = classify(path)
    default, knob = credentials(path, 143, "imap")
    pop_default, pop_knob = credentials(path, 110, "pop")
    default.update(pop_default)
    knob.update(pop_knob)
    got = sorted((port, f["proto"], f["confidence"]) for port in (143, 110) for f in flows.get(port, []))
    check("small MSS flows", got, [(110, "POP3", "DPI")] * 2 + [(143, "IMAP", "DPI")] * 3)
    for port in (143, 110):
        for f in flows.get(port, []):
            client = f["client_port"]
            if port == 143:
                check(f"small MSS {port} from {client}: a server line cut", cut.get(client), True)
            check(f"small MSS {port} from {client}: by default, knob on", (default.get(client), knob.get(client)),
                  (("bob", "", 0), ("bob", "pw", 0)))
    return path


def refused_logins(lab, name, port, block, client, count):
    """Logins the server refused, as tshark reads the refusal (dovecot's
    POP3 -ERR to PASS and to AUTH): "auth_failed" 1 in the block of each of
    their flows."""
    path = lab.capture(name, f"tcp port {port}", lambda: lab.run("/usr/bin/python3", "-c", client))
    field, value = "pop.response.indicator", "-ERR"
    refused = sorted({int(p) for p, v in web.tshark(path, field, "tcp.dstport", field) if v == value})
    check(f"{name}: refused logins tshark reads", len(refused), count)
    default, _ = credentials(path, port, block)
    for client_port in refused:
        check(f"{name} {client_port}: auth_failed", (default.get(client_port) or (None, None, None))[2], 1)
    return path


POP_REFUSED = textwrap.dedent("""\
    import poplib
    p = poplib.POP3("127.0.0.1", 110); p.user("bob")
    try:
        p.pass_("wrong")
    except poplib.error_proto:
        pass
    p = poplib.POP3("127.0.0.1", 110)
    try:
        p._shortcmd("AUTH PLAIN AGJvYgB3cm9uZw==")
    except poplib.error_proto:
        pass
    """)


def pop_sasl_logins(lab):
    """curl's POP3 AUTH LOGIN against dovecot, with the user as the
    command's argument (--sasl-ir) and step by step."""
    def traffic():
        for options in (("--sasl-ir",), ()):
            r = lab.run("curl", "-s", *options, "--login-options", "AUTH=LOGIN", "-u", f"erin:{POP_PASSWORD}",
                        "pop3://127.0.0.1/")
            check(f"curl pop3 AUTH LOGIN {options}", r.returncode, 0)

    path = lab.capture("dovecot-pop-login", "tcp port 110", traffic)
    logins = auth_logins(path, 110)
    check_auth_logins("POP3 AUTH LOGIN", path, 110, "pop", logins, "POP3", "Found username ({})")
    return [path, check_user_lost("POP3 AUTH LOGIN", path, 110, "pop", logins, "Found username ({})")]


def imap_sasl_logins(lab):
    """imaplib's AUTHENTICATE LOGIN against dovecot: each response's base64
    and its CRLF go in segments of their own."""
    client = textwrap.dedent(f"""\
        import imaplib
        c = imaplib.IMAP4("127.0.0.1", 143)
        c.authenticate("LOGIN", lambda asked: b"erin" if asked.lower().startswith(b"user") else b"{POP_PASSWORD}")
        c.logout()
        """)
    path = lab.capture("dovecot-imap-login", "tcp port 143",
                       lambda: check("imaplib AUTHENTICATE LOGIN", lab.run("/usr/bin/python3", "-c", client).returncode,
                                     0))
    responses = [bytes.fromhex(p.replace(":", "")) for p, in web.tshark(path, "tcp.dstport == 143 && tcp.len > 0",
                                                                         "tcp.payload")]
    encoded = base64.b64encode(b"erin")
    check("imaplib sends the user and its CRLF apart", [encoded, b"\r\n"] in
          [responses[i:i + 2] for i in range(len(responses))], True)
    clients = sorted({int(c) for c, in web.tshark(path, "tcp.dstport == 143 && tcp.len > 0", "tcp.srcport")})
    check("imaplib flows", len(clients), 1)
    logins = {c: ("erin", POP_PASSWORD, "step by step") for c in clients}
    check_logins("IMAP AUTHENTICATE LOGIN", path, 143, "imap", {c: ("erin", POP_PASSWORD) for c in clients},
                 "Found IMAP username ({})")
    return [path, check_user_lost("IMAP AUTHENTICATE LOGIN", path, 143, "imap", logins, "Found IMAP username ({})")]


CAROL_PASSWORD = 'p w"x'
POP_PASSWORD = "Poppw66x"
SMTP_PASSWORD = "Smtppw66"
# LOGIN's arguments as literals and quoted strings, each part sent once
# the server asked for it: (what, parts, user, password).
LITERAL_LOGINS = [
    ("literals", [b"a1 LOGIN {3}\r\n", b"bob {2}\r\n", b"pw\r\n"], "bob", "pw"),
    ("quoted strings", [b'a1 LOGIN "carol" "p w\\"x"\r\n'], "carol", CAROL_PASSWORD),
    ("quoted user, literal password", [b'a1 LOGIN "carol" {5}\r\n', b'p w"x\r\n'], "carol", CAROL_PASSWORD),
]


def literal_logins(lab):
    """dovecot's logins with literals and quoted strings; the library must
    read each user and password as the server did."""
    client = textwrap.dedent("""\
        import json, socket, sys
        answers = []
        for parts in json.loads(sys.argv[1]):
            s = socket.create_connection(("127.0.0.1", 143), timeout=30)
            f = s.makefile("rb")
            f.readline()
            for part in parts:
                s.sendall(part.encode("latin-1"))
                answer = f.readline().decode("latin-1")
            answers.append(f"{s.getsockname()[1]}:{answer.split()[1]}")
            s.sendall(b"a2 LOGOUT\\r\\n")
            f.read()
            s.close()
        print(" ".join(answers))
        """)
    sent = json.dumps([[p.decode("latin-1") for p in parts] for _, parts, _, _ in LITERAL_LOGINS])
    answers = []

    def traffic():
        r = lab.run("/usr/bin/python3", "-c", client, sent)
        answers.append(r.stdout.decode().split())
        check("literal logins client", (r.returncode, r.stderr.decode()[-300:]), (0, ""))

    path = lab.capture("dovecot-literals", "tcp port 143", traffic)
    got = [a.split(":") for a in (answers[0] if answers else [])]
    check("dovecot's answers to the literal logins", [a[1] for a in got], ["OK"] * len(LITERAL_LOGINS))
    ports = [int(a[0]) for a in got]
    default, knob = credentials(path, 143, "imap")
    flows = {f["client_port"]: f for f in classify(path).get(143, [])}
    check("literal login flows", sorted(flows), sorted(ports))
    for port, (what, _, user, password) in zip(ports, LITERAL_LOGINS):
        f = flows.get(port, {"proto": None, "confidence": None, "messages": ""})
        check(f"IMAP {what} pair", (f["proto"], f["confidence"]), ("IMAP", "DPI"))
        check(f"IMAP {what} message", f"Found IMAP username ({user})" in f["messages"], True)
        check(f"IMAP {what} credentials", knob.get(port), (user, password, 0))
        check(f"IMAP {what} password by default", default.get(port), (user, "", 0))
    return path


def sessions(lab, port):
    """The TCP sockets of port in the lab that may still send a packet:
    neither listening nor in TIME-WAIT."""
    out = lab.run("ss", "-tanH", f"( sport = :{port} or dport = :{port} )").stdout.decode()
    return [line for line in out.splitlines() if line.split()[0] not in ("LISTEN", "TIME-WAIT")]


def smtp_checks(lab, work):
    server = textwrap.dedent("""\
        import asyncio, signal, sys
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import AuthResult, LoginPassword
        class Handler:
            async def handle_DATA(self, server, session, envelope):
                return "250 OK"
        USERS = {b"bob": b"pw", b"erin": b"%s"}
        def auth(server, session, envelope, mechanism, data):
            ok = isinstance(data, LoginPassword) and USERS.get(data.login) == data.password
            return AuthResult(success=ok)
        # An EHLO reply of three lines, each its own segment: the AUTH
        # exchanges come early in the flow.
        c = Controller(Handler(), hostname="127.0.0.1", port=25, server_hostname="Mail.Lumo.Test",
                       authenticator=auth, auth_require_tls=False, data_size_limit=None, enable_SMTPUTF8=False,
                       decode_data=True)
        c.start()
        # Started: the controller has also opened and closed a session to
        # the server of its own.
        open(sys.argv[1], "w").close()
        signal.sigwait({signal.SIGTERM})
        c.stop()
        """) % SMTP_PASSWORD
    ready = os.path.join(work, "smtp.ready")
    srv = lab.start("/usr/bin/python3", "-c", server, ready)
    # Listening is not ready: the controller goes on to open a session to
    # the server, which must be over, teardown included, before a capture
    # starts, or it is one more flow of the capture.
    live_lab.wait_for("the SMTP server", lambda: os.path.exists(ready))
    live_lab.wait_for("the SMTP server's own session to end", lambda: not sessions(lab, 25))
    client = textwrap.dedent("""\
        import smtplib
        s = smtplib.SMTP("127.0.0.1", 25); s.ehlo("me"); s.login("bob", "pw")
        s.sendmail("bob@lumo.test", ["alice@lumo.test"], "Subject: hi\\r\\n\\r\\nhello\\r\\n"); s.quit()
        """)
    path = lab.capture("smtp", "tcp port 25",
                       lambda: check("smtp client", lab.run("/usr/bin/python3", "-c", client).returncode, 0))
    logins = smtp_sasl_logins(lab, work)
    lab.stop(srv)
    f = one(classify(path), 25, "SMTP")
    if f:
        auth = web.tshark(path, "smtp.req.command == \"AUTH\"", "smtp.req.parameter")
        plain = auth[0][0].split(" ", 1)[1] if auth and " " in auth[0][0] else ""
        user = base64.b64decode(plain).split(b"\0")[1].decode() if plain else None
        check("SMTP pair", (f["proto"], f["confidence"]), ("SMTP", "DPI"))
        check("SMTP user", f["record"]["lumo"].get("smtp", {}).get("user"), user)
        check("SMTP host name", f["record"]["lumo"].get("hostname"), "mail.lumo.test")
        check("SMTP risk", "36" in f["risks"].split(","), True)
    return [path, *logins]


def smtp_sasl_logins(lab, work):
    """AUTH LOGIN of smtplib, with the user as the command's argument and
    step by step, and of curl --sasl-ir."""
    client = textwrap.dedent(f"""\
        import smtplib
        for first in (True, False):
            s = smtplib.SMTP("127.0.0.1", 25); s.ehlo("me")
            s.user, s.password = "erin", "{SMTP_PASSWORD}"
            s.auth("LOGIN", s.auth_login, initial_response_ok=first)
            s.quit()
        """)
    mail = os.path.join(work, "mail.txt")
    with open(mail, "w") as f:
        f.write("Subject: hi\r\n\r\nhello\r\n")

    def traffic():
        check("smtplib AUTH LOGIN", lab.run("/usr/bin/python3", "-c", client).returncode, 0)
        for options in (("--sasl-ir",), ()):
            r = lab.run("curl", "-s", *options, "--login-options", "AUTH=LOGIN", "-u", f"erin:{SMTP_PASSWORD}",
                        "--mail-from", "erin@lumo.test", "--mail-rcpt", "bob@lumo.test", "-T", mail,
                        "smtp://127.0.0.1/")
            check(f"curl smtp AUTH LOGIN {options}", r.returncode, 0)

    path = lab.capture("smtp-login", "tcp port 25", traffic)
    logins = auth_logins(path, 25)
    check("SMTP AUTH LOGIN flows", len(logins), 4)
    # SMTP is classified on the EHLO reply and followed for 12 packets,
    # acknowledgements included, after that.
    check_auth_logins("SMTP AUTH LOGIN", path, 25, "smtp", logins, "SMTP", "Found SMTP username ({})",
                      late_password=True)
    return [path, check_user_lost("SMTP AUTH LOGIN", path, 25, "smtp", logins, "Found SMTP username ({})")]


def ftp_checks(lab, work):
    d = os.path.join(work, "ftp")
    root = os.path.join(d, "root")
    os.makedirs(os.path.join(root, "pub"))
    with open(os.path.join(root, "pub", "notes.txt"), "w") as f:
        f.write("hello\n")
    conf = os.path.join(d, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write(textwrap.dedent(f"""\
            listen=YES
            listen_address=127.0.0.1
            listen_port=21
            anonymous_enable=YES
            local_enable=NO
            anon_root={root}
            pasv_enable=YES
            pasv_min_port=40100
            pasv_max_port=40110
            secure_chroot_dir={root}
            background=NO
            seccomp_sandbox=NO
            xferlog_enable=NO
            """))
    os.chmod(root, 0o555)
    srv = lab.start("/usr/sbin/vsftpd", conf)
    web.wait_port(lab, "tcp", 21)
    path = lab.capture("ftp", "tcp port 21 or tcp portrange 40100-40110",
                       lambda: check("curl ftp", lab.run("curl", "-s", "--ftp-pasv", "ftp://127.0.0.1/pub/").returncode,
                                     0))
    lab.stop(srv)
    flows = classify(path)
    ctl = one(flows, 21, "FTP control")
    if ctl:
        users = web.tshark(path, "ftp.request.command == \"USER\"", "ftp.request.arg")
        check("FTP control pair", (ctl["proto"], ctl["confidence"]), ("FTP_CONTROL", "DPI"))
        check("FTP user", ctl["record"]["lumo"].get("ftp", {}).get("user"), users[0][0] if users else None)
        passes = web.tshark(path, "ftp.request.command == \"PASS\"", "ftp.request.arg")
        default, knob = credentials(path, 21, "ftp")
        user = users[0][0] if users else None
        check("FTP password by default", list(default.values()), [(user, "", 0)])
        check("FTP password, knob on", list(knob.values()), [(user, passes[0][0] if passes else None, 0)])
    data = [f for port, fl in flows.items() if 40100 <= port <= 40110 for f in fl]
    check("FTP data flows", [(f["proto"], f["confidence"]) for f in data], [("FTP_DATA", "DPI")])
    return [path]


def run_lab(prefix, checks):
    live_lab.run_lab(prefix, web.Lab, checks, web.failures, "CRED_LIVE_KEEP")


if __name__ == "__main__":
    run_lab("mail_live.", [dovecot_checks, smtp_checks, ftp_checks])
