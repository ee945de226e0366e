"""pkzmanage against a store laid out here by hand: it lists and deletes
exactly the stored files of [begin, end) with their indexes, links and back
links, removes emptied slot directories but never the timeline root, never
deletes what a planted link points to, and as root deletes only what the
owner of a timeline link could have deleted itself, through the directories
it checked."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

BIN = os.path.join(os.environ.get("SUITE_BINARY_DIR", "build"), "tools", "pkzmanage", "pkzmanage")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def set_tz(tz):
    os.environ["TZ"] = tz
    time.tzset()


def slot_dir(root, epoch):
    t = time.localtime(epoch - epoch % 600)
    return os.path.join(root, "%04d/%02d/%02d/%02d/%02d" % (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min))


def write(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def store_file(root, store, epoch, usec=0, index=True, relative=False):
    """A stored file linked the way the recorder links it; returns its paths."""
    name = "%d.%06d.pcap" % (epoch, usec)
    f = os.path.join(store, "%d.000000" % (epoch - epoch % 3600), name)
    write(f)
    d = slot_dir(root, epoch)
    os.makedirs(d, exist_ok=True)
    link = os.path.join(d, name)
    os.symlink(os.path.relpath(f, d) if relative else f, link)
    os.symlink(link, f + ".timeline")
    paths = [f, f + ".timeline", link]
    if index:
        write(f + ".idx")
        os.symlink(os.path.relpath(f + ".idx", d) if relative else f + ".idx", link + ".idx")
        os.symlink(link + ".idx", f + ".idx.timeline")
        paths += [f + ".idx", f + ".idx.timeline", link + ".idx"]
    return f, paths


def lexists_all(paths):
    return [p for p in paths if not os.path.lexists(p)]


def run(*args, tz="UTC"):
    env = dict(os.environ, TZ=tz)
    return subprocess.run([BIN, *args], capture_output=True, text=True, env=env, timeout=60)


def ts(epoch):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(epoch))


def test_list_and_delete(tmp):
    set_tz("UTC")
    root, store = os.path.join(tmp, "tl"), os.path.join(tmp, "store")
    B = 1577836200  # 2019-12-31 23:50:00
    E = 1577838000  # 2020-01-01 00:20:00
    inside = [store_file(root, store, B), store_file(root, store, B + 700, 5, index=False),
              store_file(root, store, E - 1, relative=True)]
    outside = [store_file(root, store, B - 1), store_file(root, store, E), store_file(root, store, E + 5)]

    # Planted links in the slot of E - 1: a file without back link, a stored
    # file whose back link names another link, a directory, and a real stored
    # file whose index link points at a victim.
    victim = os.path.join(tmp, "victim.pcap")
    write(victim)
    other, other_paths = store_file(os.path.join(tmp, "tl2"), store, E - 30)
    d = slot_dir(root, E - 1)
    os.symlink(victim, os.path.join(d, "%d.000001.pcap" % (E - 40)))
    os.symlink(other, os.path.join(d, "%d.000002.pcap" % (E - 40)))
    os.makedirs(os.path.join(tmp, "adir.pcap"))
    os.symlink(os.path.join(tmp, "adir.pcap"), os.path.join(d, "%d.000003.pcap" % (E - 40)))
    idx_victim = os.path.join(tmp, "victim.pcap.idx")
    write(idx_victim)
    f4, p4 = store_file(root, store, E - 20, index=False)
    os.symlink(idx_victim, os.path.join(d, os.path.basename(f4) + ".idx"))

    # A link its file does not name back (one without back link whose first
    # record is not at its time, one whose file names another) is no
    # file's: not listed, said, and the run ends 1.
    r = run("-t", root + "/", "-b", ts(B), "-e", ts(E))
    check(r.returncode == 1, "list of a range with links no file names back exits 1: %d" % r.returncode)
    want = [f for f, _ in inside[:2]] + [f4, inside[2][0]]
    # Standard output is the list alone: what is said goes to standard error.
    check(r.stdout.splitlines() == want, "list prints exactly the stored files: %r" % r.stdout)
    for planted in ("%d.000001.pcap" % (E - 40), "%d.000002.pcap" % (E - 40)):
        check("Not listing %s/%s" % (d, planted) in r.stderr, "the planted link %s is said: %r" % (planted, r.stderr))
    every = [p for _, ps in inside + outside for p in ps]
    check(not lexists_all(every), "list removes nothing")

    r = run("-t", root, "-b", ts(B), "-e", ts(E), "-d", "-v", "3")
    check(r.returncode == 1, "delete that left planted targets alone exits 1: %d" % r.returncode)
    check("4 deleted PCAP files" in r.stdout and "4 stored files or indexes of the range were left alone" in r.stdout,
          "delete counts its files and the refused ones: %r" % r.stdout)
    gone = [p for _, ps in inside for p in ps] + p4[:3]
    check(lexists_all(gone) == gone, "delete removes files, indexes, links and back links: %r"
          % [p for p in gone if os.path.lexists(p)])
    kept = [p for _, ps in outside for p in ps] + other_paths + [victim, idx_victim, os.path.join(tmp, "adir.pcap")]
    check(not lexists_all(kept), "delete keeps what is outside or planted: %r" % lexists_all(kept))
    check(not os.path.exists(os.path.join(root, "2020/01/01/00/00")), "emptied slot directory removed")
    check(not os.path.exists(os.path.join(root, "2019/12/31/23/50")), "emptied slot of begin removed")
    check(os.path.isdir(os.path.join(root, "2019/12/31/23/40")), "slot before begin untouched")
    check(os.path.isdir(d), "slot with planted links stays")

    # Deleting the rest empties the tree up to, not including, the root.
    shutil.rmtree(d)
    r = run("-t", root, "-b", ts(B - 600), "-e", ts(E + 600), "-d")
    check(r.returncode == 0 and os.listdir(root) == [], "whole tree emptied: %r" % os.listdir(root))
    check(os.path.isdir(root), "timeline root stays")


def test_daylight_saving_repeated_hour(tmp):
    set_tz("Europe/Berlin")
    root, store = os.path.join(tmp, "tl"), os.path.join(tmp, "store")
    first, second = 1635640200, 1635643800  # 02:30 local, twice on 2021-10-31
    files = [store_file(root, store, e)[0] for e in (first, first + 9, second, second + 1)]
    r = run("-t", root, "-b", "2021-10-31 01:00:00", "-e", "2021-10-31 04:00:00", tz="Europe/Berlin")
    check(r.stdout.splitlines() == files, "repeated hour listed once, in order: %r" % r.stdout)


def test_usage_and_errors(tmp):
    set_tz("UTC")
    plain = os.path.join(tmp, "plain")
    write(plain)
    cases = [
        ([], 255, "missing parameters",
         "Some mandatory parameters are missing (-t <timeline dir>, -b <begin time>, -e <end time>)"),
        (["-t", tmp, "-e", "2020-01-02 00:00:00"], 255, "missing begin",
         "Some mandatory parameters are missing (-b <begin time>)"),
        (["-x"], 255, "unknown option"),
        (["-t", tmp, "-b", "2020-01-01", "-e", "2020-01-02 00:00:00"], 255, "bad begin",
         'Unable to parse 2020-01-01: invalid format (expected "YYYY-MM-DD hh:mm:ss" in local time)'),
        (["-t", tmp, "-b", "1577836800", "-e", "2020-01-02 00:00:00"], 255, "epoch begin",
         'Unable to parse 1577836800: invalid format (expected "YYYY-MM-DD hh:mm:ss" in local time)'),
        (["-t", tmp, "-b", "2020-01-01 00:00:00", "-e", "2020-01-02 00:00:00 x"], 255, "trailing text"),
        (["-t", tmp, "-b", "2020-01-01 00:00:00", "-e", "2020-01-02 00:00:00", "-v", "many"], 255, "bad verbosity"),
        (["-t", tmp, "-b", "2020-01-01 00:00:00", "-e", "2020-01-02 00:00:00", "-v", "9"], 255,
         "verbosity above 4", "Invalid verbosity 9"),
        (["-t", tmp, "-b", "2020-01-02 00:00:00", "-e", "2020-01-01 00:00:00"], 255, "begin after end",
         "is after the end time"),
        (["-t", os.path.join(tmp, "none"), "-b", "2020-01-01 00:00:00", "-e", "2020-01-02 00:00:00"], 1,
         "missing timeline", "No such file or directory"),
        (["-t", plain, "-b", "2020-01-01 00:00:00", "-e", "2020-01-02 00:00:00"], 1,
         "a regular file as the timeline", "Not a directory"),
        (["-t", tmp, "-b", "2020-01-01 00:00:00", "-e", "2020-01-02 00:00:00", "-v", "4"], 0, "verbosity 4"),
        (["-h"], 0, "help"),
        (["--help"], 0, "help", "Utility for managing data retention"),
    ]
    for args, code, what, *text in cases:
        r = run(*args)
        check(r.returncode == code, "%s exits %d, got %d" % (what, code, r.returncode))
        for t in text:
            check(t in r.stdout + r.stderr, "%s: no %r in %r" % (what, t, r.stdout + r.stderr))
    # Directories the user may not read: the timeline root, or one of its
    # slots, cannot pass for a range without files.
    if os.geteuid() == 0 and shutil.which("setpriv"):
        os.chmod(tmp, 0o755)
        # nobody may not be able to enter the checkout (a clone under /root,
        # mode 700): it runs a copy from here.
        copy = os.path.join(tmp, "pkzmanage-copy")
        shutil.copy(BIN, copy)
        os.chmod(copy, 0o755)
        locked = os.path.join(tmp, "locked")
        os.mkdir(locked, 0o700)
        slot = slot_dir(os.path.join(tmp, "tl"), 1577836800)
        os.makedirs(slot)
        os.chmod(slot, 0o700)
        for root, what in ((locked, "unreadable timeline"), (os.path.join(tmp, "tl"), "unreadable slot")):
            r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, "-t", root,
                                "-b", "2020-01-01 00:00:00", "-e", "2020-01-01 00:10:00"],
                               capture_output=True, text=True, env=dict(os.environ, TZ="UTC"), timeout=60)
            check(r.returncode == 1 and "Permission denied" in r.stdout + r.stderr,
                  "%s: status %d %r" % (what, r.returncode, r.stdout + r.stderr))
    r = run("-h")
    check("Utility for managing data retention" in r.stdout and "# pkzmanage -t /storage/stovik/timeline -b" in r.stdout,
          "usage text")


def test_stored_file_already_gone(tmp):
    """A stored file removed behind pkzmanage's back: said in both modes, not
    counted as deleted, and its back link (and, with its index gone too,
    the index's) removed with the timeline links."""
    set_tz("UTC")
    root, store = os.path.join(tmp, "tl"), os.path.join(tmp, "store")
    B = 1577836200
    kept, kept_paths = store_file(root, store, B)
    gone, gone_paths = store_file(root, store, B + 60)
    both, both_paths = store_file(root, store, B + 120)
    os.unlink(gone)
    os.unlink(both)
    os.unlink(both + ".idx")
    args = ["-t", root, "-b", ts(B), "-e", ts(B + 600)]

    r = run(*args)
    out = r.stdout + r.stderr
    check(r.returncode == 1, "list with a file gone exits 1: %s" % out)
    check(r.stdout.count(kept) == 1 and gone not in [l for l in r.stdout.splitlines()],
          "list prints the files that exist: %r" % r.stdout)
    for f in (gone, both):
        check("WARNING" in out and ("%s is missing" % f) in out, "list warns about %s: %r" % (f, out))

    # A file whose index alone is gone is listed whole.
    alone, _ = store_file(root, store, B + 600)
    os.unlink(alone + ".idx")
    r = run("-t", root, "-b", ts(B + 600), "-e", ts(B + 1200))
    check(r.returncode == 0 and r.stdout.splitlines() == [alone],
          "list with an index gone exits 0: %r" % (r.stdout + r.stderr))

    # A kill between the steps of a change left a second link to the kept
    # file at a name aside: it goes with the file.
    link = kept_paths[2]
    aside = os.path.join(os.path.dirname(link), ".%s.4242.0.moved" % os.path.basename(link))
    os.symlink(kept, aside)
    r = run(*args, "-d")
    out = r.stdout + r.stderr
    check(r.returncode == 0, "delete with a file gone exits 0: %s" % out)
    check(not os.path.lexists(aside), "delete takes the file's link left aside")
    check("1 deleted PCAP files" in out, "delete counts only what it deleted: %r" % out)
    for f in (gone, both):
        check(("%s is missing" % f) in out, "delete warns about %s: %r" % (f, out))
    left = [p for p in kept_paths + gone_paths + both_paths if os.path.lexists(p)]
    check(left == [], "links, back links and indexes of every file removed: %r" % left)


# Users of the privilege table, in a user and group database of its own.
STOVIK, MALLORY, GHOST = 4242, 4243, 4999  # GHOST has no entry
NOGROUP, CAPTURE, OTHERS = 65534, 4300, 4301
PASSWD = ["stovik:x:4242:65534::/nonexistent:/usr/sbin/nologin",
          "mallory:x:4243:4243::/nonexistent:/usr/sbin/nologin"]
PRIMARY = {STOVIK: NOGROUP, MALLORY: MALLORY}
GROUP = ["nogroup:x:65534:mallory", "capture:x:4300:stovik", "others:x:4301:", "mallory:x:4243:"]
TL = ("tl", STOVIK, NOGROUP, 0o755)

# (what, directories made in order under the case's directory (name, uid,
# gid, mode) or (name, "->", target), the stored file's directory, owners of
# the file, its back link and its timeline link, "deleted" or why it is left
# alone ({F} the file, {D} its directory, {C} the case's directory), and what
# the store's user does besides (LATE_TO_COPY, SWAP_SLOT)). The timeline root
# is TL unless the case makes "tl" itself.
PRIVILEGE_CASES = [
    ("root-made timeline and storage root:nogroup 0775, store of the service user",
     [("tl", 0, NOGROUP, 0o775), ("st", 0, NOGROUP, 0o775), ("st/1577836800.000000", STOVIK, NOGROUP, 0o750)],
     "st/1577836800.000000", STOVIK, STOVIK, STOVIK, "deleted"),
    ("flat store moved to another volume, its old path a symbolic link",
     [("vol2", 0, 0, 0o755), ("vol2/st", STOVIK, NOGROUP, 0o750), ("st", "->", "vol2/st")],
     "st", STOVIK, STOVIK, STOVIK, "deleted"),
    ("the user's file in a root-owned 0755 directory",
     [("st", 0, 0, 0o755)], "st", STOVIK, STOVIK, STOVIK,
     "user stovik may not write {D} (drwxr-xr-x root:root)"),
    ("group write through a supplementary group",
     [("st", 0, CAPTURE, 0o775)], "st", STOVIK, STOVIK, STOVIK, "deleted"),
    ("group write of a group the user is not in",
     [("st", 0, OTHERS, 0o775)], "st", STOVIK, STOVIK, STOVIK,
     "user stovik may not write {D} (drwxrwxr-x root:others)"),
    ("the owner's bits decide, not the others'",
     [("st", STOVIK, NOGROUP, 0o577)], "st", STOVIK, STOVIK, STOVIK,
     "user stovik may not write {D} (dr-xrwxrwx stovik:nogroup)"),
    ("write without search",
     [("st", STOVIK, NOGROUP, 0o600)], "st", STOVIK, STOVIK, STOVIK,
     "user stovik may not search {D} (drw------- stovik:nogroup)"),
    ("root's file and back link in the user's own directory",
     [("st", STOVIK, NOGROUP, 0o750)], "st", 0, 0, STOVIK, "deleted"),
    ("the user's own file and back link in a sticky directory",
     [("st", 0, 0, 0o1777)], "st", STOVIK, STOVIK, STOVIK, "deleted"),
    ("root's file in a sticky directory with a back link of the user",
     [("st", 0, 0, 0o1777)], "st", 0, STOVIK, STOVIK,
     "user stovik may not remove {F} (owner root) from sticky {D} (drwxrwxrwt root:root)"),
    ("the user's file in a sticky directory with another user's back link",
     [("st", 0, 0, 0o1777)], "st", STOVIK, MALLORY, STOVIK,
     "user stovik may not remove {F}.timeline (owner mallory) from sticky {D} (drwxrwxrwt root:root)"),
    ("root's file in the user's own sticky directory",
     [("st", STOVIK, NOGROUP, 0o1770)], "st", 0, 0, STOVIK, "deleted"),
    ("a sticky directory the user may not write",
     [("st", 0, 0, 0o1755)], "st", STOVIK, STOVIK, STOVIK,
     "user stovik may not write {D} (drwxr-xr-t root:root)"),
    ("another user's link in a timeline both may write",
     [("tl", 0, NOGROUP, 0o775), ("st", STOVIK, NOGROUP, 0o750)], "st", STOVIK, STOVIK, MALLORY,
     "user mallory may not write {D} (drwxr-x--- stovik:nogroup)"),
    ("a uid without a user entry gets no group's rights",
     [("st", 0, CAPTURE, 0o775)], "st", GHOST, GHOST, GHOST,
     "user 4999 may not write {D} (drwxrwxr-x root:capture) (uid 4999 has no entry in the user database"),
    ("root's link to root's file in a root directory",
     [("st", 0, 0, 0o755)], "st", 0, 0, 0, "deleted"),
    ("a 0777 directory inside another user's 0700 one",
     [("locked", MALLORY, MALLORY, 0o700), ("locked/st", STOVIK, NOGROUP, 0o777)], "locked/st", STOVIK, STOVIK,
     STOVIK, "user stovik may not search {C}/locked (drwx------ mallory:mallory)"),
    ("late back links re-pointed at root's copy of the timeline",
     [("st", STOVIK, NOGROUP, 0o750)], "st", STOVIK, STOVIK, STOVIK, "deleted", "LATE_TO_COPY"),
    # Swapped once its link was read, the slot no longer holds the link the
    # back link names: the file stays, and nothing of root's copy goes.
    ("the slot directory swapped after the check with a link to root's copy",
     [("st", STOVIK, NOGROUP, 0o750)], "st", STOVIK, STOVIK, STOVIK, "its back link names another link", "SWAP_SLOT"),
]


def user_database(tmp):
    """passwd and group files: this machine's, with the table's users in place
    of any of the same name or number."""
    files = []
    for name, extra in (("passwd", PASSWD), ("group", GROUP)):
        ours = {(l.split(":")[0], l.split(":")[2]) for l in extra}
        names, ids = {n for n, _ in ours}, {i for _, i in ours}
        with open("/etc/" + name) as f:
            kept = [l.rstrip("\n") for l in f if l.strip() and l.split(":")[0] not in names
                    and (l.split(":") + ["", ""])[2] not in ids]
        path = os.path.join(tmp, name)
        with open(path, "w") as f:
            f.write("\n".join(kept + extra) + "\n")
        files.append(path)
    return files


def owned_tree(top, uid, gid, mode=None):
    """Gives TOP and everything below it to uid:gid (directories MODE)."""
    for d, subdirs, files in os.walk(top):
        os.lchown(d, uid, gid)
        if mode is not None:
            os.chmod(d, mode)
        for n in subdirs + files:
            os.lchown(os.path.join(d, n), uid, gid)


def lay_out(c, dirs, file_dir, file_uid, back_uid, link_uid, epoch, extra=None):
    """A stored file with its index, linked into c/tl by link_uid. Returns
    the file, the names deletion removes, and root's names that must stay.
    LATE_TO_COPY: late links in the slot before, their back links re-pointed
    by the store's user at root's copy of the timeline. SWAP_SLOT: root's copy
    of the slot's names in a root directory, and the user's link to it beside
    the slot, for the swap."""
    if not any(d[0] == "tl" for d in dirs):
        dirs = [TL] + dirs
    for d in dirs:
        p = os.path.join(c, d[0])
        if d[1] == "->":
            os.symlink(d[2], p)
        else:
            os.mkdir(p)
            os.chown(p, d[1], d[2])
            os.chmod(p, d[3])
    tl = os.path.join(c, "tl")
    slot, late_slot = slot_dir(tl, epoch), slot_dir(tl, epoch - 600)
    for s in (slot, late_slot) if extra == "LATE_TO_COPY" else (slot,):
        os.makedirs(s, exist_ok=True)
        p = s
        while p != tl:
            os.chown(p, link_uid, NOGROUP)
            p = os.path.dirname(p)
    f = os.path.join(c, file_dir, "%d.000000.pcap" % epoch)
    paths, kept = [], []

    def link(target, at, uid):
        os.symlink(target, at)
        os.lchown(at, uid, NOGROUP)

    for suffix in ("", ".idx"):
        write(f + suffix)
        os.chown(f + suffix, file_uid, NOGROUP)
        own = os.path.join(slot, os.path.basename(f) + suffix)
        link(f + suffix, own, link_uid)
        link(own, f + suffix + ".timeline", back_uid)
        paths += [f + suffix, f + suffix + ".timeline", own]
        if extra == "LATE_TO_COPY":
            late = os.path.join(late_slot, "%d.000000.late.pcap%s" % (epoch, suffix))
            link(f + suffix, late, link_uid)
            link(late, f + suffix + ".late.timeline", back_uid)
            paths.append(f + suffix + ".late.timeline")
    if extra == "LATE_TO_COPY":
        copy = os.path.join(c, "tlroot")
        subprocess.run(["cp", "-a", tl, copy], check=True)
        owned_tree(copy, 0, 0, 0o755)
        for suffix in ("", ".idx"):
            late = os.path.join(slot_dir(copy, epoch - 600), "%d.000000.late.pcap%s" % (epoch, suffix))
            os.unlink(f + suffix + ".late.timeline")
            link(late, f + suffix + ".late.timeline", back_uid)
        kept += [os.path.join(d, n) for d, subdirs, files in os.walk(copy) for n in subdirs + files]
    if extra == "SWAP_SLOT":
        copy = os.path.join(c, "rootcopy")
        os.mkdir(copy, 0o755)
        for suffix in ("", ".idx"):
            write(os.path.join(copy, os.path.basename(f) + suffix), b"root's")
            kept.append(os.path.join(copy, os.path.basename(f) + suffix))
        link(copy, os.path.join(os.path.dirname(slot), "swap"), link_uid)
    return f, paths, kept


def renameat2_exchange(a, b, uid):
    """As uid, swaps the names a and b whole, as one step."""
    code = ("import ctypes, sys; libc = ctypes.CDLL(None, use_errno=True); "
            "sys.exit(0 if libc.renameat2(-100, sys.argv[1].encode(), -100, sys.argv[2].encode(), 2) == 0 "
            "else ctypes.get_errno())")
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % NOGROUP, "--clear-groups",
                           sys.executable, "-c", code, a, b], timeout=60).returncode


