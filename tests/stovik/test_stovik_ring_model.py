#!/usr/bin/python3
"""Where the numbered ring's recorder writes, run after run, judged by a
model of the ring.

Each sequence records into one store under one set of options (ring sizes,
pcap or pkz, -I, --no-tmp-file, -m 0, --no-overwriting, -A) and takes
steps: runs that end cleanly, runs killed at one step of naming or
completing a file (a preloaded hook raises SIGKILL instead of that very
call: the state file replaced, the old file removed, the new one created,
its index created, the next file named, the file placed, its index placed,
a leftover placed by the restart's repair), leftovers cut short as a power
loss leaves them, files removed by hand or by `pkzmanage -d`, a file
zero-filled, state files as earlier releases left them or as set by hand,
the system clock stepped (faketime) and the record times stepped back and
forward inside runs and between them or overlapping at file boundaries
(several inputs read in turn), copies of the store (`cp -a`, `cp -r`,
`rsync -a`, tar; with and without its timeline) that the next runs record
into, a copy put back in place of the store it was copied from (that one
removed or moved aside), a store moved aside while it records (a new
directory, or a link to the store it was copied from, at its old name), the
store copied from moved aside while the link pass judges what the copy's
claims noted, a
store that linked into more timelines than its identity names, back links lost, left dangling or pointed at another file's index
link, or turned into what the recorder never writes there (a regular file
as a copy that turns links into files leaves it, one holding the link's
path or a NUL, a directory, a FIFO, a device node; the index's alone; at the
name of a file the next run writes), and runs whose link pass is held (a second preloaded hook) in its
read of a copied file until the run has written over it. In every run with
-A the link pass is placed among the writer's calls by the two hooks (run
before the writer's first file, at one of its files, at the kill or at its
end; stopped at a named point of its own until a later file, the end or
the kill), drawn from the seed: a seed names one sequence of events.

The model knows what every run wrote and where a restart must go on: after
the newest file, which the leftover of a killed run is once placed; where a
state file was set by hand or by an earlier release, where the recorder's
page says such a state leads. After every run, the files the model says the
run wrote hold exactly its records (read by an independent decoder), and
every other data file is byte for byte what it was (a leftover counts as
the file its whole records are placed as); an original store a copy was
made from stays as it was; and after every run that ended, every record of
the store (and of a store sharing its timeline) is read once through the
timeline.

  test_stovik_ring_model.py                     fixed scenarios and a short random run
  test_stovik_ring_model.py SEED [SEQUENCES]    SEQUENCES random sequences from SEED
  RING_MODEL_SEED=S RING_MODEL_SEQUENCES=K      the same, from the environment
  RING_MODEL_ONLY=K[,K...]                      only those sequences of the seed
  RING_MODEL_ROWS=TEXT                          only the fixed rows whose label holds TEXT

A failure prints the seed, the options and the steps that led to it.
Further checks run after every run of a sequence that names them in
"checks" (see CHECKS): a scenario row can add one, such as reading every
record once through the timeline of a restarted copy."""
import copy
import errno
import glob
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.abspath(os.environ.get("SUITE_BINARY_DIR", os.path.join(CHECKOUT, "build")))
STOVIK = os.path.join(BIN, "recorder", "stovik")
PKZMANAGE = os.path.join(BIN, "tools", "pkzmanage", "pkzmanage")
HOOK = os.path.join(BIN, "recorder", "libkill_hooks.so")
HELD_HOOK = os.path.join(BIN, "recorder", "libheld_volume_hooks.so")
PASS_HOOK = os.path.join(BIN, "recorder", "liblink_pass_hooks.so")
PKZEXTRACT = os.path.join(BIN, "tools", "pkzextract", "pkzextract")
REPLIK = os.path.join(BIN, "tools", "replik", "replik")
FAKETIME = next(iter(sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))), None)
PER_FILE = 10  # -N: packets per file
T0 = 1700000000


class Mismatch(Exception):
    pass


def skip(why):
    print("SKIP: " + why)
    sys.exit(77)


try:
    import storecheck  # noqa: E402  (needs python3-snappy for pkz)
except ImportError as e:
    skip("storecheck.py cannot be loaded: %s" % e)
for b in (STOVIK, PKZMANAGE, PKZEXTRACT, REPLIK, HOOK, PASS_HOOK, HELD_HOOK):
    if not os.path.exists(b):
        print("no " + b)
        sys.exit(1)


def records_of(data):
    """The whole records a stored file holds, as the independent decoder
    reads them."""
    return storecheck.whole_records(storecheck.salvage(data))


def pcap_file(records):
    return struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1) + b''.join(records)


# ---- The recorder's options and its numbering, as its page describes them

class Layout:
    def __init__(self, dirs, files, pkz=False, index=False, no_tmp=False, timeline=False, no_overwriting=False,
                 journal=False, openat2_refused=False):
        self.dirs, self.files = dirs, files
        self.pkz, self.index, self.no_tmp, self.timeline = pkz, index, no_tmp, timeline
        self.no_overwriting, self.journal = no_overwriting, journal
        self.openat2_refused = openat2_refused  # as a system-call policy refuses it: EPERM

    def __str__(self):
        words = ["-n %d -m %d" % (self.dirs, self.files)]
        for flag, word in ((self.pkz, "-M"), (self.index, "-I"), (self.no_tmp, "--no-tmp-file"),
                           (self.timeline, "-A"), (self.no_overwriting, "--no-overwriting"),
                           (self.journal, "--notify-journal"), (self.openat2_refused, "(openat2: EPERM)")):
            if flag:
                words.append(word)
        return " ".join(words)

    def wraps(self):
        return self.files > 0 and self.dirs >= 0 and not self.no_overwriting

    def size(self):
        return self.files * max(self.dirs, 1) if self.wraps() else None

    def next(self, name):
        f, d = name
        f += 1
        if self.files <= 0 or f <= self.files:
            return (f, d)
        f = 1
        if self.dirs != 0:
            d += 1
            if not self.no_overwriting and self.dirs > 0 and d > self.dirs:
                d = 1
        elif self.no_overwriting:
            d += 1
        return (f, d)

    def ext(self):
        return ".pkz" if self.pkz else ".pcap"

    def rel(self, name):
        f, d = name
        return ("%d%s" % (f, self.ext())) if self.dirs == 0 else ("%d/%d%s" % (d, f, self.ext()))

    def args(self, store, timeline):
        a = ["-p", "4", "-b", "16", "-u", "root", "-N", str(PER_FILE), "-o", store,
             "-n", str(self.dirs), "-m", str(self.files)]
        if self.pkz:
            a.append("-M")
        if self.index:
            a.append("-I")
        if self.no_tmp:
            a.append("--no-tmp-file")
        if self.no_overwriting:
            a.append("--no-overwriting")
        if self.timeline:
            a += ["-A", timeline]
        return a


# ---- One sequence: the store, the model of it, and the steps

