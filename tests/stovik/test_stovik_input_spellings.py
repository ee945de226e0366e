#!/usr/bin/python3
"""One capture, one record set: the same 3,000 records (UDP, TCP and ICMP,
two of them with 0 captured bytes) recorded with the same per-packet option
store the same files, byte for byte, and end with the same totals, whether
the input is named as a file, a "pcap:" file, a FIFO, a "pcap:" FIFO,
standard input ("-", "pcap:-", /dev/stdin, "pcap:/dev/stdin"). The "pcap:FILE" run is
the reference, and its records are checked against an independent oracle:
tcpdump for the filter, the input's own records cut, stripped or sampled as
the option says for the others. Records of 0 captured bytes are counted and
said on every spelling, never stored (no reader of a stored file can return
one). Standard input that is closed is said as such, not tried as a
device.

The per-packet options act in their order on the packet as captured: a
filter (-f, -F) written for the captured packet keeps what tcpdump keeps
before -Y cuts its front, and a byte-swapped loopback capture's family word
is turned before the cut, never bytes behind it. Standard input and an
inherited descriptor are read as the descriptor they are, a socket too;
a descriptor the recorder was not started with is said to be not open."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from feedtraffic import packet  # noqa: E402
from runcheck import HEAD, STOVIK, check, run_fed, scratch, stored, verdict  # noqa: E402

COUNT = 3000
EMPTY = (1000, 2000)  # records with 0 captured bytes; -y 3 keeps the second


def capture():
    """(time, captured bytes, wire length) of every record: 10 ms apart,
    padded to varied lengths."""
    recs = []
    for i in range(COUNT):
        p = packet(i) + bytes(i % 300)
        recs.append(((1700000000 + i // 100, (i % 100) * 10000), b"" if i in EMPTY else p, len(p)))
    return recs


def image(recs):
    return HEAD + b"".join(struct.pack("<IIII", t[0], t[1], len(d), w) + d for t, d, w in recs)


def records_of(data):
    """(time, bytes, wire) of the records of a pcap image (our own files:
    little-endian, microseconds)."""
    out, off = [], 24
    while off + 16 <= len(data):
        s, f, cap, wire = struct.unpack_from("<IIII", data, off)
        out.append(((s, f), data[off + 16:off + 16 + cap], wire))
        off += 16 + cap
    return out


def stored_records(files):
    return [r for name in sorted(files) for r in records_of(files[name])]


def totals(log, device):
    lines = [line.split("] [pcap] ", 1)[1] for line in log.splitlines() if f"[{device}] [pcap] Total stats" in line]
    return lines[-1] if lines else None


def run(tmp, name, device, options, data):
    """The recorder on DEVICE fed DATA through its FIFO or standard input."""
    stdin = device in ("-", "pcap:-", "/dev/stdin", "pcap:/dev/stdin")
    fed = stdin or "fifo" in device
    return run_fed(tmp, name, device, ["-N", "700", "-u", "root", *options], [data] if fed else None, stdin=stdin)


def l4_offset(d):
    return 14 + (d[14] & 15) * 4


def expected(recs, options, tmp, src):
    """The records the option must leave, from the input's own, the totals
    and the records of 0 captured bytes said."""
    if options[:1] == ["-y"]:
        recs = recs[2::3]
    kept = [r for r in recs if r[1]]
    received, filtered = len(recs), 0
    if options[:1] == ["-0"]:
        cut = (lambda d: 14) if options[1] == "2" else l4_offset
        kept = [(t, d[:cut(d)], w) for t, d, w in kept]
    elif options[:1] == ["-Y"]:
        kept = [(t, d[14:], w - 14) for t, d, w in kept]
    elif options[:1] == ["-f"]:
        out = os.path.join(tmp, "tcpdump.pcap")
        subprocess.run(["tcpdump", "-r", src, "-w", out, *options[1:]], capture_output=True, check=True)
        with open(out, "rb") as f:
            kept = [r for r in records_of(f.read()) if r[1]]
        filtered = len([r for r in recs if r[1]]) - len(kept)
    totals = f"Total stats: {received} pkts rcvd/{filtered} pkts filtered/0 pkts dropped [0.0%]"
    return kept, totals, f"Not stored: {len([r for r in recs if not r[1]])} records of 0 captured bytes"


def spellings(src, fifo):
    return [src, fifo, "pcap:" + fifo, "-", "pcap:-", "/dev/stdin", "pcap:/dev/stdin"]


def tcpdump_records(src, tmp, *expression):
    """The records of SRC as tcpdump reads them, those EXPRESSION keeps."""
    out = os.path.join(tmp, "tcpdump.pcap")
    subprocess.run(["tcpdump", "-r", src, "-w", out, *expression], capture_output=True, check=True)
    with open(out, "rb") as f:
        data = f.read()
    swapped = data[:4] == struct.pack(">I", 0xA1B2C3D4)
    fmt, out_recs, off = (">IIII" if swapped else "<IIII"), [], 24
    while off + 16 <= len(data):
        s, f, cap, wire = struct.unpack_from(fmt, data, off)
        out_recs.append(((s, f), data[off + 16:off + 16 + cap], wire))
        off += 16 + cap
    return out_recs


def same_everywhere(tmp, tag, data, src, fifo, options, want, received):
    """Every spelling of the input stores WANT under OPTIONS, with the
    totals of RECEIVED records less WANT's."""
    totals_want = f"Total stats: {received} pkts rcvd/{received - len(want)} pkts filtered/0 pkts dropped [0.0%]"
    opt = " ".join(options)
    for j, device in enumerate(["pcap:" + src, *spellings(src, fifo)]):
        rc, log, files = run(tmp, f"{tag}_{j}", device, options, data)
        got = stored_records(files)
        shown = device.replace(src, "FILE").replace(fifo, "FIFO")
        check(rc == 0 and got == want and totals(log, device) == totals_want,
              f"{opt}, -i {shown}: status {rc}, {len(got)} records, the {len(want)} the oracle keeps less the cut: "
              f"{got == want}, {totals(log, device)}", log)


