"""HTTP Basic logins of real clients (fixtures/http_logins.pcap, recorded by
make_http_login_fixtures.py: curl, curl whose request the stack cut right
before its Authorization line, and a client writing each header with a
send of its own) as a small MSS, a middlebox or a tap cuts and repeats
them, as `lumo_probe classify` reads them.

Nothing lost (each client segment cut at every header boundary, at every
byte, every header its own segment, the request's first piece sent again
right after itself): each copy gives the whole flow's protocol by DPI, its
user, risk 36 and with the password knob its password: a line whose every
byte was seen in order is read wherever segments begin and end, the
request's method too.

Each client segment sent again after the server acknowledged it, with
other bytes (letters' case swapped), with one byte changed at each
position of its Authorization line, or with another user's token of the
same length (the request's last segment also with new bytes after it):
the first copy's user and password stand. So for each
segment cut at every byte with its first piece sent again changed after
the server acknowledged it.

Each client segment cut at every byte with one piece lost or its first
piece sent again changed before the server acknowledged it; each client
record cut by the capture to each of its lengths; the flows at every
snapshot length: the user whole or none, likewise the password with the
knob. A snapshot length that cuts no byte of the request gives the whole
flow's login. No copy is named another protocol than HTTP (or none) and
none exports a password by default.

Crafted connections (CRAFTED) show what the client framed against what
servers answer and captures lose: a request nested in a body gives no user
whatever answered it early, when the capture has no SYN, lost or cut the
header segment that framed the body, or the framing reads two ways; a login
after a page of 1 to 30 segments, with and without the client's bare
acknowledgements, and a form body in 1 to 5 acknowledged segments are read;
a POST whose header segment was lost or cut costs a later whole request
nothing; the credentialed request's URL and final code are the flow's.
Each is read whole; the nested request's also re-cut as the fixtures are."""
import base64
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_lumo_mail_segments as seg  # noqa: E402  (the capture's reader and writer, the probe)
import test_lumo_mail_cuts as cuts  # noqa: E402  (re-cutting and snapshot lengths)

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "fixtures/http_logins.pcap")
PORT = 80
# (form, user, password): each login of the fixture.
LOGINS = [
    ("curl", "alice", "s3cret"),
    ("curl cut before Authorization", "carol", "Pw4carol"),
    ("header by header", "dave", "Pw5dave!"),
]
SESSIONS_FIXTURE = os.path.join(HERE, "fixtures/http_sessions.pcap")
# (form, bytes of the client's that tell the flow, user, password, risk 36
# by default, the credentials a body carries): the keep-alive sessions of
# SESSIONS_FIXTURE (make_http_login_fixtures.py --sessions). A session
# without a user must give none, whatever its body holds.
SESSIONS = [
    ("curl --anyauth", b"/private/any", "anyu", "Anypw31", True, None),
    ("200, then Basic", b"/private/then", "thenu", "Thenpw28", True, None),
    ("pipelined", b"/private/pipe", "pipeu", "Pipepw29", True, None),
    ("form login cut", b"/login", "formu", "Formpw55", False, None),
    ("curl --data-binary body line", b"/open/body", None, None, False, ("bodyu", "Bodypw24")),
    ("curl chunked body line", b"/open/chunked", None, None, False, ("chunku", "Chunkpw25")),
    ("message/http body", b"/open/nested", None, None, False, ("nestu", "Nestpw26")),
]
PAGES_FIXTURE = os.path.join(HERE, "fixtures/http_pages.pcap")
# The same for PAGES_FIXTURE (--pages): a page of 10 KiB, then a login on
# the same connection.
PAGES = [
    ("curl --next, a page then Basic", b"/private/next", "nextu", "Nextpw43", True, None),
    ("http.client, a page then Basic", b"/private/client", "clientu", "Clientpw44", True, None),
    ("http.client, a page then a login form", b"/open/form", "pformu", "Pformpw45", False, None),
]
# What a copy must give: the whole flow's login; its user whole or none; no
# user, password or risk 36 at all.
LOGIN, WHOLE_OR_NONE, NONE = "login", "whole or none", "none"
CHUNK = 30000
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def client_side(p):
    return p.dport == PORT


def token(user, password):
    return base64.b64encode(f"{user}:{password}".encode())