class Sequence:
    def __init__(self, root, layout, label, checks=()):
        self.root, self.layout, self.label = root, layout, label
        self.store = os.path.join(root, "store")
        self.timeline = os.path.join(root, "tl")
        self.checks = list(checks)
        self.steps = []
        self.clock = T0            # record time of the next packet
        self.system_offset = 0     # the system clock's step, seconds (faketime)
        self.packet = 0            # packets made so far, each one unique
        self.cursor = (1, 1)       # where the ideal restart writes
        self.last = None           # the newest file's name
        self.claim = ("fresh",)    # what the state says: ("ideal",), ("earlier"|"written"|"next", name), ("none",)
        self.contents = {}         # name -> records the model knows there (None: zero-filled)
        self.times = {}            # name -> (first, last) record second
        self.order = {}            # name -> when written
        self.written = 0
        self.pending = None        # what a kill left: {"name", "kind": "tmp"|"final", "records"}
        self.cut_final = {}        # name -> whole records of a file begun under its final name and cut short, which
                                   # the link pass cuts back once it comes to it (a run that ended has)
        self.originals = []        # (store path, snapshot) of stores copied from
        self.copied = False        # the store is a copy: its timeline (or the original's) leads elsewhere too
        self.links_cut = False     # a back link was removed by a step: pkzmanage leaves that file alone
        self.elsewhere = set()     # records of stores copied from that the timeline gives beside the store's
        self.beside = []           # stores copied from that links of a copied timeline still lead into: their
                                   # files name their own timeline, not this one, so readers say those links
        self.left = []             # (store, timeline) copied from with the timeline: none of ours leads there
        self.left_timelines = []   # (timeline path, listing) of those, which must stay as they were
        self.by_hand = False       # a copied file removed or zero-filled before the copy's links were settled
        self.hand = False          # a data file removed or zero-filled by hand: its links may lead nowhere
        self.unmoored = set()      # names whose back link was lost, left dangling or pointed elsewhere
        self.kept = []             # (link, its inode, its file): links that must outlive the next run
        self.zeroed = set()        # names zero-filled by hand
        self.killed = False        # the last run was killed
        self.clean_runs = 0        # runs that ended cleanly since the last copy
        self.log = None            # the last run's log
        self.run_no = 0
        self.spelling = "absolute"
        self.journal = os.path.join(root, "journal")
        self.sharing = []          # other stores recorded into the same timeline, their model saved: (store, state)

    # -- paths and looks at the disk
    def spelled(self):
        """The storage as this run's command line spells it (cwd: root)."""
        rel = os.path.relpath(self.store, self.root)
        return {"absolute": self.store, "slash": rel + "/", "relative": rel,
                "dots": os.path.join(".", rel, "..", rel)}[self.spelling]

    def do_spell(self, rest):
        """spell:absolute|slash|relative|dots: the storage spelled so on the
        command lines from now on, the directory the same."""
        self.spelling = rest

    def path(self, name):
        return os.path.join(self.store, self.layout.rel(name))

    def index_path(self, name):
        return self.path(name) + ".idx"

    def holds(self, name):
        return os.path.isfile(self.path(name)) and not os.path.islink(self.path(name))

    def taken(self, name):
        if self.pending and self.pending.get("removed") and name == self.pending["name"]:
            return False  # empty and named begun: the restart removes it first
        return os.path.lexists(self.path(name)) or os.path.lexists(self.index_path(name))

    def left_over(self, name):
        p = self.path(name) + ".tmp"
        return os.path.isfile(p) and os.path.getsize(p) > 0

    def snapshot(self, store=None):
        store = store or self.store
        snap = {}
        for d, _, names in os.walk(store):
            for n in names:
                base = n.split(".tmp")[0]
                if base.endswith((".pcap", ".pkz")):
                    p = os.path.join(d, n)
                    if os.path.isfile(p) and not os.path.islink(p):
                        snap[os.path.relpath(p, store)] = open(p, "rb").read()
        return snap

    def fail(self, what):
        raise Mismatch(what)

    # -- where a restart goes on, as the page says
    def by_times(self):
        present = [n for n in self.contents if self.holds(n) and self.in_ring(n)]
        if not present:
            return (1, 1)
        if not self.layout.wraps():
            return self.layout.next(max(present, key=lambda n: (n[1], n[0]) if self.layout.dirs else n[0]))
        timed = [n for n in present if self.contents.get(n)]
        if not timed:
            return self.layout.next(max(present, key=lambda n: (n[1], n[0])))
        return self.layout.next(max(timed, key=lambda n: self.times[n][0]))

    def in_ring(self, name):
        f, d = name
        return f >= 1 and (self.layout.files <= 0 or f <= self.layout.files) and (
            self.layout.dirs == 0 or d >= 1 and (not self.layout.wraps() or d <= self.layout.dirs))

    def start(self):
        kind = self.claim[0]
        if kind == "fresh":
            w = (1, 1)
        elif kind == "none":
            w = self.by_times()
        elif kind == "ideal":
            w = self.cursor
        else:
            n = self.claim[1]
            after = (self.left_over(n) or kind == "written" or
                     (kind == "earlier" and self.holds(n)))
            w = n
            if after:
                w = self.layout.next(n)
                if kind in ("written", "earlier") and w != n and self.left_over(w):
                    w = self.layout.next(w)
        if not self.layout.wraps():
            while self.taken(w):
                w = self.layout.next(w)
        return w

    def run_names(self, start, count):
        names, n = [], start
        for j in range(count):
            if j:
                n = self.layout.next(n)
            while not self.layout.wraps() and j and self.taken(n):
                n = self.layout.next(n)
            names.append(n)
        return names

    # -- input
    def make_input(self, count, plan):
        """count files of packets one second apart; plan: "overlap" each
        file beginning three seconds before the one before ends (several
        inputs read in turn), "back<S>@<i>" the clock stepped back at the
        run's packet i, "fwd<S>@<f>" forward as file f begins. A file never
        spans a 10-minute slot boundary, where a timeline cuts files."""
        step_at, step = None, 0
        if plan.startswith("back"):
            amount, at = plan[4:].split("@")
            step, step_at = -int(amount), int(at)
        elif plan.startswith("fwd"):
            amount, at = plan[3:].split("@")
            step, step_at = int(amount), int(at) * PER_FILE
        records = []
        for i in range(count * PER_FILE):
            if i % PER_FILE == 0 and plan == "overlap" and self.packet:
                self.clock -= 4
            if i == step_at:
                self.clock += step
            if i % PER_FILE == 0 and self.clock % 600 > 600 - PER_FILE:
                self.clock += 600 - self.clock % 600
            body = bytes(12) + b"\x08\x00" + struct.pack(">I", self.packet) + bytes([self.packet % 251]) * 60
            records.append(struct.pack("<IIII", self.clock, 0, len(body), len(body)) + body)
            self.packet += 1
            self.clock += 1
        return records

    def recorder(self, records, kill=None, hold=None, schedule=None, move=None, aside=None):
        """The run's status and log. kill: (call, name, n) for the kill
        hook; hold: a stored file whose first read by the link pass is held
        until the run has written over it (the input, a FIFO, is given only
        once the pass is held); schedule: where the link pass runs among
        the writer's calls (see schedule), so that no verdict depends on
        which thread the processor takes first; aside: what the run's
        environment adds (see do_aside)."""
        path = os.path.join(self.root, "in.pcap")
        if hold or move:
            path = os.path.join(self.root, "in.fifo")
            if not os.path.exists(path):
                os.mkfifo(path)
        else:
            with open(path, "wb") as f:
                f.write(pcap_file(records))
        env = dict(os.environ, TZ="UTC")
        preload = []
        if kill or (schedule and self.layout.timeline) or self.layout.openat2_refused:
            preload.append(HOOK)
        if aside and aside[0]:
            preload.append(HELD_HOOK)
            env.update(aside[0])
        if self.layout.openat2_refused:
            env["OPENAT2_ERRNO"] = str(errno.EPERM)
        if kill:
            env["KILL_AT"] = "%s %s %d" % kill
        if schedule and self.layout.timeline:
            preload.append(PASS_HOOK)
            env.update(schedule, LINK_HOOK_STOPPED=os.path.join(self.root, "stopped%d" % (self.run_no + 1)))
        if hold:
            preload.append(PASS_HOOK)
            held, hold_read = os.path.join(self.root, "held"), os.path.join(self.root, "hold-read")
            open(hold_read, "w").close()
            env.update(LINK_HOOK_READ_AT="0", LINK_HOOK_READ=hold, LINK_HOOK_HELD=held,
                       LINK_HOOK_HOLD_READ=hold_read)
        if FAKETIME and self.system_offset:
            preload.append(FAKETIME)
            env["FAKETIME"] = "%+d" % self.system_offset
            env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
        if preload:
            env["LD_PRELOAD"] = ":".join(preload)
            # A sanitizer build's runtime is then not the first library.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        self.run_no += 1
        log = os.path.join(self.root, "run%d.log" % self.run_no)
        with open(log, "w") as out:
            cmd = [STOVIK, "-i", path] + self.layout.args(self.spelled(), self.timeline)
            if self.layout.journal:
                cmd += ["--notify-journal", self.journal]
            if move:
                return self.moved_while_recording(cmd, env, out, path, records, log, *move)
            if not hold:
                try:
                    rc = subprocess.run(cmd, env=env, stdout=out, stderr=subprocess.STDOUT, cwd=self.root,
                                        timeout=120).returncode
                except subprocess.TimeoutExpired:
                    self.fail("run %d did not end (log %s)" % (self.run_no, log))
                return rc, log
            proc = subprocess.Popen(cmd, env=env, stdout=out, stderr=subprocess.STDOUT, cwd=self.root)
        try:
            data = pcap_file(records)
            first = os.stat(hold).st_ino
            with self.fifo_of(proc, path, log) as fifo:
                fifo.write(data[:24])
                fifo.flush()
                # The pass ends without reading a file whose links it found
                # by their back links.
                ended = lambda: proc.poll() is not None or "Link pass over" in open(log, errors="replace").read()
                if not wait_for(lambda: os.path.exists(held) or ended()) or not os.path.exists(held):
                    self.fail("the link pass was not held reading %s (log %s)" % (hold, log))
                fifo.write(data[24:])
            gone = lambda: not os.path.exists(hold) or os.stat(hold).st_ino != first
            if not wait_for(lambda: gone() or proc.poll() is not None):
                self.fail("%s was not written over while the link pass read it (log %s)" % (hold, log))
            os.unlink(hold_read)
            return proc.wait(timeout=120), log
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def fifo_of(self, proc, path, log):
        """The FIFO path opened for writing once proc reads it: a run that
        ended before that never leaves the test waiting."""
        fd, end = None, time.monotonic() + 60
        while fd is None and proc.poll() is None and time.monotonic() < end:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # no reader yet
                time.sleep(0.01)
        if fd is None:
            self.fail("the recorder did not read its input %s (log %s)" % (path, log))
        os.set_blocking(fd, True)
        return os.fdopen(fd, "wb")

    def moved_while_recording(self, cmd, env, out, fifo, records, log, placed, planted):
        """Runs cmd reading records from fifo; once the file placed is
        whole, the store is moved aside ("<store>.moved<n>") and planted is
        put at its old name (a new directory, or a link to another store),
        then the rest is given. The run's status; self.store is where the
        store went."""
        proc = subprocess.Popen(cmd, env=env, stdout=out, stderr=subprocess.STDOUT, cwd=self.root)
        try:
            name, recs = placed
            # The record after the file's last hands the file over.
            head = len(recs) and records.index(recs[-1]) + 2
            with self.fifo_of(proc, fifo, log) as f:
                f.write(pcap_file(records[:head]))
                f.flush()
                whole = lambda: self.holds(name) and records_of(open(self.path(name), "rb").read()) == recs
                if not wait_for(lambda: whole() or proc.poll() is not None) or not whole():
                    self.fail("%s was not placed before the move (log %s)" % (self.path(name), log))
                n = 1
                while os.path.lexists("%s.moved%d" % (self.store, n)):
                    n += 1
                old, self.store = self.store, "%s.moved%d" % (self.store, n)
                os.rename(old, self.store)
                if planted == "dir":
                    os.mkdir(old)
                else:
                    os.symlink(planted, old)
                f.write(b"".join(records[head:]))
            return proc.wait(timeout=120), log
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    # -- the kill points of one file, as (call, name, n)
    def tmp_bases(self):
        """Names of the store with a data file under their temporary name:
        the writer and the repair rename and remove those too, so that a
        kill at a call on such a name could come at theirs."""
        out = set()
        for d, _, files in os.walk(self.store):
            for n in files:
                if ".tmp" in n:
                    base = n.split(".tmp")[0]
                    out.add(base[:-4] if base.endswith(".idx") else base)
        return out

    def points(self, names, j, busy):
        lay = self.layout
        base = os.path.basename(self.path(names[j]))
        same = sum(1 for n in names[:j + 1] if os.path.basename(self.path(n)) == base)
        # Each state write of the run, in order: the first one names where the
        # run begins; then, per file, a name taken and skipped, "begun"
        # (--no-tmp-file), and the next file before this one is placed, each
        # where the state does not say it already.
        writes, count, said = {}, 1, (names[0], "next")
        for i in range(j + 1):
            for what, state in (("skip", (names[i], "next")), ("begun", (names[i], "begun")),
                                ("next", (lay.next(names[i]), "next"))):
                if what == "begun" and not lay.no_tmp:
                    continue
                if state != said:
                    count += 1
                    said = state
                    writes[(what, i)] = count
        pts = {}
        if j == 0:
            pts["name"] = ("rename", ".stovik.tmp", 1)
        if lay.wraps():
            pts["unlink-old"] = ("unlink", base, same)
            pts["unlink-old-index"] = ("unlink", base + ".idx", same)
        if ("begun", j) in writes:
            pts["begun"] = ("rename", ".stovik.tmp", writes[("begun", j)])
        pts["create"] = ("create", base if lay.no_tmp else base + ".tmp", same)
        if lay.index:
            pts["create-index"] = ("create", base + ".idx.tmp", same)
        if ("next", j) in writes:  # a ring of one file names it again: no write
            pts["next"] = ("rename", ".stovik.tmp", writes[("next", j)])
        if not lay.no_tmp:
            pts["place"] = ("rename", base + ".tmp", same)
        if lay.index:
            pts["place-index"] = ("rename", base + ".idx.tmp", same)
        # Between the file's link in the timeline and its back link. Only on
        # a name no file of the store holds in any directory before the run:
        # the restart's link pass makes back links of the files it found, on
        # their names, and the hook tells calls apart by the last name only.
        if lay.timeline and not any(n.startswith(base) for _, _, ns in os.walk(self.store) for n in ns):
            pts["backlink"] = ("symlink", base + ".timeline", same)
        if base in busy:
            pts = {k: v for k, v in pts.items() if v[1] == ".stovik.tmp"}
        return pts

    # -- steps
    def step(self, token):
        self.steps.append(token)
        kind, _, rest = token.partition(":")
        getattr(self, "do_" + kind.replace("-", "_"))(rest)

    def do_clock(self, rest):
        """clock:<+/-seconds>: the record times and the system clock step
        between runs."""
        self.clock += int(rest)
        self.system_offset += int(rest)

    def do_run(self, rest):
        """run:<files>[:<plan>][:pass=<release>/<stop>]: a run that ends
        cleanly (see schedule for pass=)."""
        parts = rest.split(":")
        extra = dict(p.split("=", 1) for p in parts[2:])
        self.record(int(parts[0]), parts[1] if len(parts) > 1 else "", None, schedule=extra.get("pass"))

    def do_held(self, rest):
        """held:<files>:newest|oldest: a run whose link pass is held in its
        first read of that file (as it looks for the file's links by name)
        until the run has written over it."""
        count, _, which = rest.partition(":")
        n = self.pick(which)
        if n is None:
            self.fail("no file to hold the link pass at")
        self.record(int(count), "", None, hold=self.path(n))

    def do_moved(self, rest):
        """moved:<files>:<after>:dir|original[:pass=<release>/<stop>]: a run
        whose storage directory is moved aside once its file <after> (0 the
        first) is placed, and a new directory (or a link to the store copied
        from, which records into the same timeline) put at its old name; the
        store is recorded where it went from then on, and the links it made
        before the move lead there. With pass=, the link pass is placed as
        in run: released at a file after the move, it has the store's files
        still to do; what is at the old name is left as it was (nothing
        written into the new directory, the other store's back links
        unchanged)."""
        count, after, planted, *extra = rest.split(":")
        extra = dict(p.split("=", 1) for p in extra)
        if planted == "original" and self.sharing:
            planted = self.sharing[0][0]  # the other store recording into the timeline
        elif planted == "original":
            if not self.originals or self.left:
                self.fail("moved:...:original without a store copied from without its timeline")
            planted = self.originals[-1][0]
        backs = back_links(planted) if planted != "dir" else None
        old = self.store
        self.record(int(count), "", None, move=(int(after), planted), schedule=extra.get("pass"))
        where = "run %d (%s), log %s" % (self.run_no, self.steps[-1], self.log)
        if backs is None and os.listdir(old):
            self.fail("%s: the new directory at the store's old name was written into: %s"
                      % (where, " ".join(sorted(os.listdir(old)))))
        if backs is not None and back_links(planted) != backs:
            changed = sorted(k for k in set(backs) | set(back_links(planted)) if backs.get(k) != back_links(planted).get(k))
            self.fail("%s: the back links of %s, put at the store's old name, changed: %s"
                      % (where, planted, " ".join(changed)))

    def do_aside(self, rest):
        """aside:<files>:<how>: a run on a copy made without its timeline
        (writing over files it was copied with) while the store copied from
        gives no answer: moved aside ("aside"), an empty directory at its
        path ("empty"), another store at its path ("another": other
        recordings at its names, with an identity of its own that names its
        very directory and links into no timeline), or
        every open beneath it failing with EIO ("eio", a preloaded hook);
        put back once the run has ended. No answer changes nothing: the
        links of the store copied from stay its own, and once it is back
        the timeline gives every record once."""
        count, how = rest.split(":")
        if not self.originals or self.left or self.sharing:
            self.fail("aside: no store copied from without its timeline")
        original = self.originals[-1][0]
        away, env = original + ".away", None
        if how == "eio":
            env = {"HELD_VOLUME": original, "HELD_VOLUME_ERRNO": str(errno.EIO)}
        else:
            os.rename(original, away)
            if how == "empty":
                os.mkdir(original)
            elif how == "another":
                # Another recording at the same names, a store of its own
                # that links into no timeline.
                copy_tree("cp-a", away, original)
                make_identity(original)
                for d, _, names in os.walk(original):
                    for n in names:
                        if n.endswith((".pcap", ".pkz")) and not os.path.islink(os.path.join(d, n)):
                            with open(os.path.join(d, n), "r+b") as f:
                                f.truncate(24)
        def put_back():
            if os.path.lexists(away):
                shutil.rmtree(original, ignore_errors=True)
                os.rename(away, original)
        try:
            self.record(int(count), "", None, aside=(env, put_back))
        finally:
            put_back()

    def do_restore(self, rest):
        """restore:rm|aside: the store copied from removed (or moved aside)
        and this copy, which recorded as a store of its own, moved into its
        place (mv copy original); the next runs record there. The links the
        store copied from made at its own names lead to the copy's files of
        those numbers now: no reader takes them, and each says so (status
        1), as of links that lead nowhere."""
        if not self.originals or self.left or self.sharing:
            self.fail("restore: no store copied from without its timeline to put the copy in place of")
        original = self.originals.pop()[0]
        if rest == "rm":
            shutil.rmtree(original)
        else:
            os.rename(original, original + ".aside")
        os.rename(self.store, original)
        self.store = original
        self.elsewhere = set()
        self.beside = []
        self.hand = True

    def do_retarget(self, rest):
        """retarget:<n>: n runs with no packet, each with -A naming a new
        timeline, so that the store links into n more; the runs after it
        record into the sequence's timeline again."""
        for k in range(int(rest)):
            before, timeline = self.snapshot(), self.timeline
            self.timeline = os.path.join(self.root, "retarget%d" % k)
            try:
                rc, log = self.recorder([])
            finally:
                self.timeline = timeline
            where = "run %d (%s), log %s" % (self.run_no, self.steps[-1], log)
            if rc != 0:
                self.fail("%s: ended %d" % (where, rc))
            if self.snapshot() != before:
                self.fail("%s: a run with no packet changed the store" % where)

    def do_kill(self, rest):
        """kill:<files>:<file>:<point>[:cut=head|zero|<percent>][:plan=<plan>][:pass=<release>/<stop>]:
        a run of that many files killed at one step of one of them, then
        that file's data cut short as a kill or power loss leaves it."""
        parts = rest.split(":")
        count, j, point = int(parts[0]), int(parts[1]), parts[2]
        extra = dict(p.split("=", 1) for p in parts[3:])
        self.record(count, extra.get("plan", ""), (j, point, extra.get("cut")), schedule=extra.get("pass"))

    def schedule(self, names, placing, kill_point):
        """Where the link pass runs among the writer's calls, as
        pass=<release>/<stop>[/<resume>] says: released as it is made,
        before the writer's first file ("start"), at the creation of the
        run's file <release> (0 the first), at the kill ("kill"), or once
        the writer has written every file ("end"); it then runs until it
        ends ("end") or stops at <point>[=<name>]#<n>, the n-th time it
        comes to that point of its own (file, change, symlink) on that file
        or link name (left: a link noted for it, before it judges it),
        where it stays until the creation of the run's file <resume>, the
        writer's end, or the kill. The default: start/end.
        The hooks' PASS_AT, LINK_HOOK_STOP and PASS_RESUME_AT."""
        release, _, rest = (placing or "start/end").partition("/")
        stop, _, resume = rest.partition("/")
        env = {"LINK_HOOK_SCHEDULE": "1"}

        def creation(j):
            n, lay = names[j], self.layout
            base = os.path.basename(self.path(n))
            same = sum(1 for m in names[:j + 1] if os.path.basename(self.path(m)) == base)
            return "create %s %d" % (base if lay.no_tmp else base + ".tmp", same)
        if release == "start":
            env["PASS_AT"] = "start"
        elif release not in ("end", "kill") and int(release) < len(names):
            env["PASS_AT"] = creation(int(release))
        if release == "kill" and not kill_point:
            self.fail("pass=kill/... in a run that is not killed")
        if stop and stop != "end":
            what, _, nth = stop.partition("#")
            point, _, name = what.partition("=")
            env["LINK_HOOK_STOP"] = "%s %s %s" % (point, name or "*", nth or "1")
        if resume and resume != "end" and int(resume) < len(names):
            env["PASS_RESUME_AT"] = creation(int(resume))
        return env

    def record(self, count, plan, kill, hold=None, schedule=None, move=None, aside=None):
        lay = self.layout
        start = self.start()
        names = self.run_names(start, count)
        records = self.make_input(count, plan)
        if move:
            after, planted = move
            move = ((names[after], records[after * PER_FILE:(after + 1) * PER_FILE]), planted)
        pending = self.pending
        kill_point = None
        if kill:
            j, point, cut = kill
            if point == "repair":
                kill_point = ("rename", os.path.basename(self.path(pending["name"])) + ".tmp", 1)
            else:
                kill_point = self.points(names, j, self.tmp_bases()).get(point)
            if kill_point is None:
                self.fail("no kill point %s at file %d here" % (point, j))
        before = self.snapshot()
        placing = None if hold or (move and not schedule) else self.schedule(names, schedule, kill_point)
        try:
            rc, log = self.recorder(records, kill_point, hold, placing, move, aside)
        finally:
            if aside:
                aside[1]()  # the store copied from back before the run is judged
        after = self.snapshot()
        where = "run %d (%s), log %s" % (self.run_no, " ".join(self.steps[-1:]), log)
        if kill is None and rc != 0:
            self.fail("%s: ended %d" % (where, rc))
        if kill is not None and rc != -9:
            self.fail("%s: not killed at %s (ended %d)" % (where, kill_point, rc))
        self.killed, self.log = kill is not None, log
        self.clean_runs += kill is None
        # A kill that came with the link pass at a link of its change may
        # leave a link without its back link until a restart: pkzmanage -d
        # leaves such a file alone and says so (status 1).
        stopped = os.path.join(self.root, "stopped%d" % self.run_no)
        if kill is not None and os.path.exists(stopped) and open(stopped).read().startswith("symlink"):
            self.links_cut = True

        files = [records[j * PER_FILE:(j + 1) * PER_FILE] for j in range(count)]
        point = kill[1] if kill else None
        repaired = point not in ("name", "repair")
        done = count if kill is None else kill[0] if repaired else 0
        # What the run must have left at each name it came to.
        may_change, complete = set(), {}
        for j in range(done):
            may_change.add(names[j])
            complete[names[j]] = files[j]
        new_pending = None
        if kill is not None and repaired:
            j, n = kill[0], names[kill[0]]
            may_change.add(n)
            if point != "unlink-old":
                complete.pop(n, None)  # what was there (this run's own file, maybe) is gone
            data_at = None  # where file j's data is, whole
            if point in ("create-index", "next", "place") or (lay.no_tmp and point == "place-index"):
                data_at = "final" if lay.no_tmp else "tmp"
            elif point in ("place-index", "backlink"):
                data_at = "placed"
            if data_at:
                p = self.path(n) + (".tmp" if data_at == "tmp" else "")
                if not os.path.isfile(p) or records_of(open(p, "rb").read()) != files[j]:
                    self.fail("%s: file %d's data is not whole at %s" % (where, j, p))
            if data_at in ("tmp", "final") and kill[2] is not None:
                size = os.path.getsize(p)
                cut = kill[2]
                at = {"head": 30, "zero": 0}.get(cut)
                if at is None:
                    at = size * int(cut) // 100
                with open(p, "r+b") as f:
                    f.truncate(at)
            if data_at in ("tmp", "final"):
                kept = records_of(open(p, "rb").read())
                new_pending = {"name": n, "kind": data_at, "records": kept, "bytes": open(p, "rb").read()}
                complete[n] = None  # checked once the restart has placed it
            elif data_at == "placed":
                complete[n] = files[j]
        self.check_run(where, before, after, may_change, complete, pending if point != "name" else None,
                       placed=repaired)

        # The model moves on.
        if repaired and pending:
            self.settle(pending)
            self.pending = None
            if pending["kind"] == "final" and pending["records"] and kill is not None:
                self.cut_final[pending["name"]] = pending["records"]
        if kill is None:
            self.cut_final = {}
        for j in range(done):
            self.wrote(names[j], files[j])
        if kill is None:
            self.cursor = lay.next(names[-1])
            self.claim = ("ideal",)
        elif point == "name":
            pass
        elif point == "repair":
            self.cursor = start
            self.claim = ("ideal",)
        else:
            j, n = kill[0], names[kill[0]]
            self.claim = ("ideal",)
            if new_pending is not None:
                self.pending = new_pending
                # Any leftover but an empty one is passed over; the file it
                # is placed as, or one begun under its final name, stays,
                # but for an empty one the state names begun: the restart
                # removes it and writes its name anew.
                if new_pending["kind"] == "final" and not new_pending["bytes"] and self.state_says(n, "begun"):
                    new_pending["removed"] = True
                    self.cursor = n
                    self.forget(n)
                    self.check_all(where)
                    return
                self.cursor = lay.next(n) if new_pending["kind"] == "final" or new_pending["bytes"] else n
                if new_pending["kind"] == "final" or new_pending["records"]:
                    self.wrote(n, new_pending["records"])
                else:
                    self.forget(n)
            elif point in ("place-index", "backlink"):
                self.wrote(n, files[j])
                self.cursor = lay.next(n)
                self.links_cut |= point == "backlink"
                if point == "backlink":
                    self.unmoor(n)
            else:
                self.cursor = n
                if point not in ("unlink-old",):
                    self.forget(n)
        self.check_all(where)

    def check_all(self, where):
        """The checks the sequence names, and the stores and timelines copied
        from kept as they were."""
        for check in self.checks:
            CHECKS[check](self, where)
        for store, snap in self.originals:
            if self.snapshot(store) != snap:
                self.fail("%s: the store %s was copied from changed" % (where, store))
        for timeline, listing in self.left_timelines:
            if tree_listing(timeline) != listing:
                self.fail("%s: the timeline %s was copied from changed" % (where, timeline))

    def wrote(self, name, records):
        self.cut_final.pop(name, None)
        # A file written anew has links of its own: those kept were the old one's.
        self.kept = [k for k in self.kept if k[2] != self.path(name)]
        self.contents[name] = records
        self.times[name] = (struct.unpack_from("<I", records[0])[0], struct.unpack_from("<I", records[-1])[0]) \
            if records else None
        self.written += 1
        self.order[name] = self.written
        self.last = name

    def forget(self, name):
        self.contents.pop(name, None)
        self.times.pop(name, None)

    def state_says(self, name, form):
        """Whether the store's state file names name in that form."""
        try:
            words = open(os.path.join(self.store, ".stovik")).read().split()
        except OSError:
            return False
        return len(words) == 3 and words[2] == form and (int(words[0]), int(words[1])) == tuple(name)

    def settle(self, pending):
        """A leftover the repair placed (or kept) is a file of the ring like
        any other; one without a whole record leaves nothing there."""
        if not pending["records"]:
            self.forget(pending["name"])

    def check_run(self, where, before, after, may_change, complete, pending, placed=True):
        """Only the names the run came to changed; the leftover a kill left is
        placed as its whole records (or, where the run was killed as it was
        placed, cut back to them at most), one without a whole record kept,
        also where it is moved aside ("<name>.tmp.<n>")."""
        lay = self.layout
        rel = {lay.rel(n): n for n in may_change}
        left = lay.rel(pending["name"]) if pending else None
        gone = lay.rel(self.pending["name"]) if self.pending and self.pending.get("removed") else None
        accounted = set()

        def kept_somewhere(path):
            for q in [path] + [q for q in after if q.startswith(path + ".")]:
                if after.get(q) == before[path]:
                    accounted.add(q)
                    return True
            return not before[path]  # an empty one is the writer's to remove

        for path in sorted(before):
            base = path.split(".tmp")[0]
            if path != base:
                if left and path == left + ".tmp" and not placed:
                    if after.get(path) not in (before[path], pcap_prefix(before[path], pending["records"])):
                        self.fail("%s: the leftover %s changed beyond its whole records" % (where, path))
                    accounted.add(path)
                elif left and path == left + ".tmp" and pending["records"] and \
                        lay.next(pending["name"]) != pending["name"]:
                    if base in rel:
                        continue  # placed, then written over by the run
                    got = after.get(base)
                    if got is None or records_of(got) != pending["records"] or path in after:
                        self.fail("%s: the leftover %s is not placed as its %d whole records"
                                  % (where, path, len(pending["records"])))
                    accounted.add(base)
                elif not kept_somewhere(path):
                    self.fail("%s: %s, left by an earlier kill, was not kept" % (where, path))
                continue
            if base in rel:
                continue
            got = after.get(path)
            cut = next((recs for n, recs in self.cut_final.items() if lay.rel(n) == path), None)
            if cut is not None and got == pcap_prefix(before[path], cut):
                accounted.add(path)  # cut back by the link pass of this run
                continue
            if gone and path == gone and got is None:
                pass  # empty, named begun: removed by the restart, also one killed before its first file
            elif left and path == left and pending["kind"] == "final":
                if got != before[path] and (got is None or got != pcap_prefix(before[path], pending["records"])):
                    self.fail("%s: %s, begun under its final name, changed beyond its last whole record"
                              % (where, path))
            elif got != before[path]:
                self.fail("%s: %s was %s; the run was to write %s" % (
                    where, path, "removed" if got is None else "changed", ", ".join(sorted(rel)) or "nothing"))
            accounted.add(path)
        for path in sorted(set(after) - accounted):
            base = path.split(".tmp")[0]
            if base not in rel:
                self.fail("%s: %s was written; the run was to write %s" % (
                    where, path, ", ".join(sorted(rel)) or "nothing"))
        for n, recs in complete.items():
            if recs is None:
                continue
            got = after.get(lay.rel(n))
            if got is None or records_of(got) != recs:
                self.fail("%s: %s does not hold the %d records written there" % (where, lay.rel(n), len(recs)))

    def do_rm(self, rest):
        """rm:newest|oldest: the data file and its index removed by hand."""
        n = self.pick(rest)
        if n is None:
            return
        for p in (self.path(n), self.index_path(n)):
            if os.path.lexists(p):
                os.unlink(p)
        self.forget(n)
        self.by_hand_step()

    def do_pkzd(self, rest):
        """pkzd:newest|oldest: pkzmanage -d over the second of its first record."""
        n = self.pick(rest)
        if n is None or not self.layout.timeline or self.copied or self.links_cut or not self.times.get(n):
            return
        sec = self.times[n][0]
        fmt = lambda s: time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(s))
        cmd = [PKZMANAGE, "-t", self.timeline, "-b", fmt(sec), "-e", fmt(sec + 1)]
        env = dict(os.environ, TZ="UTC")
        listed = subprocess.run(cmd, env=env, capture_output=True, text=True).stdout.split()
        data_back, index_back = (p + ".timeline" for p in (self.path(n), self.index_path(n)))
        if os.path.lexists(index_back) and not os.path.islink(index_back) and os.path.islink(data_back):
            return  # the index alone is left, said: not modelled
        if os.path.lexists(data_back) and not os.path.islink(data_back):
            # What the recorder never writes at a back link's name, no
            # restart since: pkzmanage removes no file it cannot tell the
            # links of, and says so.
            rc = subprocess.run(cmd + ["-d"], env=env, capture_output=True).returncode
            if rc != 1 or not os.path.exists(self.path(n)):
                self.fail("pkzmanage -d over a file whose back link's name holds no link ended %d%s"
                          % (rc, "" if os.path.exists(self.path(n)) else ", the file removed"))
            return
        rc = subprocess.run(cmd + ["-d"], env=env, capture_output=True).returncode
        if rc != 0:
            self.fail("pkzmanage -d ended %d" % rc)
        for p in listed:
            if os.path.exists(p):
                self.fail("pkzmanage -d left %s" % p)
            for m in list(self.contents):
                if os.path.realpath(self.path(m)) == os.path.realpath(p):
                    self.forget(m)

    def do_backlink(self, rest):
        """backlink:newest|oldest:remove|dangle|other|unlinked: the file's
        back link lost, or leading nowhere, as a kill between its timeline
        link and its back link leaves it; or pointed at another file's index
        link; or, unlinked, its links and its index's gone with their back
        links (as a store recorded before it had a timeline).
        backlink:newest|oldest|next[+<k>]:<one of NOT_LINKS>: what the
        recorder never writes at a back link's name put there (next: at that
        of the file the next run writes, next+1 the one after it); every
        reader is asked at once, and the restart must keep the file's links
        and make its back links again."""
        which, _, how = rest.partition(":")
        if how in NOT_LINKS:
            self.not_a_link(which, how)
            return
        n = self.pick(which)
        link = self.path(n) + ".timeline" if n else None
        if not link or not os.path.islink(link):
            return
        if how == "unlinked":
            for back in (link, self.index_path(n) + ".timeline"):
                if os.path.islink(back):
                    if os.path.islink(os.readlink(back)):
                        os.unlink(os.readlink(back))
                    os.unlink(back)
            self.links_cut = True
            return
        if how == "other":
            others = [m for m in self.contents if m != n and os.path.islink(self.index_path(m) + ".timeline")]
            if not others:
                return
            target = os.readlink(self.index_path(min(others)) + ".timeline")
        os.unlink(link)
        self.links_cut = True
        self.unmoor(n)
        if how == "dangle":
            os.symlink(os.path.join(self.timeline, "gone"), link)
        elif how == "other":
            os.symlink(target, link)

    def not_a_link(self, which, how):
        n = self.cursor if which.startswith("next") else self.pick(which)
        for _ in range(int(which.partition("+")[2] or 0)):
            n = self.layout.next(n)
        if n is None or not self.layout.timeline:
            return
        which = "next" if which.startswith("next") else which
        back = (self.index_path(n) if how == "idx" else self.path(n)) + ".timeline"
        if which != "next" and not os.path.islink(back):
            return
        target = os.readlink(back) if os.path.islink(back) else os.path.join(self.timeline, "gone")
        if which != "next" and how != "idx":
            # Moved aside at the restart: a zero-filled file's links are
            # then found by nothing of its own.
            self.unmoor(n)
        own = self.index_path(n) if how == "idx" else self.path(n)
        if which != "next" and os.path.islink(target) and os.path.exists(target) and os.path.samefile(target, own):
            # A link that leads to its file stays: the restart makes no new one.
            self.kept.append((target, os.lstat(target).st_ino, self.path(n)))
        if os.path.lexists(back):
            os.unlink(back)
        if how == "file":
            # What cp -rL leaves: the bytes of the file it leads to (of the
            # oldest where nothing is written at the name yet).
            shutil.copyfile(self.path(n if which != "next" else self.pick("oldest")), back)
        elif how in ("path", "idx"):
            open(back, "w").write(target)
        elif how == "nul":
            open(back, "wb").write(target.encode() + b"\0")
        elif how == "dir":
            os.mkdir(back)
        elif how == "fifo":
            os.mkfifo(back)
        elif how == "device":
            os.mknod(back, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        if which != "next" and not self.killed:
            timeline_once(self, "%s at a back link's name" % how)
            every_reader(self, "%s at a back link's name" % how, after_run=False)

    def do_garble(self, rest):
        """garble:<span part>: every late entry of the timeline renamed with
        a span part that does not parse (a name is data whoever wrote it),
        the back links following it; the timeline is judged at once, and
        again after the next run, whose restart names the entry anew."""
        if not self.layout.timeline or not os.path.isdir(self.timeline):
            return
        renamed = {}
        for d, _, names in os.walk(self.timeline):
            for n in names:
                own, late, tail = n.partition(".late.")
                p = os.path.join(d, n)
                if not late or not os.path.islink(p):
                    continue
                ext = next(e for e in (".pcap.idx", ".pkz.idx", ".pcap", ".pkz", "") if tail.endswith(e))
                new = os.path.join(d, own + ".late." + rest + ext)
                os.rename(p, new)
                renamed[p] = new
        if not renamed:
            self.fail("garble: no late entry in %s" % self.timeline)
        for d, _, names in os.walk(self.store):
            for n in names:
                back = os.path.join(d, n)
                if n.endswith(".late.timeline") and os.path.islink(back):
                    led = os.path.normpath(os.path.join(d, os.readlink(back)))
                    if led in renamed:
                        os.unlink(back)
                        os.symlink(renamed[led], back)
        timeline_once(self, "garbled late entries (%s)" % rest)
        # A range of the stepped-back records alone reaches them through the
        # late entries only.
        stamp = lambda rec: struct.unpack_from("<I", rec)[0]
        stepped = [stamp(r) for recs in self.contents.values() if recs for r in recs if stamp(r) < stamp(recs[0])]
        if stepped:
            before_slot(self, "garbled late entries (%s)" % rest, max(stepped))

    def do_zero(self, rest):
        """zero:newest|oldest: a power loss zero-filled the file."""
        n = self.pick(rest)
        if n is None:
            return
        size = os.path.getsize(self.path(n))
        with open(self.path(n), "r+b") as f:
            f.write(bytes(size))
        self.contents[n] = None
        self.by_hand_step()
        self.zeroed.add(n)
        self.unmoor(None)

    def unmoor(self, name):
        """A file zero-filled whose back link is lost too: its links are
        found neither by the back link nor by its first record's time, and
        only a walk of the whole timeline would find them; not judged."""
        if name is not None:
            self.unmoored.add(name)
        if self.unmoored & self.zeroed:
            self.by_hand = True

    def by_hand_step(self):
        """A copied file changed by hand before a restart on the copy has
        settled its links is reached through the original's still: the
        copy's timeline is not judged from then on. Otherwise only its
        links lead to nothing."""
        if self.copied and not self.clean_runs:
            self.by_hand = True
        self.hand = True

    def pick(self, which):
        present = [n for n in self.contents if self.holds(n)]
        if self.pending:
            present = [n for n in present if n != self.pending["name"]]
        if not present:
            return None
        present.sort(key=lambda n: self.order.get(n, 0))
        return present[-1] if which == "newest" else present[0]

    def do_state(self, rest):
        """state:earlier-next (an earlier release killed while recording),
        earlier-last (the release before the last, stopped cleanly),
        written-last (the last release, stopped cleanly), next@F/D,
        written@F/D, earlier@F/D (put back from a backup or set by hand),
        remove (a clean-up)."""
        state = os.path.join(self.store, ".stovik")
        if rest == "remove":
            if os.path.exists(state):
                os.unlink(state)
            self.claim = ("none",)
            return
        what, _, at = rest.partition("@")
        if at:
            f, d = at.split("/")
            name = (int(f), int(d))
        elif what == "earlier-next":
            name = self.cursor
        elif self.last is not None:
            name = self.last
        else:
            return
        form = what.split("-")[0]
        with open(state, "w") as f:
            f.write("%d\t%d%s\n" % (name[0], name[1], "" if form == "earlier" else "\t" + form))
        self.claim = (form, name)

    def do_copy(self, rest):
        """copy:with|without[:cp-a|cp-r|rsync|tar]: the store copied (cp -a
        unless named), with its timeline or without; the copy is recorded
        into from then on, with the copied timeline or the original's."""
        how, _, method = rest.partition(":")
        self.saved_original = {k: copy.deepcopy(getattr(self, k)) for k in PER_STORE}
        n = len(self.originals) + 1
        store = os.path.join(self.root, "copy%d" % n)
        copy_tree(method or "cp-a", self.store, store)
        self.originals.append((self.store, self.snapshot()))
        self.copied = True
        self.clean_runs = 0
        if how == "with" and self.layout.timeline and os.path.isdir(self.timeline):
            timeline = os.path.join(self.root, "copytl%d" % n)
            copy_tree(method or "cp-a", self.timeline, timeline)
            self.left.append((self.store, self.timeline))
            self.left_timelines.append((self.timeline, tree_listing(self.timeline)))
            self.timeline = timeline
            # Its copied links into the stores copied from are theirs, never
            # the copy's to take over or remove: readers pass over one with
            # the copy's entry beside it (the same recording), and name the
            # others (their files name the timeline copied from).
            self.elsewhere = set()
            self.beside = [s for s, _ in self.originals]
        elif self.layout.timeline:
            self.elsewhere |= linked_records(self.timeline, self.store)
        self.store = store

    def do_switch(self, rest):
        """switch: recording goes to the other of two stores on one
        timeline, a store and its copy made without its timeline: the one
        copied from the first time (it is recorded into again, and no
        longer kept as it was), then back and forth. Each keeps its own
        model; the timeline gives every record of both once."""
        if not self.sharing:
            if len(self.originals) != 1 or self.left:
                self.fail("switch: no store copied without its timeline to go back to")
            self.sharing = [(self.originals[0][0], self.saved_original)]
            self.originals = []
            self.elsewhere = set()
        _, state = self.sharing[0]
        mine = {k: copy.deepcopy(getattr(self, k)) for k in PER_STORE}
        for k, v in state.items():
            setattr(self, k, v)
        self.sharing = [(mine["store"], mine)]

    def do_fill(self, rest):
        """fill:<files>: a run on a numbering that may not overwrite and
        never comes back to a name (-n 0 --no-overwriting) with fewer free
        names than files: it ends with an error that names the option, at
        once or at start (refused); the free names, lowest first, hold the
        run's first files, nothing else is written or changed, and the
        state names no directory the flat layout cannot have."""
        lay = self.layout
        count = int(rest)
        records = self.make_input(count, "")
        files = [records[j * PER_FILE:(j + 1) * PER_FILE] for j in range(count)]
        before = self.snapshot()
        rc, log = self.recorder(records)
        after = self.snapshot()
        self.killed, self.log = False, log
        where = "run %d (%s), log %s" % (self.run_no, self.steps[-1], log)
        if rc == 0:
            self.fail("%s: ended 0 with every name taken under --no-overwriting" % where)
        if "no-overwriting" not in open(log, errors="replace").read():
            self.fail("%s: the log does not name --no-overwriting as the cause" % where)
        new = sorted((p for p in after if p not in before), key=lambda p: int(p.split(".")[0]))
        for path in before:
            if after.get(path) != before[path]:
                self.fail("%s: %s was %s" % (where, path, "removed" if path not in after else "changed"))
        for k, path in enumerate(new):
            if k >= count or records_of(after[path]) != files[k]:
                self.fail("%s: %s was written, not the run's file %d" % (where, path, k))
            self.wrote((int(path.split(".")[0]), 1), files[k])
        state = os.path.join(self.store, ".stovik")
        fields = open(state).read().split("\t") if os.path.exists(state) else []
        if lay.dirs == 0 and len(fields) > 1 and fields[1].strip() != "1":
            self.fail("%s: the state names directory %s of a flat layout" % (where, fields[1].strip()))
        self.check_all(where)

    def do_move(self, rest):
        """move: the stores and timelines copied from with their timeline
        moved away (to another volume, say) for good, and, as the recorder's
        page says a user ends a store for good, the links the readers name
        for it removed (those of the copy's timeline that lead into it, now
        nowhere); what was recorded is then read from the copies alone,
        once a run on them has linked what those links stood for."""
        moved = {}
        for store, timeline in self.left:
            for p in (store, timeline):
                if os.path.isdir(p) and p not in moved:
                    n = 1
                    while os.path.lexists(os.path.join(self.root, "moved%d" % n)):
                        n += 1  # a move before this one
                    moved[p] = os.path.join(self.root, "moved%d" % n)
                    os.rename(p, moved[p])
        if not moved:
            return
        self.originals = [(moved.get(s, s), snap) for s, snap in self.originals]
        self.left_timelines = [(moved.get(t, t), lst) for t, lst in self.left_timelines]
        for d, _, names in os.walk(self.timeline):
            for n in names:
                p = os.path.join(d, n)
                target = os.path.normpath(os.path.join(d, os.readlink(p))) if os.path.islink(p) else ""
                if any(target.startswith(old + os.sep) for old in moved):
                    os.unlink(p)
        self.clean_runs = 0
        self.check_all("moved away: " + ", ".join(sorted(moved)))


# What each of two stores on one timeline keeps of the model (switch).
PER_STORE = ["store", "cursor", "last", "claim", "contents", "times", "order", "pending", "unmoored", "zeroed",
             "links_cut", "clean_runs", "copied", "hand", "by_hand"]


def wait_for(cond, limit=60):
    """Polls for a state another process brings about; False at the limit."""
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def pcap_prefix(data, records):
    return data[:24] + b"".join(records)


def make_identity(store):
    """The store's identity rewritten as one of its own: a new id, naming
    its very directory, linking into no timeline."""
    path = os.path.join(store, ".stovik.store")
    st = os.stat(store)
    lines = []
    for line in open(path).read().splitlines():
        key = line.split(" ", 1)[0]
        if key == "id":
            line = "id " + os.urandom(16).hex()
        elif key == "dev":
            line = "dev %d" % st.st_dev
        elif key == "ino":
            line = "ino %d" % st.st_ino
        elif key == "made":
            line = "made " + store
        elif key in ("timeline", "more"):
            continue
        lines.append(line)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def copy_tree(method, src, dst):
    """dst made a copy of the directory src as an administrator would."""
    if method == "cp-a":
        cmd = ["cp", "-a", src, dst]
    elif method == "cp-r":
        cmd = ["cp", "-r", src, dst]
    elif method == "rsync":
        cmd = ["rsync", "-a", src + "/", dst + "/"]
    elif method == "tar":
        os.mkdir(dst)
        cmd = ["sh", "-c", 'tar -C "$1" -cf - . | tar -C "$2" -xf -', "tar", src, dst]
    else:
        raise ValueError("no copy method " + method)
    subprocess.run(cmd, check=True)


def back_links(top):
    """Each back link below top (relative) and where it leads."""
    out = {}
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            if n.endswith(".timeline") and os.path.islink(p):
                out[os.path.relpath(p, top)] = os.readlink(p)
    return out


def tree_listing(top):
    """Every name below top with what it is: a link's target, a file's bytes."""
    out = {}
    for d, dirs, names in os.walk(top):
        for n in dirs + names:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, top)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("dir",)
            else:
                out[rel] = ("file", open(p, "rb").read())
    return out


