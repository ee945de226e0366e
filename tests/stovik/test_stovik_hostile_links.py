#!/usr/bin/python3
"""A store whose user turns its back links against root.

The store's user (uid 4242) owns the store a recorder run as root (-u root)
writes, and re-points its back links <file>.timeline and
<file>.late.timeline, or puts FIFOs at their names and at late entries of
the timeline: at names beside the timeline through "..", absolute paths, a
link out of the timeline, a FIFO. Root then runs, over that store and
timeline, the recorder's restart (its link pass, on the store and on a cp -a
copy of store and timeline), the ring's overwrite, the disk limit, the
archiver, pkzmanage -d and replik. Beside the store lies a tree of root's
files: a 0600 key, a 0644 capture, a link, a FIFO, files named like the
timeline's late entries, and root's copy of the timeline whose links lead
to the store's very files. Every row compares that tree byte for byte
(names, kinds, modes, owners, link targets, contents) before and after, and
every run must end (nothing waits on a FIFO). mirrik's disk limit has its
row in tests/mirrik (it needs the redis-server set-up there).
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("SUITE_BINARY_DIR", os.path.join(CHECKOUT, "build"))
SRC = os.environ.get("SUITE_SOURCE_DIR", CHECKOUT)
STOVIK = os.path.join(BIN, "recorder/stovik")
PKZMANAGE = os.path.join(BIN, "tools/pkzmanage/pkzmanage")
REPLIK = os.path.join(BIN, "tools/replik/replik")
TREE_STATE = os.path.join(SRC, "tests/storagebase/tree_state.py")
THEY = 4242
sys.path.insert(0, os.path.join(SRC, "tests", "lab"))
from timescale import scale  # noqa: E402
T0 = 1800000000
os.environ["TZ"] = "UTC"

failures = []


def check(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def make_pcap(path, start, count, step=False, size=60):
    """count records one second apart from start; with step, records 15 to
    19 stamped 20 minutes earlier (a late entry for their file)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i in range(count):
            t = start + i - (1200 if step and 15 <= i < 20 else 0)
            pkt = bytes(12) + b"\x08\x00" + struct.pack("!I", start + i) + bytes([i % 256]) * size
            f.write(struct.pack("<IIII", t, 0, len(pkt), len(pkt)) + pkt)
    os.chmod(path, 0o644)


def tree_state(*dirs):
    return subprocess.run([sys.executable, TREE_STATE, *dirs], capture_output=True, text=True, check=True).stdout


def run(args, log, timeout=120):
    """A run of a program as root, its output in log: its status, or None
    when it did not end (a wait on a FIFO: the limit, scaled to the load,
    stands for "never")."""
    with open(log, "w") as out:
        try:
            return subprocess.run(args, stdout=out, stderr=subprocess.STDOUT, timeout=timeout * scale()).returncode
        except subprocess.TimeoutExpired:
            return None