def run_held(args, passwd, at_hold):
    """Runs ARGS, holding pkzmanage at its first look into the user database
    (after it has read a timeline link, before it checks and removes the
    file's names) while at_hold() runs; None and the reason when opens
    cannot be held here."""
    import ctypes
    import select
    import struct
    libc = ctypes.CDLL(None, use_errno=True)
    fan = libc.fanotify_init(0x8 | 0x1, os.O_RDONLY | os.O_CLOEXEC)  # FAN_CLASS_CONTENT | FAN_CLOEXEC
    if fan < 0:
        return None, "fanotify permission events are not available: " + os.strerror(ctypes.get_errno())
    try:
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
        if libc.fanotify_mark(fan, 1, 0x10000, -100, passwd.encode()) != 0:  # FAN_MARK_ADD, FAN_OPEN_PERM
            return None, "fanotify_mark: " + os.strerror(ctypes.get_errno())
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             env=dict(os.environ, TZ="UTC"))
        held = False
        deadline = time.monotonic() + 60
        while p.poll() is None:
            if time.monotonic() > deadline:
                p.kill()
                break
            if not select.select([fan], [], [], 0.2)[0]:
                continue
            buf = os.read(fan, 4096)
            off = 0
            while off + 24 <= len(buf):
                length, _, _, _, _, efd, pid = struct.unpack_from("=IBBHQii", buf, off)
                try:
                    with open("/proc/%d/comm" % pid) as f:
                        comm = f.read().strip()
                except OSError:
                    comm = ""
                if comm == "pkzmanage" and not held:
                    held = True
                    at_hold()
                os.write(fan, struct.pack("=iI", efd, 1))  # FAN_ALLOW
                if efd >= 0:
                    os.close(efd)
                off += length
        out = p.communicate(timeout=60)[0]
        return subprocess.CompletedProcess(args, p.returncode, out, ""), "" if held else "pkzmanage was never held"
    finally:
        os.close(fan)


