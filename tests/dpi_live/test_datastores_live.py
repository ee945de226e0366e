"""Database, cache and directory dissectors on real traffic, judged by tshark.

Two private network namespaces joined by a veth pair: psql talks to a
PostgreSQL 15 cluster made under the test's directory (once in clear, once
over TLS), redis-cli pings redis-server, a client asks memcached for a key,
ldapsearch reads the root DSE of a slapd with a configuration of its own,
coap-client gets the root resource of coap-server.
Each capture is classified by the library (`lumo_probe classify --json`) and
decoded by tshark. Protocols without a server here are scapy fixtures that
tshark must decode without a malformed or error mark before the library's
answer counts."""
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_lab  # noqa: E402


BIN = os.environ["SUITE_BINARY_DIR"]
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
SERVER, CLIENT = "192.0.2.1", "192.0.2.2"
PG_BIN = "/usr/lib/postgresql/15/bin"

failures = []


check = live_lab.checker(failures)


class Lab(live_lab.VethLab):
    def __init__(self, work):
        super().__init__(work, "dsto-", SERVER, CLIENT, "s0", "c0")


def listening(lab, port):
    return live_lab.listening(lab, port, on=(SERVER, "*", "0.0.0.0"))


def wait_for(what, cond):
    live_lab.wait_for(what, cond, seconds=60)


def probe_json(path):
    return live_lab.probe_json(PROBE, path)


tshark = live_lab.tshark_fields


def flows_on(records, l4, port):
    return [r for r in records if r.get("proto") == l4 and port in (r.get("src_port"), r.get("dst_port"))]


def verdict(rec):
    return rec["lumo"].get("proto"), rec["lumo"].get("confidence") == {"6": "DPI"}


def judge(name, path, l4, port, want, tshark_filter, field):
    """tshark must decode the protocol in the capture and the library must
    name every flow on the port with confidence DPI."""
    seen = tshark(path, tshark_filter, field)
    check(f"{name}: tshark decodes {field}", bool(seen and any(row[0] for row in seen)), True)
    flows = flows_on(probe_json(path), l4, port)
    check(f"{name}: flows", len(flows) >= 1, True)
    for r in flows:
        check(f"{name}: verdict", verdict(r), (want, True))


# ---- real servers and clients ------------------------------------------------------------------

def postgres_checks(lab, work):
    data, sock = os.path.join(work, "pg"), os.path.join(work, "pgsock")
    for d in (data, sock):
        os.makedirs(d, mode=0o700)
        shutil.chown(d, "postgres", "postgres")
    r = subprocess.run(["runuser", "-u", "postgres", "--", f"{PG_BIN}/initdb", "-D", data, "-A", "trust", "-U",
                        "postgres"], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise SystemExit(f"initdb: {r.stdout}{r.stderr}")
    with open(os.path.join(data, "pg_hba.conf"), "a") as f:
        f.write(f"host all postgres {CLIENT}/32 trust\n")
    # A self-signed certificate of its own so that the server answers 'S'.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=lumo-pg",
                    "-keyout", os.path.join(data, "server.key"), "-out", os.path.join(data, "server.crt")],
                   check=True, capture_output=True)
    for f in ("server.key", "server.crt"):
        shutil.chown(os.path.join(data, f), "postgres", "postgres")
        os.chmod(os.path.join(data, f), 0o600)
    srv = lab.start(lab.sns, "runuser", "-u", "postgres", "--", f"{PG_BIN}/postgres", "-D", data, "-k", sock,
                    "-c", f"listen_addresses={SERVER}", "-p", "5432", "-c", "ssl=on", "-c", "logging_collector=off")
    wait_for("postgres", lambda: listening(lab, 5432))
    paths = []
    for mode in ("disable", "require"):
        def traffic(mode=mode):
            r = lab.run_in(lab.cns, "psql", f"host={SERVER} port=5432 user=postgres dbname=postgres sslmode={mode} "
                           "gssencmode=disable connect_timeout=20", "-c", "select 1")
            check(f"psql sslmode={mode}", r.returncode, 0)

        path = lab.capture(f"pgsql-{mode}", traffic)
        judge(f"postgres sslmode={mode}", path, "TCP", 5432, "PostgreSQL", "pgsql", "pgsql.type")
        paths.append(path)
    lab.stop(srv)
    return paths


def redis_checks(lab, work):
    srv = lab.start(lab.sns, "redis-server", "--port", "6379", "--bind", SERVER, "--save", "", "--appendonly", "no",
                    "--dir", work, "--protected-mode", "no", "--daemonize", "no")
    wait_for("redis-server", lambda: listening(lab, 6379))

    def traffic():
        r = lab.run_in(lab.cns, "redis-cli", "-h", SERVER, "ping")
        check("redis-cli ping", r.stdout.strip(), b"PONG")

    path = lab.capture("resp", traffic)
    lab.stop(srv)
    judge("redis", path, "TCP", 6379, "RESP", "resp", "resp.bulk_string.value")
    return [path]


