"""Counts the HTTP logins of real clients that `lumo_probe classify` reads,
among those within HTTP's cap (the login's bytes in the client's first 20
packets with payload), at the loopback MTUs given.

In a private network namespace (segmentation offloads off, so the capture
holds the segments the wire would), a python http.server that keeps
connections open and asks for Basic credentials under /private serves
pages of 1, 10 and 100 KiB under /open/page; each login has its own user:
curl -u; curl --anyauth (a 401, then Basic); curl --next after a page, with
Basic or posting a login form; curl posting a body, then --next with Basic;
wget with Basic at once, and after its 401; http.client fetching a page,
then Basic or a form; python requests (where installed) likewise.
Needs root. Prints one line per MTU: logins within the cap, those read
(user and, with the password knob, password), and the misses by name.
Usage: http_login_lab.py BUILD_DIR [MTU...]   (default MTUs: 1500 90)"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "../../tests/dpi")
sys.path.insert(0, os.path.join(TESTS, "../dpi_live"))
sys.path.insert(0, TESTS)
os.environ.setdefault("SUITE_BINARY_DIR", "")
import test_web_live as web  # noqa: E402  (the namespace lab)
import test_lumo_mail_segments as seg  # noqa: E402  (the capture's reader)
from make_http_login_fixtures import PAGE_THEN, SERVER  # noqa: E402
from test_lumo_http_cuts import token  # noqa: E402

PORT = 80
CAP = 20

# A session of python requests: a page, then Basic or a form.
REQUESTS = """\
import sys, requests
port, what, user, password, path = sys.argv[1:6]
s = requests.Session()
s.get(f"http://127.0.0.1:{port}/open/page").content
if what == "basic":
    r = s.get(f"http://127.0.0.1:{port}{path}", auth=(user, password))
else:
    r = s.post(f"http://127.0.0.1:{port}{path}", data={"username": user, "password": password})
