#!/usr/bin/python3
"""Outputs of pkzextract as root gives them: device nodes and FIFOs written
into and never removed, a failed run (full file system) leaving an existing
output alone and only whole records behind, files with other hard links and
symbolic links to directories refused, standard output carrying nothing but
pcap, JSON counts that match the files left, and the messages that name why
an output or a timeline cannot be used. tcpdump judges every file."""
import json
import os
import stat
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exactness import PKZX, STORE, check, run_test, write_pcap  # noqa: E402

START = 1797170400
skipped = []


def frames(count, gap_us=1000):
    """UDP frames of 62 to 361 bytes, one every gap_us."""
    out = []
    for i in range(count):
        body = bytes([i & 0xff]) * (20 + i % 300)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28 + len(body), i & 0xffff, 0, 64, 17, 0,
                         bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
        udp = struct.pack("!HHHH", 1000 + i % 7, 53, 8 + len(body), 0)
        data = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip + udp + body
        t = START * 1000000 + i * gap_us
        out.append((t // 1000000, t % 1000000, len(data), len(data), data))
    return out


def run(args, **kw):
    if "stdout" not in kw:
        kw["capture_output"] = True
    return subprocess.run([PKZX] + args, timeout=120, **kw)


def summary(text):
    try:
        return json.loads(text)
    except ValueError:
        return {}


def dump(path, count=None):
    """tcpdump's text of a file (every byte of every packet), and whether it
    read the file to its end without complaint."""
    cmd = ["tcpdump", "-r", path, "-nn", "-tt", "-xx"] + (["-c", str(count)] if count else [])
    r = subprocess.run(cmd, capture_output=True, text=True)
    return r.stdout, r.returncode == 0 and "truncated" not in r.stderr and "error" not in r.stderr.lower()


def packets(text):
    return sum(1 for line in text.splitlines() if line[:1].isdigit())


def content(path):
    with open(path, "rb") as f:
        return f.read()


def mknod(path, minor):
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
        os.chmod(path, 0o666)
        return True
    except OSError as e:
        skipped.append("device node cases: mknod refused (%s)" % e.strerror)
        return False


def is_node(path, minor):
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, minor)


def device_cases(tmp, src, want, n):
    """-o onto a null and a full device node, -O onto the full one, -o a FIFO
    read by tcpdump."""
    null, full = os.path.join(tmp, "null"), os.path.join(tmp, "full")
    if not (mknod(null, 3) and mknod(full, 7)):
        return
    cases = [
        # what, args, stdout to the full node, want status, packets, files, error text
        ("-o null device", ["-o", null, "-u", "root"], False, 0, n, 1, None),
        ("-o full device", ["-o", full, "-u", "root"], False, 1, 0, 0, "Write error [No space left on device]"),
        ("-o full device, default user", ["-o", full], False, 1, 0, 0, "Write error [No space left on device]"),
        ("-O onto the full device", ["-O", "-u", "root"], True, 1, 0, 0, "Write error [No space left on device]"),
    ]
    for what, args, to_full, status, pkts, files, err in cases:
        if to_full:
            with open(full, "wb") as out:
                r = run(["-a", src, "-j"] + args, stdout=out, stderr=subprocess.PIPE)
            s = summary(r.stderr)
        else:
            r = run(["-a", src, "-j"] + args)
            s = summary(r.stdout)
        check(r.returncode == status and s.get("num_dumped_pkts") == pkts and s.get("num_dumped_files") == files
              and (err is None or s.get("error") == err),
              "%s: status %d, summary %r" % (what, r.returncode, s))
        check(is_node(null, 3) and is_node(full, 7), "%s: a device node was replaced or removed" % what)
        if to_full:
            # The closing line tells what went to standard output.
            r = run(["-a", src, "-O", "-u", "root"], stdout=open(full, "wb"), stderr=subprocess.PIPE)
            text = r.stderr.decode()
            check(r.returncode == 1 and "Dumped 0 packets (0 bytes) to standard output." in text and
                  "different output files" not in text, "%s, log: %r" % (what, text[-400:]))

    # A FIFO is written into like standard output: its records longer than
    # the header's snapshot length are cut to it (a stream cannot be gone
    # back to for the header), never a write error.
    fifo = os.path.join(tmp, "fifo")
    os.mkfifo(fifo)
    got = {}

    def reader():
        got["text"], got["ok"] = dump(fifo)
    t = threading.Thread(target=reader, daemon=True)
    t.start()
    short = os.path.join(tmp, "snap100.pcap")
    write_pcap(short, frames(n), snaplen=100)
    try:
        r = run(["-a", short, "-o", fifo, "-u", "root", "-j"])
    except subprocess.TimeoutExpired:
        r = subprocess.CompletedProcess([], -1, b"timed out", b"")
    t.join(10)
    if t.is_alive():
        # The run never opened it: let the reader end.
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        t.join(60)
    check(r.returncode == 0 and got.get("ok") and packets(got.get("text", "")) == n and
          stat.S_ISFIFO(os.lstat(fifo).st_mode),
          "-o FIFO: status %d %r, tcpdump read %d packets" % (r.returncode, summary(r.stdout), packets(got.get("text", ""))))


def full_fs_cases(tmp, src, want, n):
    """A 200 KB file system that fills up: an existing output is left as it
    was, a new one leaves nothing, and -N files end on whole records that
    the summary counts."""
    fs = os.path.join(tmp, "small")
    os.mkdir(fs)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=200k,mode=0755", "tmpfs", fs], capture_output=True, text=True)
    if r.returncode != 0:
        skipped.append("full file system cases: mount refused (%s)" % r.stderr.strip())
        return
    try:
        earlier = os.path.join(fs, "out.pcap")
        write_pcap(earlier, frames(20))
        before = content(earlier)
        new = os.path.join(fs, "new.pcap")
        outdir = os.path.join(fs, "dir")
        for what, out, extra in (("new output", new, []), ("existing output", earlier, []),
                                 ("-N 100", outdir, ["-N", "100"])):
            r = run(["-a", src, "-o", out, "-u", "root", "-j"] + extra)
            s = summary(r.stdout)
            check(r.returncode == 1 and s.get("error") == "Write error [No space left on device]",
                  "full fs, %s: status %d %r" % (what, r.returncode, s))
            if out == earlier:
                check(content(earlier) == before, "full fs: the existing output was changed")
            elif out == new:
                check(not os.path.exists(new) and s.get("num_dumped_files") == 0 and s.get("num_dumped_pkts") == 0,
                      "full fs, new output: %s left, %r" % (os.path.exists(new), s))
            else:
                # Whole records only, in order, and the summary counts them.
                names = sorted(os.listdir(outdir) if os.path.isdir(outdir) else [], key=lambda f: int(f.split(".")[0]))
                text, ok, size = "", True, 0
                for f in names:
                    t, good = dump(os.path.join(outdir, f))
                    text += t
                    ok = ok and good
                    size += os.path.getsize(os.path.join(outdir, f))
                k = packets(text)
                check(ok and k > 0 and text == dump(src, k)[0], "full fs, -N: torn or wrong files %r" % names)
                check(s.get("num_dumped_pkts") == k and s.get("num_dumped_bytes") == size and
                      s.get("num_dumped_files") == len(names),
                      "full fs, -N: summary %r for %d packets, %d bytes, %d files" % (s, k, size, len(names)))
            leftovers = [f for f in os.listdir(fs) if f not in ("out.pcap", "dir")]
            check(not leftovers, "full fs, %s: left %r" % (what, leftovers))
            for f in leftovers:  # so that each case starts with the same room
                os.unlink(os.path.join(fs, f))
            if content(earlier) != before:
                write_pcap(earlier, frames(20))
    finally:
        subprocess.run(["umount", fs], capture_output=True)


def link_cases(tmp, src, tl):
    """Files with other hard links and symbolic links to directories."""
    # The output is written with the source's own header, so a whole copy is
    # byte for byte the source.
    keep = os.path.join(tmp, "keep.pcap")
    write_pcap(keep, frames(5))
    kept = content(keep)
    linked = os.path.join(tmp, "linked.pcap")
    os.link(keep, linked)
    real = os.path.join(tmp, "real")
    os.mkdir(real)
    os.link(keep, os.path.join(real, "1.pcap"))
    lnk = os.path.join(tmp, "dirlink")
    os.symlink(real, lnk)
    # A single output replaces its name: the file's other name keeps what it
    # held.
    r = run(["-a", src, "-o", linked, "-u", "root", "-j"])
    check(r.returncode == 0 and content(keep) == kept and content(linked) == content(src) and
          os.stat(linked).st_nlink == 1, "-o a file with another hard link: status %d, other name %s" %
          (r.returncode, "kept" if content(keep) == kept else "written through"))
    # Rotated files are written in place: one with another name is refused.
    cases = [
        ("-N file with another hard link", ["-a", src, "-o", real, "-N", "5"],
         "Unable to create file %s/1.pcap [has other hard links]" % real),
        ("-N into a link to a directory", tl + ["-o", lnk, "-N", "5"],
         "Unable to create directory %s. [File exists: is a symbolic link]" % lnk),
        ("-P into a link to a directory", tl + ["-o", lnk + "/", "-P", "16"],
         "Unable to create directory %s/. [File exists: is a symbolic link]" % lnk),
    ]
    for what, args, err in cases:
        r = run(args + ["-u", "root", "-j"])
        s = summary(r.stdout)
        check(r.returncode == 1 and s.get("error") == err and s.get("num_dumped_files") == 0,
              "%s: status %d %r" % (what, r.returncode, s))
        check(content(keep) == kept and os.listdir(real) == ["1.pcap"] and os.path.islink(lnk),
              "%s: the linked file or directory was written" % what)


def message_cases(tmp, tl):
    """Why a timeline or an output directory cannot be used."""
    afile = os.path.join(tmp, "afile")
    with open(afile, "w") as f:
        f.write("not a timeline\n")
    cases = [
        ("-t a file", ["-t", afile] + tl[2:] + ["-o", os.path.join(tmp, "t.pcap")],
         "Unable to open timeline %s: Not a directory [not a timeline directory]" % afile),
        ("-N onto a file", tl + ["-o", afile, "-N", "5"],
         "Unable to create directory %s. [File exists: not a directory]" % afile),
    ]
    for what, args, err in cases:
        for user in ([], ["-u", "root"]):
            r = run(args + user)
            text = r.stdout.decode()
            check(r.returncode == 1 and err in text and "Permission denied" not in text,
                  "%s %s: status %d %r" % (what, user, r.returncode, text[-300:]))


def body(tmp):
    if os.geteuid() != 0:
        skipped.append("needs root (mknod, mount, -u root)")
        return
    n = 1500
    src = os.path.join(tmp, "src.pcap")
    write_pcap(src, frames(n))
    want, ok = dump(src)
    store = os.path.join(tmp, "store")
    os.mkdir(store)
    subprocess.run([STORE, "-n", "300", src, os.path.join(store, "st"), os.path.join(store, "tl")],
                   check=True, capture_output=True)
    tl = ["-t", os.path.join(store, "tl"), "-b", str(START - 1), "-e", str(START + 10)]

    # Standard output through a pipe into tcpdump -r -: every packet, and no
    # log line in the stream even at the highest verbosity.
    p = subprocess.Popen([PKZX] + tl + ["-O", "-u", "root", "-v", "6"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    td = subprocess.run(["tcpdump", "-r", "-", "-nn", "-tt", "-xx"], stdin=p.stdout, capture_output=True, text=True)
    p.stdout.close()
    err = p.stderr.read().decode()
    p.wait(60)
    check(p.returncode == 0 and td.returncode == 0 and td.stdout == want,
          "-O | tcpdump -r -: status %d/%d, %d of %d packets, %r" % (p.returncode, td.returncode,
                                                                   packets(td.stdout), n, td.stderr[-200:]))
    check("Dumped %d packets" % n in err and "to standard output." in err and "different output files" not in err,
          "-O: closing line %r" % err[-300:])

    device_cases(tmp, src, want, n)
    full_fs_cases(tmp, src, want, n)
    link_cases(tmp, src, tl)
    message_cases(tmp, tl)


def main():
    run_test(body, "pkzx_outputs_")
    if skipped:
        for why in skipped:
            print("SKIP:", why)
        sys.exit(77)


if __name__ == "__main__":
    main()
