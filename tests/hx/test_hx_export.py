#!/usr/bin/python3
"""Flow export judged by a real ZeroMQ collector (a CURVE server SUB socket
of python3-zmq) and by tshark: message headers, batching, every record's
keys and values in JSON and in TLV (decoded here), the statistics event
(also one sent before anybody subscribed), a bad key, a missing libzmq and a
stalled collector."""
import hashlib
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import zmq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_hx_tshark as base  # noqa: E402

sys.path.insert(0, os.path.join(base.SRC, "tests", "lab"))
from timescale import scale  # noqa: E402

SRC = base.SRC
BUILD = os.environ.get("SUITE_BINARY_DIR", os.path.join(SRC, "build"))
BIN = base.BIN
LUMO = os.path.join(BUILD, "dpi", "liblumo.so.6.1.0")
ENV = dict(os.environ, LUMO_LIB_PATH=LUMO)
check, failures = base.check, base.failures


class Collector:
    """Binds a SUB socket as CURVE server and logs every message's frames.
    A collector made unsubscribed subscribes once `subscribe` is set."""

    def __init__(self, stall_after=None, rcvhwm=None, subscribed=True):
        self.ctx = zmq.Context()
        self.public, secret = zmq.curve_keypair()
        self.sock = self.ctx.socket(zmq.SUB)
        self.sock.curve_server = True
        self.sock.curve_secretkey = secret
        self.sock.curve_publickey = self.public
        self.stall_after = stall_after
        if stall_after is not None:
            self.sock.rcvhwm = 1
        elif rcvhwm is not None:
            self.sock.rcvhwm = rcvhwm
        self.subscribed = subscribed
        self.subscribe = threading.Event()
        self.subscribed_now = threading.Event()
        if subscribed:
            self.sock.setsockopt(zmq.SUBSCRIBE, b"")
        port = self.sock.bind_to_random_port("tcp://127.0.0.1")
        self.endpoint = "tcp://127.0.0.1:%d" % port
        self.key = self.public.decode()
        self.messages = []
        self.times = []
        self.stop = False
        # A daemon, so that a test that fails on the way does not hang.
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        # A stalled collector subscribes, takes its first messages and then
        # reads no more.
        while not self.stop and (self.stall_after is None or len(self.messages) < self.stall_after):
            if not self.subscribed and self.subscribe.is_set():
                self.sock.setsockopt(zmq.SUBSCRIBE, b"")
                self.subscribed = True
                self.subscribed_now.set()
            if self.sock.poll(100 if self.subscribed else 10):
                self.messages.append(self.sock.recv_multipart())
                self.times.append(time.monotonic())

    def close(self, quiet_s=0.5):
        # What the sender has sent may still be on its way: nothing tells
        # when the last message is in.
        time.sleep(quiet_s * scale())
        self.stop = True
        self.thread.join()
        self.sock.close(linger=0)
        self.ctx.term()


def run(path, *opts, env=ENV, prefix=()):
    return subprocess.run([*prefix, BIN, "--l7", *opts, path], capture_output=True, text=True, timeout=120,
                          env=env)


def header(frame):
    topic = frame[:16].rstrip(b"\0").decode()
    version, zero = frame[16], frame[17]
    (length,) = struct.unpack("=H", frame[18:20])
    (counter,) = struct.unpack("!I", frame[20:24])
    return topic, version, zero, length, counter


def tlv_records(body):
    """Decodes TLV as the serializer's layout describes it."""
    assert body[0] == 1 and body[1] == 1, body[:2]
    pos, records, cur = 2, [], {}
    while pos < len(body):
        t = body[pos]
        pos += 1
        kt, vt = t >> 4, t & 15
        if vt == 1:
            records.append(cur)
            cur = {}
            continue
        if kt in (2, 3, 4):
            n = {2: 1, 3: 2, 4: 4}[kt]
            key = str(int.from_bytes(body[pos:pos + n], "big"))
            pos += n
        elif kt == 11:
            (n,) = struct.unpack("!H", body[pos:pos + 2])
            key = body[pos + 2:pos + 2 + n].decode()
            pos += 2 + n
        else:
            raise AssertionError("key type %d" % kt)
        if vt in (2, 3, 4, 5):
            n = {2: 1, 3: 2, 4: 4, 5: 8}[vt]
            cur[key] = int.from_bytes(body[pos:pos + n], "big")
            pos += n
        elif vt == 11:
            (n,) = struct.unpack("!H", body[pos:pos + 2])
            cur[key] = body[pos + 2:pos + 2 + n].decode()
            pos += 2 + n
        else:
            raise AssertionError("value type %d" % vt)
    if cur:
        records.append(cur)
    return records