def filter_before_strip(tmp):
    """Three Ethernet/IPv4/UDP packets and an ARP request, -Y 14 with a
    filter written for the Ethernet frame: the filter decides on the frame
    as captured, then 14 bytes are cut from what it kept."""
    arp = (bytes.fromhex("ffffffffffff020000000001") + b"\x08\x06" +
           struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, bytes.fromhex("020000000001"), bytes([10, 0, 0, 1]),
                       bytes(6), bytes([10, 0, 0, 2])))
    recs = [((1700000000, k * 1000), p, len(p)) for k, p in enumerate([packet(0), packet(1), arp, packet(5)])]
    data = image(recs)
    src, fifo = os.path.join(tmp, "udp.pcap"), os.path.join(tmp, "udp_fifo")
    with open(src, "wb") as f:
        f.write(data)
    os.mkfifo(fifo)
    for k, (flag, expression) in enumerate([("-f", "udp"), ("-f", "ip"), ("-F", "udp"), ("-f", "ip[0]=0x45")]):
        want = [(t, d[14:], w - 14) for t, d, w in tcpdump_records(src, tmp, expression)]
        check(len(want) == 3, f"{flag} {expression}: tcpdump keeps the 3 UDP packets of the input")
        same_everywhere(tmp, f"filtered{k}", data, src, fifo, ["-Y", "14", flag, expression], want, len(recs))


