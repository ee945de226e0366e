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
device."""
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from feedtraffic import packet  # noqa: E402
from runcheck import HEAD, STOVIK, check, run_fed, scratch, verdict  # noqa: E402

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


def main():
    if not shutil.which("tcpdump"):
        print("tcpdump is not installed")
        return 77
    recs = capture()
    data = image(recs)
    tmp, src, fifo = scratch("stovik_spellings_", data)
    try:
        spellings = [src, fifo, "pcap:" + fifo, "-", "pcap:-", "/dev/stdin", "pcap:/dev/stdin"]
        for k, options in enumerate([[], ["-0", "3"], ["-0", "2"], ["-y", "3"], ["-Y", "14"], ["-f", "udp"]]):
            opt = " ".join(options) or "no option"
            want, want_totals, empty_said = expected(recs, options, tmp, src)
            rc, log, ref = run(tmp, f"ref{k}", "pcap:" + src, options, data)
            check(rc == 0 and stored_records(ref) == want and totals(log, "pcap:" + src) == want_totals and
                  empty_said in log,
                  f"{opt}, -i pcap:FILE: status {rc}, {len(stored_records(ref))} of {len(want)} records as the "
                  f"oracle has them, {totals(log, 'pcap:' + src)}, the empty records said", log)
            for j, device in enumerate(spellings):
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
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