def login_of(flow):
    sent = b"".join(p.payload for p in flow if client_side(p))
    found = [login for login in LOGINS if token(*login[1:]) in sent]
    return found[0] if len(found) == 1 else None


def acking(template, seq, ack):
    """A bare acknowledgement of ack from template's side, at seq."""
    p = template.carrying(seq, b"")
    f = bytearray(p.frame)
    struct.pack_into("!I", f, p.tcp + 8, ack & 0xffffffff)
    f[p.tcp + 13] = 0x10
    return seg.Packet(p.ts, bytes(f), p.ip)


def after_ack(flow, i, again):
    """The flow with again (a copy of segment i's bytes) sent after the
    server acknowledged segment i, right after it."""
    p = flow[i]
    server = next(q for q in flow if not client_side(q) and not q.frame[q.tcp + 13] & 0x02)
    # The server's sequence number where segment i was sent: its first
    # byte after the SYN until it sent data.
    sent = [q for q in flow[:i] if not client_side(q) and q.payload]
    at = sent[-1].seq + len(sent[-1].payload) if sent else server.seq
    return flow[:i + 1] + [acking(server, at, p.seq + len(p.payload)), again] + flow[i + 1:]


def header_bounds(payload):
    """The offsets right after each line end inside the payload."""
    return [k + 1 for k in range(len(payload) - 1) if payload[k] == 0x0a]


def whole_copies(flow):
    """(what, packets, kind) copies with nothing lost or changed."""
    out = []
    data = [i for i, p in enumerate(flow) if p.payload and client_side(p)]
    for i in data:
        p, rest = flow[i], flow[i + 1:]
        n = len(p.payload)
        bounds = header_bounds(p.payload)
        if bounds:
            edges = [0] + bounds + [n]
            out.append((f"segment {i}, each header its own segment",
                        flow[:i] + [p.cut(a, b) for a, b in zip(edges, edges[1:])] + rest, LOGIN))
        for k in range(1, n):
            a, b = p.cut(0, k), p.cut(k, n)
            where = "a header boundary" if k in bounds else "byte"
            out.append((f"segment {i} cut at {where} {k}", flow[:i] + [a, b] + rest, LOGIN))
            out.append((f"segment {i} cut at {k}, its first piece again", flow[:i] + [a, a, b] + rest, LOGIN))
    out.append(("re-cut to 200 bytes", cuts.recut(flow, 200), LOGIN))
    return out


def changed_after_ack(flow, login):
    """(what, packets, kind): client segments sent again after the server
    acknowledged them, with other bytes."""
    out = []
    _, user, password = login
    mine = token(user, password)
    # Another user's token of the same length.
    other = token("m" * len(user), password)
    last = max(i for i, p in enumerate(flow) if p.payload and client_side(p))
    for i, p in enumerate(flow):
        if not (p.payload and client_side(p)):
            continue
        n = len(p.payload)
        out.append((f"segment {i} again changed after its acknowledgement",
                     after_ack(flow, i, p.carrying(p.seq, seg.other_bytes(p.payload))), LOGIN))
        if i == last:
            # New bytes past the request's end (any earlier, they would
            # take the place of the request's next bytes).
            again = p.payload.replace(mine, other) if mine in p.payload else seg.other_bytes(p.payload)
            out.append((f"segment {i} again changed after its acknowledgement, new bytes after it",
                        after_ack(flow, i, p.carrying(p.seq, again + b"X\r\n")), LOGIN))
        at = p.payload.find(mine)
        if at >= 0:
            out.append((f"segment {i} again with another user after its acknowledgement",
                         after_ack(flow, i, p.carrying(p.seq, p.payload.replace(mine, other))), LOGIN))
            line = p.payload.rfind(b"\n", 0, at) + 1
            for k in range(line, p.payload.index(b"\n", at) + 1):
                one = bytearray(p.payload)
                one[k] ^= 0x01
                out.append((f"segment {i} again after its acknowledgement, byte {k} changed",
                            after_ack(flow, i, p.carrying(p.seq, bytes(one))), LOGIN))
        for k in range(1, n):
            a, b = p.cut(0, k), p.cut(k, n)
            changed = a.carrying(a.seq, seg.other_bytes(a.payload))
            out.append((f"segment {i} cut at {k}, its first piece again changed after its acknowledgement",
                        after_ack(flow[:i] + [a, b] + flow[i + 1:], i, changed), LOGIN))
    return out