def stray(link, top):
    """Whether the file a link of the timeline top leads to has a back link
    that names another name of the timeline: every reader names such a link
    and passes it over (a link of a file removed by hand whose path holds a
    new file since)."""
    back = os.readlink(link) + ".timeline"
    if not os.path.islink(back):
        return False
    rel = os.path.relpath(link, top)
    named = os.readlink(back)
    return not named.endswith(os.sep + rel) and os.path.basename(named) != os.path.basename(link)


def links_into(top, roots, hand=False):
    """The links below top that lead to or below one of roots; with hand,
    but for those that lead nowhere, back links of files that are gone, and
    links a hand left astray (every reader names them)."""
    found = []
    for d, dirs, names in os.walk(top):
        for n in dirs + names:
            p = os.path.join(d, n)
            if hand and (not os.path.exists(p) or
                         n.endswith(".timeline") and not os.path.exists(p.split(".timeline")[0].replace(".late", "")) or
                         os.path.islink(p) and not n.endswith(".timeline") and stray(p, top)):
                continue
            if os.path.islink(p):
                target = os.path.normpath(os.path.join(d, os.readlink(p)))
                if any(target == r or target.startswith(r + os.sep) for r in roots):
                    found.append(os.path.relpath(p, top))
    return sorted(found)


def stored_records(stores):
    """The whole records of every final data file of the stores, each once:
    a file a copy holds unchanged is the same recording as the original."""
    recs = set()
    for store in stores:
        for d, _, names in os.walk(store):
            for n in names:
                p = os.path.join(d, n)
                if n.endswith((".pcap", ".pkz")) and os.path.isfile(p) and not os.path.islink(p):
                    recs.update(records_of(open(p, "rb").read()))
    return recs


