"""pkzmanage against a store laid out here by hand: it lists and deletes
exactly the stored files of [begin, end) with their indexes, links and back
links, removes emptied slot directories but never the timeline root, and
never deletes what a planted link points to."""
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

    r = run("-t", root + "/", "-b", ts(B), "-e", ts(E))
    check(r.returncode == 0, "list exits 0: %s" % r.stderr)
    want = [f for f, _ in inside[:2]] + [f4, inside[2][0]]
    check(r.stdout.splitlines() == want, "list prints exactly the stored files: %r" % r.stdout)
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
    check(r.returncode == 0, "list with a file gone exits 0: %s" % out)
    check(r.stdout.count(kept) == 1 and gone not in [l for l in r.stdout.splitlines()],
          "list prints the files that exist: %r" % r.stdout)
    for f in (gone, both):
        check("WARNING" in out and ("%s is missing" % f) in out, "list warns about %s: %r" % (f, out))

    r = run(*args, "-d")
    out = r.stdout + r.stderr
    check(r.returncode == 0, "delete with a file gone exits 0: %s" % out)
    check("1 deleted PCAP files" in out, "delete counts only what it deleted: %r" % out)
    for f in (gone, both):
        check(("%s is missing" % f) in out, "delete warns about %s: %r" % (f, out))
    left = [p for p in kept_paths + gone_paths + both_paths if os.path.lexists(p)]
    check(left == [], "links, back links and indexes of every file removed: %r" % left)


def test_root_deletes_only_the_stores_files(tmp):
    """Run as root over a store of nobody: a target that is not nobody's, or
    lies where others may create names, or whose back link is not nobody's,
    is named with the reason, left alone and counted, and the status says
    so; nobody's own files are deleted."""
    set_tz("UTC")
    nobody = 65534
    top = os.path.join(tmp, "t")
    os.mkdir(top)
    os.chmod(tmp, 0o755)
    root, store = os.path.join(top, "tl"), os.path.join(top, "store")
    B = 1577836200
    own, own_paths = store_file(root, store, B)
    sticky = os.path.join(top, "sticky")
    os.mkdir(sticky)
    os.chmod(sticky, 0o1777)
    rootfile = os.path.join(sticky, "rootfile.pcap")
    write(rootfile)
    d = slot_dir(root, B)

    def plant(epoch, target, back_owner=nobody):
        link = os.path.join(d, "%d.000000.pcap" % epoch)
        os.symlink(target, link)
        if not os.path.lexists(target + ".timeline"):
            os.symlink(link, target + ".timeline")
            os.lchown(target + ".timeline", back_owner, back_owner)
        return link

    # The reported attack: nobody's links to root's file in a sticky
    # directory, with a forged back link beside it.
    plant(B + 10, rootfile)
    # nobody's own file, but in a directory anyone may write to.
    mine_in_sticky = os.path.join(sticky, "mine.pcap")
    write(mine_in_sticky)
    os.chown(mine_in_sticky, nobody, nobody)
    plant(B + 20, mine_in_sticky)
    # A root file in the store's own directory, and a file of nobody whose
    # back link root made.
    rootown = os.path.join(os.path.dirname(own), "%d.000000.pcap" % (B + 30))
    write(rootown)
    plant(B + 30, rootown)
    rootback = os.path.join(os.path.dirname(own), "%d.000000.pcap" % (B + 40))
    write(rootback)
    os.chown(rootback, nobody, nobody)
    plant(B + 40, rootback, back_owner=0)
    for dirpath, dirs, files in os.walk(top):
        if dirpath.startswith(sticky):
            continue
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            if p != rootown and p != rootback + ".timeline" and p != sticky:
                os.lchown(p, nobody, nobody)
    os.lchown(root, nobody, nobody)
    os.lchown(store, nobody, nobody)

    r = run("-t", root, "-b", ts(B), "-e", ts(B + 600), "-d")
    out = r.stdout + r.stderr
    check(r.returncode == 1, "refusals give status 1: %d %r" % (r.returncode, out))
    check("1 deleted PCAP files" in out and "4 stored files or indexes of the range were left alone" in out,
          "counts: %r" % out)
    reasons = [(rootfile, "it lies in a directory where other users may create names"),
               (mine_in_sticky, "it lies in a directory where other users may create names"),
               (rootown, "it does not belong to the timeline's owner (uid 65534)"),
               (rootback, "its back link does not belong to the timeline's owner (uid 65534)")]
    for f, why in reasons:
        check(os.path.exists(f) and os.path.lexists(f + ".timeline"), "%s was deleted" % f)
        check("Leaving %s alone: %s" % (f, why) in out, "reason for %s: %r" % (f, out))
    check(lexists_all(own_paths) == own_paths, "the store's own file is deleted: %r"
          % [p for p in own_paths if os.path.lexists(p)])


def main():
    if not os.access(BIN, os.X_OK):
        print("pkzmanage not built at", BIN)
        return 1
    for t in (test_list_and_delete, test_daylight_saving_repeated_hour, test_usage_and_errors,
              test_stored_file_already_gone, test_root_deletes_only_the_stores_files):
        tmp = tempfile.mkdtemp(prefix="pkzmanage.%d." % os.getpid())
        try:
            t(tmp)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
