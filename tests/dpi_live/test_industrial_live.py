"""Industrial, building-control, grid and metering dissectors on real traffic
and fixtures, judged by tshark.

Two private network namespaces joined by a veth pair: a pymodbus server
listens on 502 and on 503, a pymodbus client reads holding registers and
sends one request of function 0x5A to each. Everything is captured on the
server's side, classified by the library (`lumo_probe classify`) and
compared with tshark's decoding of the same file. Protocols without a client
here are scapy fixtures; tshark must decode each without a malformed or
error mark before the library's answer counts."""
import binascii
import json
import os
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_lab  # noqa: E402

from live_lab import probe_rows as probe_rows_of, tcp_flow, udp_pkt, wait_for  # noqa: E402
from live_lab import tshark_fields as tshark  # noqa: E402

BIN = os.environ["SUITE_BINARY_DIR"]
PROBE = os.path.join(BIN, "tools/test/lumo_probe")
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "modbus_peers.py")
SERVER, CLIENT = "192.0.2.1", "192.0.2.2"

failures = []


check = live_lab.checker(failures)


def probe_rows(path):
    return probe_rows_of(PROBE, path)


# ---- pymodbus server and client -------------------------------------------------------------------

def modbus_checks(lab, work):
    for port in (502, 503):
        lab.start(lab.sns, "/usr/bin/python3", PEERS, "server", SERVER, str(port))
    wait_for("the Modbus servers", lambda: all(
        f":{p} " in lab.run_in(lab.sns, "ss", "-lntH").stdout.decode() for p in (502, 503)))

    def traffic():
        for role, port in (("read", 502), ("umas", 502), ("umas", 503)):
            r = lab.run_in(lab.cns, "/usr/bin/python3", PEERS, role, SERVER, str(port))
            check(f"pymodbus {role} on {port}", r.returncode, 0)

    path = lab.capture("modbus", traffic, on_client=False)
    rows = probe_rows(path)

    def row_of(cport):
        return next((r for r in rows if r[2] == cport), None)

    # tshark: the client ports of requests by function code (502 only: 503 is
    # no Modbus port to it either).
    requests = {}
    for cport, prot_id, func in tshark(path, "mbtcp && tcp.dstport == 502", "tcp.srcport", "mbtcp.prot_id",
                                       "modbus.func_code"):
        requests[int(func)] = cport
        check(f"tshark protocol id of function {func}", prot_id, "0")
    check("tshark function codes", sorted(requests), [3, 0x5A])
    for func, want in ((3, ("Modbus", "DPI")), (0x5A, ("Modbus.UMAS", "DPI"))):
        row = row_of(requests.get(func, "-"))
        check(f"Modbus function {func:#x}", row and (row[5], row[7]), want)
    other = [r for r in rows if r[4] == "503"]
    check("flows to 503", len(other), 1)
    if other:
        check("UMAS on 503 is not Modbus", "Modbus" in other[0][5], False)
    return [path]


# ---- fixtures ---------------------------------------------------------------------------------------

def crc_reflected(data, poly, init, xorout):
    crc = init
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ poly if crc & 1 else crc >> 1
    return crc ^ xorout


def dnp3_link(control, dst, src, user=b""):
    header = bytes([0x05, 0x64, 5 + len(user), control]) + struct.pack("<HH", dst, src)
    out = header + struct.pack("<H", crc_reflected(header, 0xA6BC, 0, 0xFFFF))
    for i in range(0, len(user), 16):
        block = user[i:i + 16]
        out += block + struct.pack("<H", crc_reflected(block, 0xA6BC, 0, 0xFFFF))
    return out


def tpkt(body):
    return struct.pack("!BBH", 3, 0, 4 + len(body)) + body


def opcua_hello():
    url = b"opc.tcp://10.0.0.2:4840"
    body = struct.pack("<IIIII", 0, 65536, 65536, 0, 0) + struct.pack("<i", len(url)) + url
    return b"HELF" + struct.pack("<I", 8 + len(body)) + body