def linked_records(timeline, store, unless_in=None):
    """The records of the data files of store that links of the timeline
    lead to, but for those unless_in holds byte for byte at their name."""
    files = set()
    for d, _, names in os.walk(timeline):
        for n in names:
            p = os.path.join(d, n)
            if os.path.islink(p):
                target = os.path.normpath(os.path.join(d, os.readlink(p)))
                if target.startswith(store + os.sep) and target.endswith((".pcap", ".pkz")):
                    files.add(target)
    recs = set()
    for f in files:
        if not os.path.isfile(f):
            continue
        data = open(f, "rb").read()
        twin = os.path.join(unless_in, os.path.relpath(f, store)) if unless_in else None
        if twin and os.path.isfile(twin) and open(twin, "rb").read() == data:
            continue
        recs.update(records_of(data))
    return recs


def through_timeline(timeline):
    """pkzextract's status, its records over all time through the timeline,
    and its last words."""
    r = subprocess.run([PKZEXTRACT, "-u", "root", "-t", timeline, "-b", "1970-01-02 00:00:00",
                        "-e", "2106-02-07 00:00:00", "-O", "-0", "-v", "0"],
                       env=dict(os.environ, TZ="UTC"), capture_output=True, timeout=120)
    return r.returncode, records_of(r.stdout) if r.stdout else [], r.stderr.decode(errors="replace").strip()