def test_deletes_what_the_links_owner_could(tmp):
    """Run as root, -d deletes a stored file exactly when the owner of its
    timeline link could have removed it, its back link and its link itself,
    and otherwise names the directory and the permission that decided it;
    list mode prints the same files. What the store's user pointed at or
    swapped in (root's names) stays, as that user could not remove it."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return "needs root and unshare to give pkzmanage a user database of its own"
    passwd, group = user_database(tmp)
    script = 'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 && exec "$@"'
    in_db = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", passwd, group]

    def run_in_db(*args):
        return subprocess.run(in_db + list(args), capture_output=True, text=True, env=dict(os.environ, TZ="UTC"),
                              timeout=60)

    probe = run_in_db("id", "stovik")
    if "groups=65534(nogroup),4300(capture)" not in probe.stdout:
        return "cannot give pkzmanage a user database of its own: %r" % (probe.stdout + probe.stderr)
    set_tz("UTC")
    os.chmod(tmp, 0o755)
    B = 1577836800
    skipped = None
    for i, (what, dirs, file_dir, file_uid, back_uid, link_uid, expect, *extra) in enumerate(PRIVILEGE_CASES):
        extra = extra[0] if extra else None
        # The kernel as the oracle: the link's owner removes the file, its
        # back link and its link from a copy of the case itself, and cannot
        # remove root's names.
        k = os.path.join(tmp, "kernel%d" % i)
        os.mkdir(k)
        _, kpaths, kkept = lay_out(k, dirs, file_dir, file_uid, back_uid, link_uid, B, extra)
        as_owner = [] if link_uid == 0 else [
            "setpriv", "--reuid=%d" % link_uid, "--regid=%d" % PRIMARY.get(link_uid, NOGROUP),
            "--init-groups" if link_uid in PRIMARY else "--clear-groups"]
        kernel = run_in_db(*as_owner, "rm", "-f", *kpaths)
        check((kernel.returncode == 0) == (not expect.startswith("user ")), "%s: the kernel says otherwise: %r"
              % (what, kernel.stderr))
        for p in kkept:
            if not os.path.isdir(p) or os.path.islink(p):
                check(run_in_db(*as_owner, "rm", "-f", p).returncode != 0, "%s: the owner may remove %s" % (what, p))

        c = os.path.join(tmp, "case%d" % i)
        os.mkdir(c)
        f, paths, kept = lay_out(c, dirs, file_dir, file_uid, back_uid, link_uid, B, extra)
        args = ["-t", os.path.join(c, "tl"), "-b", ts(B), "-e", ts(B + 600)]
        listed = run_in_db(BIN, *args)
        if extra == "SWAP_SLOT":
            # Once pkzmanage has read the link, the store's user exchanges the
            # slot directory with its link to root's copy.
            slot = slot_dir(os.path.join(c, "tl"), B)
            swap = os.path.join(os.path.dirname(slot), "swap")
            swapped = []
            r, why = run_held(in_db + [BIN, *args, "-d"], passwd,
                              lambda: swapped.append(renameat2_exchange(slot, swap, link_uid)))
            if r is None:
                print("SKIP %s: %s" % (what, why))
                skipped = why
                continue
            check(not why and swapped == [0], "%s: %s, exchange %r" % (what, why or "held", swapped))
            paths = [swap + p[len(slot):] if p.startswith(slot + "/") else p for p in paths]
        else:
            r = run_in_db(BIN, *args, "-d")
        out = r.stdout + r.stderr
        left = [p for p in kept if not os.path.lexists(p)]
        check(left == [], "%s: root's names removed: %r" % (what, left))
        if expect == "deleted":
            check(listed.stdout.splitlines() == [f], "%s: listed %r" % (what, listed.stdout))
            check("1 deleted PCAP files" in out, "%s: %r" % (what, out))
            check(lexists_all(paths) == paths, "%s: left %r" % (what, [p for p in paths if os.path.lexists(p)]))
            if extra == "LATE_TO_COPY":
                # Never followed out of the timeline: root's copy is not even looked at.
                why = "Leaving links of %s alone: its late back link leads out of the timeline %s/tl " \
                      "(removed, not followed)" % (f, c)
                check(r.returncode == 1 and why in out and
                      "2 links, back links or directories of deleted files were left alone" in out,
                      "%s: status %d, no %r in %r" % (what, r.returncode, why, out))
            else:
                check(r.returncode == 0, "%s: status %d %r" % (what, r.returncode, out))
        else:
            why = "Leaving %s alone: %s" % (f, expect.format(F=f, D=os.path.dirname(f), C=c))
            check(listed.stdout == ("" if extra != "SWAP_SLOT" else f + "\n"), "%s: listed %r" % (what, listed.stdout))
            # A file its link's owner may not reach is one no reader of that
            # user reads: the list names it and ends 1, as they do. One it
            # may read but not remove is left out at level 3, status 0.
            unreachable = "may not search" in expect
            said = "Not listing " + slot_dir(os.path.join(c, "tl"), B)
            check(listed.returncode == (1 if unreachable else 0) and
                  (said in listed.stderr and expect.format(F=f, D=os.path.dirname(f), C=c) in listed.stderr)
                  == unreachable,
                  "%s: list status %d, %r" % (what, listed.returncode, listed.stderr))
            check(r.returncode == 1 and why in out and "1 stored files or indexes of the range were left alone" in out,
                  "%s: status %d, no %r in %r" % (what, r.returncode, why, out))
            check(not lexists_all(paths), "%s: removed %r" % (what, lexists_all(paths)))
    return skipped


def main():
    if not os.access(BIN, os.X_OK):
        print("pkzmanage not built at", BIN)
        return 1
    skipped = []
    for t in (test_list_and_delete, test_daylight_saving_repeated_hour, test_usage_and_errors,
              test_stored_file_already_gone, test_deletes_what_the_links_owner_could):
        tmp = tempfile.mkdtemp(prefix="pkzmanage.%d." % os.getpid())
        try:
            why = t(tmp)
            if why:
                print("SKIP %s: %s" % (t.__name__, why))
                skipped.append(t.__name__)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 77 if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
