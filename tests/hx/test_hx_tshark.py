#!/usr/bin/python3
"""The flow table judged by tshark: flows, keys, counters and tunnels of
scapy traffic, fragments, expiry, slices, the entry limit, and every
capture length under valgrind."""
import os
import re
import struct
import subprocess
import sys
import tempfile

SRC = os.environ.get("SUITE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.path.join(os.environ.get("SUITE_BINARY_DIR", os.path.join(SRC, "build")), "tools", "test", "orbixhx")
MIX = os.path.join(SRC, "tests", "hx", "hxmix.py")
PY = os.environ.get("PYTHON", "/usr/bin/python3")

FLOW = re.compile(r"FLOW id=(\d+) end=(\d+) tun=(\d+)/(\d+) act=(\d+) l7=\S+ guessed=\d settled=(\S+)(?: [a-z0-9]+=\S+)* "
                  r"\[(\S+)\] (.+):(\d+) <-> (.+):(\d+) \[(\d+)/(\d+) bytes\]\[(\d+)/(\d+) pkts\]\[vlan (\d+)\]"
                  r"\[TCP flags: (\d+)/(\d+)\]\[duration: (\d+) sec\]")
FIELDS = ["frame.len", "frame.time_epoch", "vlan.id", "mpls.label", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst",
          "ip.proto", "ipv6.nxt", "tcp.srcport", "tcp.dstport", "udp.srcport", "udp.dstport", "icmp.type",
          "icmp.code", "icmpv6.type", "icmpv6.code", "tcp.flags", "vxlan.vni", "l2tp.tunnel"]
NAMES = {6: "TCP", 17: "UDP", 1: "ICMP", 58: "IPv6-ICMP"}
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def fixture(tmp, kind):
    path = os.path.join(tmp, kind + ".pcap")
    if not os.path.exists(path):
        subprocess.run([PY, MIX, "all", tmp], check=True)
    return path


def orbixhx(path, *opts):
    r = subprocess.run([BIN, *opts, path], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    flows, stats = [], {}
    for line in r.stdout.splitlines():
        m = FLOW.match(line)
        if m:
            g = m.groups()
            flows.append(dict(id=int(g[0]), end=int(g[1]), tun=(int(g[2]), int(g[3])), settled=g[5],
                              key=(g[6], g[7], int(g[8]), g[9], int(g[10]), int(g[15])),
                              bytes=(int(g[11]), int(g[12])), pkts=(int(g[13]), int(g[14])),
                              flags=(int(g[16]), int(g[17])), duration=int(g[18])))
        elif line.startswith(("STATS", "VERDICTS", "EXPORT")):
            head, *pairs = line.split()
            stats[head] = {k: int(v) for k, v in (p.split("=") for p in pairs)}
        else:
            raise AssertionError("unexpected line: " + line)
    return flows, stats


def tshark_flows(path, innermost):
    """Flows as tshark's fields give them, keyed like orbixhx prints them."""
    out = subprocess.run(["tshark", "-r", path, "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,",
                          *sum((["-e", f] for f in FIELDS), [])],
                         capture_output=True, text=True, check=True).stdout
    flows, order, frames, wire, not_ip = {}, [], 0, 0, 0
    for line in out.splitlines():
        v = dict(zip(FIELDS, line.split("\t")))
        frames += 1
        wire += int(v["frame.len"]) + 24

        def pick(name, conv=str):
            vals = [x for x in v[name].split(",") if x]
            if not vals:
                return None
            return conv(vals[-1] if innermost else vals[0])

        if v["ipv6.src"]:
            version = 6
        elif v["ip.src"]:
            version = 4
        else:
            not_ip += 1
            continue
        if version == 4:
            src, dst, proto = pick("ip.src"), pick("ip.dst"), pick("ip.proto", int)
            size = int(v["frame.len"])
        else:
            src, dst, proto = pick("ipv6.src"), pick("ipv6.dst"), pick("ipv6.nxt", int)
            tags = len([x for x in v["vlan.id"].split(",") if x]) + len([x for x in v["mpls.label"].split(",") if x])
            size = int(v["frame.len"]) - 14 - 4 * tags
        if proto == 6:
            sport, dport = pick("tcp.srcport", int), pick("tcp.dstport", int)
        elif proto == 17:
            sport, dport = pick("udp.srcport", int), pick("udp.dstport", int)
        elif proto in (1, 58):
            f = "icmp" if proto == 1 else "icmpv6"
            sport = 0
            dport = int(v[f + ".type"].split(",")[0]) << 8 | int(v[f + ".code"].split(",")[0])
        else:
            sport = dport = 0
        vlans = [int(x) for x in v["vlan.id"].split(",") if x]
        vlan = vlans[-1] if vlans else 0
        fwd = (NAMES.get(proto, str(proto)), src, sport, dst, dport, vlan)
        rev = (fwd[0], dst, dport, src, sport, vlan)
        key, d = (fwd, 0) if fwd in flows or rev not in flows else (rev, 1)
        t = int(float(v["frame.time_epoch"]))
        tcp_flags = int(v["tcp.flags"].split(",")[-1], 16) if proto == 6 and v["tcp.flags"] else 0
        tun = (0, 0)
        if innermost:
            outer_udp = [int(x) for x in v["udp.dstport"].split(",") if x]
            if 4789 in outer_udp:
                tun = (5, int(v["vxlan.vni"]))
            elif 2152 in outer_udp:
                tun = (1, 0)
            elif 1701 in outer_udp:
                tun = (4, int(v["l2tp.tunnel"]))
        if key not in flows:
            order.append(key)
            flows[key] = dict(bytes=[0, 0], pkts=[0, 0], flags=[0, 0], first=[None, None], last=[None, None], tun=tun)
        f = flows[key]
        f["bytes"][d] += size
        f["pkts"][d] += 1
        f["flags"][d] |= tcp_flags
        f["first"][d] = t if f["first"][d] is None else f["first"][d]
        f["last"][d] = t
    for f in flows.values():
        firsts = [x for x in f["first"] if x is not None]
        lasts = [x for x in f["last"] if x is not None]
        f["duration"] = max(lasts) - min(firsts)
    return flows, dict(packets=frames, bytes=wire, not_processed=not_ip)


def compare(path, opts, innermost):
    flows, stats = orbixhx(path, *opts)
    expected, totals = tshark_flows(path, innermost)
    got = {f["key"]: f for f in flows}
    check(len(got) == len(flows), f"{path}: a flow printed twice")
    check(set(got) == set(expected), f"{path} {opts}: keys differ\n got {sorted(got)}\n want {sorted(expected)}")
    for key, want in expected.items():
        f = got.get(key)
        if not f:
            continue
        for field in ("bytes", "pkts", "flags"):
            check(list(f[field]) == want[field], f"{key} {field}: {f[field]} != {want[field]}")
        check(f["duration"] == want["duration"], f"{key} duration: {f['duration']} != {want['duration']}")
        check(f["tun"] == want["tun"], f"{key} tunnel: {f['tun']} != {want['tun']}")
        check(f["end"] == 4, f"{key} end reason {f['end']}")
    s = stats["STATS"]
    for k, v in totals.items():
        check(s[k] == v, f"{path} {opts}: STATS {k}={s[k]}, tshark says {v}")
    return flows, stats


def main():
    with tempfile.TemporaryDirectory() as tmp:
        mix = fixture(tmp, "mix")
        flows, stats = compare(mix, [], False)
        check(stats["STATS"]["not_processed"] == 2, "two ARP frames not processed")
        keys = {f["key"] for f in flows}
        check(("ICMP", "10.0.0.1", 0, "10.0.0.2", 2048, 0) in keys and ("ICMP", "10.0.0.2", 0, "10.0.0.1", 0, 0) in keys,
              "echo request and reply are two flows")
        check(any(k[5] == 200 for k in keys), "QinQ keyed by the inner tag")
        # First sender is the source even when the reverse comes late.
        late = [f for f in flows if f["key"][4] == 8080]
        check(len(late) == 1 and late[0]["pkts"] == (5, 1) and late[0]["duration"] == 20, f"late reverse: {late}")

        tun = fixture(tmp, "tunnels")
        flows, _ = compare(tun, ["--tunnels"], True)
        check(sorted(f["tun"] for f in flows) == [(1, 0), (4, 7), (5, 42)], f"tunnel ids: {[f['tun'] for f in flows]}")
        flows, _ = compare(tun, [], False)
        check(sorted(f["key"][4] for f in flows) == [1701, 2152, 4789], "outer UDP flows without --tunnels")

        # Fragments: in order one flow of 3; order 2,1,3 gives 2; later ones not processed.
        for kind, pkts in (("frag-order", 3), ("frag-swap", 2)):
            flows, stats = orbixhx(fixture(tmp, kind))
            check(len(flows) == 1 and flows[0]["pkts"] == (pkts, 0) and flows[0]["key"][2:5:2] == (6000, 7000),
                  f"{kind}: {flows}")
            check(stats["STATS"]["not_processed"] == 2, f"{kind}: {stats['STATS']}")

        # Idle 30: X at t and t+40, Y at t+31 or t+30.
        flows, _ = orbixhx(fixture(tmp, "idle-31"), "--idle", "30")
        x = [f for f in flows if f["key"][1] == "10.2.0.10"]
        check([f["end"] for f in x] == [1, 4] and x[1]["id"] != x[0]["id"], f"idle-31: {x}")
        flows, _ = orbixhx(fixture(tmp, "idle-30"), "--idle", "30")
        x = [f for f in flows if f["key"][1] == "10.2.0.10"]
        check(len(x) == 1 and x[0]["pkts"] == (2, 0), f"idle-30: {x}")

        flows, _ = orbixhx(fixture(tmp, "lifetime"), "--idle", "30")
        check(flows[0]["end"] == 2 and flows[0]["pkts"] == (13, 0), f"lifetime: {flows}")
        check(len(flows) == 2 and flows[1]["pkts"] == (1, 0) and flows[1]["id"] == flows[0]["id"] + 1, "new flow after")

        flows, _ = orbixhx(fixture(tmp, "slice"), "--slice", "60", "--lifetime", "1000")
        check([f["end"] for f in flows] == [5, 4] and flows[0]["id"] == flows[1]["id"], f"slice: {flows}")
        check(flows[0]["pkts"] == (7, 0) and flows[1]["pkts"] == (4, 0), f"slice counts: {flows}")

        flows, stats = orbixhx(fixture(tmp, "many"), "--max-flows", "1000")
        check((stats["STATS"]["created"], stats["STATS"]["refused"]) == (2048, 952), f"entry limit: {stats['STATS']}")

        # Frames of another link type are refused, not counted away as not processed.
        raw = os.path.join(tmp, "raw.pcap")
        with open(raw, "wb") as f:
            ip = bytes.fromhex("450000140000000040110000") + bytes([10, 0, 0, 1, 10, 0, 0, 2])
            f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 101))
            f.write(struct.pack("<IIII", 1700000000, 0, len(ip), len(ip)) + ip)
        r = subprocess.run([BIN, raw], capture_output=True, text=True, timeout=60)
        check(r.returncode == 1 and "not Ethernet" in r.stderr and not r.stdout, f"raw link type: {r}")

        # Every capture length 14..90 of the mix and the tunnels, under valgrind.
        cuts, running = [], []
        for src in (mix, tun):
            for n in range(14, 91):
                out = os.path.join(tmp, f"cut{len(cuts)}.pcap")
                running.append(subprocess.Popen(["editcap", "-s", str(n), src, out], stdout=subprocess.DEVNULL))
                cuts.append(out)
                if len(running) == 8:
                    check(all(p.wait() == 0 for p in running), "editcap")
                    running = []
        check(all(p.wait() == 0 for p in running), "editcap")
        merged = os.path.join(tmp, "cuts.pcap")
        subprocess.run(["mergecap", "-a", "-w", merged, *cuts], check=True)
        # A sanitizer build checks itself; valgrind cannot run it.
        with open(BIN, "rb") as f:
            checker = [] if b"__asan_init" in f.read() else [
                "valgrind", "-q", "--error-exitcode=9", "--leak-check=full", "--errors-for-leak-kinds=all"]
        for opts in ([], ["--tunnels", "--slice", "1"]):
            r = subprocess.run([*checker, BIN, *opts, merged], capture_output=True, text=True, timeout=300)
            check(r.returncode == 0, f"{checker[:1]} {opts}: rc {r.returncode}\n{r.stderr[-3000:]}")

    if failures:
        sys.exit(f"{len(failures)} checks failed")
    print("ok")


if __name__ == "__main__":
    main()