def before_slot(seq, where, end):
    """The records stamped up to end, once, through the timeline (the end
    second itself may or may not be taken)."""
    r = subprocess.run([PKZEXTRACT, "-u", "root", "-t", seq.timeline, "-b", "1000000000", "-e", str(end),
                        "-O", "-0", "-v", "0"], env=dict(os.environ, TZ="UTC"), capture_output=True, timeout=120)
    got = records_of(r.stdout) if r.stdout else []
    held = stored_records([seq.store])
    stamp = lambda rec: struct.unpack_from("<I", rec)[0]
    wants = ({x for x in held if stamp(x) < end}, {x for x in held if stamp(x) <= end})
    if r.returncode != 0 or len(got) != len(set(got)) or set(got) not in wants:
        seq.fail("%s: pkzextract up to %d through %s ended %d with %d records (%d distinct) for %d stored before: %s"
                 % (where, end, seq.timeline, r.returncode, len(got), len(set(got)), len(wants[1]),
                    r.stderr.decode(errors="replace").strip()[-300:]))


READS = [0]  # timelines read whole, for the closing line


def timeline_once(seq, where):
    """Every record of the store once, with those of a store sharing its
    timeline (switch) and those of the stores it was copied from that the
    timeline led to then (a copy recorded with the original's timeline):
    after every run that ended (its link pass has then ended too), on a
    copy once a run on it has, whatever kills, copies and lost back links
    came before.
    None of its links leads into a store copied from before the timeline
    was, and none of the store's into a timeline copied from. Links of files
    removed or zero-filled by hand lead nowhere: pkzextract says so (status
    1), and such links and the back links of files that are gone are the
    hand's. Links a copy's claims noted that lead into a store gone away
    since stay with their notes: pkzextract says them (status 1)."""
    if not seq.layout.timeline or seq.killed or seq.by_hand:
        return
    if seq.copied and not seq.clean_runs:
        return  # no run has ended on the copy: its timeline is the original's still
    want = stored_records([seq.store] + [s for s, _ in seq.sharing]) | seq.elsewhere
    if not os.path.isdir(seq.timeline):
        if want:
            seq.fail("%s: no timeline %s for the %d records stored" % (where, seq.timeline, len(want)))
        return
    READS[0] += 1
    rc, got, said = through_timeline(seq.timeline)
    hand = seq.hand or any(state["hand"] for _, state in seq.sharing)
    # A link of a copied timeline into a store copied from, whose file
    # names its link in the timeline it was copied from: no store says it
    # links here, so it is said and not read (the copy's entry beside it,
    # where there is one, gives its records).
    beside = set()
    for s in seq.beside:
        beside |= linked_records(seq.timeline, s, unless_in=seq.store)
    beside -= want
    # Said, though not always first: -v 0 names the first problem only (a
    # link into a store copied from, moved aside since, leads nowhere).
    if beside and (rc != 1 or not said):
        seq.fail("%s: pkzextract through %s does not say the links into the stores copied from: %s"
                 % (where, seq.timeline, said[-300:]))
    kept = noted_nowhere([seq.store] + [s for s, _ in seq.sharing], seq.timeline)
    if kept and (rc != 1 or not said):
        seq.fail("%s: pkzextract through %s does not say the links kept with their notes: %s"
                 % (where, seq.timeline, said[-300:]))
    unasked, unasked_files = unasked_records(seq) if seq.copied else (set(), set())
    if rc != 0 and not ((hand or beside or kept or unasked) and rc == 1):
        seq.fail("%s: pkzextract through %s ended %d: %s" % (where, seq.timeline, rc, said[-300:]))
    extra = len(got) - len(set(got))
    missing = len(want - set(got) - (unasked if rc == 1 and said else set()))
    foreign = len(set(got) - want)
    if extra or missing or foreign:
        seq.fail("%s: %d records through %s for %d in %s (%d of them linked from stores copied from): "
                 "%d given twice, %d missing, %d not stored there"
                 % (where, len(got), seq.timeline, len(want), seq.store, len(seq.elsewhere), extra, missing, foreign))
    into = [p for p in links_into(seq.store, [t for _, t in seq.left], seq.hand)
            if os.path.join(seq.store, p).rsplit(".timeline", 1)[0].replace(".late", "").replace(".idx", "")
            not in unasked_files]
    if into:
        seq.fail("%s: links of %s lead into the timeline copied from: %s" % (where, seq.store, " ".join(into[:4])))


def identity_line(store, key):
    """A line of the store's identity ("id", "from"); "" where none."""
    try:
        for line in open(os.path.join(store, ".stovik.store")).read().splitlines():
            k, _, v = line.partition(" ")
            if k == key:
                return v
    except OSError:
        pass
    return ""


def unasked_records(seq):
    """The records of the store's files whose back link names a link of the
    timeline that leads into a store copied from other than the one the
    store's identity says it was copied from (a copy of a copy, whose
    copied links lead into its original's original): only that one is
    asked whether a file there is the same recording, so such a file stays
    as it is, and readers name the link (status 1)."""
    asked = identity_line(seq.store, "from")
    others = [s for s, _ in seq.originals if not asked or identity_line(s, "id") != asked]
    links = {}  # name -> targets of the timeline's links of that name
    for d, _, names in os.walk(seq.timeline):
        for n in names:
            if os.path.islink(os.path.join(d, n)):
                links.setdefault(n, []).append(os.path.normpath(os.path.join(d, os.readlink(os.path.join(d, n)))))
    recs, files = set(), set()
    for d, _, names in os.walk(seq.store):
        for n in names:
            p = os.path.join(d, n)
            if not n.endswith((".pcap", ".pkz")) or not os.path.isfile(p) or os.path.islink(p):
                continue
            data = open(p, "rb").read()
            held = records_of(data)
            if os.path.islink(p + ".timeline"):
                parts = os.readlink(p + ".timeline").split(os.sep)[-6:]
                link = os.path.join(seq.timeline, *parts)
                targets = [os.path.normpath(os.path.join(os.path.dirname(link), os.readlink(link)))] \
                    if os.path.islink(link) else []
            elif held:
                # No back link: the links at the name its first record gives.
                sec, usec = struct.unpack_from("<II", held[0])
                targets = links.get("%d.%06d%s" % (sec, usec, os.path.splitext(n)[1]), [])
            else:
                targets = []
            if any(t.startswith(o + os.sep) for t in targets for o in others):
                recs.update(held)
                files.add(p)
    return recs, files


def noted_nowhere(stores, timeline):
    """The links of the timeline that the stores' notes name and that lead
    nowhere: the store they lead into went away (moved to another volume)
    before the link pass could ask it, so they stay with their notes, and
    readers name them."""
    found = set()
    for store in stores:
        notes = os.path.join(store, ".stovik.left")
        if not os.path.isdir(notes):
            continue
        for n in os.listdir(notes):
            note = os.path.join(notes, n)
            if not os.path.islink(note):
                continue
            link = os.path.normpath(os.path.join(timeline, os.readlink(note)))
            if os.path.islink(link) and not os.path.exists(link):
                found.add(link)
    return found


