"""Flow records written by liblumo (`lumo_probe classify --json/--tlv/--csv`)
against tshark's reading of the same captures: every record's addresses and
ports are a conversation tshark sees, with the client as source; the "lumo"
block carries the classification and well-formed risk blocks; an IPv6
address whose zero groups are all single is written in its short form; the
TLV records re-encoded as JSON (`lumo_probe tlv2json`) load to the same data;
the CSV output has one row per flow under its header; a flow's stored host
name is a top-level "host_name"."""
import csv
import io
import ipaddress
import json
import math
import os
import subprocess
import sys
import tempfile

from scapy.all import IPv6, TCP, UDP, IP, Ether, Raw, wrpcap  # noqa: E402

BIN = os.environ["SUITE_BINARY_DIR"]
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
HERE = os.path.dirname(os.path.abspath(__file__))
LAB = os.path.join(HERE, "fixtures/lumo_lab.pcap")
SEVERITIES = {"Low", "Medium", "High", "Severe", "Critical", "Emergency"}

failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what} {detail}")


def probe(*args, stdin=None):
    r = subprocess.run([PROBE, *args], input=stdin, capture_output=True)
    if r.returncode != 0:
        raise SystemExit(f"lumo_probe {args} exited {r.returncode}: {r.stderr.decode()}")
    return r.stdout


def norm(address):
    return str(ipaddress.ip_address(address))


def same(a, b):
    """Equal data; the re-encoding writes floats with three decimals."""
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and math.isclose(a, b, abs_tol=5e-4)
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def conversations(path):
    out = subprocess.run(["tshark", "-r", path, "-T", "fields", "-E", "occurrence=f", "-e", "ip.src", "-e", "ipv6.src",
                          "-e", "ip.dst", "-e", "ipv6.dst", "-e", "tcp.srcport", "-e", "udp.srcport", "-e",
                          "tcp.dstport", "-e", "udp.dstport"], capture_output=True, text=True, check=True).stdout
    seen = set()
    for line in out.splitlines():
        f = line.split("\t")
        src, dst = norm(f[0] or f[1]), norm(f[2] or f[3])
        sport, dport = f[4] or f[5], f[6] or f[7]
        seen.add((src, int(sport) if sport else 0, dst, int(dport) if dport else 0))
    return seen


def check_records(path, records):
    seen = conversations(path)
    for rec in records:
        key = (norm(rec["src_ip"]), rec.get("src_port", 0), norm(rec["dest_ip"]), rec.get("dst_port", 0))
        check("conversation", key in seen, f"{key} not among {sorted(seen)}")
        lumo = rec.get("lumo", {})
        for item in ("proto", "proto_id", "breed", "category"):
            check(f"lumo.{item}", item in lumo, json.dumps(rec))
        for rid, risk in lumo.get("flow_risk", {}).items():
            check("risk id", rid.isdigit() and 0 < int(rid) <= 60, rid)
            check("risk text", isinstance(risk.get("risk"), str) and risk["risk"], json.dumps(risk))
            check("severity", risk.get("severity") in SEVERITIES, json.dumps(risk))
            score = risk.get("risk_score", {})
            check("score", set(score) == {"total", "client", "server"} and
                  score["total"] == score["client"] + score["server"], json.dumps(score))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        six = os.path.join(tmp, "six.pcap")
        c, s = "2001:db8:0:1:0:1:0:1", "2001:db8::2"
        wrpcap(six, [
            Ether() / IPv6(src=c, dst=s) / TCP(sport=41000, dport=80, flags="S", seq=1),
            Ether() / IPv6(src=s, dst=c) / TCP(sport=80, dport=41000, flags="SA", seq=9, ack=2),
            Ether() / IPv6(src=c, dst=s) / TCP(sport=41000, dport=80, flags="A", seq=2, ack=10),
            Ether() / IPv6(src=c, dst=s) / TCP(sport=41000, dport=80, flags="PA", seq=2, ack=10) /
            Raw(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
            Ether() / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=5000, dport=53) / Raw(b"\x12\x34" + b"\0" * 10),
        ])
        for path in (LAB, six):
            records = json.loads(probe("classify", "--json", path))
            check("records", isinstance(records, list) and records, path)
            check_records(path, records)
            again = json.loads(probe("tlv2json", stdin=probe("classify", "--tlv", path)))
            check("tlv2json", same(again, records), f"{path}:\n{again}\n{records}")
            rows = list(csv.reader(io.StringIO(probe("classify", "--csv", path).decode())))
            check("csv rows", len(rows) == len(records) + 1, f"{len(rows)} rows for {len(records)} flows")
            check("csv header", rows and rows[0][:2] == ["src_ip", "dest_ip"], rows[:1])
        sixes = json.loads(probe("classify", "--json", six))
        check("ipv6 text", any(r["src_ip"] == "2001:db8::1:0:1:0:1" and r["dest_ip"] == s for r in sixes),
              json.dumps(sixes))
        http = [r for r in sixes if r.get("dst_port") == 80]
        check("host_name", len(http) == 1 and http[0].get("host_name") == "x", json.dumps(sixes))
    r = subprocess.run([PROBE, "tlv2json"], input=b"\x01", capture_output=True)
    check("damaged TLV", r.returncode != 0, r.stdout)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("flow records: ok")


main()