def broken_copies(flow):
    """(what, packets, kind): pieces lost, changed before the server
    acknowledged them, records and flows cut by the capture."""
    out = []
    for i, p in enumerate(flow):
        n = len(p.payload)
        if not (n and client_side(p)):
            continue
        rest = flow[i + 1:]
        for k in range(1, n):
            a, b = p.cut(0, k), p.cut(k, n)
            changed = a.carrying(a.seq, seg.other_bytes(a.payload))
            out += [(f"segment {i} cut at {k}, its first piece lost", flow[:i] + [b] + rest, WHOLE_OR_NONE),
                    (f"segment {i} cut at {k}, its second piece lost", flow[:i] + [a] + rest, WHOLE_OR_NONE),
                    (f"segment {i} cut at {k}, its first piece again changed", flow[:i] + [a, changed, b] + rest,
                     WHOLE_OR_NONE)]
        header = len(p.frame) - n
        out += [(f"segment {i}'s record cut to {k} bytes",
                 flow[:i] + [seg.Packet(p.ts, p.frame[:header + k], p.ip, len(p.frame))] + rest, WHOLE_OR_NONE)
                for k in range(n)]
    request = [p for p in flow if p.payload and client_side(p)]
    longest = max(len(p.frame) for p in flow)
    seen = set()
    for snap in range(60, longest + 1):
        cut = tuple(min(len(p.frame), snap) for p in flow)
        if cut in seen:
            continue
        seen.add(cut)
        whole = all(len(p.frame) <= snap for p in request)
        out.append((f"snapshot length {snap}", cuts.snapped(flow, snap), LOGIN if whole else WHOLE_OR_NONE))
    return out


def segment(template, seq, ack, flags, payload):
    """template's headers with payload at seq, acknowledging ack, with flags."""
    p = template.carrying(seq, payload)
    f = bytearray(p.frame)
    struct.pack_into("!I", f, p.tcp + 8, ack & 0xffffffff)
    f[p.tcp + 13] = flags
    return seg.Packet(p.ts, bytes(f), p.ip)


