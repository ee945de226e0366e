"""Records the real-client mail logins that test_lumo_mail_segments.py replays
with segments lost, repeated, late, overlapping and renumbered, and whose
IMAP greeting it cuts, and that test_lumo_mail_cuts.py re-cuts at every byte
and moves off the standard ports: in a private network namespace, captured
on its loopback, aiosmtpd with AUTH LOGIN (smtplib and curl, step by step
and with the user in the command) and AUTH PLAIN (smtplib), dovecot with
POP3 AUTH LOGIN (curl), AUTH PLAIN (curl) and USER and PASS (poplib), IMAP
AUTHENTICATE LOGIN (imaplib, curl), AUTHENTICATE PLAIN (imaplib after the
server's "+", curl with the initial response) and IMAP LOGIN (imaplib, and a
socket client sending synchronizing literals, each after the server's "+").
dovecot's greeting text does not end in "." (its code is [CAPABILITY ...]).
Each login has its own user and password (the LOGINS table of the test).

With --after-greeting, the sessions whose first lines test_lumo_mail_cuts.py
breaks (its AFTER_GREETING table): an IRC client logging in to ngircd with a
password (PASS, NICK, USER, JOIN and QUIT, each in its own segment, the
client waiting for the server's welcome before JOIN), POP3 AUTH LOGIN and
USER and PASS right after dovecot's greeting, and SMTP AUTH LOGIN right
after the greeting of an aiosmtpd that takes AUTH without EHLO; AUTH LOGIN
step by step and with the user in the command.

With --irc, the IRC sessions of IRC_SESSIONS, each line in its own segment:
a registration sending USER before NICK and one asking for capabilities
(CAP LS, REQ, END) to ngircd without a password, and a SASL PLAIN login
inside the capability negotiation to a small server that takes it.
Needs root.
Usage: make_mail_login_fixtures.py [--after-greeting | --irc] OUTPUT.pcap"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../dpi_live"))
os.environ.setdefault("SUITE_BINARY_DIR", "")
import test_web_live as web  # noqa: E402  (the namespace lab)
import test_mail_live as mail_live  # noqa: E402  (its dovecot)

sys.path.insert(0, HERE)
from test_lumo_mail_segments import LOGINS  # noqa: E402
from test_lumo_mail_cuts import AFTER_GREETING, IRC_SESSIONS  # noqa: E402


def creds(form, table=LOGINS):
    return next((user, password) for f, _, user, password in table if f == form)


def dovecot(lab, d, logins=LOGINS):
    for sub in ("run", "state"):
        os.makedirs(os.path.join(d, sub))
    with open(os.path.join(d, "passwd"), "w") as f:
        for form, port, user, password in logins:
            if port in (110, 143):
                f.write(f"{user}:{{PLAIN}}{password}\n")
                os.makedirs(os.path.join(d, "home", user))
                shutil.chown(os.path.join(d, "home", user), "dovecot", "dovecot")
    return mail_live.start_dovecot(lab, d, ["ssl = no", "login_greeting = Mail ready"])


def smtp_server(lab, logins=LOGINS):
    users = {user: password for _, port, user, password in logins if port == 25}
    server = textwrap.dedent("""\
        import signal, sys, json
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword
        USERS = {k.encode(): v.encode() for k, v in json.loads(sys.argv[1]).items()}
        class Handler:
            async def handle_DATA(self, server, session, envelope):
                return "250 OK"
        def auth(server, session, envelope, mechanism, data):
            ok = isinstance(data, LoginPassword) and USERS.get(data.login) == data.password
            return AuthResult(success=ok)
        class Server(SMTP):
            # AUTH without EHLO before it, when the flag says so.
            async def smtp_AUTH(self, arg):
                if sys.argv[2] == "1" and not self.session.host_name:
                    self.session.host_name, self.session.extended_smtp = "client", True
                return await super().smtp_AUTH(arg)
        class Lab(Controller):
            def factory(self):
                return Server(self.handler, **self.SMTP_kwargs)
        c = Lab(Handler(), hostname="127.0.0.1", port=25, server_hostname="mail.lumo.test",
                authenticator=auth, auth_require_tls=False)
        c.start()
        signal.sigwait({signal.SIGTERM})
        c.stop()
        """)
    srv = lab.start("/usr/bin/python3", "-c", server, json.dumps(users), "1" if logins is not LOGINS else "0")
    web.wait_port(lab, "tcp", 25)
    return srv


def traffic(lab):
    def run(what, *cmd):
        r = lab.run(*cmd)
        if r.returncode != 0:
            raise SystemExit(f"{what}: {r.returncode} {r.stderr.decode()[-500:]}")

    smtplib = textwrap.dedent("""\
        import smtplib, sys
        s = smtplib.SMTP("127.0.0.1", 25); s.ehlo("me")
        s.user, s.password = sys.argv[1], sys.argv[2]
        mechanism = sys.argv[3]
        s.auth(mechanism, s.auth_plain if mechanism == "PLAIN" else s.auth_login,
               initial_response_ok=sys.argv[4] == "1")
        s.quit()
        """)
    run("smtplib step by step", "/usr/bin/python3", "-c", smtplib, *creds("smtp smtplib"), "LOGIN", "0")
    run("smtplib with the user", "/usr/bin/python3", "-c", smtplib, *creds("smtp smtplib initial"), "LOGIN", "1")
    run("smtplib PLAIN", "/usr/bin/python3", "-c", smtplib, *creds("smtp smtplib plain"), "PLAIN", "1")
    user, password = creds("smtp curl")
    run("curl smtp", "curl", "-s", "--login-options", "AUTH=LOGIN", "-u", f"{user}:{password}", "--mail-from",
        "a@lumo.test", "--mail-rcpt", "b@lumo.test", "-T", "/dev/null", "smtp://127.0.0.1/")
    for form, options in (("pop3 curl", ("--login-options", "AUTH=LOGIN")),
                          ("pop3 curl initial", ("--sasl-ir", "--login-options", "AUTH=LOGIN")),
                          ("pop3 curl plain initial", ("--sasl-ir", "--login-options", "AUTH=PLAIN"))):
        user, password = creds(form)
        run(form, "curl", "-s", *options, "-u", f"{user}:{password}", "pop3://127.0.0.1/")
    poplib = textwrap.dedent("""\
        import poplib, sys
        p = poplib.POP3("127.0.0.1", 110)
        p.user(sys.argv[1])
        p.pass_(sys.argv[2])
        p.quit()
        """)
    run("poplib USER and PASS", "/usr/bin/python3", "-c", poplib, *creds("pop3 poplib user"))
    imaplib = textwrap.dedent("""\
        import imaplib, sys
        c = imaplib.IMAP4("127.0.0.1", 143)
        user, password = sys.argv[2].encode(), sys.argv[3].encode()
        if sys.argv[1] == "login":
            c.login(sys.argv[2], sys.argv[3])
        elif sys.argv[1] == "plain":
            c.authenticate("PLAIN", lambda asked: b"\\0" + user + b"\\0" + password)
        else:
            c.authenticate("LOGIN", lambda asked: user if asked.lower().startswith(b"user") else password)
        c.logout()
        """)
    run("imaplib AUTHENTICATE LOGIN", "/usr/bin/python3", "-c", imaplib, "authenticate",
        *creds("imap imaplib authenticate"))
    run("imaplib LOGIN", "/usr/bin/python3", "-c", imaplib, "login", *creds("imap imaplib login"))
    run("imaplib AUTHENTICATE PLAIN", "/usr/bin/python3", "-c", imaplib, "plain",
        *creds("imap imaplib authenticate plain"))
    user, password = creds("imap curl authenticate")
    run("curl imap", "curl", "-s", "--login-options", "AUTH=LOGIN", "-u", f"{user}:{password}", "imap://127.0.0.1/")
    user, password = creds("imap curl plain initial")
    run("curl imap PLAIN", "curl", "-s", "--sasl-ir", "--login-options", "AUTH=PLAIN", "-u", f"{user}:{password}",
        "imap://127.0.0.1/")
    # Synchronizing literals: each part once the server said "+".
    literal = textwrap.dedent("""\
        import socket, sys
        user, password = sys.argv[1].encode(), sys.argv[2].encode()
        s = socket.create_connection(("127.0.0.1", 143), timeout=30)
        f = s.makefile("rb")
        f.readline()
        for part in (b"a1 LOGIN {%d}\\r\\n" % len(user), user + b" {%d}\\r\\n" % len(password), password + b"\\r\\n"):
            s.sendall(part)
            answer = f.readline()
        if not answer.startswith(b"a1 OK"):
            sys.exit(answer)
        s.sendall(b"a2 LOGOUT\\r\\n")
        f.read()
        """)
    for form in ("imap literals, long user", "imap literals, long password"):
        run(form, "/usr/bin/python3", "-c", literal, *creds(form))


NGIRCD_CONF = """[Global]
Name = irc.lab.test
Info = lumo lab
Listen = 127.0.0.1
Ports = 6667
Password = {password}
PidFile = {work}/ngircd.pid
MotdPhrase = hello
[Options]
Ident = no
PAM = no
DNS = no
"""


# A server of the SASL exchange alone: capabilities, AUTHENTICATE PLAIN, the
# welcome after CAP END. One connection.
SASL_SERVER = textwrap.dedent("""\
    import base64, json, socket, sys
    port, users = int(sys.argv[1]), json.loads(sys.argv[2])
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(1)
    c, _ = srv.accept()
    nick = b"*"
    def send(line):
        c.sendall(b":irc.lab.test " + line + b"\\r\\n")
    for line in c.makefile("rb"):
        words = line.rstrip(b"\\r\\n").split(b" ")
        if words[0] == b"CAP" and words[1] == b"LS":
            send(b"CAP * LS :sasl")
        elif words[0] == b"CAP" and words[1] == b"REQ":
            send(b"CAP " + nick + b" ACK :sasl")
        elif words[0] == b"NICK":
            nick = words[1]
        elif words[0] == b"AUTHENTICATE" and words[1] == b"PLAIN":
            c.sendall(b"AUTHENTICATE +\\r\\n")
        elif words[0] == b"AUTHENTICATE":
            _, user, password = base64.b64decode(words[1]).split(b"\\0")
            ok = users.get(user.decode()) == password.decode()
            send(b"903 " + nick + b" :SASL authentication successful" if ok else b"904 " + nick + b" :SASL failed")
        elif words[0] == b"CAP" and words[1] == b"END":
            send(b"001 " + nick + b" :Welcome to the lab IRC network")
            send(b"376 " + nick + b" :End of MOTD command")
        elif words[0] == b"QUIT":
            c.sendall(b"ERROR :Closing link\\r\\n")
            break
    c.close()
    """)

# Each line in a segment of its own; a step naming an answer reads the
# server's lines up to one holding it, the others wait a moment.
IRC_CLIENT = textwrap.dedent("""\
    import json, socket, sys, time
    port, steps = int(sys.argv[1]), json.loads(sys.argv[2])
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")
    for line, answer in steps:
        s.sendall(line.encode() + b"\\r\\n")
        if not answer:
            time.sleep(0.3)
            continue
        while answer.encode() not in f.readline():
            pass
    f.read()
    """)


def irc_traffic(lab, work):
    def run(what, *args):
        r = lab.run("/usr/bin/python3", "-c", IRC_CLIENT, *args)
        if r.returncode != 0:
            raise SystemExit(f"{what}: {r.returncode} {r.stderr.decode()[-500:]}")

    session = {form: (user, password) for form, _, user, password in IRC_SESSIONS}
    user = session["irc USER first"][0]
    run("USER first", "6667", json.dumps([[f"USER {user} 0 * :Real Name", None], ["NICK ircfirst", " 376 "],
                                          ["QUIT :bye", None]]))
    user = session["irc capabilities"][0]
    run("capabilities", "6667", json.dumps([["CAP LS 302", " LS "], ["NICK irccap", None],
                                            [f"USER {user} 0 * :Real Name", None], ["CAP REQ :multi-prefix", " ACK "],
                                            ["CAP END", " 376 "], ["QUIT :bye", None]]))


def irc_sasl_traffic(lab):
    user, password = next((u, p) for form, _, u, p in IRC_SESSIONS if form == "irc sasl")
    plain = base64.b64encode(f"{user}\0{user}\0{password}".encode()).decode()
    r = lab.run("/usr/bin/python3", "-c", IRC_CLIENT, "6667",
                json.dumps([["CAP LS 302", " LS "], ["NICK ircsasl", None], [f"USER {user} 0 * :Real Name", None],
                            ["CAP REQ :sasl", " ACK "], ["AUTHENTICATE PLAIN", "AUTHENTICATE +"],
                            [f"AUTHENTICATE {plain}", " 903 "], ["CAP END", " 376 "], ["QUIT :bye", None]]))
    if r.returncode != 0:
        raise SystemExit(f"sasl: {r.returncode} {r.stderr.decode()[-500:]}")


def after_greeting_traffic(lab):
    def run(what, script, *args):
        r = lab.run("/usr/bin/python3", "-c", script, *args)
        if r.returncode != 0:
            raise SystemExit(f"{what}: {r.returncode} {r.stderr.decode()[-500:]}")

    # Each line on its own once the server's answer to the last came (or,
    # where it answers nothing, a moment later).
    client = textwrap.dedent("""\
        import base64, socket, sys, time
        port, form, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = s.makefile("rb")
        def b64(t):
            return base64.b64encode(t.encode())
        def send(line, wait=True):
            s.sendall(line + b"\\r\\n")
            if wait:
                return f.readline()
            time.sleep(0.3)
        if form == "irc":
            send(b"PASS " + password.encode(), False)
            send(b"NICK ircnick", False)
            send(b"USER " + user.encode() + b" 0 * :Real Name", False)
            while not f.readline().split(b" ")[1:2] == [b"376"]:
                pass
            send(b"JOIN #lab")
            send(b"QUIT :bye")
            f.read()
            sys.exit(0)
        f.readline()
        if form == "user":
            send(b"USER " + user.encode())
            answer = send(b"PASS " + password.encode())
        elif form == "initial":
            send(b"AUTH LOGIN " + b64(user))
            answer = send(b64(password))
        else:
            send(b"AUTH LOGIN")
            send(b64(user))
            answer = send(b64(password))
        if not answer.startswith((b"+OK", b"235")):
            sys.exit(answer)
        send(b"QUIT")
        """)
    for form, port, user, password in AFTER_GREETING:
        kind = "irc" if port == 6667 else "user" if "USER" in form else "initial" if "initial" in form else "step"
        run(form, client, str(port), kind, user, password)


def main():
    after = sys.argv[1] == "--after-greeting"
    irc = sys.argv[1] == "--irc"
    out = os.path.realpath(sys.argv[-1])
    work = tempfile.mkdtemp(prefix="mail_fixtures.")
    os.chmod(work, 0o755)
    lab = web.Lab(work)
    try:
        if irc:
            conf = os.path.join(work, "ngircd.conf")
            with open(conf, "w") as f:
                f.write("\n".join(line for line in NGIRCD_CONF.format(work=work, password="").splitlines()
                                   if not line.startswith("Password")) + "\n")
            ngircd = lab.start("ngircd", "-n", "-f", conf)
            web.wait_port(lab, "tcp", 6667)
            first = lab.capture("irc", "tcp port 6667", lambda: irc_traffic(lab, work))
            lab.stop(ngircd)
            users = {u: p for form, _, u, p in IRC_SESSIONS if form == "irc sasl"}
            sasl = lab.start("/usr/bin/python3", "-c", SASL_SERVER, "6667", json.dumps(users))
            web.wait_port(lab, "tcp", 6667)
            second = lab.capture("sasl", "tcp port 6667", lambda: irc_sasl_traffic(lab))
            lab.stop(sasl)
            # The pings that framed the captures are not part of them.
            subprocess.run(["tcpdump", "-r", first, "-w", out + ".1", "tcp"], check=True, capture_output=True)
            subprocess.run(["tcpdump", "-r", second, "-w", out + ".2", "tcp"], check=True, capture_output=True)
            subprocess.run(["mergecap", "-F", "pcap", "-w", out, out + ".1", out + ".2"], check=True)
            for part in (out + ".1", out + ".2"):
                os.remove(part)
            return
        if after:
            conf = os.path.join(work, "ngircd.conf")
            with open(conf, "w") as f:
                f.write(NGIRCD_CONF.format(work=work, password=creds("irc ngircd", AFTER_GREETING)[1]))
            servers = [dovecot(lab, os.path.join(work, "dovecot"), AFTER_GREETING),
                       smtp_server(lab, AFTER_GREETING), lab.start("ngircd", "-n", "-f", conf)]
            web.wait_port(lab, "tcp", 6667)
            path = lab.capture("logins", "tcp port 25 or tcp port 110 or tcp port 6667",
                               lambda: after_greeting_traffic(lab))
        else:
            servers = [dovecot(lab, os.path.join(work, "dovecot")), smtp_server(lab)]
            path = lab.capture("logins", "tcp port 25 or tcp port 110 or tcp port 143", lambda: traffic(lab))
        for s in servers:
            lab.stop(s)
        # The pings that framed the capture are not part of it.
        subprocess.run(["tcpdump", "-r", path, "-w", out, "tcp"], check=True, capture_output=True)
    finally:
        lab.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
