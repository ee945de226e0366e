#!/usr/bin/python3
"""held_drop.py CMD...: runs the recorder CMD under gdb with its drop of root
held until its capture thread has come to the burst log, so that whatever
the capture thread does there happens before the drop.

The recorder's main thread is held as it enters change_user (the drop);
the capture thread runs on until it reports its first burst
(uburst_log_burst), and from there until it either waits for the drop
(wait_for_user_change) or has opened the log (uburst_log_create returned):
only then does the drop go on. gdb runs in non-stop mode, so a breakpoint
holds the one thread that reached it; nothing waits on time.

The recorder's output comes on standard output once it has ended.

Exit status: the command's; 77 where gdb cannot hold it here; 98 when the
drop was never held or the capture thread never came to the burst log."""
import os
import re
import subprocess
import sys
import tempfile
import threading

RECORD = re.compile(r'^(\d*)([*=^~@&])([\w-]*)(.*)$')


def fields(rest):
    """The name="value" pairs of an MI record, nested ones flattened."""
    return dict(re.findall(r'([\w-]+)="((?:[^"\\]|\\.)*)"', rest))


class Gdb:
    def __init__(self, cmd, out):
        self.p = subprocess.Popen(["gdb", "-q", "-nx", "--interpreter=mi3", "--args"] + cmd, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.token = 0
        self.out = out

    def send(self, command):
        """Sends a command; its result record's class ("done", "running", "error") and fields."""
        self.token += 1
        self.p.stdin.write("%d%s\n" % (self.token, command))
        self.p.stdin.flush()
        while True:
            kind, cls, rest = self.read()
            if kind is None:
                return "error", {}
            if kind == "^" and self.last_token == self.token:
                return cls, fields(rest)
            if kind == "*" and cls == "stopped":
                self.pending.append(fields(rest))

    def read(self):
        while True:
            line = self.p.stdout.readline()
            if not line:
                return None, None, None
            m = RECORD.match(line.rstrip("\n"))
            if not m:
                continue
            self.last_token = int(m.group(1)) if m.group(1) else None
            return m.group(2), m.group(3), m.group(4)

    pending = []
    last_token = None

    def stops(self):
        """The stop records, as they come, until gdb ends."""
        while True:
            while self.pending:
                yield self.pending.pop(0)
            kind, cls, rest = self.read()
            if kind is None:
                return
            if kind == "*" and cls == "stopped":
                yield fields(rest)


def main():
    cmd = sys.argv[1:]
    try:
        probe = subprocess.run(["gdb", "-q", "-nx", "-batch", "-ex", "run", "--args", "/bin/true"],
                               capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        print("held_drop: gdb cannot run here: %s" % e, file=sys.stderr)
        return 77
    if probe.returncode != 0 or "exited normally" not in probe.stdout + probe.stderr:
        print("held_drop: gdb cannot run a program here: %s" % (probe.stdout + probe.stderr).strip()[-200:],
              file=sys.stderr)
        return 77
    out = tempfile.NamedTemporaryFile(prefix="held_drop_", delete=False)
    out.close()
    g = Gdb(cmd[:1], out.name)
    # Non-stop: a breakpoint stops only the thread that reached it.
    for c in ("-gdb-set mi-async on", "-gdb-set non-stop on", "-gdb-set pagination off",
              "-gdb-set startup-with-shell on",
              "-exec-arguments %s > %s 2>&1" % (" ".join(quote(a) for a in cmd[1:]), quote(out.name))):
        g.send(c)
    bp = {}
    for name in ("change_user", "uburst_log_burst"):
        cls, f = g.send("-break-insert " + name)
        if cls != "done":
            print("held_drop: no breakpoint at %s" % name, file=sys.stderr)
            return 77
        bp[f["number"]] = name
    g.send("-exec-run")
    # Only a recorder that never comes to either point is given up on.
    watchdog = threading.Timer(240, g.p.kill)
    watchdog.start()
    main_thread = capture = None
    held = reached = False
    rc = 98
    for stop in g.stops():
        reason, thread = stop.get("reason", ""), stop.get("thread-id")
        if reason.startswith("exited"):
            rc = int(stop.get("exit-code", "0"), 8) if reason == "exited" else 0
            break
        if reason == "signal-received" and stop.get("signal-name") == "SIGKILL":
            rc = 137
            break
        what = bp.get(stop.get("bkptno")) if reason == "breakpoint-hit" else None
        if what == "change_user":
            held, main_thread = True, thread
            if not reached:
                continue  # held until the capture thread has come to its point
        elif what == "uburst_log_burst" and capture is None:
            capture = thread
            for name in ("wait_for_user_change", "uburst_log_create"):
                cls, f = g.send("-break-insert -p %s %s" % (thread, name))
                if cls == "done":
                    bp[f["number"]] = name
        elif what == "uburst_log_create" and thread == capture and not reached:
            # Opened before the drop: let it open, then let the drop go on.
            g.send("-exec-finish --thread %s" % thread)
            continue
        elif thread == capture and not reached and (what == "wait_for_user_change" or
                                                    reason == "function-finished"):
            # The capture thread goes on first: the drop signals every thread.
            reached = True
            g.send("-exec-continue --thread %s" % thread)
            if main_thread:
                g.send("-exec-continue --thread %s" % main_thread)
            continue
        g.send("-exec-continue --thread %s" % thread if thread else "-exec-continue --all")
    watchdog.cancel()
    g.p.stdin.close()
    g.p.wait()
    sys.stdout.write(open(out.name, errors="replace").read())
    sys.stdout.flush()
    os.unlink(out.name)
    if not held or not reached:
        print("held_drop: %s" % ("the capture thread never came to the burst log" if held else
                                 "the drop was never held"), file=sys.stderr)
        return 98
    return rc


def quote(arg):
    return "'" + arg.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    sys.exit(main())