sys.exit(0 if r.status_code == 200 else r.status_code)
"""


def sessions(base):
    """(name, user, password, form login, command)."""
    out = []

    def add(name, kind, make):
        user, password = f"u{len(out):02d}", f"Pw{len(out):02d}x"
        out.append((name, user, password, kind == "form", make(user, password)))

    quiet = ["-sf", "-o", "/dev/null"]
    add("curl -u", "basic", lambda u, p: ["curl", *quiet, "-u", f"{u}:{p}", f"{base}/private/a"])
    add("curl --anyauth", "basic", lambda u, p: ["curl", *quiet, "--anyauth", "-u", f"{u}:{p}", f"{base}/private/b"])
    for size in ("1", "10", "100"):
        add(f"curl --next after {size} KiB, Basic", "basic",
            lambda u, p, s=size: ["curl", *quiet, f"{base}/open/page{s}", "--next", *quiet, "-u", f"{u}:{p}",
                                  f"{base}/private/c"])
        add(f"curl --next after {size} KiB, form", "form",
            lambda u, p, s=size: ["curl", *quiet, f"{base}/open/page{s}", "--next", *quiet, "--data",
                                  f"username={u}&password={p}", f"{base}/open/form"])
    add("curl a 1 KiB body, then --next Basic", "basic",
        lambda u, p: ["curl", *quiet, "--data-binary", "x" * 1024, f"{base}/open/post", "--next", *quiet, "-u",
                      f"{u}:{p}", f"{base}/private/d"])
    add("wget, Basic at once", "basic",
        lambda u, p: ["wget", "-q", "-O", "/dev/null", "--auth-no-challenge", f"--user={u}", f"--password={p}",
                      f"{base}/private/e"])
    add("wget, 401 then Basic", "basic",
        lambda u, p: ["wget", "-q", "-O", "/dev/null", f"--user={u}", f"--password={p}", f"{base}/private/f"])
    for what in ("basic", "form"):
        add(f"http.client after 10 KiB, {what}", what,
            lambda u, p, w=what: ["/usr/bin/python3", "-c", PAGE_THEN, str(PORT), w, u, p,
                                  "/private/g" if w == "basic" else "/open/form"])
    if subprocess.run(["/usr/bin/python3", "-c", "import requests"], capture_output=True).returncode == 0:
        for what in ("basic", "form"):
            add(f"requests after 10 KiB, {what}", what,
                lambda u, p, w=what: ["/usr/bin/python3", "-c", REQUESTS, str(PORT), w, u, p,
                                      "/private/h" if w == "basic" else "/open/form"])
    return out


# The lab's server: SERVER's, with pages of 1 and 100 KiB beside its 10 KiB
# one (the path's digits name the size).
LAB_SERVER = SERVER.replace('        if self.path.startswith("/open/page"):',
                            '        if self.path[10:] in ("1", "100"):\n'
                            '            body = b"x" * (1024 * int(self.path[10:]))\n'
                            '        elif self.path.startswith("/open/page"):')
assert LAB_SERVER != SERVER


def placed(flow, needle):
    """Whether the client's bytes hold needle within its first CAP packets
    with payload, and whether its last byte came in the packet that ended
    its request's header lines (a form body read by no rule of HTTP's)."""
    sent = b""
    for n, p in enumerate([p for p in flow if p.dport == PORT and p.payload], 1):
        sent += p.payload
        at = sent.find(needle)
        if at >= 0:
            head_end = sent.rfind(b"\r\n\r\n", 0, at)
            return n <= CAP, head_end >= len(sent) - len(p.payload)
    return False, False


def measure(build, mtu):
    work = tempfile.mkdtemp(prefix="http_login_lab.")
    os.chmod(work, 0o755)
    lab = web.Lab(work)
    try:
        subprocess.run(["ip", "-n", lab.ns, "link", "set", "lo", "mtu", str(mtu)], check=True)
        lab.run("ethtool", "-K", "lo", "tso", "off", "gso", "off")
        base = f"http://127.0.0.1:{PORT}"
        runs = sessions(base)
        users = {u: p for _, u, p, _, _ in runs}
        server = lab.start("/usr/bin/python3", "-c", LAB_SERVER, json.dumps(users), str(PORT), "HTTP/1.1",
                           "/private", "welcome\n")
        web.wait_port(lab, "tcp", PORT)
        failed = []

        def traffic():
            for name, _, _, _, cmd in runs:
                r = lab.run(*cmd, timeout=120)
                if r.returncode != 0:
                    failed.append(f"{name}: status {r.returncode}")

        path = lab.capture("lab", f"tcp port {PORT}", traffic)
        lab.stop(server)
        if failed:
            raise SystemExit("clients failed: " + "; ".join(failed))
        _, _, packets = seg.read_pcap(path)
        flows = {}
        for p in packets:
            if PORT in (p.sport, p.dport) and p.tcp:
                flows.setdefault(p.sport if p.dport == PORT else p.dport, []).append(p)
        probe = os.path.join(build, "tools/test/lumo_probe")
        out = subprocess.run([probe, "classify", "--json", "-k", "http,metadata.req.password,1", path],
                             capture_output=True, check=True).stdout
        records = {r.get("src_port"): r.get("lumo", {}).get("http", {}) for r in json.loads(out)}
        within = read = 0
        misses, same_packet = [], []
        for name, user, password, form, _ in runs:
            needle = f"password={password}".encode() if form else token(user, password)
            port = next((k for k, f in flows.items() if needle in b"".join(p.payload for p in f)), None)
            in_cap, with_head = placed(flows[port], needle) if port is not None else (False, False)
            if not in_cap:
                continue
            if form and with_head:
                same_packet.append(name)
                continue
            within += 1
            got = records.get(port, {})
            if (got.get("username"), got.get("password")) == (user, password):
                read += 1
            else:
                misses.append(name)
        return within, read, len(runs), misses, same_packet
    finally:
        lab.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    build = os.path.realpath(sys.argv[1])
    for mtu in [int(a) for a in sys.argv[2:]] or [1500, 90]:
        within, read, logins, misses, same_packet = measure(build, mtu)
        print(f"MTU {mtu}: {logins} logins, {within} within the cap, {read} read" +
              (f"; missed: {', '.join(misses)}" if misses else "") +
              (f"; form bodies in their header lines' packet (not read by rule): {', '.join(same_packet)}"
               if same_packet else ""))


if __name__ == "__main__":
    main()
