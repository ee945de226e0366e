"""liblumo's serializer against an independent model written from the format
description: random item sequences must give the same TLV bytes as the
Python encoder below; their JSON must load (json module) to the same data;
TLV re-encoded by the deserializer (into JSON and into TLV) must load to the
same data again; CSV with separators, quotes and line ends in its values must
read back with the csv module."""
import csv
import io
import json
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumocheck import Failures, run  # noqa: E402

MAX = 65535


# ---- the model -----------------------------------------------------------

def digit_key(key):
    """A counted key of ASCII digits only (the empty key too) is a number."""
    if all(0x30 <= c <= 0x39 for c in key):
        v = int(key) if key else 0
        if v <= 0xffffffff:
            return v
    return None


def tlv_key(key):
    if isinstance(key, int):
        for t, n in ((2, 1), (3, 2), (4, 4)):
            if key < 1 << (8 * n):
                return t, key.to_bytes(n, "big")
    return 11, len(key).to_bytes(2, "big") + key


def tlv_value(kind, v):
    if kind == "u":
        for t, n in ((2, 1), (3, 2), (4, 4), (5, 8)):
            if v < 1 << (8 * n):
                return t, v.to_bytes(n, "big")
    if kind == "i":
        for t, n in ((6, 1), (7, 2), (8, 4), (9, 8)):
            if -(1 << (8 * n - 1)) <= v < 1 << (8 * n - 1):
                return t, v.to_bytes(n, "big", signed=True)
    if kind == "f":
        return 10, struct.pack("<f", v)
    if kind == "s":
        return 11, len(v).to_bytes(2, "big") + v
    return None, None  # booleans: no TLV form


def utf8_len(b, i):
    c, left = b[i], len(b) - i
    cont = lambda k: left > k and 0x80 <= b[i + k] <= 0xbf  # noqa: E731
    if 0xc2 <= c <= 0xdf:
        return 2 if cont(1) else 0
    if 0xe0 <= c <= 0xef:
        if not (cont(1) and cont(2)) or (c == 0xe0 and b[i + 1] < 0xa0) or (c == 0xed and b[i + 1] >= 0xa0):
            return 0
        return 3
    if 0xf0 <= c <= 0xf4:
        if not (cont(1) and cont(2) and cont(3)) or (c == 0xf0 and b[i + 1] < 0x90) or (c == 0xf4 and b[i + 1] >= 0x90):
            return 0
        return 4
    return 0


def json_text(b):
    """The string a JSON reader sees: well-formed UTF-8 kept, any other byte
    from 0x80 up replaced by U+FFFD one byte at a time."""
    out, i = [], 0
    while i < len(b):
        c = b[i]
        if c < 0x80:
            out.append(chr(c))
            i += 1
            continue
        n = utf8_len(b, i)
        if n:
            out.append(b[i:i + n].decode("utf-8"))
            i += n
        else:
            out.append("\ufffd")
            i += 1
    return "".join(out)


def model_value(kind, v):
    if kind == "f":
        return round(v, 3)
    if kind == "s":
        return json_text(v)
    if kind == "b":
        return bool(v)
    return v


class Model:
    """Builds the expected TLV bytes and the expected data of a sequence."""

    def __init__(self):
        self.tlv = bytearray(b"\x01\x01")
        self.records, self.current, self.stack = [], [], []

    def item(self, key, kind, v):
        t, vb = tlv_value(kind, v)
        if t is None:
            return -1
        if key is not None:
            kt, kb = tlv_key(key)
        else:
            kt, kb = 0, b""
        self.tlv += bytes([kt << 4 | t]) + kb + vb
        data = model_value(kind, v)
        jkey = str(key) if isinstance(key, int) else json_text(key) if key is not None else None
        self.current.append(data if jkey is None else (jkey, data))
        return 0

    def open(self, name, is_list):
        self.tlv += bytes([14 if is_list else 12]) + len(name).to_bytes(2, "big") + name
        self.stack.append((json_text(name), is_list, self.current))
        self.current = []

    def close(self):
        name, is_list, parent = self.stack.pop()
        self.tlv += bytes([15 if is_list else 13])
        value = list(self.current) if is_list else self.current
        parent.append((name, value if is_list else ("obj", value)))
        self.current = parent

    def end(self):
        self.tlv += b"\x01"
        self.records.append(self.current)
        self.current = []


def normalize(items):
    """Turns the model's (key, value) pairs into what json.loads gives with
    object_pairs_hook=list."""
    out = []
    for it in items:
        if isinstance(it, tuple):
            k, v = it
            if isinstance(v, tuple) and v[0] == "obj":
                v = normalize(v[1])
            elif isinstance(v, list):
                v = [normalize([x])[0] if isinstance(x, tuple) else x for x in v]
            out.append([k, v])
        else:
            out.append(it)
    return out


def as_pairs(obj):
    if isinstance(obj, list) and all(isinstance(p, tuple) and len(p) == 2 for p in obj):
        return [[k, as_pairs(v)] for k, v in obj]
    if isinstance(obj, list):
        return [as_pairs(x) for x in obj]
    if isinstance(obj, float):
        return round(obj, 3)
    return obj