def json_records(body):
    doc = json.loads(body)
    return doc if isinstance(doc, list) else [doc]


def expected_flows(path):
    flows, _ = base.tshark_flows(path, False)
    out = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "eth.src"], capture_output=True, text=True,
                         check=True).stdout
    return flows, {m.upper() for m in out.split()}


def compare_records(records, path, what):
    want, macs = expected_flows(path)
    got = {}
    for r in records:
        proto = base.NAMES.get(int(r["4"]), str(r["4"]))
        v6 = int(r["60"]) == 6
        check(("27" in r) == v6 and ("8" in r) != v6, f"{what}: address keys of {r}")
        src, dst = (r["27"], r["28"]) if v6 else (r["8"], r["12"])
        key = (proto, src, int(r["7"]), dst, int(r["11"]), int(r["58"]))
        check(key not in got, f"{what}: {key} exported twice")
        got[key] = r
    check(set(got) == set(want), f"{what}: keys differ\n got {sorted(got)}\n want {sorted(want)}")
    for key, w in want.items():
        r = got.get(key)
        if not r:
            continue
        last = max(x for x in w["last"] if x is not None)
        values = [(int(r["2"]), w["pkts"][0]), (int(r["1"]), w["bytes"][0]), (int(r["24"]), w["pkts"][1]),
                  (int(r["23"]), w["bytes"][1]), (int(r["22"]), w["first"][0]), (int(r["21"]), last),
                  (int(r["6"]), w["flags"][0]), (int(r["5"]), 0)]
        check(all(a == b for a, b in values), f"{what}: {key}: {r} vs {w}")
        check(r["56"] in macs and r["56"] == r["56"].upper() and len(r["56"]) == 17, f"{what}: MAC {r['56']}")
        check(r["41872.118"].count(".") == 1, f"{what}: protocol pair {r['41872.118']}")


def export_run(path, fmt, extra=()):
    c = Collector()
    # The handshake's end is seen by nobody here: a pause, scaled.
    r = run(path, "--zmq", c.endpoint, "--zmq-key", c.key, "--" + fmt, "--zmq-wait", str(300 * scale()), *extra)
    c.close()
    check(r.returncode == 0, f"{fmt}: orbixhx failed: {r.stderr}")
    return r, c.messages, c.times


def check_messages(path, fmt, r, messages):
    flows = [m for m in messages if header(m[0])[0] == "flow"]
    records = []
    for i, m in enumerate(flows):
        topic, version, zero, length, counter = header(m[0])
        check(len(m) == 2 and len(m[0]) == 24, f"{fmt}: frames of message {i}")
        check(version == (2 if fmt == "json" else 3) and zero == 0, f"{fmt}: version {version}")
        check(length == len(m[1]), f"{fmt}: length {length} != {len(m[1])}")
        recs = json_records(m[1]) if fmt == "json" else tlv_records(m[1])
        if fmt == "json":
            check(m[1].lstrip().startswith(b"[" if len(recs) > 1 else b"{"), f"json: shape of {m[1][:20]}")
        check(len(recs) <= 16, f"{fmt}: {len(recs)} records in one message")
        records += recs
    counters = [header(m[0])[4] for m in messages]
    check(counters == list(range(len(messages))), f"{fmt}: counters {counters[:20]}")
    full = [len(json_records(m[1]) if fmt == "json" else tlv_records(m[1])) for m in flows]
    check(all(n == 16 for n in full[:-1]), f"{fmt}: batches {full}")
    exported = [line for line in r.stdout.splitlines() if line.startswith("EXPORT")]
    check(exported == [f"EXPORT batch=0 exported={len(records)} dropped=0"], f"{fmt}: {exported}")
    compare_records(records, path, f"{path} {fmt}")


