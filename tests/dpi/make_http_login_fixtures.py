"""Records the real-client HTTP Basic logins that test_lumo_http_cuts.py
re-cuts: in a private network namespace, captured on its loopback, a
python http.server handler that asks for Basic credentials, and
- curl with -u, its request in one segment;
- curl with -u and a path so long that, with the loopback's MTU at 1280,
  the stack cuts its request right before the Authorization line (the
  loopback's segmentation offloads off);
- a socket client that writes the request line and each header with a
  send of its own (TCP_NODELAY): each line its own segment.
Each login has its own user and password (LOGINS of the test).

With --sessions, the keep-alive sessions of SESSIONS instead, against a
server that keeps connections open and asks for Basic credentials under
/private: curl --anyauth (a request, its 401, the request again with
Basic, on one connection), curl --data-binary posting a body that is one
Authorization line (its length given, and chunked), curl posting a
message/http body that holds a request with credentials, and socket
clients sending a request, then another with Basic after the answer; two
requests at once, the second with Basic; a login form whose body comes in
two segments cut inside its user.
With --pages, the sessions of PAGES against that server: a client fetches
a page of 10 KiB, then on the same connection sends a login: curl --next
with -u, http.client with Basic, and http.client posting a login form.
Needs root.
Usage: make_http_login_fixtures.py [--sessions | --pages] OUTPUT.pcap"""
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

sys.path.insert(0, HERE)
from test_lumo_http_cuts import LOGINS, PAGES, PORT, SESSIONS, token  # noqa: E402

# A server asking for Basic credentials under a path prefix (argv: users,
# port, HTTP version, prefix, the body of an answer that lets in): HTTP/1.1
# keeps connections open; a request's body is read by its length or chunks.
SERVER = textwrap.dedent("""\
    import base64, http.server, json, sys
    USERS = json.loads(sys.argv[1])
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = sys.argv[3]
        def body(self):
            if self.headers.get("Transfer-Encoding", "").lower() != "chunked":
                return self.rfile.read(int(self.headers.get("Content-Length", 0)))
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if not size:
                    while self.rfile.readline() not in (b"\\r\\n", b"\\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        def answer(self):
            self.body()
            auth = self.headers.get("Authorization", "")
            user, _, password = base64.b64decode(auth[6:]).decode().partition(":") if auth.startswith("Basic ") \\
                else ("", "", "")
            ok = not self.path.startswith(sys.argv[4]) or USERS.get(user) == password
            body = sys.argv[5].encode() if ok else b"who?\\n"
            if self.path.startswith("/open/page"):
                body = b"<p>page</p>\\n" * 853
            self.send_response(200 if ok else 401)
            if not ok:
                self.send_header("WWW-Authenticate", 'Basic realm="lumo"')
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        do_GET = do_POST = answer
    http.server.HTTPServer(("127.0.0.1", int(sys.argv[2])), Handler).serve_forever()
    """)

PIECES = textwrap.dedent("""\
    import base64, socket, sys, time
    user, password, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    for line in ("GET /pieces HTTP/1.1", f"Host: 127.0.0.1:{port}", "User-Agent: pieces/1.0", "Accept: */*",
                 f"Authorization: Basic {token}", "Connection: close", ""):
        s.sendall(line.encode() + b"\\r\\n")
        time.sleep(0.05)
    answer = s.makefile("rb").read()
    if not answer.startswith(b"HTTP/1.0 200"):
        sys.exit(answer[:200])
    """)


# Sends each "send" step with a send of its own (TCP_NODELAY), and reads a
# whole answer for each "answer" step, which must start as given.
STEPS_CLIENT = textwrap.dedent("""\
    import json, socket, sys, time
    steps, port = json.loads(sys.argv[1]), int(sys.argv[2])
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")
    for kind, text in steps:
        if kind == "send":
            s.sendall(text.encode("latin-1"))
            time.sleep(0.05)
            continue
        status, length = f.readline(), 0
        for line in iter(f.readline, b"\\r\\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        f.read(length)
        if not status.startswith(text.encode()):
            sys.exit(status)
    s.close()
    """)


def creds(form):
    return next((user, password) for f, user, password in LOGINS if f == form)


def traffic(lab):
    def run(what, *cmd):
        r = lab.run(*cmd)
        if r.returncode != 0:
            raise SystemExit(f"{what}: {r.returncode} {r.stderr.decode()[-500:]}")

    base = f"http://127.0.0.1:{PORT}"
    user, password = creds("curl")
    run("curl", "curl", "-sf", "-o", "/dev/null", "-u", f"{user}:{password}", f"{base}/index.html")
    # 1228 payload bytes a segment (MTU 1280, IPv4, TCP timestamps): the
    # request line and the Host line fill the first one.
    user, password = creds("curl cut before Authorization")
    # curl names no port in Host for the default one.
    host = f"Host: 127.0.0.1{'' if PORT == 80 else f':{PORT}'}\r\n"
    path = "/" + "p" * (1228 - len(f"GET / HTTP/1.1\r\n{host}"))
    run("curl cut", "curl", "-sf", "-o", "/dev/null", "-u", f"{user}:{password}", f"{base}{path}")
    run("pieces", "/usr/bin/python3", "-c", PIECES, *creds("header by header"), str(PORT))


def session(form):
    return next(s for s in SESSIONS if s[0] == form)