def every_reader(seq, where, after_run=True):
    """Every data file of the store that holds a record is listed once by
    pkzmanage (its list, without -d) and taken once by replik over the
    seconds of the store's records through the timeline, each ending 0
    (pkzextract's answer is "timeline once"); after every run that ended,
    on a store not copied nor changed by hand. A link noted in seq.kept
    must be that very link still while its file is there."""
    if not seq.layout.timeline or seq.killed or seq.by_hand or seq.hand or seq.copied or seq.links_cut:
        return
    for link, ino, data in seq.kept:
        if os.path.exists(data) and (not os.path.islink(link) or os.lstat(link).st_ino != ino):
            seq.fail("%s: the link %s of %s, which led to it, was removed or made anew" % (where, link, data))
    if after_run:
        seq.kept = []
    held = {}
    for d, _, names in os.walk(seq.store):
        for n in names:
            p = os.path.join(d, n)
            if n.endswith((".pcap", ".pkz")) and os.path.isfile(p):
                recs = records_of(open(p, "rb").read())
                if recs:
                    held[os.path.realpath(p)] = recs
    if not held:
        return
    want = sorted(held)
    # Over the records' own seconds: a range is read in time of its length.
    stamps = [struct.unpack_from("<I", r)[0] for recs in held.values() for r in recs]
    fmt = lambda t: time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))
    env = dict(os.environ, TZ="UTC")
    begin, end = fmt(min(stamps)), fmt(max(stamps) + 1)
    listed = subprocess.run([PKZMANAGE, "-t", seq.timeline, "-b", begin, "-e", end], env=env, capture_output=True,
                            text=True, timeout=120)
    got = sorted(os.path.realpath(p) for p in listed.stdout.split())
    if listed.returncode != 0 or got != want:
        seq.fail("%s: pkzmanage's list ended %d listing %d files for %d stored (%s)"
                 % (where, listed.returncode, len(got), len(want), listed.stderr.strip()[-300:]))
    sent = subprocess.run([REPLIK, "-i", "lo", "-u", "root", "-v", "-O", "-I", "0", "-A", seq.timeline, "-B", begin,
                           "-E", end], env=env, capture_output=True, text=True, timeout=120)
    out = sent.stdout + sent.stderr
    took = sorted(os.path.realpath(line.split(" addded to list")[0].split()[-1])
                  for line in out.splitlines() if " addded to list" in line)
    if sent.returncode != 0 or took != want:
        seq.fail("%s: replik ended %d taking %d files for %d stored: %s"
                 % (where, sent.returncode, len(took), len(want), out.strip()[-300:]))


def said_same_recording(seq, where):
    """The first clean run on a copy recorded with the original's timeline
    says that the copied files are the same recording."""
    if seq.copied and seq.clean_runs == 1 and not seq.killed and \
            "already leads to the same recording" not in open(seq.log).read():
        seq.fail("%s: the log does not say the copy is the same recording as the original" % where)


# Checks a scenario row may name in a fourth field, each called with the
# sequence and where it stands after every run (and after a store copied
# from is moved away): seq.store and seq.timeline are what the run recorded
# into, seq.elsewhere the records of stores copied from the timeline gives
# beside, seq.beside the stores copied from its links may lead into, seq.left the
# stores copied from with their timeline, seq.contents the records the
# model knows at each name; a mismatch goes through seq.fail. Random sequences with -A run
# "timeline once".
def pass_stopped(seq, where):
    """A run whose link pass was to stop at a point (pass=.../<point>...)
    had it stop there: the row shows what it says only then."""
    token = seq.steps[-1] if seq.steps else ""
    placing = dict(p.split("=", 1) for p in token.split(":") if "=" in p).get("pass", "")
    stop = (placing.split("/") + ["", ""])[1]
    if stop and stop != "end" and not os.path.exists(os.path.join(seq.root, "stopped%d" % seq.run_no)):
        seq.fail("%s: the link pass never came to %s" % (where, stop))


def journal_names(seq, where):
    """After every run that ended, every data file of the store holding a
    record that was written or changed since the last run that ended (by
    it, by runs killed before it, or by its repair) is named by the notify
    journal in what was appended since, at a path that leads to it
    (relative paths from where the recorder ran); every path named leads
    to a data file."""
    if seq.killed or not seq.layout.journal:
        return
    data = open(seq.journal, "rb").read() if os.path.exists(seq.journal) else b""
    offset, before = getattr(seq, "journal_mark", (0, {}))
    named, at = set(), offset
    while at + 5 <= len(data):
        size, _, n = struct.unpack_from(">HBH", data, at)
        named.add(os.path.normpath(os.path.join(seq.root, data[at + 5:at + 5 + n].decode(errors="replace"))))
        at += size + 2
    nowhere = sorted(p for p in named if not os.path.isfile(p))
    if nowhere and not seq.hand:
        seq.fail("%s: the journal names %s, which holds no file" % (where, " ".join(nowhere[:3])))
    held = {os.path.realpath(p) for p in named if os.path.isfile(p)}
    now = seq.snapshot()
    missing = sorted(os.path.relpath(os.path.join(seq.store, rel), seq.root)
                     for rel, b in now.items() if ".tmp" not in rel and len(b) > 24 and before.get(rel) != b and
                     os.path.realpath(os.path.join(seq.store, rel)) not in held)
    if missing:
        seq.fail("%s: the journal does not name %s" % (where, " ".join(missing[:4])))
    seq.journal_mark = (len(data), now)


CHECKS = {"timeline once": timeline_once, "same recording said": said_same_recording, "journal": journal_names,
          "pass stopped": pass_stopped, "every reader": every_reader}
# What a back link's name may hold that the recorder never writes there.
NOT_LINKS = ("file", "path", "nul", "dir", "fifo", "device", "idx")


# ---- Fixed scenarios and random sequences