def fixtures():
    """(expected name, tshark layer or None, server port, packets); each flow on its own ports."""
    whois = bytes.fromhex("810b000c0120ffff00ff1008")
    list_identity = struct.pack("<HHII8sI", 0x63, 0, 0, 0, bytes(8), 0)
    startdt, testfr = bytes.fromhex("680407000000"), bytes.fromhex("680443000000")
    cotp_cr = tpkt(bytes.fromhex("11e00000000100c1020100c2020102c0010a"))
    s7_setup = tpkt(bytes.fromhex("02f080") + bytes.fromhex("32010000000000080000") +
                    bytes.fromhex("f0000001000101e0"))
    knx_search = bytes.fromhex("06100201000e0801c0a800010e57")
    knx_state = bytes.fromhex("061002070010") + bytes.fromhex("01000802000000000000")
    hart = struct.pack("!BBBBHH", 1, 0, 0, 0, 1, 13) + struct.pack("!BI", 1, 30000)
    c37_cmd = bytes([0xAA, 0x41]) + struct.pack("!HHII", 18, 1, 1700000000, 0) + struct.pack("!H", 2)
    c37 = c37_cmd + struct.pack("!H", binascii.crc_hqx(c37_cmd, 0xFFFF))
    fins = bytes.fromhex("800002000100000a00010101820064000001")
    ptp_sync = (struct.pack("!BBHBBH", 0x00, 0x02, 44, 0, 0, 0x0200) + bytes(8) + bytes(4) +
                bytes.fromhex("0011223344556677") + struct.pack("!HHBb", 1, 7, 0, 0) + bytes(10))
    rtps = b"RTPS" + bytes([2, 3, 1, 15]) + bytes(range(12)) + bytes([0x09, 0x01]) + struct.pack("<H", 8) + bytes(8)
    someip = struct.pack("!IIIBBBB", 0x12340001, 8 + 4, 0x00010002, 1, 1, 0, 0) + b"abcd"
    sbus_body = struct.pack("!IBBH", 16, 1, 0, 1) + bytes([0, 1, 6, 0]) + struct.pack("!H", 0x10)
    sbus = sbus_body + struct.pack("!H", binascii.crc_hqx(sbus_body, 0))
    hdlc_inner = bytes([0xA0, 0x07, 0x03, 0x21, 0x93])
    hdlc = b"\x7e" + hdlc_inner + struct.pack("<H", crc_reflected(hdlc_inner, 0x8408, 0xFFFF, 0xFFFF)) + b"\x7e"
    pd_header = bytearray(36)
    struct.pack_into("!IH2sI", pd_header, 0, 1, 0x0100, b"Pd", 1000)
    struct.pack_into("!I", pd_header, 20, 4)
    trdp_pd = bytes(pd_header) + struct.pack("<I", zlib.crc32(bytes(pd_header))) + b"\x01\x02\x03\x04"
    # A message-data header whose process-data CRC is of no use: the
    # message-data test alone decides.
    md_header = bytearray(112)
    struct.pack_into("!IH2sI", md_header, 0, 1, 0x0100, b"Mn", 2000)
    struct.pack_into("!I", md_header, 20, 5)
    trdp_md = bytes(md_header) + struct.pack("<I", zlib.crc32(bytes(md_header))) + b"hello\0\0\0"
    return [
        ("BACnet", "bvlc", 47808, [udp_pkt(47808, 47808, whois, "10.0.0.1", "10.0.0.255")]),
        ("EthernetIP", "enip", 44818, tcp_flow(40001, 44818, [list_identity])),
        ("DNP3", "dnp3", 20000, tcp_flow(40002, 20000, [dnp3_link(0xC0, 1, 1024)])),
        ("IEC60870", "iec60870_104", 2404, tcp_flow(40003, 2404, [startdt + testfr])),
        ("S7Comm", "s7comm", 102, tcp_flow(40004, 102, [cotp_cr, s7_setup])),
        ("KNXnet_IP", "kip", 3671, [udp_pkt(3671, 3671, knx_search)]),
        ("KNXnet_IP", "kip", 3672, tcp_flow(40005, 3672, [knx_state + knx_state])),
        ("OPC-UA", "opcua", 4840, tcp_flow(40006, 4840, [opcua_hello()])),
        ("HART-IP", "hart_ip", 5094, tcp_flow(40007, 5094, [hart])),
        ("IEEE-C37118", "synphasor", 4712, tcp_flow(40008, 4712, [c37])),
        ("FINS", "omron", 9600, [udp_pkt(9600, 9600, fins)]),
        ("PTPv2", "ptp", 319, [udp_pkt(319, 319, ptp_sync, "10.0.0.1", "224.0.1.129")]),
        ("RTPS", "rtps", 7400, [udp_pkt(40009, 7400, rtps)]),
        ("SOMEIP", "someip", 30501, [udp_pkt(40010, 30501, someip)]),
        ("Ether-S-Bus", "sbus", 5050, [udp_pkt(40011, 5050, sbus)]),
        ("IEC62056", None, 4059, tcp_flow(40012, 4059, [hdlc])),
        ("TRDP", None, 17224, [udp_pkt(17224, 17224, trdp_pd, "10.0.0.1", "10.0.0.3")]),
        ("TRDP", None, 17225, tcp_flow(40013, 17225, [trdp_md])),
    ]