def session_traffic(lab, work):
    def run(what, *cmd):
        r = lab.run(*cmd)
        if r.returncode != 0:
            raise SystemExit(f"{what}: {r.returncode} {r.stderr.decode()[-500:]} {r.stdout.decode()[-300:]}")

    def steps(form, *items):
        run(form, "/usr/bin/python3", "-c", STEPS_CLIENT, json.dumps(items), str(PORT))

    base = f"http://127.0.0.1:{PORT}"
    host = "Host: 127.0.0.1\r\nUser-Agent: steps/1.0\r\n"
    form, marker, user, password, _, planted = session("curl --anyauth")
    run(form, "curl", "-sf", "-o", "/dev/null", "--anyauth", "-u", f"{user}:{password}", base + marker.decode())
    # A body that is one Authorization line.
    for name in ("curl --data-binary body line", "curl chunked body line"):
        form, marker, _, _, _, planted = session(name)
        body = os.path.join(work, "body.txt")
        with open(body, "wb") as f:
            f.write(b"Authorization: Basic " + token(*planted) + b"\r\n")
        chunked = ["-H", "Transfer-Encoding: chunked"] if "chunked" in form else []
        run(form, "curl", "-sf", "-o", "/dev/null", *chunked, "--data-binary", f"@{body}", base + marker.decode())
    form, marker, _, _, _, planted = session("message/http body")
    nested = os.path.join(work, "nested.txt")
    with open(nested, "wb") as f:
        f.write(b"GET /private/in HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + token(*planted) +
                b"\r\n\r\n")
    run(form, "curl", "-sf", "-o", "/dev/null", "-H", "Content-Type: message/http", "--data-binary", f"@{nested}",
        base + marker.decode())
    form, marker, user, password, _, _ = session("200, then Basic")
    auth = f"Authorization: Basic {token(user, password).decode()}\r\n"
    steps(form, ["send", f"GET /open/first HTTP/1.1\r\n{host}\r\n"], ["answer", "HTTP/1.1 200"],
          ["send", f"GET {marker.decode()} HTTP/1.1\r\n{host}{auth}\r\n"], ["answer", "HTTP/1.1 200"])
    form, marker, user, password, _, _ = session("pipelined")
    auth = f"Authorization: Basic {token(user, password).decode()}\r\n"
    steps(form, ["send", f"GET /open/first HTTP/1.1\r\n{host}\r\nGET {marker.decode()} HTTP/1.1\r\n{host}{auth}\r\n"],
          ["answer", "HTTP/1.1 200"], ["answer", "HTTP/1.1 200"])
    form, marker, user, password, _, _ = session("form login cut")
    body = f"username={user}&password={password}"
    cut = len("username=") + 2
    steps(form, ["send", f"POST {marker.decode()} HTTP/1.1\r\n{host}Content-Type: application/x-www-form-urlencoded"
                         f"\r\nContent-Length: {len(body)}\r\n\r\n"],
          ["send", body[:cut]], ["send", body[cut:]], ["answer", "HTTP/1.1 200"])


# Fetches a page, then sends the login on the same connection (argv: port,
# what, user, password, path).
PAGE_THEN = textwrap.dedent("""\
    import base64, http.client, sys, urllib.parse
    port, what, user, password, path = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
    c.request("GET", "/open/page")
    r = c.getresponse()
    r.read()
    if what == "basic":
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        c.request("GET", path, headers={"Authorization": "Basic " + token})
    else:
        c.request("POST", path, body=urllib.parse.urlencode({"username": user, "password": password}),
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit(r.status)
    """)


def page_traffic(lab):
    def run(what, *cmd):
        r = lab.run(*cmd)
        if r.returncode != 0:
            raise SystemExit(f"{what}: {r.returncode} {r.stderr.decode()[-500:]} {r.stdout.decode()[-300:]}")

    base = f"http://127.0.0.1:{PORT}"
    for form, marker, user, password, _, _ in PAGES:
        if form.startswith("curl"):
            run(form, "curl", "-sf", "-o", "/dev/null", f"{base}/open/page", "--next", "-sf", "-o", "/dev/null", "-u",
                f"{user}:{password}", base + marker.decode())
        else:
            run(form, "/usr/bin/python3", "-c", PAGE_THEN, str(PORT), "form" if "form" in form else "basic", user,
                password, marker.decode())


def main():
    sessions = sys.argv[1] == "--sessions"
    pages = sys.argv[1] == "--pages"
    out = os.path.realpath(sys.argv[-1])
    work = tempfile.mkdtemp(prefix="http_fixtures.")
    os.chmod(work, 0o755)
    lab = web.Lab(work)
    try:
        subprocess.run(["ip", "-n", lab.ns, "link", "set", "lo", "mtu", "1280"], check=True)
        # Segments as the wire carries them, not as the stack hands them on.
        lab.run("ethtool", "-K", "lo", "tso", "off", "gso", "off")
        if pages:
            users = {s[2]: s[3] for s in PAGES}
            server = lab.start("/usr/bin/python3", "-c", SERVER, json.dumps(users), str(PORT), "HTTP/1.1", "/private",
                               "welcome\n")
        elif sessions:
            users = {s[2]: s[3] for s in SESSIONS if s[2]}
            server = lab.start("/usr/bin/python3", "-c", SERVER, json.dumps(users), str(PORT), "HTTP/1.1", "/private",
                               "welcome\n")
        else:
            users = {u: p for _, u, p in LOGINS}
            server = lab.start("/usr/bin/python3", "-c", SERVER, json.dumps(users), str(PORT), "HTTP/1.0", "/", "hello\n")
        web.wait_port(lab, "tcp", PORT)
        path = lab.capture("logins", f"tcp port {PORT}",
                           (lambda: page_traffic(lab)) if pages else
                           (lambda: session_traffic(lab, work)) if sessions else (lambda: traffic(lab)))
        lab.stop(server)
        # The pings that framed the capture are not part of it.
        subprocess.run(["tcpdump", "-r", path, "-w", out, "tcp"], check=True, capture_output=True)
    finally:
        lab.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