def load_json(text, multiline=False):
    hook = dict(object_pairs_hook=lambda pairs: [(k, v) for k, v in pairs])
    if multiline:
        return [as_pairs(json.loads(part, **hook)) for part in text.split("\n\n") if part.strip()]
    data = json.loads(text, **hook)
    if isinstance(data, list) and data and all(isinstance(r, list) and all(isinstance(p, tuple) for p in r) for r in data):
        return [as_pairs(r) for r in data]
    return [as_pairs(data)]


def decode_tlv(b):
    """A TLV reader from the same description, for re-encoded buffers."""
    assert b[0] == 1, "layout version"
    i, records, stack, cur = 2, [], [], []

    def take(t):
        nonlocal i
        size = {2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 2, 8: 4, 9: 8, 10: 4}.get(t)
        if size is None:
            n = int.from_bytes(b[i:i + 2], "big")
            raw = b[i + 2:i + 2 + n]
            i += 2 + n
            return raw
        raw = b[i:i + size]
        i += size
        if t in (2, 3, 4, 5):
            return int.from_bytes(raw, "big")
        if t in (6, 7, 8, 9):
            return int.from_bytes(raw, "big", signed=True)
        return round(struct.unpack("<f", raw)[0], 3)

    while i < len(b):
        tb = b[i]
        i += 1
        kt, vt = tb >> 4, tb & 15
        if vt == 1:
            records.append(cur)
            cur = []
        elif vt in (12, 14):
            stack.append((json_text(take(11)), vt == 14, cur))
            cur = []
        elif vt in (13, 15):
            name, is_list, parent = stack.pop()
            parent.append([name, cur])
            cur = parent
        else:
            key = take(kt) if kt else None
            val = take(vt)
            if vt == 11:
                val = json_text(val)
            in_list = bool(stack) and stack[-1][1]
            if key is None or in_list:  # list elements are written without keys in JSON
                cur.append(val)
            else:
                cur.append([str(key) if isinstance(key, int) else json_text(key), val])
    return records


# ---- random sequences -----------------------------------------------------