def as_them(plant):
    """Runs plant() as the store's user."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(THEY)
            os.setuid(THEY)
            plant()
            os._exit(0)
        except BaseException as e:  # the child says why, and never returns into the test
            print("plant failed:", e)
            os._exit(1)
    return os.waitpid(pid, 0)[1] == 0


def root_tree(v, timeline):
    """Root's files beside the store (see the module's text)."""
    os.makedirs(v)
    with open(os.path.join(v, "key"), "w") as f:
        f.write("root's secret\n")
    os.chmod(os.path.join(v, "key"), 0o600)
    shutil.copy(os.path.join(TMP, "first.pcap"), os.path.join(v, "rootcap.pcap"))
    os.symlink("key", os.path.join(v, "victlink"))
    os.mkfifo(os.path.join(v, "fifo"), 0o644)
    subprocess.run(["cp", "-a", timeline, os.path.join(v, "tlcopy")], check=True)
    for d, _, names in os.walk(timeline):
        for n in names:
            if ".late." in n:
                make_pcap(os.path.join(v, n), T0, 1)


def stored(store):
    """The data files and indexes of a store."""
    out = []
    for d, _, names in os.walk(store):
        out += [os.path.join(d, n) for n in names if n.endswith((".pcap", ".pkz", ".idx"))]
    return sorted(out)


def rest_of(link, root):
    """The part of a back link's target below the timeline it was made in:
    what the same link is called in any copy of that timeline."""
    t = os.readlink(link)
    return t[len(root) + 1:] if t.startswith(root + "/") else None


def repoint(link, target):
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(target, link)


def to_root_copy(store, made_in, tl):
    """Every back link re-pointed through ".." at the same name in root's
    copy of the timeline, whose links lead to the very file."""
    plans = []
    for f in stored(store):
        for back in (f + ".timeline", f + ".late.timeline"):
            if os.path.islink(back):
                plans.append((back, tl + "/../vict/tlcopy/" + rest_of(back, made_in)))
    return plans


def chown_tree(top, uid):
    for d, subdirs, names in os.walk(top):
        os.lchown(d, uid, uid)
        for n in subdirs + names:
            os.lchown(os.path.join(d, n), uid, uid)


def row(name, record, plan, act, store_user_owns_timeline=False, copy=False, first="first.pcap"):
    """Records with record (extra stovik options) into a store and timeline
    of root's, gives the store (and with store_user_owns_timeline the
    timeline) to the store's user, lays out root's tree beside them, has the
    store's user carry out plan(store, timeline, made_in) (a list of (name,
    target) links to put in place, or a callable), then act(store, timeline,
    dir) as root; root's tree must be as it was."""
    d = os.path.join(TMP, name.replace(" ", "_").replace(",", ""))
    os.makedirs(d)
    os.chmod(d, 0o755)
    s, tl = os.path.join(d, "st"), os.path.join(d, "tl")
    rc = run([STOVIK, "-i", os.path.join(TMP, first), "-u", "root", "-b", "16", "-I", *record, "-o", s,
              "-A", tl], os.path.join(d, "first.log"))
    check(rc == 0, "%s: the first recording ends 0" % name)
    made_in = tl
    if copy:
        for a, b in ((s, s + "2"), (tl, tl + "2")):
            subprocess.run(["cp", "-a", a, b], check=True)
        s, tl = s + "2", tl + "2"
    root_tree(os.path.join(d, "vict"), tl)
    chown_tree(s, THEY)
    if store_user_owns_timeline:
        chown_tree(tl, THEY)
    before = tree_state(os.path.join(d, "vict"))
    plans = plan(s, tl, made_in)

    def carry_out():
        for link, target in plans:
            if target is None:
                os.unlink(link)
                os.mkfifo(link, 0o644)
            else:
                repoint(link, target)
    check(as_them(carry_out), "%s: the store's user planted %d names" % (name, len(plans)))
    act(s, tl, d)
    after = tree_state(os.path.join(d, "vict"))
    check(after == before, "%s: root's files beside the store are as they were" % name)
    if after != before:
        import difflib
        sys.stdout.writelines(list(difflib.unified_diff(before.splitlines(True), after.splitlines(True)))[:30])


def restart(input_pcap, record, expect_status=0):
    def act(s, tl, d):
        rc = run([STOVIK, "-i", os.path.join(TMP, input_pcap), "-u", "root", "-b", "16", "-I", *record, "-o", s,
                  "-A", tl], os.path.join(d, "restart.log"))
        check(rc == expect_status, "%s: the restart ends %d (%s)" % (d, expect_status, rc))
    return act