SCENARIOS = [
    # The last two files overlap at their boundary (several inputs read in
    # turn); an earlier release's state names the newest, as its clean stop
    # left it (or a kill after placing it): it is kept.
    ("overlapping files, an earlier release's state naming the newest", Layout(1, 3, index=True),
     ["run:3:overlap", "run:1:overlap", "state:earlier-last", "run:1"]),
    ("overlapping files, killed after placing the newest", Layout(1, 3, index=True),
     ["run:3:overlap", "kill:2:1:place-index:plan=overlap", "run:1"]),
    # A step back inside the newest file, killed once it was placed, or as
    # it was named in the state.
    ("a clock step back inside the newest file", Layout(1, 5, index=True),
     ["run:5", "kill:2:1:place-index:plan=back700@15", "run:1"]),
    ("a clock step back inside the newest file, killed as the next file is named",
     Layout(1, 5, index=True), ["run:5", "clock:-700", "kill:3:1:next:plan=back700@15", "run:1"]),
    ("no state left: the record times decide", Layout(2, 3, pkz=True), ["run:8", "state:remove", "run:2"]),
    # The newest file removed after a kill left an earlier release's state
    # naming the next file.
    ("the newest file removed, an earlier release's state", Layout(0, 4, index=True, timeline=True),
     ["run:5", "state:earlier-next", "rm:newest", "run:1"]),
    ("the newest file removed by pkzmanage -d, an earlier release's state",
     Layout(0, 4, index=True, timeline=True), ["run:5", "state:earlier-next", "pkzd:newest", "run:1"]),
    ("the newest file removed after a kill", Layout(0, 4, index=True, timeline=True),
     ["run:4", "kill:2:1:unlink-old", "rm:newest", "run:1"]),
    ("the newest file zero-filled after a kill", Layout(0, 4, index=True),
     ["run:4", "kill:2:1:create", "zero:newest", "run:1"]),
    # A numbering that never wraps writes no name a file holds.
    ("-m 0: a state put back from a backup", Layout(0, 0), ["run:5", "state:written@3/1", "run:1"]),
    ("-m 0: an earlier release's state put back", Layout(0, 0), ["run:5", "state:earlier@3/1", "run:1"]),
    ("-m 0: a state set by hand to a taken name", Layout(1, 0, index=True), ["run:5", "state:next@2/1", "run:2"]),
    ("--no-overwriting: a state set back", Layout(2, 2, no_overwriting=True),
     ["run:5", "state:written@1/1", "run:2"]),
    # A state set by hand in a ring is followed.
    ("a state set by hand", Layout(1, 5), ["run:7", "state:next@4/1", "run:1"]),
    # A kill while the restart places a leftover, then another restart.
    ("a kill while the repair places a leftover", Layout(1, 4, index=True),
     ["run:5", "kill:2:1:next", "kill:1:0:repair", "run:1"]),
    ("a kill before the restart names its first file", Layout(1, 4, pkz=True, index=True),
     ["run:5", "kill:2:1:place", "kill:1:0:name", "run:2"]),
    # A leftover with no whole record is kept, and never again taken for the
    # file a kill interrupted.
    ("a leftover without a whole record, then two restarts", Layout(0, 2, index=True),
     ["run:4", "kill:1:0:create-index:cut=head", "run:1", "run:1"]),
    ("a leftover without a whole record beyond the one a later kill left", Layout(1, 3, index=True),
     ["run:4", "kill:2:1:next:cut=head", "kill:1:0:place", "kill:1:0:create-index", "run:2"]),
    # --no-tmp-file: the file begun under its final name is kept.
    ("--no-tmp-file: killed mid-file", Layout(1, 3, index=True, no_tmp=True),
     ["run:4", "kill:2:1:next:cut=60", "run:1"]),
    ("--no-tmp-file: killed before a record was whole", Layout(1, 3, no_tmp=True),
     ["run:4", "kill:2:1:next:cut=head", "run:2"]),
    ("--no-tmp-file: killed once the old file was gone", Layout(0, 3, no_tmp=True),
     ["run:4", "kill:2:1:begun", "run:1"]),
    # ... a file cut short under its final name that the link pass of the
    # restart after it, killed, never came to: a later pass cuts it back.
    ("--no-tmp-file: a file cut short that a killed restart's link pass did not reach",
     Layout(2, 3, index=True, no_tmp=True, timeline=True),
     ["run:3", "kill:2:1:create-index:cut=90", "kill:1:0:create-index:cut=50:pass=kill/file#1", "run:1"],
     ["timeline once", "pass stopped"]),
    # Copies restart where the original stopped; the original stays. One
    # copied with its timeline is read from the copy alone, also once the
    # original is moved away, however a kill left a back link of a copied
    # file and however restarts on the copy were killed.
    ("a copy with its timeline", Layout(1, 3, index=True, timeline=True),
     ["run:4", "kill:2:1:place", "copy:with", "run:2", "move"], ["timeline once"]),
    ("a copy whose back link a kill lost", Layout(1, 5, index=True, timeline=True),
     ["run:3", "kill:2:1:backlink", "copy:with", "run:1", "move"], ["timeline once"]),
    ("a pkz copy by tar whose back link a kill lost", Layout(0, 6, pkz=True, timeline=True),
     ["run:3", "kill:2:1:backlink", "copy:with:tar", "run:1", "move"], ["timeline once"]),
    ("a copy by cp -r whose back link dangles", Layout(1, 6, timeline=True),
     ["run:5", "backlink:oldest:dangle", "copy:with:cp-r", "run:1", "move"], ["timeline once"]),
    ("a copy whose back link a kill lost, restarts on it killed", Layout(1, 8, index=True, timeline=True),
     ["run:2", "kill:2:1:backlink", "copy:with:rsync", "kill:2:0:backlink", "kill:3:1:place", "kill:1:0:create",
      "run:1", "move"], ["timeline once"]),
    ("a copy whose back link leads to another file's index link", Layout(1, 6, index=True, timeline=True),
     ["run:5", "copy:with:rsync", "backlink:newest:other", "run:1", "move"], ["timeline once"]),
    # The copied file whose back link was lost is the first the restart
    # writes over, before the link pass came to it.
    ("a copy whose oldest file's back link dangles, written over first", Layout(0, 5, timeline=True),
     ["run:5", "copy:with", "backlink:oldest:dangle", "run:1::pass=end/end", "move"], ["timeline once"]),
    ("a copy whose oldest file's back link is gone, written over first", Layout(1, 4, timeline=True),
     ["run:4", "copy:with:tar", "backlink:oldest:remove", "run:2::pass=end/end", "move"], ["timeline once"]),
    # ... or written over while the link pass is held before its first
    # file, the run killed before the pass came to what those files left
    # in the copied timeline, and the copy copied again with its timeline.
    ("a copy written over before its link pass begins, killed, copied again", Layout(2, 2, index=True, timeline=True),
     ["run:5", "copy:with:cp-r", "kill:4:3:next:pass=start/file#1", "copy:with:cp-r", "run:2"], ["timeline once"]),
    # ... the back link lost, its late and index links found by their names
    # or by the other's back link, the copy entries its store or the one
    # copied from had beside its link by their identities.
    ("a copy with its timeline whose only file's back link dangles, written over mid-change",
     Layout(0, 1, index=True, timeline=True),
     "run:2:back700@13:pass=start/symlink#1 copy:with:tar backlink:oldest:dangle run:1::pass=start/symlink#2".split(),
     ["timeline once"]),
    # A copy entry whose file has no back link (what no recorder writes at
    # its name) is read as a plain link without one: by its store's word.
    ("a copy with its timeline, its copy entry's back link a FIFO", Layout(2, 2, pkz=True, index=True, timeline=True),
     ("run:3::pass=start/end run:3:back94608000@17:pass=start/end kill:5:4:next:pass=kill/end clock:+94608000 "
      "copy:with:cp-a run:1::pass=end/symlink#3 state:written-last zero:newest clock:+94608000 backlink:oldest:fifo "
      "run:1").split(), ["timeline once"]),
    ("a copy with its timeline beside its original's links, its copy entry's back link a path",
     Layout(0, 0, index=True, no_tmp=True, timeline=True),
     "run:3:fwd94608000@2:pass=2/end copy:with:cp-a run:3:overlap:pass=2/end backlink:oldest:path".split(),
     ["timeline once"]),
    ("a copy of a copy with its timeline, the oldest file's back link lost, written over",
     Layout(2, 3, index=True, timeline=True),
     ("run:5::pass=start/end copy:without:rsync run:1::pass=start/end backlink:oldest:nul clock:-5 zero:newest "
      "zero:newest copy:with:tar run:1::pass=0/change#2/0").split(), ["timeline once"]),
    ("a copy of a copy with its timeline, the late copy entries of its files written over",
     Layout(2, 3, timeline=True),
     ("run:4::pass=1/symlink#3/3 run:3:back94608000@14:pass=start/file#1/2 copy:without:rsync "
      "kill:4:1:next:cut=50:pass=1/end copy:with:cp-a run:5:back94608000@4:pass=end/file#2").split(),
     ["timeline once"]),
    ("a copy whose copy entry outlived its file, copied with its timeline",
     Layout(2, 3, pkz=True, no_tmp=True, timeline=True),
     ("run:4:back94608000@6:pass=end/symlink#1 run:7::pass=start/end copy:without:tar kill:3:2:next:pass=0/end "
      "backlink:oldest:dir clock:-700 run:6:fwd94608000@1:pass=end/change#2 run:8:fwd94608000@0:pass=start/change#1/5 "
      "kill:2:0:begun:pass=0/file#1 clock:-5 run:4::pass=start/end kill:3:2:unlink-old-index:pass=kill/file#3 "
      "copy:with:cp-a run:1:fwd94608000@1:pass=start/file#2").split(), ["timeline once"]),
    # ... or written over while the link pass, held, reads it to find its
    # links by name.
    ("a copy whose newest file's back link is gone, written over as the link pass reads it",
     Layout(0, 2, index=True, timeline=True),
     ["run:2", "copy:with", "backlink:newest:remove", "held:2:newest", "move"], ["timeline once"]),
    ("a copy whose newest file's back link dangles, written over as the link pass reads it",
     Layout(0, 3, timeline=True),
     ["run:3", "copy:with:rsync", "backlink:newest:dangle", "held:3:newest", "move"], ["timeline once"]),
    # Copied without its timeline, then copied with the original's.
    ("a copy of a copy, the second with the timeline", Layout(1, 3, index=True, timeline=True),
     ["run:2", "copy:without", "run:2", "copy:with:cp-r", "run:3", "move"], ["timeline once"]),
    # ... the first copy read through copy entries beside the original's
    # links (one with a late entry): the second copy takes the original's
    # links over with its entries, and its ring removes them with its files.
    ("a copy with its timeline of a copy read through copy entries", Layout(2, 2, pkz=True, index=True, timeline=True),
     ["run:4", "copy:without:cp-r", "run:1", "copy:with:tar", "run:4"], ["timeline once"]),
    ("... the original's file with a late entry", Layout(2, 2, pkz=True, index=True, timeline=True),
     ["run:4:back700@25", "copy:without:cp-r", "run:1", "copy:with:tar", "run:4"], ["timeline once"]),
    # ... a file of the first copy, read through its copy entry, whose back
    # link was lost before the second copy: the second copy finds its link
    # by name, and the copied entry beside it goes.
    ("... a file read through a copy entry, its back link lost", Layout(0, 3, index=True, no_tmp=True, timeline=True),
     ["run:2", "copy:without", "state:next@2/1", "run:2", "backlink:oldest:remove", "copy:with", "run:3"],
     ["timeline once"]),
    # ... the first copy killed between its copy entry and the back link
    # to it (its back link names the original's link): the second copy
    # takes the original's link over, and the copied entry beside it goes.
    ("... a copy entry made, its back link not, before the second copy", Layout(0, 4, index=True, timeline=True),
     ["run:2", "copy:without", "kill:1:0:create:pass=kill/symlink#2", "copy:with", "run:1"],
     ["timeline once", "pass stopped"]),
    # ... the second copy killed after making a copied entry lead to its
    # file, before its back link: the next start still takes the
    # original's link beside the entry over, and its ring removes it.
    ("... the second copy killed taking over a copy entry", Layout(0, 3, timeline=True),
     ["run:2", "copy:without", "kill:1:0:create:pass=start/end", "copy:with", "kill:1:0:create:pass=kill/symlink#2",
      "run:3"], ["timeline once", "pass stopped"]),
    ("... pkz with index", Layout(0, 3, pkz=True, index=True, timeline=True),
     ["run:2", "copy:without", "kill:1:0:create:pass=start/end", "copy:with", "kill:1:0:create:pass=kill/symlink#2",
      "run:3"], ["timeline once", "pass stopped"]),
    # One copied without its timeline, recorded into with the original's
    # while the original stays, is the same recording: the timeline gives
    # the records of both once.
    ("a copy without its timeline", Layout(1, 3, pkz=True, timeline=True),
     ["run:4", "copy:without", "run:2"], ["timeline once", "same recording said"]),
    ("a copy by cp -r without its timeline", Layout(1, 8, index=True, timeline=True),
     ["run:4", "copy:without:cp-r", "run:2"], ["timeline once", "same recording said"]),
    # The original's file lost its back link to a kill before the copy: its
    # link in the shared timeline is still its own, never the copy's.
    ("a copy without its timeline of a file whose back link a kill lost", Layout(0, 4, timeline=True),
     ["run:2", "kill:2:1:backlink", "copy:without", "run:1", "run:3"], ["timeline once"]),
    ("... indexed, its back link dangling, the clock stepped", Layout(0, 1, index=True, timeline=True),
     ["run:3", "backlink:newest:dangle", "kill:2:0:name", "copy:without:cp-a", "run:1:fwd94608000@1"],
     ["timeline once"]),
    ("a pkz copy by rsync without its timeline, its restart killed", Layout(0, 5, pkz=True, index=True, timeline=True),
     ["run:4", "copy:without:rsync", "kill:2:1:place", "run:1"], ["timeline once"]),
    # A ring of one file per directory, killed between its newest file's
    # link and its back link (the file alone in its directory), copied
    # without its timeline; the copy records into it while the original
    # stays: the original's link is the original's.
    ("one file per directory, killed before its newest file's back link, copied without its timeline",
     Layout(3, 1, index=True, timeline=True), ["kill:3:2:backlink", "copy:without:cp-r", "run:3"], ["timeline once"]),
    # ... or a restart's link pass killed between the link it made for such
    # a file (its back link dangling) and the back link.
    ("one file per directory, a restart killed inside its link pass's linking of the newest, copied without its "
     "timeline", Layout(3, 1, index=True, timeline=True),
     ["run:1", "backlink:newest:dangle", "kill:1:0:create-index:pass=kill/symlink#2", "copy:without:cp-r", "run:2"],
     ["timeline once", "pass stopped"]),
    # A store and its copy recorded in turn into one timeline, either ring
    # wrapping first: every record either holds is found once.
    ("a store and its copy on one timeline, the copy's ring wrapping first", Layout(1, 3, timeline=True),
     ["run:3", "copy:without", "run:2", "switch", "run:3"], ["timeline once"]),
    ("a store and its copy on one timeline, the original's ring wrapping first", Layout(1, 3, timeline=True),
     ["run:3", "copy:without", "run:1", "switch", "run:2", "switch", "run:1"], ["timeline once"]),
    # A restart spelling the storage another way ("st/", absolute) finds
    # the files a kill left in its journal's pending list: the one begun
    # under its final name is cut back to its whole records and announced,
    # one placed but not announced is announced.
    ("--notify-journal, killed mid-file, restarted with an absolute path", Layout(1, 3, no_tmp=True, timeline=True, journal=True),
     ["spell:relative", "run:2", "kill:2:1:next:cut=60", "spell:absolute", "run:1"], ["journal", "timeline once"]),
    ("--notify-journal, killed before a placed file's back link, restarted as \"st/\"",
     Layout(1, 4, index=True, timeline=True, journal=True),
     ["spell:relative", "run:2", "kill:2:1:backlink", "spell:slash", "run:1"], ["journal", "timeline once"]),
    # A policy that refuses openat2 with EPERM: the walk by hand.
    ("openat2 refused by a policy", Layout(1, 3, index=True, timeline=True, openat2_refused=True),
     ["run:3", "kill:2:1:place", "run:2"], ["timeline once"]),
    # A late entry whose span part does not parse still leads to the
    # records stepped back before its file's slot.
    ("late entries renamed with span parts that do not parse", Layout(1, 5, index=True, timeline=True),
     ["run:1", "clock:+1200", "run:2:back1800@15", "garble:abc-def", "garble:1e30", "run:1"], ["timeline once"]),
    # A flat numbering that may not overwrite runs out of names: it says
    # so, and leaves a state of its layout.
    ("a flat --no-overwriting numbering that fills up", Layout(0, 4, pkz=True, index=True, no_overwriting=True),
     ["fill:6", "fill:2"]),
    # The link pass stopped (as a tracer stops it) once its change of the
    # links of the file the restart writes over first has made the file's
    # link and back link: the writer's claim does not wait for it, and
    # once the pass goes on it leaves nothing leading to the removed file.
    ("the link pass stopped inside its change of a file the writer claims",
     Layout(0, 3, timeline=True), ["run:3", "backlink:oldest:unlinked", "run:1::pass=start/symlink=1.pcap.timeline#1/0"],
     ["timeline once", "pass stopped"]),
    ("... stopped until the writer's end, indexed", Layout(1, 3, index=True, timeline=True),
     ["run:3", "backlink:oldest:unlinked", "run:2::pass=start/symlink=1.pcap.timeline#1"],
     ["timeline once", "pass stopped"]),
    # ... stopped once it made the data file's link and back link, before
    # its index's back link, while the writer writes the file anew and
    # links it (its back link may take the inode the pass's had): the new
    # file keeps its links, and the next lap removes them whole.
    ("the link pass stopped after a back link it made, the writer writing the file anew",
     Layout(1, 2, index=True, timeline=True),
     ["run:2", "backlink:oldest:unlinked", "run:2::pass=start/symlink=1.pcap.idx.timeline#1/1", "run:2"],
     ["timeline once", "pass stopped"]),
    # ... stopped past the claim check of a change with a removal to come
    # (the newest file's back link dangles: its links go, and it is linked
    # anew), while the writer writes that file anew: nothing of the change
    # reaches the new file.
    ("the link pass stopped past its claim check, a removal to come, the writer writing the file anew",
     Layout(3, 1, index=True, timeline=True), ["run:3", "backlink:newest:dangle", "run:3:overlap:pass=1/change#2"],
     ["timeline once", "pass stopped"]),
    ("... without index", Layout(3, 1, timeline=True),
     ["run:3", "backlink:newest:dangle", "run:3:overlap:pass=1/change#2"], ["timeline once", "pass stopped"]),
    ("... a flat ring", Layout(0, 3, index=True, timeline=True),
     ["run:3", "backlink:newest:dangle", "run:3:overlap:pass=1/change#2"], ["timeline once", "pass stopped"]),
    # A kill with the link pass inside its linking of a file (its link
    # made, its back link not): pkzmanage -d leaves such a file alone and
    # says so, status 1, until a restart links it; the model asks it of no
    # such store.
    ("pkzmanage -d after a kill inside the link pass's linking of a file",
     Layout(3, 1, index=True, no_tmp=True, timeline=True),
     ["run:5", "state:next@1/2", "kill:1:0:unlink-old", "state:written-last", "kill:2:0:create:pass=kill/symlink#2",
      "pkzd:newest"], ["timeline once"]),
    # A numbering that never comes back to a name writes a name freed by
    # hand in the store copied from, whose back link was copied: the new
    # file is linked.
    ("-m 0: a name freed by hand written anew in a copy, its back link copied", Layout(0, 0, timeline=True),
     ["run:3", "rm:newest", "state:written@1/1", "copy:without:rsync", "run:2"], ["timeline once"]),
    # A kill in the writer's window between a file's links and its back
    # link, then the newest file removed by hand: the dangling link is never
    # taken for the next file written at that name.
    ("a link whose back link a kill lost, its file removed by hand, the name written anew",
     Layout(0, 2, index=True, timeline=True),
     ["run:1:back94608000@14:pass=start/symlink#1/0", "kill:1:0:backlink:pass=start/symlink#3", "rm:newest",
      "run:2:back94608000@15:pass=start/file#3/0"], ["timeline once"]),
    # ... its index's back link kept: the pair's name leads to the data
    # link, which goes with the file, so a copy made with the timeline
    # afterwards has no link into the store copied from.
    ("a data link whose back link was lost, its file removed by hand, the name written anew, copied",
     Layout(0, 2, index=True, timeline=True),
     ["run:2", "backlink:oldest:dangle", "rm:oldest", "run:1", "copy:with", "run:1"], ["timeline once"]),
]

# What the recorder never writes at a back link's name, put at the oldest
# and the newest file's (kept until the restart makes their back links
# again; the oldest then removed by pkzmanage -d) and at the next file's:
# the restart moves it aside and every reader reads every record.
SCENARIOS += [
    ("a back link's name holding %s" % what, Layout(1, 6, index=True, timeline=True),
     ["run:4", "backlink:oldest:" + oldest, "backlink:newest:" + newest, "backlink:next:" + following, "run:1",
      "pkzd:oldest", "run:1"], ["timeline once", "every reader"])
    for oldest, newest, following, what in (
        ("file", "fifo", "dir", "the file's bytes (cp -rL), a FIFO, the next file's a directory"),
        ("path", "device", "nul", "the link's path, a device node, the next file's a NUL"),
        ("dir", "nul", "fifo", "a directory, a NUL, the next file's a FIFO"),
        ("idx", "idx", "idx", "the link's path, the index's alone"))]