class Talk:
    """A crafted connection: each side's segments in turn, each
    acknowledging all the other side sent before it; the capture may miss
    a segment or keep only its first bytes."""

    def __init__(self, templates, syn=True):
        self.templates, self.next, self.packets = templates, [1000, 50000], []
        if syn:
            self.add(0, b"", flags=0x02, ack=0)
            self.add(1, b"", flags=0x12)
            self.add(0, b"")

    def add(self, side, payload, flags=None, ack=None, at=None, lost=False, kept=None):
        seq = self.next[side] if at is None else at
        flags = flags if flags is not None else 0x18 if payload else 0x10
        p = segment(self.templates[side], seq, self.next[1 - side] if ack is None else ack, flags, payload)
        if kept is not None:
            p = seg.Packet(p.ts, p.frame[:len(p.frame) - len(payload) + kept], p.ip, len(p.frame))
        if not lost:
            self.packets.append(p)
        end = (seq + len(payload) + (1 if flags & 0x02 else 0)) & 0xffffffff
        if (end - self.next[side]) & 0x80000000 == 0:
            self.next[side] = end
        return self

    def c(self, payload, **kw):
        return self.add(0, payload, **kw)

    def s(self, payload, **kw):
        return self.add(1, payload, **kw)

    def acked(self):
        """A bare acknowledgement of the client's bytes."""
        return self.s(b"")

    def answer(self, payload, pieces=1, acks=False):
        """The server's answer in pieces, the client acknowledging each
        second one when acks."""
        size = -(-len(payload) // pieces)
        for k in range(pieces):
            self.s(payload[k * size:(k + 1) * size])
            if acks and k % 2:
                self.c(b"")
        return self


HOST = b"Host: 127.0.0.1\r\nUser-Agent: steps/1.0\r\nAccept: */*\r\n"
OK = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nwelcome\n"
# A request nested in a body, and the POST that carries it.
NESTED = b"GET /private/in HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + token("nestu", "Nestpw26") + \
    b"\r\n\r\n"


def post(path, framing, body_type=b"message/http"):
    return b"POST " + path + b" HTTP/1.1\r\n" + HOST + b"Content-Type: " + body_type + b"\r\n" + framing + b"\r\n"


def basic(path, user, password, extra=b""):
    return b"GET " + path + b" HTTP/1.1\r\n" + HOST + extra + b"Authorization: Basic " + token(user, password) + \
        b"\r\n\r\n"


def page(size):
    body = (b"<p>" + b"x" * 70 + b"</p>\n") * (size // 78 + 1)
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def crafted(templates):
    """(form, user, password, risk 36, {http field: value}), what, packets,
    kind: the crafted connections."""
    out = []

    def talk(syn=True):
        return Talk(templates, syn)

    # A body that is a request: the server answers before it (nginx's 400
    # and 501), or after it.
    length = b"Content-Length: %d\r\n" % len(NESTED)
    framings = [("", length), ("two lengths, ", length + b"Content-Length: 3\r\n"),
                ("chunked then gzip, ", b"Transfer-Encoding: chunked, gzip\r\n")]
    nested = ("nested request", None, None, False, {})
    for name, framing in framings:
        head = post(b"/open/nested", framing)
        early = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        if "chunked" in name:
            early = b"HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n"
        shapes = [("whole", lambda t: t.c(head)),
                  ("no SYN", lambda t: t.c(head)),
                  ("header segment lost", lambda t: t.c(head, lost=True)),
                  ("header segment's second half lost", lambda t: t.c(head[:40]).c(head[40:], lost=True))]
        shapes += [(f"header segment snap-cut to {k}", lambda t, k=k: t.c(head, kept=k))
                   for k in (4, 40, len(head) - len(framing) - 2, len(head) - 1)]
        for what, start in shapes:
            t = talk(syn=what != "no SYN")
            start(t)
            # Answered early, the body after it (answered by a server that
            # reads it as a request), then another request.
            t.s(early).c(NESTED).s(OK).c(b"GET /next HTTP/1.1\r\n" + HOST + b"\r\n").s(OK)
            out.append((nested, f"{name}{what}, answered before the body", t.packets, NONE))
            t = talk(syn=what != "no SYN")
            start(t)
            t.c(NESTED).s(OK)
            out.append((nested, f"{name}{what}, answered after the body", t.packets, NONE))

    # A page of 1 to 30 segments, the client acknowledging them or not,
    # then a login.
    login = ("page then Basic", "pageu", "Pagepw41", True, {"url": "127.0.0.1/private/page", "code": 200})
    for pieces in (1, 2, 4, 8, 30):
        for acks in (False, True):
            t = talk().c(b"GET /open/page HTTP/1.1\r\n" + HOST + b"\r\n").answer(page(10240), pieces, acks)
            t.c(basic(b"/private/page", "pageu", "Pagepw41")).s(OK)
            out.append((login, f"a page of {pieces} segments{', acknowledged' if acks else ''}, then Basic",
                        t.packets, LOGIN))
    # The login's lines each in a segment of its own, each acknowledged.
    t = talk().c(b"GET /open/page HTTP/1.1\r\n" + HOST + b"\r\n").answer(page(4096), 8, True)
    for line in basic(b"/private/page", "pageu", "Pagepw41").split(b"\r\n")[:-1]:
        t.c(line + b"\r\n").acked()
    t.s(OK)
    out.append((login, "a page of 8 segments, acknowledged, then Basic line by line, acknowledged", t.packets, LOGIN))

    # The cap: the Authorization line in the client's 20th packet with
    # payload is read, in its 21st not.
    for nth in (20, 21):
        t = talk().c(b"GET /open/page HTTP/1.1\r\n" + HOST + b"\r\n").answer(page(4096), 4, True)
        lines = basic(b"/private/page", "pageu", "Pagepw41").split(b"\r\n")
        pads = [b"X-Pad: %d" % k for k in range(nth - 2 - (len(lines) - 3))]
        for line in lines[:-3] + pads + lines[-3:-1]:
            t.c(line + b"\r\n").acked()
        t.s(OK)
        out.append((login, f"Basic in the client's packet {nth}", t.packets, LOGIN if nth <= 20 else NONE))

    # A form body in 1 to 5 acknowledged segments.
    form = b"username=formu&password=Formpw55"
    for pieces in (1, 2, 3, 5):
        t = talk().c(post(b"/login", b"Content-Length: %d\r\n" % len(form), b"application/x-www-form-urlencoded"))
        t.acked()
        size = -(-len(form) // pieces)
        for k in range(pieces):
            t.c(form[k * size:(k + 1) * size]).acked()
        t.s(OK)
        out.append((("form login", "formu", "Formpw55", False, {}), f"form body in {pieces} acknowledged segments",
                    t.packets, LOGIN))

    # A POST whose header segment was lost or cut, answered before its
    # body; then a whole GET with Basic.
    after = ("after a damaged POST", "afteru", "Afterpw7", True, {"url": "127.0.0.1/private/after", "code": 200})
    head = post(b"/upload", b"Content-Length: 20\r\n", b"text/plain")
    refused = b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"
    damage = [("lost", lambda t: t.c(head, lost=True)),
              ("cut, its second piece lost", lambda t: t.c(head[:30]).c(head[30:], lost=True)),
              ("snap-cut", lambda t: t.c(head, kept=50))]
    for what, start in damage:
        for body in (True, False):
            t = talk()
            start(t)
            t.s(refused)
            if body:
                t.c(b"a=1&b=2&c=3&d=4&e=56")
            t.c(basic(b"/private/after", "afteru", "Afterpw7")).s(OK)
            # With no body between the answer and the GET, the capture is the
            # one of a body's request that a server answered: no user.
            out.append((after, f"POST header segment {what}, answered before {'its body' if body else 'one was sent'}",
                        t.packets, LOGIN if body else NONE))
    # A piece of a body sent again, the same bytes, before its
    # acknowledgement.
    t = talk().c(head).acked()
    at = t.next[0]
    t.c(b"a=1&b=2&c").c(b"a=1&b", at=at).c(b"=3&d=4&e=56").s(OK)
    t.c(basic(b"/private/after", "afteru", "Afterpw7")).s(OK)
    out.append((after, "a body's piece again, the same bytes", t.packets, LOGIN))

    # A 401, then the request again with Basic; a login answered 100
    # Continue, then 200.
    retry = ("401 then Basic", "retryu", "Retrypw9", True, {"url": "127.0.0.1/private/retry", "code": 200})
    t = talk().c(b"GET /private/first HTTP/1.1\r\n" + HOST + b"\r\n").s(refused)
    t.c(basic(b"/private/retry", "retryu", "Retrypw9")).s(OK)
    out.append((retry, "401, then the request again with Basic", t.packets, LOGIN))
    expect = ("100 Continue", "contu", "Contpw10", True, {"url": "127.0.0.1/private/cont", "code": 200})
    t = talk().c(basic(b"/private/cont", "contu", "Contpw10",
                       b"Content-Length: 4\r\nExpect: 100-continue\r\n").replace(b"GET", b"PUT", 1))
    t.s(b"HTTP/1.1 100 Continue\r\n\r\n").c(b"data").s(OK)
    out.append((expect, "Expect: 100-continue answered 100, then 200", t.packets, LOGIN))

    # A capture starting inside a request's header lines.
    t = talk(syn=False).c(b"*\r\nAuthorization: Basic " + token("midu", "Midpw11") + b"\r\n\r\n").s(OK)
    out.append((("inside header lines", None, None, False, {}), "a capture starting at '*\\r\\n'", t.packets, NONE))
    return out


def session_of(flow, sessions):
    sent = b"".join(p.payload for p in flow if client_side(p))
    found = [s for s in sessions if s[1] in sent]
    return found[0] if len(found) == 1 else None


def copies_of(fixture, flow):
    """(login, what, packets, kind) copies of a flow of fixture, login being
    (form, user, password, risk 36 by default); None when the flow is not
    one the test knows."""
    if fixture == FIXTURE:
        found = login_of(flow)
        if found is None:
            return None
        login, planted = found + (True,), None
        if found[0] == "curl cut before Authorization":
            # The fixture shows what it is for.
            check("a client segment begins with the Authorization line",
                  any(client_side(p) and p.payload.startswith(b"Authorization:") for p in flow), True)
    else:
        found = session_of(flow, PAGES if fixture == PAGES_FIXTURE else SESSIONS)
        if found is None:
            return None
        form, _, user, password, risk, planted = found
        login = (form, user, password, risk)
    variants = [("whole", flow, LOGIN)] + whole_copies(flow) + changed_after_ack(flow, ("",) + planted if planted else login[:3])
    variants += broken_copies(flow)
    # A session without a user gives none, whatever was cut or lost.
    return [(login, what, c, NONE if planted else kind) for what, c, kind in variants]


def main():
    copies = []
    header = endian = None
    for fixture in (FIXTURE, SESSIONS_FIXTURE, PAGES_FIXTURE):
        if not os.path.exists(fixture):
            print(f"FAIL: no {fixture}: make it with make_http_login_fixtures.py", file=sys.stderr)
            sys.exit(1)
        header, endian, packets = seg.read_pcap(fixture)
        flows = {}
        for p in packets:
            flows.setdefault(p.sport if client_side(p) else p.dport, []).append(p)
        for flow in flows.values():
            found = copies_of(fixture, flow)
            if found is None:
                failures.append(f"a flow of {os.path.basename(fixture)} from port {flow[0].sport} is none the test knows")
                continue
            copies += found
    # The crafted connections take the real ones' headers.
    templates = [next(p for p in packets if p.payload and client_side(p)),
                 next(p for p in packets if p.payload and not client_side(p))]
    made = crafted(templates)
    copies += made
    # The nested request (one framing), answered before and after its body,
    # re-cut: no copy gives its user. (Without a SYN, a copy starting at a
    # header line's end may pass for a WebSocket frame: not re-cut here.)
    for login, what, packets, kind in made:
        if login[0] == "nested request" and not what.startswith(("two lengths", "chunked", "no SYN")):
            copies += [(login, f"{what}, {how}", c, NONE) for how, c, _ in whole_copies(packets) + broken_copies(packets)]

    lines, records, knob = {}, {}, {}
    with tempfile.TemporaryDirectory(prefix="lumo_http_cuts.") as tmp:
        path = os.path.join(tmp, "copies.pcap")
        for start in range(0, len(copies), CHUNK):
            seg.write_pcap(path, header, endian, [(login, what, c) for login, what, c, _ in copies[start:start + CHUNK]])
            for line in seg.probe("classify", path).decode("latin-1").split("\n")[:-1]:
                f = line.split("\t")
                if len(f) < 10 or not f[2].isdigit():
                    failures.append(f"a text line that is no record: {line[:120]!r}")
                    continue
                lines[start + int(f[2])] = (f[5], f[7], "36" in f[8].split(","))
            for got, options in ((records, ()), (knob, seg.KNOB)):
                for port, r in seg.records(seg.probe("classify", "--json", *options, path)).items():
                    got[start + port] = r

    for n, (login, what, _, kind) in enumerate(copies):
        form, user, password, risk36 = login[:4]
        client = 20000 + n
        label = f"{form}, {what}"
        proto, confidence, risk = lines.get(client, ("", "", False))
        http = records.get(client, {}).get("lumo", {}).get("http", {})
        got_password = knob.get(client, {}).get("lumo", {}).get("http", {}).get("password")
        if proto not in ("HTTP", "Unknown", ""):
            check(f"{label}: protocol", proto, "HTTP")
        if http.get("password"):
            check(f"{label}: password by default", http.get("password"), None)
        if kind == LOGIN:
            check(f"{label}: protocol, confidence, user, risk 36, password with the knob",
                  (proto, confidence, http.get("username"), risk, got_password),
                  ("HTTP", "DPI", user, risk36, password))
            fields = login[4] if len(login) > 4 else {}
            check(f"{label}: {', '.join(fields)}", {k: http.get(k) for k in fields}, fields)
        elif kind == NONE:
            check(f"{label}: user, risk 36, password with the knob", (http.get("username"), risk, got_password),
                  (None, False, None))
        elif http.get("username") not in (None, "", user) or got_password not in (None, "", password):
            check(f"{label}: user, password with the knob", (http.get("username"), got_password), (user, password))
    if failures:
        print(f"{len(failures)} failures of {len(copies)} copies")
        print("\n".join(failures[:60]))
        sys.exit(1)
    print(f"http cuts: {len(copies)} copies ok")


if __name__ == "__main__":
    main()