def rand_bytes(rnd, n):
    pool = [b"a", b"Z", b"7", b",", b"\"", b"\\", b"/", b"\n", b"\r", b"\t", b" ", b"\x00", b"\x7f", b"\xc3\xa9",
            b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xc3", b"\xff", b"\xed\xa0\x80", b"\xe0\x80", b";"]
    return b"".join(rnd.choice(pool) for _ in range(n))[:n * 2]


def rand_key(rnd):
    r = rnd.random()
    if r < 0.3:
        return rnd.choice([0, 1, 255, 256, 65535, 65536, 0xffffffff, rnd.randrange(1 << 32)]), None
    if r < 0.45:
        text = "".join(rnd.choice("0123456789") for _ in range(rnd.randrange(0, 4))).encode()
        return None, text
    return None, rand_bytes(rnd, rnd.randrange(1, 12))


def rand_value(rnd, kind):
    if kind == "u":
        return rnd.choice([0, 255, 256, 65535, 65536, 0xffffffff, 1 << 32, (1 << 64) - 1, rnd.randrange(1 << 40)])
    if kind == "i":
        return rnd.choice([-1, -128, -129, 127, 128, -32768, -32769, 32767, 1 << 31, -(1 << 31), -(1 << 40), rnd.randrange(-(1 << 50), 1 << 50)])
    if kind == "f":
        return round(rnd.uniform(-1000, 1000), 2)
    if kind == "b":
        return rnd.randrange(2)
    return rand_bytes(rnd, rnd.choice([0, 1, 5, 40]))


OPS = {("n", "u"): "u32u64", ("n", "i"): "u32i64", ("n", "f"): "u32f", ("n", "s"): "u32str", ("n", "b"): "u32bool",
       ("s", "u"): "stru64", ("s", "i"): "stri64", ("s", "f"): "strf", ("s", "s"): "strstr", ("s", "b"): "strbool"}


def hx(b):
    return b.hex() if b else "-"


def sequence(rnd, flat, with_bool=True):
    """Item lines for the harness and the model that expects them."""
    m, lines = Model(), []
    kinds = "uifs" + ("b" if with_bool else "")
    for _ in range(rnd.randrange(1, 4)):
        depth = 0
        for _ in range(rnd.randrange(1, 10)):
            r = rnd.random()
            in_list = bool(m.stack) and m.stack[-1][1]
            if not flat and r < 0.1 and depth < 3 and not in_list:
                name = rand_bytes(rnd, rnd.randrange(1, 6))
                is_list = rnd.random() < 0.5
                lines.append(("list " if is_list else "block ") + hx(name))
                m.open(name, is_list)
                depth += 1
                continue
            if not flat and r < 0.2 and depth:
                lines.append("endlist" if m.stack[-1][1] else "endblock")
                m.close()
                depth -= 1
                continue
            kind = rnd.choice(kinds)
            num, text = rand_key(rnd)
            v = rand_value(rnd, kind)
            vtext = hx(v) if kind == "s" else str(v)
            if num is not None:
                lines.append("%s %d %s" % (OPS[("n", kind)], num, vtext))
                key = num
            else:
                lines.append("%s %s %s" % (OPS[("s", kind)], hx(text), vtext))
                d = digit_key(text)
                key = d if d is not None else text
            if in_list:
                key = None
                # list items keep their keys in TLV only
                t, vb = tlv_value(kind, v)
                if t is None:
                    m.current.append(None)
                    continue
                kt, kb = tlv_key(num if num is not None else (d if d is not None else text))
                m.tlv += bytes([kt << 4 | t]) + kb + vb
                m.current.append(model_value(kind, v))
                continue
            m.item(key, kind, v)
        while depth:
            lines.append("endlist" if m.stack[-1][1] else "endblock")
            m.close()
            depth -= 1
        lines.append("eor")
        m.end()
    return lines, m


def main():
    rnd = random.Random(2023)
    f = Failures()
    for n in range(50):
        lines, m = sequence(rnd, flat=False, with_bool=False)
        script = ("\n".join(lines) + "\n").encode()
        tlv, err = run("serialize", "tlv", data=script)
        f.check(tlv == bytes(m.tlv), "case %d: TLV differs\n  ops %s\n  got  %s\n  want %s" % (n, lines, tlv.hex(), bytes(m.tlv).hex()))
        f.check(set(err.split()) <= {"0"}, "case %d: TLV writers failed: %s" % (n, err.split()))
        want = [normalize(r) for r in m.records]
        for fmt in ("json", "json-multiline"):
            text, _ = run("serialize", fmt, data=script)
            try:
                got = load_json(text.decode("utf-8"), multiline=fmt != "json")
                f.check(got == want, "case %d: %s loads to other data\n  %s\n  %s" % (n, fmt, got, want))
            except ValueError as e:
                f.check(False, "case %d: %s does not load: %s\n%r" % (n, fmt, e, text))
        again, _ = run("reencode", "json", data=tlv)
        try:
            f.check(load_json(again.decode("utf-8")) == want, "case %d: TLV re-encoded as JSON differs" % n)
        except ValueError as e:
            f.check(False, "case %d: re-encoded JSON does not load: %s" % (n, e))
        retlv, _ = run("reencode", "tlv", data=tlv)
        f.check(decode_tlv(retlv) == want, "case %d: TLV re-encoded as TLV reads back differently" % n)

    # Booleans have no TLV form: those items fail and write nothing.
    script = b"u32u32 1 2\nu32bool 3 1\nstrbool 6162 0\nu32u32 4 5\neor\n"
    tlv, err = run("serialize", "tlv", data=script)
    f.check(tlv == bytes.fromhex("0101220102") + bytes.fromhex("220405") + b"\x01", "TLV booleans: %s" % tlv.hex())
    f.check(err.split() == ["0", "-1", "-1", "0", "0"], "TLV boolean results: %s" % err.split())

    # Values of 65,536 bytes and more are refused whole, in every format.
    big = "u32str 9 " + "41" * 65536 + "\n"
    for fmt in ("tlv", "json", "csv"):
        out, err = run("serialize", fmt, data=(big + "u32u32 1 2\neor\n").encode())
        f.check(err.split()[0] == "-1" and b"AAAA" not in out, "%s took a 65,536-byte value" % fmt)

    # CSV: values with separators, quotes and line ends read back whole.
    for n in range(30):
        keys = []
        for k in range(rnd.randrange(1, 6)):
            keys.append(rand_bytes(rnd, rnd.randrange(1, 5)) + b"k%d" % k)
        rows, lines = [], []
        for _ in range(rnd.randrange(1, 4)):
            row = []
            for k in keys:
                kind = rnd.choice("uisb")
                v = rand_value(rnd, kind)
                lines.append("%s %s %s" % (OPS[("s", kind)], hx(k), hx(v) if kind == "s" else str(v)))
                row.append({"u": str(v), "i": str(v), "b": "true" if v else "false"}.get(kind, v.decode("latin-1") if kind == "s" else ""))
            lines.append("eor")
            rows.append(row)
        script = ("\n".join(lines) + "\n").encode()
        body, _ = run("serialize", "csv", data=script)
        header, _ = run("csv-header", data=script)
        got_header = next(csv.reader(io.StringIO(header.decode("latin-1"), newline="")))
        f.check(got_header == [k.decode("latin-1") for k in keys], "csv %d: header %r" % (n, got_header))
        # A record of one empty field is an empty line, which readers return as [].
        got_rows = [r or [""] for r in csv.reader(io.StringIO(body.decode("latin-1"), newline=""))]
        f.check(got_rows == rows, "csv %d: rows\n  %r\n  %r" % (n, got_rows, rows))
    return f.finish("serializer")


if __name__ == "__main__":
    sys.exit(main())