def stats_event(path):
    r, messages, times = export_run(path, "json", ["--stats-event"])
    events = [(header(m[0]), m[1]) for m in messages if header(m[0])[0] == "event"]
    check(len(events) == 1, f"one statistics event within 3 s, got {len(events)}")
    if not events:
        return
    (topic, version, _, length, counter), body = events[0]
    check(version == 2 and counter == 0, f"event header {version} {counter}")
    doc = json.loads(body)
    check(list(doc) == ["iface", "probe", "time", "bytes", "packets", "avg", "drops", "timeout", "zmq"],
          f"event keys {list(doc)}")
    check(doc["iface"] == {"name": "hx0", "speed": 100000, "ip": "192.0.2.1"}, f"iface {doc['iface']}")
    probe = doc["probe"]
    check(probe["version"] == "9.5.0.261015" and probe["osname"] == "Linux" and probe["ip"] == "127.0.0.1",
          f"probe {probe}")
    digest = hashlib.sha256(b"hx0-100000-192.0.2.1-127.0.0.1-120-30").digest()
    usid = struct.unpack("=I", socket.inet_aton("127.0.0.1"))[0]
    for k, b in enumerate(digest):
        usid = (usid + (b << ((k % 15) + 1))) & 0xffffffff
    check(probe["unique_source_id"] == usid, f"unique_source_id {probe['unique_source_id']} != {usid}")
    sec, _, ms = doc["time"].partition(".")
    check(len(ms) == 3 and abs(int(sec) - time.time()) < 60, f"time {doc['time']}")
    _, totals = base.tshark_flows(path, False)
    check(doc["packets"] == totals["packets"] and doc["bytes"] == totals["bytes"], f"counts {doc}")
    check(doc["avg"] == {"bps": 0, "pps": 0} and doc["timeout"] == {"lifetime": 120, "idle": 30},
          f"avg/timeout {doc}")
    check(doc["drops"] == {"export_queue_too_long": 0, "too_many_flows": 0}, f"drops {doc['drops']}")
    check(list(doc["zmq"]) == ["num_flow_exports", "num_flow_drops", "num_exporters", "num_event_drops"]
          and doc["zmq"]["num_exporters"] == 1 and doc["zmq"]["num_event_drops"] == 0, f"zmq {doc['zmq']}")


def late_subscriber(path):
    """The first statistics event comes before the collector subscribes: it
    is counted as dropped rather than lost unseen, and the next one, sent
    once the collector has subscribed, carries the count. The flows wait
    for the subscription."""
    c = Collector(subscribed=False)
    with tempfile.TemporaryFile() as out_file, tempfile.NamedTemporaryFile() as err_file:
        p = subprocess.Popen([BIN, "--zmq", c.endpoint, "--zmq-key", c.key, "--json", "--stats-wait", "/dev/stdin"],
                             stdin=subprocess.PIPE, stdout=out_file, stderr=err_file, env=ENV)
        with open(path, "rb") as f:
            p.stdin.write(f.read())
        p.stdin.close()  # the end of the file sends the first event at once
        end = time.monotonic() + 60 * scale()
        while b"first statistics event sent" not in open(err_file.name, "rb").read() and p.poll() is None \
                and time.monotonic() < end:
            time.sleep(0.05)
        c.subscribe.set()
        c.subscribed_now.wait(10 * scale())
        # The subscription reaches the sender unseen: a pause, scaled.
        time.sleep(0.5 * scale())
        if p.poll() is None:
            p.send_signal(signal.SIGUSR1)
        p.wait(timeout=60 * scale())
        c.close()
        out_file.seek(0)
        err_file.seek(0)
        out, err = out_file.read(), err_file.read()
    check(p.returncode == 0, f"late subscriber: rc {p.returncode}: {err.decode()[-500:]}")
    events = [(header(m[0]), m[1]) for m in c.messages if header(m[0])[0] == "event"]
    check(len(events) == 1, f"late subscriber: {len(events)} events")
    if events:
        doc = json.loads(events[0][1])
        check(doc["zmq"]["num_event_drops"] == 1 and events[0][0][4] == 0,
              f"late subscriber: {doc['zmq']}, counter {events[0][0][4]}")
    flows = sum(line.startswith("FLOW") for line in out.decode().splitlines())
    check(flows > 0 and f"EXPORT batch=0 exported={flows} dropped=0" in out.decode(),
          "late subscriber: " + out.decode()[-200:])


