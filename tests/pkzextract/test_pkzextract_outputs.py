#!/usr/bin/python3
"""Outputs of pkzextract as root gives them: device nodes and FIFOs written
into and never removed, a failed run (full file system) leaving an existing
output and earlier rotated files alone, a cut stream saying so, files with
other hard links replaced by name only, a symbolic link named as output
directory followed but links inside it refused, another user's file in a
sticky directory refused with its cause, an output that is a file the run
reads refused (also one the walk reaches only past the end of the range),
standard output carrying nothing but pcap, JSON counts that match the files
left, and the messages that name why an option, an output or a timeline
cannot be used. tcpdump judges every file."""
import json
import os
import pwd
import signal
import stat
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exactness import PKZX, STORE, check, run_test, write_pcap  # noqa: E402

STOVIK = os.path.join(os.path.dirname(PKZX), "..", "..", "recorder", "stovik")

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
    """A 200 KB file system that fills up: an existing output and the earlier
    rotated files of a -N/-P directory are left as they were, a new output
    leaves nothing, and standard output redirected there says that its last
    record was cut and how many whole packets reached it."""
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
        os.mkdir(outdir)
        rotated = os.path.join(outdir, "1.pcap")
        write_pcap(rotated, frames(5))
        rotated_before = content(rotated)
        newdir = os.path.join(fs, "newdir")
        for what, out, extra in (("new output", new, []), ("existing output", earlier, []),
                                 ("-N 100 over an earlier 1.pcap", outdir, ["-N", "100"]),
                                 ("-P 16 over an earlier 1.pcap", outdir, ["-P", "16"]),
                                 ("-N 100 into a new directory", newdir, ["-N", "100"])):
            r = run(["-a", src, "-o", out, "-u", "root", "-j"] + extra)
            s = summary(r.stdout)
            check(r.returncode == 1 and s.get("error") == "Write error [No space left on device]",
                  "full fs, %s: status %d %r" % (what, r.returncode, s))
            check(s.get("num_dumped_files") == 0 and s.get("num_dumped_pkts") == 0 and s.get("num_dumped_bytes") == 0,
                  "full fs, %s: the summary counts files that are not there: %r" % (what, s))
            check(content(earlier) == before, "full fs, %s: the existing output was changed" % what)
            check(content(rotated) == rotated_before and os.listdir(outdir) == ["1.pcap"],
                  "full fs, %s: the earlier rotated result became %r" % (what, os.listdir(outdir)))
            leftovers = [f for f in os.listdir(fs) if f not in ("out.pcap", "dir")]
            check(not leftovers, "full fs, %s: left %r" % (what, leftovers))
            for f in leftovers:  # so that each case starts with the same room
                subprocess.run(["rm", "-rf", os.path.join(fs, f)])
            if content(earlier) != before:
                write_pcap(earlier, frames(20))

        # Standard output onto the full file system: the file keeps what
        # reached it, the message says where it ends.
        cut = os.path.join(fs, "stdout.pcap")
        with open(cut, "wb") as f:
            r = run(["-a", src, "-O", "-u", "root", "-j"], stdout=f, stderr=subprocess.PIPE)
        s = summary(r.stderr)
        text, ok = dump(cut)
        k = packets(text)
        err = s.get("error", "")
        check(r.returncode == 1 and not ok and 0 < k < n and err == "Write error [No space left on device]: the last "
              "record was cut, %d whole packets reached the output before it" % k and s.get("num_dumped_pkts") == k,
              "-O > file on a full fs: status %d, tcpdump read %d whole packets, %r" % (r.returncode, k, s))
    finally:
        subprocess.run(["umount", fs], capture_output=True)