def fixture_checks(work):
    path = os.path.join(work, "industrial_fixtures.pcap")
    flows = fixtures()
    live_lab.write_frames(path, [f[-1] for f in flows])
    decode_as = ["-d", "tcp.port==3672,kip", "-d", "udp.port==30501,someip"]
    live_lab.tshark_clean(path, check, decode_as)
    decoded = live_lab.tshark_layers(path, decode_as)
    rows = probe_rows(path)
    for name, layer, port, _ in flows:
        if layer:
            check(f"tshark decodes {layer} on {port}", layer in decoded.get(port, set()), True)
        row = next((r for r in rows if str(port) in (r[2], r[4])), None)
        if row is None:
            failures.append(f"no flow on port {port}")
            continue
        check(f"{name} on {port}", (row[5], row[7]), (name, "DPI"))
    # Two IEC-104 APDUs in the one segment, as tshark counts them.
    check("tshark APDUs in the IEC-104 segment", len(tshark(path, "tcp.dstport == 2404 && iec60870_104",
                                                            "iec60870_104.type")[0][0].split(",")), 2)
    # S7 PDUs counted under monitoring, against tshark's count.
    r = subprocess.run([PROBE, "classify", "--json", "-k", "S7Comm,monitoring,enable", path], capture_output=True,
                       text=True, timeout=120)
    s7 = [rec["lumo"].get("s7comm") for rec in json.loads(r.stdout) if rec.get("dst_port") == 102]
    jobs = tshark(path, "s7comm.header.rosctr == 1", "s7comm.param.func")
    check("S7 jobs counted under monitoring", s7 and (s7[0]["job"], s7[0]["setup_comm"]),
          (len(jobs), sum(1 for j in jobs if j[0] == "0xf0")))
    live_lab.damaged_copies([path], work, [PROBE, "classify"], check, seed=31, rounds=5, start=42)
    return [path]


class Lab(live_lab.VethLab):
    def __init__(self, work):
        super().__init__(work, "ind-", SERVER, CLIENT, "s0", "c0")


def main():
    live_lab.run_lab("industrial_live.", Lab, [lambda lab, work: fixture_checks(work), modbus_checks], failures,
                     "INDUSTRIAL_LIVE_KEEP")


if __name__ == "__main__":
    main()