def bad_key(path):
    c = Collector()
    r = run(path, "--zmq", c.endpoint, "--zmq-key", c.key[:39], "--json", "--zmq-wait", "300")
    c.close()
    check(r.returncode == 0 and "Bad ZMQ server public key size (39 != 40) '" in r.stderr, "39-char key: " + r.stderr)
    check(not c.messages, "nothing is sent with a bad key")
    n = sum(line.startswith("FLOW") for line in r.stdout.splitlines())
    check(n > 0, "flows still delivered")
    check(f"EXPORT batch=0 exported=0 dropped={n}" in r.stdout, "bad key: flows counted dropped")
    r = run(path, "--zmq", c.endpoint, "--json")
    check(r.returncode == 0 and "no collector public key" in r.stderr, "no key: " + r.stderr)
    check(f"EXPORT batch=0 exported=0 dropped={n}" in r.stdout, "no key: flows counted dropped")
    # Nobody subscribes: the flows wait, then are counted dropped, promptly.
    start = time.monotonic()
    r = run(path, "--zmq", "tcp://127.0.0.1:9", "--zmq-key", c.key, "--json")
    check(r.returncode == 0 and f"EXPORT batch=0 exported=0 dropped={n}" in r.stdout,
          "no collector: " + r.stdout[-200:])
    check(time.monotonic() - start < 20, "no collector: the exit must not hang")


def no_libzmq(path):
    libs = [os.path.join(d, f) for d in ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib")
            if os.path.isdir(d) for f in os.listdir(d) if f.startswith("libzmq.so")]
    mounts = "; ".join("mount --bind /dev/null %s" % p for p in libs)
    script = "mount --make-rprivate / && %s && exec \"$@\"" % mounts
    r = run(path, "--zmq", "tcp://127.0.0.1:9", "--zmq-key", "x" * 40, "--json",
            prefix=("unshare", "-m", "sh", "-c", script, "sh"))
    if r.returncode != 0 and "unshare" in r.stderr:
        print("skip: no mount namespace here:", r.stderr.strip())
        return
    check(r.returncode == 0, "no libzmq: exit " + str(r.returncode) + r.stderr)
    check("*** libzmq not found, please install it ***" in r.stdout, "no libzmq: stdout " + r.stdout[:300])
    check("*** zmq not found or missing symbols ***" in r.stderr, "no libzmq: stderr " + r.stderr)


def write_many_flows(path, n):
    """n one-packet UDP flows in one second, as raw pcap records."""
    with open(path, "wb") as f:
        f.write(struct.pack("=IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i in range(n):
            udp = struct.pack("!HHHH", 10000 + i % 50000, 53000, 8 + 4, 0) + b"data"
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                             bytes([10, 2 + i // 50000, 0, 1]), bytes([10, 3, 0, 1]))
            frame = bytes.fromhex("020000000002020000000001" "0800") + ip + udp
            f.write(struct.pack("=IIII", 1700000000, i % 1000000, len(frame), len(frame)) + frame)


def stalled(tmp):
    path = os.path.join(tmp, "many-flows.pcap")
    n = 120000
    write_many_flows(path, n)
    c = Collector(stall_after=1)
    start = time.monotonic()
    r = run(path, "--zmq", c.endpoint, "--zmq-key", c.key, "--json", "--zmq-wait", "300")
    took = time.monotonic() - start
    c.close()
    line = [x for x in r.stdout.splitlines() if x.startswith("EXPORT")]
    check(r.returncode == 0 and line, "stalled collector: " + r.stderr[-300:])
    if line:
        counts = dict(p.split("=") for p in line[0].split()[1:])
        exported, dropped = int(counts["exported"]), int(counts["dropped"])
        check(dropped > 0 and exported + dropped == n, f"stalled collector: {line[0]}")
    print(f"stalled collector: {n} flows in {took:.1f} s")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([base.PY, base.MIX, "all", tmp], check=True)
        mix, many = os.path.join(tmp, "mix.pcap"), os.path.join(tmp, "many.pcap")
        for fmt, path in (("json", mix), ("json", many), ("tlv", mix)):
            r, messages, _ = export_run(path, fmt)
            check_messages(path, fmt, r, messages)
        stats_event(mix)
        late_subscriber(mix)
        bad_key(mix)
        no_libzmq(mix)
        stalled(tmp)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