def link_cases(tmp, src, tl):
    """Files with other hard links, symbolic links to directories named as
    -N/-P output (followed), and links at the names made inside (refused)."""
    # The output is written with the source's own header, so a whole copy is
    # byte for byte the source.
    keep = os.path.join(tmp, "keep.pcap")
    write_pcap(keep, frames(5))
    kept = content(keep)
    linked = os.path.join(tmp, "linked.pcap")
    os.link(keep, linked)
    real = os.path.join(tmp, "real")
    os.mkdir(real)
    lnk = os.path.join(tmp, "dirlink")
    os.symlink(real, lnk)
    # An output replaces its name: the file's other name keeps what it held.
    for what, args, name in (("-o", ["-a", src, "-o", linked], linked),
                             ("-N", ["-a", src, "-o", real, "-N", "5000"], os.path.join(real, "1.pcap"))):
        if what == "-N":
            os.link(keep, name)
        r = run(args + ["-u", "root", "-j"])
        check(r.returncode == 0 and content(keep) == kept and content(name) == content(src) and
              os.stat(name).st_nlink == 1, "%s onto a file with another hard link: status %d, other name %s" %
              (what, r.returncode, "kept" if content(keep) == kept else "written through"))
    # A link named as the directory is followed, with or without a final
    # "/": the files land in its target, the link stays.
    for what, args in (("-N", ["-N", "5000"]), ("-P", ["-P", "16"])):
        for path in (lnk, lnk + "/"):
            for f in os.listdir(real):
                os.unlink(os.path.join(real, f))
            r = run(tl + ["-o", path, "-u", "root", "-j"] + args)
            s = summary(r.stdout)
            got, ok = dump(os.path.join(real, "1.pcap")) if os.path.exists(os.path.join(real, "1.pcap")) else ("", False)
            check(r.returncode == 0 and s.get("num_dumped_files") == 1 and ok and packets(got) == 1500 and
                  os.listdir(real) == ["1.pcap"] and os.path.islink(lnk),
                  "%s into link %s: status %d %r, %s holds %r" % (what, path, r.returncode, s, real, os.listdir(real)))
    # A link at a name made inside is refused, and a failed run leaves the
    # earlier files of the directory as they were.
    victim = os.path.join(tmp, "victim.pcap")
    write_pcap(victim, frames(3))
    victim_before = content(victim)
    if not os.path.exists(os.path.join(real, "1.pcap")):
        write_pcap(os.path.join(real, "1.pcap"), frames(2))
    one_before = content(os.path.join(real, "1.pcap"))
    os.symlink(victim, os.path.join(real, "2.pcap"))
    dangling = os.path.join(tmp, "dangling")
    os.symlink(os.path.join(tmp, "nowhere"), dangling)
    cases = [
        ("-N with a link at 2.pcap", tl + ["-o", lnk, "-N", "1000"],
         "Unable to create file %s/2.pcap [is a symbolic link]" % lnk),
        ("-N into a link to nothing", tl + ["-o", dangling, "-N", "5"],
         "Unable to create directory %s. [No such file or directory: it is a symbolic link to a missing directory]" % dangling),
    ]
    for what, args, err in cases:
        r = run(args + ["-u", "root", "-j"])
        s = summary(r.stdout)
        check(r.returncode == 1 and s.get("error") == err and s.get("num_dumped_files") == 0,
              "%s: status %d %r" % (what, r.returncode, s))
        check(content(victim) == victim_before and content(os.path.join(real, "1.pcap")) == one_before and
              sorted(os.listdir(real)) == ["1.pcap", "2.pcap"] and os.path.islink(lnk) and
              not os.path.exists(os.path.join(tmp, "nowhere")),
              "%s: a linked file was written or the directory changed: %r" % (what, os.listdir(real)))


def check_refused(cases, kept, prefix):
    """Each case (what, pkzextract arguments, the output name refused) ends
    1 as an output over a file the run reads, and the files KEPT stay byte
    for byte."""
    before = {p: content(p) for p in kept}
    for what, args, name in cases:
        r = run(args + ["-u", "root", "-j"])
        s = summary(r.stdout)
        check(r.returncode == 1 and s.get("error") == "Unable to create file %s [it is a file this run reads]" % name,
              "%s%s: status %d %r" % (prefix, what, r.returncode, s))
        changed = [p for p, b in before.items() if not os.path.exists(p) or content(p) != b]
        check(not changed, "%s%s: stored files changed: %r" % (prefix, what, changed))


def output_aliases(tmp, names, f, rotated, rot_name):
    """Other names of stored files where outputs go: a hard link of F, a
    directory whose output.pcap is F, and a directory in which ROTATED is
    the rotated output ROT_NAME. NAMES: the three names under TMP."""
    alias, outdir, rotdir = (os.path.join(tmp, n) for n in names)
    os.link(f, alias)
    os.mkdir(outdir)
    os.link(f, os.path.join(outdir, "output.pcap"))
    os.mkdir(rotdir)
    os.link(rotated, os.path.join(rotdir, rot_name))
    return alias, outdir, rotdir