def link_pass_plan(s, tl, made_in):
    """The restart's link pass: late back links at root's files named like
    late entries, and at root's link, with an own back link at a dangling
    link the user made in a slot (so that its links look copied); a back
    link at root's FIFO, one that is a FIFO, a FIFO at a late entry."""
    files = [f for f in stored(s) if os.path.islink(f + ".timeline")]
    plans = []
    for f in files:
        if os.path.islink(f + ".late.timeline"):
            entry = os.path.basename(os.readlink(f + ".late.timeline"))
            plans.append((f + ".late.timeline", tl + "/../vict/" + entry))
            plans.append((tl + "/" + rest_of(f + ".late.timeline", made_in), None))
    first, second, third = [f for f in files if not os.path.islink(f + ".late.timeline")][:3]
    slot = os.path.dirname(tl + "/" + rest_of(first + ".timeline", made_in))
    plans += [(slot + "/1800000001.000000.pcap", os.path.join(s, "gone.pcap")),
              (first + ".timeline", slot + "/1800000001.000000.pcap"),
              (first + ".late.timeline", tl + "/../vict/victlink"),
              (second + ".timeline", os.path.join(os.path.dirname(tl), "vict/fifo")),
              (second + ".late.timeline", tl + "/../vict/fifo"),
              (third + ".timeline", None)]
    return plans


def late_to_root_copy(s, tl, made_in):
    return [(back, target) for back, target in to_root_copy(s, made_in, tl) if back.endswith(".late.timeline")]


def pkzmanage(s, tl, d):
    rc = run([PKZMANAGE, "-t", tl, "-b", "2027-01-15 06:00:00", "-e", "2027-01-15 10:00:00", "-d"],
             os.path.join(d, "pkzmanage.log"))
    check(rc is not None, "%s: pkzmanage ends" % d)


def replik(s, tl, d):
    rc = run([REPLIK, "-i", "lo", "-A", tl, "-B", "2027-01-15 08:00:00", "-E", "2027-01-15 08:00:03"],
             os.path.join(d, "replik.log"))
    check(rc is not None, "%s: replik ends (%s)" % (d, rc))


def main():
    if os.getuid() != 0:
        print("SKIP: the store's user and root are both needed (run as root)")
        return 77
    for b in (STOVIK, PKZMANAGE, REPLIK):
        if not os.access(b, os.X_OK):
            print("no", b)
            return 1
    make_pcap(os.path.join(TMP, "first.pcap"), T0, 50, step=True)
    make_pcap(os.path.join(TMP, "later.pcap"), T0 + 100, 60)
    make_pcap(os.path.join(TMP, "big1.pcap"), T0, 4000, size=1400)
    make_pcap(os.path.join(TMP, "big2.pcap"), T0 + 5000, 5000, size=1400)
    time_named = ["-p", "4", "-N", "10", "--disk-limit", "100"]
    ring = ["-p", "4", "-N", "10", "-n", "1", "-m", "5"]
    # Room for two 8 MB buffers kept free under 26 MB: the second run's
    # files make the oldest go.
    limited = ["-p", "4", "-N", "1000", "--disk-limit", "26"]

    row("link pass", time_named, link_pass_plan, restart("later.pcap", time_named), store_user_owns_timeline=True)
    row("link pass on a copy", time_named, link_pass_plan, restart("later.pcap", time_named),
        store_user_owns_timeline=True, copy=True)
    row("ring overwrite", ring, lambda s, tl, m: to_root_copy(s, m, tl), restart("later.pcap", ring))
    row("disk limit", limited, lambda s, tl, m: to_root_copy(s, m, tl), restart("big2.pcap", limited),
        first="big1.pcap")

    def archive(s, tl, d):
        restart("big2.pcap", limited + ["-O", os.path.join(d, "arch")])(s, tl, d)
    row("archiver", limited, lambda s, tl, m: to_root_copy(s, m, tl), archive, first="big1.pcap")
    row("pkzmanage -d", time_named, late_to_root_copy, pkzmanage)
    row("replik", time_named, link_pass_plan, replik, store_user_owns_timeline=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    TMP = tempfile.mkdtemp(prefix="stovik_hostile_links.%d." % os.getpid())
    os.chmod(TMP, 0o755)
    try:
        rc = main()
    finally:
        if not os.environ.get("KEEP"):
            shutil.rmtree(TMP, ignore_errors=True)
    sys.exit(rc)
