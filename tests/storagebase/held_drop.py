#!/usr/bin/python3
"""held_drop.py TRACE_LOG CMD...: runs the recorder CMD (given --trace-log
TRACE_LOG, an existing file) with its drop of root held until its capture
thread has gone as far as it goes as root, so that everything the capture
thread does before the drop (a burst at the first packets, say) surely
happens before it.

The recorder opens its trace log while it reads its options, before it
starts any thread, and once more just before it drops root, to hand the
file over: that open, the first made while the recorder has threads, is
held (a fanotify permission event) until the thread "0-Capture" sleeps (it
waits for the drop, or for the writers after its input ended) or has
ended.

Exit status: the command's; 77 where the hold cannot be had here; 98 when
the drop was never held or the capture thread never came to rest."""
import ctypes
import os
import platform
import select
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from first_open import EVENT, FAN_ALLOW, FAN_CLASS_CONTENT, FAN_CLOEXEC, FAN_MARK_ADD, FAN_OPEN_PERM  # noqa: E402

# nanosleep and clock_nanosleep, as /proc/<pid>/task/<tid>/syscall names them.
SLEEPS = {"x86_64": ("35", "230"), "aarch64": ("101", "115")}


def capture_rests(pid, sleeps):
    tasks = "/proc/%d/task" % pid
    try:
        tids = os.listdir(tasks)
    except OSError:
        return True  # the recorder ended
    for tid in tids:
        try:
            with open("%s/%s/comm" % (tasks, tid)) as f:
                if f.read().strip() != "0-Capture":
                    continue
            with open("%s/%s/syscall" % (tasks, tid)) as f:
                return f.read().split()[0] in sleeps
        except (OSError, IndexError):
            continue  # the thread ended meanwhile
    return True  # no capture thread: it ended


def threads(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def main():
    trace, cmd = sys.argv[1], sys.argv[2:]
    sleeps = SLEEPS.get(platform.machine())
    if not sleeps:
        print("held_drop: no sleep call numbers known for %s" % platform.machine(), file=sys.stderr)
        return 77
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY | os.O_CLOEXEC)
    libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
    if fd < 0 or libc.fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM, -100, trace.encode()) != 0:
        print("held_drop: fanotify permission events are not available: %s" % os.strerror(ctypes.get_errno()),
              file=sys.stderr)
        return 77
    p = subprocess.Popen(cmd)
    held = rested = False
    while p.poll() is None:
        if not select.select([fd], [], [], 0.1)[0]:
            continue
        buf = os.read(fd, 4096)
        off = 0
        while off + EVENT.size <= len(buf):
            length, _, _, _, _, efd, pid = EVENT.unpack_from(buf, off)
            off += length
            if pid == p.pid and not held and threads(p.pid) > 1:
                held = True
                end = time.monotonic() + 50
                while not rested and time.monotonic() < end:
                    rested = capture_rests(p.pid, sleeps)
                    time.sleep(0.001)
            os.write(fd, struct.pack("=iI", efd, FAN_ALLOW))
            if efd >= 0:
                os.close(efd)
    rc = p.wait()
    if not held or not rested:
        print("held_drop: %s" % ("the capture thread never came to rest" if held else "the drop was never held"),
              file=sys.stderr)
        return 98
    return rc


if __name__ == "__main__":
    sys.exit(main())