def input_cases(tmp, store, tl):
    """An output that is a file the run reads (the -a file, its index, a
    stored file of the timeline; by any name) is refused before anything is
    written: the stored files and indexes stay byte for byte, also when
    nothing matched (the output of a run that matched nothing is removed)."""
    st = os.path.join(store, "st")
    stored = sorted(os.path.join(d, f) for d, _, fs in os.walk(st) for f in fs if f.endswith(".pcap"))
    f = stored[0]
    idx = next(os.path.join(d, n) for d, _, fs in os.walk(st) for n in fs
               if n.startswith(os.path.basename(f)) and n != os.path.basename(f) and not n.endswith(".timeline"))
    alias, outdir, rotdir = output_aliases(tmp, ("alias.pcap", "intodir", "rot_in"), f, stored[-1], "2.pcap")
    single = ["-a", f, "-i", idx]
    cases = [
        ("-a F -o F", single + ["-f", "udp port 1000", "-o", f], f),
        ("-a F -o F, nothing matches", single + ["-f", "udp port 9", "-o", f], f),
        ("-a F -o its index", single + ["-f", "udp port 1000", "-o", idx], idx),
        ("-a F -o another name of F", ["-a", f, "-o", alias], alias),
        ("-a F -o a directory holding F as output.pcap", ["-a", f, "-o", outdir], outdir + "/output.pcap"),
        ("timeline -o one of its stored files", tl + ["-o", stored[-1]], stored[-1]),
        ("timeline -N into a directory holding a stored file as 2.pcap", tl + ["-o", rotdir, "-N", "300"],
         rotdir + "/2.pcap"),
    ]
    check_refused(cases, stored + [idx], "")
    check(os.listdir(rotdir) == ["2.pcap"], "-N refused: %s holds %r" % (rotdir, os.listdir(rotdir)))


def late_input_cases(tmp):
    """A file the walk reaches only past the end of the range (a clock that
    stepped back two days: the file is linked two days on, and states a
    least time inside the range) is no less a file the run reads: an
    output that is that file or its index, by any name, is refused as the
    walk reaches it, and the stored files keep every byte."""
    late = START + 2 * 86400
    recs = frames(3)
    stamps = [(late, 100000), (START + 5, 0), (late, 200000)]
    src = os.path.join(tmp, "late_src.pcap")
    write_pcap(src, [(sec, frac) + r[2:] for (sec, frac), r in zip(stamps, recs)])
    st, tl = os.path.join(tmp, "late", "st"), os.path.join(tmp, "late", "tl")
    os.makedirs(st)
    os.makedirs(tl)
    r = subprocess.run(["timeout", "-k", "5", "120", STOVIK, "-i", "pcap:" + src, "-o", st, "-A", tl,
                        "--dont-change-user", "-I"], capture_output=True, text=True)
    stored = sorted(os.path.join(d, f) for d, _, fs in os.walk(st) for f in fs if f.endswith(".pcap"))
    if r.returncode != 0 or len(stored) != 1:
        check(False, "late input: stovik exited %d, %d files: %s" % (r.returncode, len(stored), r.stdout[-300:]))
        return
    f = stored[0]
    idx = f + ".idx"
    # Linked as earlier releases link, in the slot of its first record only,
    # so that the walk alone reaches it.
    own = [d for d, _, fs in os.walk(tl) for n in fs if os.path.realpath(os.path.join(d, n)) == f]
    for d, _, fs in os.walk(tl):
        for n in fs:
            if d not in own:
                os.unlink(os.path.join(d, n))
    alias, outdir, rotdir = output_aliases(tmp, ("late_alias.pcap", "late_into", "late_rot"), f, f, "1.pcap")
    walk = ["-t", tl, "-b", str(START), "-e", str(START + 10)]
    # The walk finds the packet at +5: the file is read.
    r = run(walk + ["-o", os.path.join(tmp, "late_out.pcap"), "-u", "root", "-j"])
    got, _ = dump(os.path.join(tmp, "late_out.pcap")) if r.returncode == 0 else ("", False)
    check(r.returncode == 0 and packets(got) == 1,
          "late input: the walk does not reach the file (status %d, %d packets)" % (r.returncode, packets(got)))
    cases = [
        ("-o the stored file", walk + ["-o", f], f),
        ("-o the stored file, nothing matches", walk + ["-f", "udp port 9", "-o", f], f),
        ("-o its index", walk + ["-o", idx], idx),
        ("-o another name of it", walk + ["-o", alias], alias),
        ("-o a directory holding it as output.pcap", walk + ["-o", outdir], outdir + "/output.pcap"),
        ("-N into a directory holding it as 1.pcap", walk + ["-o", rotdir, "-N", "1"], rotdir + "/1.pcap"),
    ]
    check_refused(cases, [f, idx], "late input, ")
    check(sorted(os.listdir(rotdir)) == ["1.pcap"] and sorted(os.listdir(outdir)) == ["output.pcap"],
          "late input refused: %r, %r" % (os.listdir(rotdir), os.listdir(outdir)))


