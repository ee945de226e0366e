"""The web-adjacent, data-format and messaging dissectors on real traffic,
judged by tshark.

Two private network namespaces joined by a veth pair: mosquitto_pub
publishes to mosquitto, git ls-remote asks git daemon, curl speaks HTTP/2
with prior knowledge to nghttpd, a small Python client POSTs a JSON body in a
send of its own to a Python server that answers application/json, and a
python3-websockets client talks to a python3-websockets server. Everything
is captured on the server's side, classified by the library (`lumo_probe
classify --json`) and compared with tshark's decoding of the same file.
Damaged copies of the captures must classify without a crash."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_lab  # noqa: E402

BIN = os.environ["SUITE_BINARY_DIR"]
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
PY = "/usr/bin/python3"
SERVER, CLIENT = "192.0.2.1", "192.0.2.2"

failures = []


check = live_lab.checker(failures)


class Lab(live_lab.VethLab):
    """A server and a client namespace, veth s0 <-> c0; captures on s0."""

    def __init__(self, work):
        super().__init__(work, "mw-", SERVER, CLIENT, "s0", "c0")

    def capture(self, name, traffic):
        return super().capture(name, traffic, on_client=False)


wait_for, listening = live_lab.wait_for, live_lab.listening


def client_ok(lab, what, *cmd):
    r = lab.run_in(lab.cns, *cmd)
    if r.returncode != 0:
        failures.append(f"{what} failed: {r.returncode} {r.stderr.decode(errors='replace')[-300:]}")
    return r


def probe_records(path):
    return live_lab.probe_json(PROBE, path)


def tshark(path, filt, field, extra=()):
    return [row[0] for row in live_lab.tshark_fields(path, filt, field, extra=extra) if row[0]]


def check_flow(name, path, port, want, tshark_filter, tshark_field, extra=()):
    """The TCP flow to port is classified as want with confidence DPI, and
    tshark decodes the same capture as that protocol."""
    flows = [r for r in probe_records(path) if r.get("proto") == "TCP" and port in (r.get("src_port"),
                                                                                     r.get("dst_port"))]
    check(f"{name} flows", len(flows), 1)
    for r in flows:
        check(f"{name} classification", (r["lumo"]["proto"], r["lumo"].get("confidence")), (want, {"6": "DPI"}))
    check(f"tshark decodes {name}", bool(tshark(path, tshark_filter, tshark_field, extra)), True)
    return flows


def mqtt_checks(lab, work):
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener 1883 {SERVER}\nallow_anonymous true\npersistence false\n")
    srv = lab.start(lab.sns, "mosquitto", "-c", conf)
    wait_for("mosquitto", lambda: listening(lab, 1883))
    path = lab.capture("mqtt", lambda: client_ok(lab, "mosquitto_pub", "mosquitto_pub", "-h", SERVER, "-t",
                                                  "lumo/test", "-m", "hello"))
    lab.stop(srv)
    check_flow("MQTT", path, 1883, "MQTT", "mqtt.msgtype == 3", "mqtt.msgtype")
    return [path]


def git_checks(lab, work):
    base = os.path.join(work, "git")
    os.makedirs(base)
    subprocess.run(["git", "init", "-q", "--bare", os.path.join(base, "lumo.git")], check=True)
    srv = lab.start(lab.sns, "git", "daemon", "--reuseaddr", "--export-all", f"--base-path={base}",
                    f"--listen={SERVER}", "--port=9418", base)
    wait_for("git daemon", lambda: listening(lab, 9418))
    path = lab.capture("git", lambda: client_ok(lab, "git ls-remote", "git", "ls-remote",
                                                 f"git://{SERVER}/lumo.git"))
    lab.stop(srv)
    check_flow("Git", path, 9418, "Git", "git.length", "git.length")
    return [path]


def http2_checks(lab, work):
    docs = os.path.join(work, "h2")
    os.makedirs(docs)
    with open(os.path.join(docs, "index.html"), "w") as f:
        f.write("hello\n")
    srv = lab.start(lab.sns, "nghttpd", "--no-tls", "-d", docs, "8080")
    wait_for("nghttpd", lambda: listening(lab, 8080))
    path = lab.capture("http2", lambda: client_ok(lab, "curl", "curl", "-sS", "-o", "/dev/null",
                                                   "--http2-prior-knowledge", f"http://{SERVER}:8080/index.html"))
    lab.stop(srv)
    check_flow("HTTP/2", path, 8080, "HTTP2", "http2.magic", "http2.magic", ["-d", "tcp.port==8080,http2"])
    return [path]


JSON_SERVER = r'''
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        body = b'{"ok": true, "items": [1, 2, 3]}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer((sys.argv[1], 8000), H).serve_forever()
'''

# Headers and body in two sends, the body only once the headers are acknowledged.
JSON_CLIENT = r'''
import socket, sys, time
body = b'{"query": "lumo", "limit": 10}'
s = socket.create_connection((sys.argv[1], 8000))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.sendall(b"POST /api HTTP/1.1\r\nHost: api.test\r\nUser-Agent: lumo-test/1\r\n"
          b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
time.sleep(0.3)
s.sendall(body)
data = b""
while b'"items"' not in data:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
s.close()
sys.exit(0 if b'"items"' in data else 1)
'''


def python_pair(lab, work, name, server_source, client_source, port):
    """Runs a Python server in the server's namespace and its client in the
    client's while capturing; returns the capture."""
    server, client = os.path.join(work, name + "_server.py"), os.path.join(work, name + "_client.py")
    for path, source in ((server, server_source), (client, client_source)):
        with open(path, "w") as f:
            f.write(source)
    srv = lab.start(lab.sns, PY, server, SERVER)
    wait_for(f"the {name} server", lambda: listening(lab, port))
    path = lab.capture(name, lambda: client_ok(lab, f"{name} client", PY, client, SERVER))
    lab.stop(srv)
    return path


def json_checks(lab, work):
    path = python_pair(lab, work, "json", JSON_SERVER, JSON_CLIENT, 8000)
    check_flow("JSON over HTTP", path, 8000, "HTTP.JSON", "json", "json.object", ["-d", "tcp.port==8000,http"])
    return [path]


WS_SERVER = r'''
import asyncio, sys, websockets
async def echo(ws, path=None):
    async for message in ws:
        await ws.send(message)
async def main():
    async with websockets.serve(echo, sys.argv[1], 8765):
        await asyncio.Future()
asyncio.run(main())
'''

WS_CLIENT = r'''
import asyncio, sys, websockets
async def main():
    async with websockets.connect("ws://%s:8765/chat" % sys.argv[1]) as ws:
        await ws.send("hello lumo")
        assert await ws.recv() == "hello lumo"
asyncio.run(main())
'''


def websocket_checks(lab, work):
    path = python_pair(lab, work, "websocket", WS_SERVER, WS_CLIENT, 8765)
    check_flow("WebSocket", path, 8765, "HTTP.WebSocket", "websocket.opcode", "websocket.opcode",
               ["-d", "tcp.port==8765,http"])
    return [path]


def damaged(paths, work):
    # Only the exit status counts; damaged names are printed as they came.
    quiet = ["sh", "-c", f'exec "{PROBE}" classify "$0" >/dev/null']
    live_lab.damaged_copies(paths, work, quiet, check, seed=30, rounds=3, start=54)


def main():
    live_lab.run_lab("middleware_live.", Lab, [mqtt_checks, git_checks, http2_checks, json_checks, websocket_checks],
                     failures, "MIDDLEWARE_LIVE_KEEP", after=damaged)


if __name__ == "__main__":
    main()