# Rows of whose a link is, once stores are removed, moved, put back and
# retargeted: every record the store holds is read once, whatever the
# paths of the links lead to now.
SCENARIOS += [
    # A copy that recorded as a store of its own, put back in place of the
    # store copied from: the links that store made at its own names lead
    # to the copy's files of those numbers, and are taken by no reader.
    ("a copy that recorded as a store of its own, put in place of the store copied from, removed",
     Layout(2, 3, index=True, timeline=True), ["run:6", "copy:without", "run:6", "restore:rm", "run:1"],
     ["timeline once"]),
    ("... the store copied from moved aside, pkz, a flat ring", Layout(0, 4, pkz=True, timeline=True),
     ["run:4", "copy:without:rsync", "run:5", "restore:aside", "run:2"], ["timeline once"]),
    # A store moved aside while it records: the links it made before the
    # move lead where it went, whatever is put at its old name; also a link
    # to the store it was copied from, which records into the same
    # timeline.
    ("a store moved aside while it records, a new directory at its old name", Layout(1, 8, index=True, timeline=True),
     ["run:2", "moved:4:1:dir", "run:1"], ["timeline once"]),
    ("a copy moved aside while it records, a link to the store copied from at its old name",
     Layout(1, 8, timeline=True), ["run:3", "copy:without", "moved:4:1:original", "run:2"], ["timeline once"]),
    # ... the back link's name of a file it writes after the move holding a
    # regular file (as cp -rL leaves it): moved aside, and the file linked
    # where the store went.
    ("a store moved aside while it records, a later file's back link name a regular file",
     Layout(1, 8, timeline=True), ["run:3", "backlink:next+1:file", "moved:4:0:dir", "run:1"], ["timeline once"]),
    # ... moved while its link pass has the files found at start still to
    # do: they are linked where the store went, and nothing at its old name
    # (a new directory, the store copied from) is changed.
    ("a store moved aside while its link pass has work, a new directory at its old name",
     Layout(1, 8, index=True, timeline=True),
     ["run:4", "backlink:oldest:unlinked", "backlink:newest:remove", "moved:3:0:dir:pass=2/end", "run:1"],
     ["timeline once"]),
    ("a copy moved aside while its link pass has work, a link to the store copied from at its old name",
     Layout(1, 8, timeline=True), ["run:3", "copy:without", "moved:3:0:original:pass=2/end", "run:2"],
     ["timeline once"]),
    # ... the store at the old name holding a file of its own at the name
    # of one the pass is to link anew, the pass held before its first
    # change of it until the move.
    ("a copy moved aside before its link pass changes a file, the store copied from at its old name",
     Layout(1, 8, timeline=True),
     ["run:3", "copy:without", "run:1", "switch", "run:2", "switch", "backlink:newest:unlinked",
      "moved:3:0:original:pass=start/change=4.pcap#1/2", "run:1"], ["timeline once"]),
    # A store that linked into more timelines than its identity names,
    # copied without its timeline: its links in the first stay its own while
    # the copy writes over the files it was copied with.
    ("a store that linked into 33 more timelines, copied without its timeline, the copy writing over its copies",
     Layout(1, 4, timeline=True), ["run:2", "retarget:33", "copy:without", "run:4"], ["timeline once"]),
    # A copy restarted into the timeline of the store it was copied from,
    # writing over its copied files, while that store gives no answer:
    # moved aside, an empty directory at its path, another store there, or
    # its calls failing. Nothing of its links changes; once it is back,
    # the timeline gives its records and the copy's once, also after the
    # copy records on.
    ("a copy restarted while the store copied from is moved aside", Layout(1, 3, timeline=True),
     ["run:3", "copy:without", "aside:5:aside", "run:1"], ["timeline once"]),
    ("... an empty directory at its path", Layout(1, 3, timeline=True),
     ["run:3", "copy:without", "aside:2:empty", "run:4"], ["timeline once"]),
    ("... another store at its path", Layout(1, 3, index=True, timeline=True),
     ["run:3", "copy:without", "aside:5:another", "run:1"], ["timeline once"]),
    ("... every open beneath it failing with EIO", Layout(1, 3, timeline=True),
     ["run:3", "copy:without", "aside:2:eio", "run:4"], ["timeline once"]),
    # A copy of a copy whose file without back link holds the recording a
    # link of its original's original leads to: only the store it was
    # copied from is asked, so the file stays as it is, and the readers
    # name that link (seed 860963 found it).
    ("a copy of a copy whose file without back link is its original's original's recording",
     Layout(0, 4, index=True, timeline=True),
     ("run:1:overlap:pass=start/symlink#1 run:2:fwd30@1:pass=end/change#2 rm:newest run:4:back94608000@10:pass=3/end "
      "copy:with:tar state:earlier@3/1 run:1:overlap:pass=0/end zero:newest kill:2:1:unlink-old:pass=0/symlink#1 "
      "copy:without:rsync state:next@3/1 run:3::pass=2/end").split(), ["timeline once"]),
    # A copy made with its timeline writes over its copied files in a run
    # killed before its link pass judged what the claims noted; the store
    # copied from then goes away for good: the noted links lead nowhere and
    # stay, said by the readers, and every record of the copy is read once.
    ("a copy's noted links after the store copied from went away for good", Layout(1, 4, timeline=True),
     ["run:4", "copy:with:cp-a", "kill:5:1:unlink-old:pass=start/symlink#1", "move", "run:2"], ["timeline once"]),
]

POINTS = ["name", "unlink-old", "unlink-old-index", "begun", "create", "create-index", "next", "place",
          "place-index", "backlink"]


COPY_METHODS = ["cp-a", "cp-r", "rsync", "tar"]


def random_layout(rnd, copies=False):
    kind = rnd.random()
    if kind < 0.12:
        dirs, files, no_over = rnd.choice([0, 1]), 0, False
    elif kind < 0.2:
        dirs, files, no_over = rnd.choice([1, 2]), rnd.choice([2, 3]), True
    else:
        dirs, files = rnd.choice([(0, 1), (0, 2), (0, 3), (0, 4), (1, 3), (1, 5), (2, 2), (2, 3), (3, 1)])
        no_over = False
    return Layout(dirs, files, pkz=rnd.random() < 0.3, index=rnd.random() < 0.6, no_tmp=rnd.random() < 0.25,
                  timeline=copies or rnd.random() < 0.5, no_overwriting=no_over)


def random_schedule(rnd, count, kill=None):
    """Where the link pass runs in a run of count files (see
    Sequence.schedule), drawn from its own stream: the steps a seed names
    stay those it named before passes were placed. kill: the file killed."""
    last = count if kill is None else kill + 1
    release = rnd.choice(["start", "start", str(rnd.randrange(last)), "kill" if kill is not None else "end"])
    stop = rnd.choice(["end", "end", "file#%d" % rnd.randint(1, 3), "change#%d" % rnd.randint(1, 4),
                       "symlink#%d" % rnd.randint(1, 3)])
    resume = ""
    if stop != "end" and kill is None and release != "end" and rnd.random() < 0.5:
        resume = "/%d" % rnd.randrange(count)
    return ":pass=%s/%s%s" % (release, stop, resume)


def random_step(rnd, seq, copies=False, passes=None):
    """The next step; with copies, one copy of the store early on (the runs
    after it on the copy are read through its timeline). passes: the
    stream the link pass's place in each run is drawn from."""
    token = random_step_of(rnd, seq, copies)
    if passes and seq.layout.timeline and token.startswith(("run:", "kill:")):
        parts = token.split(":")
        if parts[0] == "run":
            token += ("" if len(parts) > 2 else ":") + random_schedule(passes, int(parts[1]))
        else:
            token += random_schedule(passes, int(parts[1]), int(parts[2]))
    return token


def random_step_of(rnd, seq, copies):
    lay = seq.layout
    size = lay.size() or 6
    if copies and not seq.originals and seq.run_no and rnd.random() < 0.35:
        return "copy:%s:%s" % (rnd.choice(["with", "without"]), rnd.choice(COPY_METHODS))
    r = rnd.random()
    if seq.claim[0] == "fresh" or r < 0.3:
        plan = rnd.choice(["", "", "overlap", "back%d@%d" % (rnd.choice([5, 700, 94608000]), rnd.randrange(1, 20)),
                           "fwd%d@%d" % (rnd.choice([30, 94608000]), rnd.randrange(3))])
        return "run:%d:%s" % (rnd.randint(1, min(size + 2, 8)), plan)
    if r < 0.62:
        count = rnd.randint(1, min(size + 1, 6))
        j = rnd.randrange(count)
        names = seq.run_names(seq.start(), count)
        pts = list(seq.points(names, j, seq.tmp_bases()))
        p = seq.pending
        if p and p["kind"] == "tmp" and p["records"] and lay.next(p["name"]) != p["name"]:
            pts.append("repair")
        if not pts:
            return "run:%d:" % count
        point = rnd.choice(pts)
        token = "kill:%d:%d:%s" % (count, j, point)
        if point in ("create-index", "next") and not lay.pkz and rnd.random() < 0.4:
            token += ":cut=" + rnd.choice(["head", "zero", "50", "90"])
        return token
    if r < 0.68:
        return "rm:" + rnd.choice(["newest", "oldest"])
    if r < 0.73 and lay.timeline and not seq.copied and not seq.links_cut:
        return "pkzd:" + rnd.choice(["newest", "oldest"])
    if r < 0.76:
        return "zero:newest"
    if r < 0.78 and lay.timeline:
        return "backlink:%s:%s" % (rnd.choice(["newest", "oldest"]),
                                   rnd.choice(["remove", "dangle", "other"] + list(NOT_LINKS)))
    if r < 0.86 and not seq.pending:
        choice = rnd.choice(["earlier-next", "earlier-last", "written-last", "next@", "written@", "earlier@"])
        if choice.endswith("@"):
            f = rnd.randint(1, lay.files if lay.files > 0 else 8)
            d = rnd.randint(1, max(lay.dirs, 1)) if lay.dirs else 1
            choice += "%d/%d" % (f, d)
        return "state:" + choice
    if r < 0.92 and len(seq.originals) < 2:
        return "copy:%s:%s" % (rnd.choice(["with", "without"]), rnd.choice(COPY_METHODS))
    if r < 0.95 and seq.left:
        return "move"
    return "clock:%+d" % rnd.choice([-94608000, -700, -5, 30, 94608000])


def run_steps(label, layout, steps, checks=()):
    """Takes the steps (a list, or a function of the sequence giving the next
    one) on a new store; False, said, on the first mismatch."""
    root = tempfile.mkdtemp(prefix="ring_model_%d_" % os.getpid())
    seq = Sequence(root, layout, label, checks)
    try:
        for token in steps if isinstance(steps, list) else iter(lambda: steps(seq), None):
            seq.step(token)
        return True
    except Mismatch as e:
        print("FAIL %s [%s]: %s\n  steps: %s" % (label, layout, e, " ".join(seq.steps)))
        log = os.path.join(root, "run%d.log" % seq.run_no)
        for line in open(log, errors="replace").read().splitlines() if os.path.exists(log) else []:
            if any(w in line for w in ("state", "interrupted", "continuing", "taken", "ERROR", "WARNING")):
                print("    " + line)
        return False
    finally:
        if not os.environ.get("RING_MODEL_KEEP"):
            shutil.rmtree(root, ignore_errors=True)


def run_random(seed, sequences, steps=14):
    """Every third sequence records with -A and copies its store early.
    RING_MODEL_ONLY=K[,K...] runs only those sequences of the seed."""
    ok = True
    only = {int(k) for k in os.environ.get("RING_MODEL_ONLY", "").split(",") if k.strip()}
    for k in range(sequences):
        if only and k not in only:
            continue
        rnd = random.Random("%d/%d" % (seed, k))
        passes = random.Random("%d/%d/pass" % (seed, k))
        copies = k % 3 == 2
        left = [steps]

        def next_step(seq):
            left[0] -= 1
            return random_step(rnd, seq, copies, passes) if left[0] >= 0 else None
        ok &= run_steps("seed %d sequence %d" % (seed, k), random_layout(rnd, copies), next_step,
                        ["timeline once"])
    return ok


def main(argv):
    if os.geteuid() != 0:
        skip("records as root (-u root)")
    seed = argv[1] if len(argv) > 1 else os.environ.get("RING_MODEL_SEED", "")
    sequences = argv[2] if len(argv) > 2 else os.environ.get("RING_MODEL_SEQUENCES", "")
    ok = True
    rows = os.environ.get("RING_MODEL_ROWS", "")  # only the rows whose label holds it, no random run
    if not seed and not sequences:
        for label, layout, steps, *checks in SCENARIOS:
            if rows not in label:
                continue
            good = run_steps(label, layout, steps, checks[0] if checks else ())
            if good:
                print("ok   " + label)
            ok &= good
        if rows:
            return 0 if ok else 1
        seed, sequences = 1, 12
    else:
        seed = int(seed) if seed else random.SystemRandom().randrange(1, 1000000)
        sequences = int(sequences) if sequences else 100
    print("random sequences: seed %d, %d sequences (RING_MODEL_SEED=%d RING_MODEL_SEQUENCES=%d repeats them)"
          % (seed, sequences, seed, sequences))
    sys.stdout.flush()
    ok &= run_random(seed, sequences)
    print("%d reads of every record through the timeline" % READS[0])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