def sticky_cases(tmp, src):
    """As nobody, onto a file of another user in a sticky directory: refused
    before anything is written, with the cause, the file left as it was."""
    sticky = os.path.join(tmp, "sticky")
    os.mkdir(sticky)
    os.chmod(sticky, 0o1777)
    other = os.path.join(sticky, "other.pcap")
    write_pcap(other, frames(3))
    os.mkdir(os.path.join(sticky, "rot"))
    os.chmod(os.path.join(sticky, "rot"), 0o1777)
    other1 = os.path.join(sticky, "rot", "1.pcap")
    write_pcap(other1, frames(3))
    before = content(other)
    nobody = pwd.getpwuid(65534).pw_name
    cause = "[Operation not permitted: it belongs to another user in a sticky directory]"
    for what, args, name in (("-o", ["-o", other], other), ("-N", ["-o", os.path.join(sticky, "rot"), "-N", "10"], other1)):
        r = run(["-a", src, "-u", nobody, "-j"] + args)
        s = summary(r.stdout)
        check(r.returncode == 1 and s.get("error") == "Unable to create file %s %s" % (name, cause) and
              content(name) == before and s.get("num_dumped_files") == 0,
              "%s onto another user's file in a sticky directory as %s: status %d %r" % (what, nobody, r.returncode, s))
    check(sorted(os.listdir(sticky)) == ["other.pcap", "rot"] and os.listdir(os.path.join(sticky, "rot")) == ["1.pcap"],
          "sticky directory: left %r" % os.listdir(sticky))