def memcached_checks(lab, work):
    srv = lab.start(lab.sns, "memcached", "-u", "nobody", "-l", SERVER, "-p", "11211", "-U", "0")
    wait_for("memcached", lambda: listening(lab, 11211))
    ask = ("import socket; s = socket.create_connection(('%s', 11211), 20); s.sendall(b'get lumo\\r\\n'); "
           "b = b''\nwhile not b.endswith(b'END\\r\\n'): b += s.recv(100)\nprint(b)" % SERVER)

    def traffic():
        r = lab.run_in(lab.cns, "/usr/bin/python3", "-c", ask)
        check("memcached get", r.stdout.strip(), b"b'END\\r\\n'")

    path = lab.capture("memcache", traffic)
    lab.stop(srv)
    judge("memcached", path, "TCP", 11211, "Memcached", "memcache", "memcache.command")
    return [path]


def slapd_checks(lab, work):
    conf = os.path.join(work, "slapd.conf")
    with open(conf, "w") as f:
        f.write("include /etc/ldap/schema/core.schema\n"
                f"pidfile {os.path.join(work, 'slapd.pid')}\n"
                f"argsfile {os.path.join(work, 'slapd.args')}\n"
                "modulepath /usr/lib/ldap\n")
    srv = lab.start(lab.sns, "/usr/sbin/slapd", "-d", "0", "-f", conf, "-h", f"ldap://{SERVER}:389/")
    wait_for("slapd", lambda: listening(lab, 389))

    def traffic():
        r = lab.run_in(lab.cns, "ldapsearch", "-x", "-H", f"ldap://{SERVER}:389", "-b", "", "-s", "base")
        check("ldapsearch root DSE", r.returncode, 0)

    path = lab.capture("ldap", traffic)
    lab.stop(srv)
    judge("slapd", path, "TCP", 389, "LDAP", "ldap", "ldap.protocolOp")
    return [path]


def coap_checks(lab, work):
    srv = lab.start(lab.sns, "coap-server-notls", "-A", SERVER, "-p", "5683")
    wait_for("coap-server", lambda: live_lab.listening(lab, 5683, udp=True, on=(SERVER,)))

    def traffic():
        r = lab.run_in(lab.cns, "coap-client-notls", "-m", "get", "-B", "20", f"coap://{SERVER}/")
        check("coap-client get", r.returncode, 0)

    path = lab.capture("coap", traffic)
    lab.stop(srv)
    judge("coap", path, "UDP", 5683, "COAP", "coap.code == 1", "coap.code")
    return [path]


# ---- fixtures ------------------------------------------------------------------------------------

tcp_flow, udp_pkt = live_lab.tcp_flow, live_lab.udp_pkt


def dcerpc_bind():
    # Bind to the endpoint mapper with two presentation contexts (NDR): 116 bytes.
    def ctx(i):
        return (struct.pack("<HBB", i, 1, 0) + bytes.fromhex("083afa2d8c62d011a8b40020afd7db54") +
                struct.pack("<HH", 3, 0) + bytes.fromhex("045d888aeb1cc9119fe808002b104860") + struct.pack("<I", 2))
    body = struct.pack("<HHI", 4280, 4280, 0) + struct.pack("<B3x", 2) + ctx(0) + ctx(1)
    return struct.pack("<BBBB4sHHI", 5, 0, 11, 3, bytes([0x10, 0, 0, 0]), 16 + len(body), 0, 1) + body


def mongo_msg():
    doc = b"\x10isMaster\x00\x01\x00\x00\x00\x02$db\x00\x06\x00\x00\x00admin\x00\x00"
    doc = struct.pack("<I", 4 + len(doc)) + doc
    body = struct.pack("<I", 0) + b"\x00" + doc
    return struct.pack("<iiii", 16 + len(body), 1, 0, 2013) + body


def tds_prelogin():
    opts = [(0, b"\x0f\x00\x07\xd0\x00\x00"), (1, b"\x02"), (2, b"\x00"), (3, b"\x00\x00\x00\x01"), (4, b"\x00")]
    head_len = 5 * len(opts) + 1
    table, data = b"", b""
    for t, v in opts:
        table += struct.pack(">BHH", t, head_len + len(data), len(v))
        data += v
    payload = table + b"\xff" + data
    return struct.pack(">BBHHBB", 0x12, 0x01, 8 + len(payload), 0, 1, 0) + payload


def tns_connect():
    cd = b"(DESCRIPTION=(CONNECT_DATA=(SERVICE_NAME=lumo)(CID=(PROGRAM=t)(HOST=h)(USER=u)))" \
         b"(ADDRESS=(PROTOCOL=TCP)(HOST=10.0.0.2)(PORT=1521)))"
    fixed = struct.pack(">HHHHHHHHHHIBB", 0x013a, 0x012c, 0, 0x2000, 0xffff, 0x7f08, 0, 0x0100, len(cd), 58, 0,
                        0x41, 0x41) + bytes(24)
    return struct.pack(">HHBBH", 8 + len(fixed) + len(cd), 0, 1, 0, 0) + fixed + cd


