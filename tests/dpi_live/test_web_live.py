"""The web dissectors on real traffic, judged by tshark.

In a private network namespace, captured on its loopback: python's
http.server with curl (plain, through a proxy, CONNECT), openssl s_server
with curl over TLS 1.3 and 1.2, openssl's DTLS 1.2 client and server, and a
QUIC client and server. Each capture is classified by the library (through
the web_dump harness) and compared with tshark's decoding of the same file;
JA4 with tests/oracle/ja4.py computed from tshark's hello fields. Damaged
copies of the captures (payload bytes flipped, packets cut) must classify
without a crash."""
import json
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
import live_lab  # noqa: E402
from timescale import scale  # noqa: E402

BIN = os.environ["SUITE_BINARY_DIR"]
DUMP = os.path.join(BIN, "dpi/web_dump")
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
HERE = os.path.dirname(os.path.abspath(__file__))
JA4 = os.path.join(HERE, "../oracle/ja4.py")
WIN_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"

failures = []


check = live_lab.checker(failures)


class Lab:
    def __init__(self, work):
        self.ns = f"weblive{os.getpid()}-{random.randrange(1 << 30)}"
        self.work = work
        subprocess.run(["ip", "netns", "add", self.ns], check=True)
        subprocess.run(["ip", "-n", self.ns, "link", "set", "lo", "up"], check=True)
        self.procs = []

    def start(self, *cmd, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", self.ns, *cmd], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, stdin=subprocess.PIPE, **kw)
        self.procs.append(p)
        return p

    def run(self, *cmd, timeout=30):
        return subprocess.run(["ip", "netns", "exec", self.ns, *cmd], capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def stop(self, p):
        live_lab.stop(p)

    def capture(self, name, filt, traffic):
        """Runs traffic() while tcpdump writes the loopback to NAME.pcap."""
        path = os.path.join(self.work, name + ".pcap")
        return live_lab.capture_while(
            path, lambda: self.start("tcpdump", "-i", "lo", "-U", "-Z", "root", "-w", path, f"({filt}) or icmp"),
            lambda: self.run("ping", "-c", "1", "-W", "1", "127.0.0.1"), traffic)

    def close(self):
        for p in self.procs:
            self.stop(p)
        subprocess.run(["ip", "netns", "del", self.ns])


def wait_port(lab, proto, port):
    deadline = time.time() + 90
    while time.time() < deadline:
        out = lab.run("ss", "-lnH" + ("t" if proto == "tcp" else "u")).stdout.decode()
        if f":{port} " in out:
            return
        time.sleep(0.1)
    raise SystemExit(f"nothing listens on {proto} {port}")


def dump(path, *knobs):
    r = subprocess.run([DUMP, path, *knobs], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise SystemExit(f"web_dump {path}: {r.returncode} {r.stderr}")
    return [f for f in map(json.loads, r.stdout.splitlines()) if f["l4"] in (6, 17)]


def records(path, *options):
    """The flow records of `lumo_probe classify --json [options]`, by client port."""
    return {rec.get("src_port"): rec.get("lumo", {}) for rec in live_lab.probe_json(PROBE, path, *options)}


def tshark(path, filt, *fields):
    return live_lab.tshark_fields(path, filt, *fields)


def ja4_oracle(path):
    out = subprocess.run(["/usr/bin/python3", JA4, path], capture_output=True, text=True, check=True).stdout
    result = {}
    for line in out.splitlines():
        port, fp = line.split("\t")
        result[int(port)] = fp  # the last hello of a flow wins
    return result


def flow_by_port(flows, port):
    return next((f for f in flows if f["server_port"] == port), None)


def http_checks(lab, work):
    site = os.path.join(work, "site")
    os.makedirs(site)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write("<html>hello</html>\n")
    srv = lab.start("/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "8000", cwd=site)
    wait_port(lab, "tcp", 8000)

    def traffic():
        lab.run("curl", "-s", "-o", "/dev/null", "-A", WIN_UA, "-u", "alice:s3cret", "http://127.0.0.1:8000/index.html")
        lab.run("curl", "-s", "-o", "/dev/null", "-x", "http://127.0.0.1:8000", "http://proxied.test/a/b?c=1")
        lab.run("curl", "-s", "-o", "/dev/null", "-p", "-x", "http://127.0.0.1:8000", "http://tunnel.test:443/")

    path = lab.capture("http", "tcp", traffic)
    lab.stop(srv)
    flows = dump(path)
    recs = records(path)
    with_password = records(path, "-k", "http,metadata.req.password,1")
    requests = tshark(path, "http.request", "tcp.srcport", "http.host", "http.request.uri", "http.user_agent",
                      "http.request.method")
    basic = {int(r[0]): r[1] for r in tshark(path, "http.authorization", "tcp.srcport", "http.authbasic")}
    responses = {int(r[0]): r[1] for r in tshark(path, "http.response", "tcp.dstport", "http.response.code")}
    types = {int(r[0]): r[1] for r in tshark(path, "http.response", "tcp.dstport", "http.content_type")}
    check("http flows", len(flows), 3)
    for sport, host, uri, ua, method in [(int(r[0]), *r[1:]) for r in requests]:
        f = next((f for f in flows if f["client_port"] == sport), None)
        if not f:
            failures.append(f"no flow for request from {sport}")
            continue
        check(f"{method} confidence", f["confidence"], 6)
        if method == "CONNECT":
            check("CONNECT proto", f["proto"], "HTTP_Connect")
            check("CONNECT url", f["http"]["url"], "tunnel.test:443")
        elif uri.startswith("http://"):
            check("proxy proto", f["proto"], "HTTP_Proxy")
            check("proxy url", f["http"]["url"], uri)
        else:
            check("proto", f["proto"], "HTTP")
            check("url", f["http"]["url"], host + uri)
            check("user agent", f["http"]["user_agent"], ua)
            check("status", str(f["http"]["status"]), responses.get(sport))
            check("os", f["http"]["detected_os"], "Windows 10")
            check("user", f["http"]["username"], "alice")
            check("risks 12 and 36", {12, 36} <= set(f["risks"]), True)
            rec = recs.get(sport, {}).get("http", {})
            check("record url", rec.get("url"), host + uri)
            check("record code", str(rec.get("code")), responses.get(sport))
            check("record content type", rec.get("content_type"), types.get(sport))
            check("record user agent", rec.get("user_agent"), ua)
            check("record os", rec.get("detected_os"), "Windows 10")
            check("error code", f["error_code"], int(responses.get(sport, "-1")))
            # The user name from the Basic line; the password only with its knob.
            user, _, password = basic.get(sport, "").partition(":")
            check("Basic credentials (tshark)", (user, password), ("alice", "s3cret"))
            check("record credentials", (rec.get("username"), rec.get("password")), (user, None))
            rec = with_password.get(sport, {}).get("http", {})
            check("record credentials, password knob on", (rec.get("username"), rec.get("password")), (user, password))
    return [path]


def tls_checks(lab, work):
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "365", "-subj", "/CN=test.local"], check=True, capture_output=True)
    srv = lab.start("openssl", "s_server", "-accept", "4433", "-cert", cert, "-key", key, "-www", "-quiet")
    wait_port(lab, "tcp", 4433)

    def traffic():
        for extra in ([], ["--tls-max", "1.2"]):
            lab.run("curl", "-sk", *extra, "--resolve", "test.local:4433:127.0.0.1", "https://test.local:4433/",
                    "-o", "/dev/null")

    path = lab.capture("tls", "tcp", traffic)
    lab.stop(srv)
    flows = dump(path)
    ja3s = {int(r[0]): r[1] for r in tshark(path, "tls.handshake.type == 2", "tcp.dstport", "tls.handshake.ja3s")}
    ja4 = ja4_oracle(path)
    sha1 = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha1"], capture_output=True,
                          text=True, check=True).stdout.strip().split("=", 1)[1].replace(":", "")
    utc = tshark(path, "x509af.utcTime", "x509af.utcTime")
    alpns = {int(r[0]): r[1] for r in tshark(path, "tls.handshake.type == 1", "tcp.srcport",
                                             "tls.handshake.extensions_alpn_str")}
    recs = records(path)
    check("tls flows", len(flows), 2)
    for f in flows:
        port = f["client_port"]
        rec = recs.get(port, {}).get("tls", {})
        check("record ja3s", rec.get("ja3s"), ja3s.get(port))
        check("record ja4", rec.get("ja4"), ja4.get(port))
        check("record alpns", rec.get("advertised_alpns"), alpns.get(port))
        check("record version", rec.get("version"), {0x0303: "TLSv1.2", 0x0304: "TLSv1.3"}.get(f["tls"]["version"]))
        if f["tls"]["version"] == 0x0303:
            check("record fingerprint", rec.get("fingerprint", "").replace(":", ""), sha1)
            check("record subject", (rec.get("subjectDN"), rec.get("issuerDN")), ("CN=test.local", "CN=test.local"))
            if utc:
                got = ",".join(rec.get(k, "") + " (UTC)" for k in ("notbefore", "notafter"))
                check("record validity", got, utc[0][0])
        check("tls proto", (f["proto"], f["confidence"]), ("TLS", 6))
        check("sni", f["host_name"], "test.local")
        check("ja3s", f["tls"]["ja3s"], ja3s.get(port))
        check("ja4", f["tls"]["ja4"], ja4.get(port))
        if f["tls"]["version"] == 0x0303:
            check("sha1", f["tls"]["sha1"], sha1)
            check("subject", f["tls"]["subject"], "CN=test.local")
            check("issuer", f["tls"]["issuer"], "CN=test.local")
            check("self-signed", 6 in f["risks"], True)
            if utc:
                got = [time.strftime("%Y-%m-%d %H:%M:%S (UTC)", time.gmtime(f["tls"][k])) for k in ("notbefore", "notafter")]
                check("validity", ",".join(got), utc[0][0])
    check("a TLS 1.2 flow", any(f["tls"]["version"] == 0x0303 for f in flows), True)
    return [path]


def dtls_checks(lab, work):
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    srv = lab.start("openssl", "s_server", "-dtls1_2", "-accept", "4444", "-cert", cert, "-key", key, "-quiet")
    wait_port(lab, "udp", 4444)

    def traffic():
        # Ended after a while: its handshake, which the test cannot see,
        # takes longer on a busy machine.
        lab.run("timeout", str(5 * scale()), "openssl", "s_client", "-dtls1_2", "-servername", "d.test", "-connect",
                "127.0.0.1:4444", timeout=30 * scale())

    path = lab.capture("dtls", "udp", traffic)
    lab.stop(srv)
    flows = [f for f in dump(path) if f["server_port"] == 4444]
    ja3s = {int(r[0]): r[1] for r in tshark(path, "dtls.handshake.type == 2", "udp.dstport", "dtls.handshake.ja3s")}
    ja4 = ja4_oracle(path)
    recs = records(path)
    check("dtls flows", len(flows), 1)
    for f in flows:
        rec = recs.get(f["client_port"], {}).get("tls", {})
        check("dtls record", (rec.get("ja4"), rec.get("ja3s")), (ja4.get(f["client_port"]), ja3s.get(f["client_port"])))
        check("dtls proto", (f["proto"], f["confidence"]), ("DTLS", 6))
        check("dtls sni", f["host_name"], "d.test")
        check("dtls ja4 kind", (f["tls"]["ja4"] or "")[:4], "dd2d")
        check("dtls ja4", f["tls"]["ja4"], ja4.get(f["client_port"]))
        check("dtls ja3s", f["tls"]["ja3s"], ja3s.get(f["client_port"]))
    return [path]


def quic_checks(lab, work):
    if not shutil.which("gtlsserver"):
        failures.append("gtlsserver missing (ngtcp2-server)")
        return []
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    srv = lab.start("gtlsserver", "--quiet", "127.0.0.1", "4443", key, cert)
    wait_port(lab, "udp", 4443)

    def traffic():
        lab.run("timeout", str(10 * scale()), "gtlsclient", "--quiet", "--exit-on-first-stream-close", "127.0.0.1", "4443",
                "https://q.test:4443/", timeout=30 * scale())

    path = lab.capture("quic", "udp", traffic)
    lab.stop(srv)
    flows = [f for f in dump(path) if f["server_port"] == 4443]
    sni = tshark(path, "tls.handshake.type == 1", "udp.srcport", "tls.handshake.extensions_server_name")
    ja4 = ja4_oracle(path)
    recs = records(path)
    check("quic flows", len(flows), 1)
    for f in flows:
        rec = recs.get(f["client_port"], {}).get("quic", {})
        check("quic record", (rec.get("quic_version"), rec.get("tls", {}).get("ja4")), ("V-1", ja4.get(f["client_port"])))
        check("quic proto", (f["proto"], f["confidence"]), ("QUIC", 6))
        # Settled at its first packet, answered after: not one-way.
        back = tshark(path, f"udp.srcport == 4443 && udp.dstport == {f['client_port']}", "frame.number")
        check("quic answered (tshark)", len(back) > 0, True)
        check("quic one-way risk", (46 in f["risks"], "46" in recs.get(f["client_port"], {}).get("flow_risk", {})),
              (False, False))
        check("quic version", f["quic_version"], "V-1")
        check("quic sni", f["host_name"], next((r[1] for r in sni if int(r[0]) == f["client_port"]), None))
        check("quic ja4 kind", (f["tls"]["ja4"] or "")[:3], "q13")
        check("quic ja4", f["tls"]["ja4"], ja4.get(f["client_port"]))
    return [path]


def main():
    live_lab.run_lab("web_live.", Lab, [http_checks, tls_checks, dtls_checks, quic_checks], failures, "WEB_LIVE_KEEP",
                     lambda paths, work: live_lab.damaged_copies(paths, work, [DUMP], check, seed=7, rounds=20,
                                                                 start=54))


if __name__ == "__main__":
    main()