def signal_cases(tmp):
    """-N 1 over many packets stopped by a signal once its staging directory
    exists: one signal puts what was written in place (whole files, none
    left staged); a second one leaves at once and takes the staged files
    with it, the earlier 1.pcap staying as it was."""
    big = os.path.join(tmp, "big.pcap")
    write_pcap(big, frames(60000, gap_us=10))
    for what, sigs in (("one signal", [signal.SIGINT]), ("two signals", [signal.SIGINT, signal.SIGTERM])):
        out = os.path.join(tmp, "sig-" + str(len(sigs)))
        os.mkdir(out)
        write_pcap(os.path.join(out, "1.pcap"), frames(2))
        before = content(os.path.join(out, "1.pcap"))
        p = subprocess.Popen([PKZX, "-a", big, "-o", out, "-N", "1", "-u", "root"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        # Signalled once 200 files are staged, however slowly the run goes:
        # well inside the run, and with enough left to put in place that the
        # second signal comes while the first is being served.
        def staged():
            d = [f for f in os.listdir(out) if f.startswith(".pkzextract.")]
            try:
                return len(os.listdir(os.path.join(out, d[0]))) if d else 0
            except FileNotFoundError:
                return 0
        deadline = time.monotonic() + 120
        while p.poll() is None and time.monotonic() < deadline and staged() < 200:
            time.sleep(0.01)
        for sig in sigs:
            p.send_signal(sig)
        p.wait(60)
        names = os.listdir(out)
        if len(sigs) == 1:
            k = len(names)
            whole = all(dump(os.path.join(out, "%d.pcap" % i))[1] for i in (1, k)) if k else False
            check(p.returncode == 130 and 1 < k < 60000 and whole and
                  sorted(names) == sorted("%d.pcap" % i for i in range(1, k + 1)) and
                  content(os.path.join(out, "1.pcap")) != before,
                  "-N 1, %s: status %d, %d names, whole %s" % (what, p.returncode, k, whole))
        else:
            check(p.returncode in (130, 143) and names == ["1.pcap"] and content(os.path.join(out, "1.pcap")) == before,
                  "-N 1, %s: status %d, left %r" % (what, p.returncode, sorted(names)[:5]))


def message_cases(tmp, tl, src):
    """Why an option, a timeline or an output directory cannot be used, and
    a timeline that holds nothing."""
    afile = os.path.join(tmp, "afile")
    with open(afile, "w") as f:
        f.write("not a timeline\n")
    storage = os.path.join(os.path.dirname(tl[1]), "st")
    a_stored = sorted(os.path.join(d, f) for d, _, fs in os.walk(storage) for f in fs if f.endswith(".pcap"))
    empty = os.path.join(tmp, "empty-timeline")
    os.mkdir(empty)
    # A store whose timeline shares its root: a timeline all the same.
    shared = os.path.join(tmp, "shared")
    write_pcap(os.path.join(tmp, "ten.pcap"), frames(10))
    subprocess.run([STORE, "-n", "5", os.path.join(tmp, "ten.pcap"), shared, shared], check=True, capture_output=True)
    shared_link = os.path.join(tmp, "shared-link")
    os.symlink(shared, shared_link)
    out = os.path.join(tmp, "t.pcap")
    forms = ('(use "YYYY-MM-DD hh:mm:ss" in local time or a 10-digit epoch, either followed by an optional '
             '".nnnnnnnnn" of up to 9 digits counting nanoseconds)')
    cases = [
        # what, args, status, message
        ("-t a file", ["-t", afile] + tl[2:] + ["-o", out], 1,
         "Unable to open timeline %s: Not a directory [not a timeline directory]" % afile),
        ("-t a storage directory", ["-t", storage] + tl[2:] + ["-o", out], 1,
         "Unable to open timeline %s [not a timeline directory: it holds stored files such as " % storage),
        ("-t a storage directory", ["-t", storage] + tl[2:] + ["-o", out], 1,
         "but no slot directories YYYY/MM/DD/hh/mm; read a stored file with -a FILE -i INDEX, "
         "or record with stovik -A DIR to keep a timeline]"),
        ("-t an empty directory", ["-t", empty] + tl[2:] + ["-o", out], 0,
         "Timeline %s holds no files: nothing to extract from it" % empty),
        ("-t a timeline that shares its root with a store", ["-t", shared] + tl[2:] + ["-o", "/dev/null"], 0,
         "10 packets ("),
        ("-t a link to a timeline", ["-t", shared_link + "/"] + tl[2:] + ["-o", "/dev/null"], 0, "10 packets ("),
        ("-N onto a file", tl + ["-o", afile, "-N", "5"], 1,
         "Unable to create directory %s. [File exists: not a directory]" % afile),
        ("-b after -e", tl[:2] + ["-b", "1797170410", "-e", "2026-12-13 14:00:00", "-o", out], 255,
         "The begin time 1797170410 is after the end time 2026-12-13 14:00:00"),
        ("-b 9 digits", tl[:2] + ["-b", "179717040", "-e", "1797170410", "-o", out], 255,
         "Unable to parse 179717040: invalid format " + forms),
        ("-e not a date", tl[:2] + ["-b", "1797170400", "-e", "2026-13-01 00:00:00", "-o", out], 255,
         "Unable to parse 2026-13-01 00:00:00: invalid format " + forms),
        ("no -e, no output", tl[:4], 255, "Some mandatory parameters are missing: -e <end time>, -o <out pcap> or -O"),
        ("no -t", tl[2:] + ["-O"], 255, "Some mandatory parameters are missing: -t <timeline dir>"),
        ("-N without -o", tl + ["-N", "5"], 255, "Some mandatory parameters are missing: -o <out directory> or -O"),
        ("-a without output", ["-a", src], 255, "Some mandatory parameters are missing: -o <out pcap> or -O"),
        ("-a -f without -i", ["-a", src, "-f", "udp", "-o", out], 255,
         "Some mandatory parameters are missing: -i <index file> (a filter on one file needs its index)"),
    ]
    for what, args, status, err in cases:
        for user in ([], ["-u", "root"]):
            r = run(args + user)
            text = (r.stdout + r.stderr).decode()  # -O sends text to standard error
            check(r.returncode == status and err in text and "Permission denied" not in text,
                  "%s %s: status %d %r" % (what, user, r.returncode, text[-400:]))
            check(not os.path.exists(out), "%s: %s was written" % (what, out))
    check(a_stored and os.path.isdir(storage), "no stored file under %s" % storage)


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
    sticky_cases(tmp, src)
    input_cases(tmp, store, tl)
    late_input_cases(tmp)
    signal_cases(tmp)
    message_cases(tmp, tl, src)


def main():
    run_test(body, "pkzx_outputs_")
    if skipped:
        for why in skipped:
            print("SKIP:", why)
        sys.exit(77)


if __name__ == "__main__":
    main()