def cql_startup():
    def s(t):
        return struct.pack(">H", len(t)) + t
    # A start-up padded with a driver name so that the version sits near the end.
    body = struct.pack(">H", 2) + s(b"DRIVER_NAME") + s(b"lumo test driver") + s(b"CQL_VERSION") + s(b"3.4.5.1")
    return struct.pack(">BBHBI", 4, 0, 1, 1, len(body)) + body


def drda_excsat():
    params = struct.pack(">HH", 4 + 8, 0x115e) + "lumotest".encode("cp500")
    params += struct.pack(">HH", 4 + 8, 0x116d) + "lumosrv1".encode("cp500")
    ddm = struct.pack(">HH", 4 + len(params), 0x1041) + params
    return struct.pack(">HBBH", 6 + len(ddm), 0xd0, 0x41, 1) + ddm


def collectd_packet():
    def part(t, v):
        return struct.pack(">HH", t, 4 + len(v)) + v
    return (part(0, b"sensor-7\0") + part(8, struct.pack(">Q", 1700000000 << 30)) + part(2, b"cpu\0") +
            part(4, b"cpu\0") + part(5, b"idle\0") + part(6, struct.pack(">H", 1) + b"\x02" + struct.pack("<Q", 7)))


def mysql_greeting():
    body = (b"\x0a" + b"8.0.36\0" + struct.pack("<I", 7) + b"abcdefgh\0" + struct.pack("<HBHH", 0xffff, 0xff, 2, 0xdfff)
            + b"\x15" + bytes(10) + b"ijklmnopqrst\0" + b"caching_sha2_password\0")
    return struct.pack("<I", len(body))[:3] + b"\x00" + body


# (library name, tshark layer, transport, port, packets)
def fixtures():
    bind = dcerpc_bind()
    return [
        ("DCERPC", "dcerpc", "TCP", 135, tcp_flow(40001, 135, [bind[:60], bind[60:]])),
        ("MongoDB", "mongo", "TCP", 27017, tcp_flow(40002, 27017, [mongo_msg()])),
        ("MsSQL-TDS", "tds", "TCP", 1433, tcp_flow(40003, 1433, [tds_prelogin()])),
        ("Oracle", "tns", "TCP", 1521, tcp_flow(40004, 1521, [tns_connect()])),
        ("Cassandra", "cql", "TCP", 9042, tcp_flow(40005, 9042, [cql_startup()])),
        ("DRDA", "drda", "TCP", 50000, tcp_flow(40006, 50000, [drda_excsat()])),
        ("MySQL", "mysql", "TCP", 3306, tcp_flow(40007, 3306, [(True, mysql_greeting())])),
        ("collectd", "collectd", "UDP", 25826, [udp_pkt(40008, 25826, collectd_packet())]),
    ]


def fixture_checks(lab, work):
    path = os.path.join(work, "datastores-fixtures.pcap")
    flows = fixtures()
    live_lab.write_frames(path, [f[-1] for f in flows])
    decode_as = ["-d", "tcp.port==27017,mongo"]
    live_lab.tshark_clean(path, check, decode_as)
    decoded = live_lab.tshark_layers(path, decode_as)
    decoded_src = {}
    for tcp_port, stack in tshark(path, "tcp", "tcp.srcport", "frame.protocols", extra=decode_as):
        decoded_src.setdefault(int(tcp_port), set()).update(stack.split(":"))
    records = probe_json(path)
    for name, layer, l4, port, _ in flows:
        layers = decoded.get(port, set()) | decoded_src.get(port, set())
        check(f"tshark decodes {layer} on {port}", layer in layers, True)
        found = flows_on(records, l4, port)
        check(f"{name} flows", len(found), 1)
        for r in found:
            check(f"{name} on {port}", verdict(r), (name, True))
            if name == "collectd":
                check("collectd host name", r["lumo"].get("hostname"), "sensor-7")
    return [path]


def main():
    for tool in ("tshark", "redis-server", "memcached", "/usr/sbin/slapd", "ldapsearch", f"{PG_BIN}/postgres",
                 "coap-server-notls", "coap-client-notls"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            sys.exit(77)
    live_lab.run_lab("datastores_live.", Lab,
                     [fixture_checks, postgres_checks, redis_checks, memcached_checks, slapd_checks, coap_checks],
                     failures, "DATASTORES_LIVE_KEEP",
                     # Damaged copies of every capture classify without a crash.
                     lambda paths, work: live_lab.damaged_copies(paths, work, [PROBE, "classify", "--json"], check,
                                                                 seed=30, rounds=5, start=54))


if __name__ == "__main__":
    main()