def loopback_swapped(tmp):
    """A big-endian capture of link type 0 (loopback): the 4-byte family
    leads each packet in its writer's byte order, and our files hold it in
    ours. -Y cuts the family turned, so the IP packet behind it is stored
    as captured."""
    head = struct.pack(">IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 0)
    pkts = [struct.pack(">I", socket.AF_INET) + packet(i)[14:] for i in (0, 2, 4)]
    data = head + b"".join(struct.pack(">IIII", 1700000000, k * 1000, len(p), len(p)) + p
                           for k, p in enumerate(pkts))
    src, fifo = os.path.join(tmp, "loop.pcap"), os.path.join(tmp, "loop_fifo")
    with open(src, "wb") as f:
        f.write(data)
    os.mkfifo(fifo)
    read = tcpdump_records(src, tmp)
    ours = struct.pack("<I", socket.AF_INET)
    for k, strip in enumerate([0, 4, 2]):
        want = [(t, (ours + d[4:])[strip:], w - strip) for t, d, w in read]
        same_everywhere(tmp, f"loop{k}", data, src, fifo, ["-Y", str(strip)] if strip else [], want, len(read))


def run_on_socket(tmp, name, device, data, inherited=False):
    """The recorder on DEVICE with a socket as its standard input, or as a
    descriptor it inherits (N in DEVICE), DATA written into the socket's
    other end."""
    store = os.path.join(tmp, name)
    os.mkdir(store)
    os.chmod(store, 0o1777)
    ours, theirs = socket.socketpair()
    with open(store + ".log", "w+") as log:
        if not inherited:
            p = subprocess.Popen([STOVIK, "-i", device, "-o", store, "-N", "700", "-u", "root"], stdin=theirs.fileno(),
                                 stdout=log, stderr=subprocess.STDOUT)
        else:
            fd = os.dup(theirs.fileno())
            p = subprocess.Popen([STOVIK, "-i", device.replace("N", str(fd)), "-o", store, "-N", "700", "-u", "root"],
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, pass_fds=(fd,))
            os.close(fd)
        theirs.close()

        def feed():
            try:
                ours.sendall(data)
                ours.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=feed, daemon=True)
        t.start()
        try:
            rc = p.wait(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            rc = p.wait()
        ours.close()
        t.join(5)
        log.seek(0)
        return rc, log.read(), stored(store)


def descriptors(tmp, data, ref):
    """Standard input (or an inherited descriptor) that is a socket is read
    as "-" reads it; a descriptor the recorder was not started with is not
    taken for one it opened itself."""
    for j, device in enumerate(["-", "pcap:-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "pcap:/dev/stdin"]):
        rc, log, files = run_on_socket(tmp, f"socket{j}", device, data)
        check(rc == 0 and files == ref, f"-i {device}, standard input a socket: status {rc}, the same {len(files)} "
              f"files as -i pcap:FILE: {files == ref}", log)
    for j, device in enumerate(["/proc/self/fd/N", "pcap:/dev/fd/N"]):
        rc, log, files = run_on_socket(tmp, f"socketfd{j}", device, data, inherited=True)
        check(rc == 0 and files == ref, f"-i {device}, N an inherited socket: status {rc}, the same "
              f"{len(files)} files as -i pcap:FILE: {files == ref}", log)
    for n in range(3, 10):
        device = f"/proc/self/fd/{n}" if n % 2 else f"pcap:/dev/fd/{n}"
        r = subprocess.run([STOVIK, "-i", device, "-o", os.path.join(tmp, f"closed{n}"), "-u", "root"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        check(r.returncode == 1 and f"Unable to read {device}: descriptor {n} is not open" in r.stdout and
              not stored(os.path.join(tmp, f"closed{n}")),
              f"-i {device}, descriptor {n} not open: status {r.returncode}, said, nothing stored", r.stdout)


def main():
    if not shutil.which("tcpdump"):
        print("tcpdump is not installed")
        return 77
    recs = capture()
    data = image(recs)
    tmp, src, fifo = scratch("stovik_spellings_", data)
    try:
        refs = []
        for k, options in enumerate([[], ["-0", "3"], ["-0", "2"], ["-y", "3"], ["-Y", "14"], ["-f", "udp"]]):
            opt = " ".join(options) or "no option"
            want, want_totals, empty_said = expected(recs, options, tmp, src)
            rc, log, ref = run(tmp, f"ref{k}", "pcap:" + src, options, data)
            check(rc == 0 and stored_records(ref) == want and totals(log, "pcap:" + src) == want_totals and
                  empty_said in log,
                  f"{opt}, -i pcap:FILE: status {rc}, {len(stored_records(ref))} of {len(want)} records as the "
                  f"oracle has them, {totals(log, 'pcap:' + src)}, the empty records said", log)
            refs.append(ref)
            for j, device in enumerate(spellings(src, fifo)):
                rc, log, files = run(tmp, f"run{k}_{j}", device, options, data)
                shown = device.replace(src, "FILE").replace(fifo, "FIFO")
                check(rc == 0 and files == ref and totals(log, device) == want_totals and empty_said in log,
                      f"{opt}, -i {shown}: status {rc}, the same {len(files)} files as -i pcap:FILE: {files == ref}, "
                      f"{totals(log, device)}", log)

        for device in ("-", "pcap:/dev/stdin"):
            r = subprocess.run([STOVIK, "-i", device, "-o", os.path.join(tmp, "closed"), "-u", "root"],
                               preexec_fn=lambda: os.close(0), capture_output=True, text=True, timeout=60)
            check(r.returncode == 1 and f"Unable to read standard input ({device}): it is closed" in r.stdout and
                  "kernel module" not in r.stdout,
                  f"-i {device} with standard input closed: status {r.returncode}, said, no device tried", r.stdout)

        filter_before_strip(tmp)
        loopback_swapped(tmp)
        descriptors(tmp, data, refs[0])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
