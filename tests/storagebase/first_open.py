"""Another user at the first open of every file made under a mount.

    first_open.py MOUNT UID READY DONE RESULT

Watches MOUNT (a mount of the test's own) with fanotify permission events:
each process that opens a regular file there is held inside that open until
a helper running as UID has tried to open the same file, read-write and
else read-only. The first open of a file is the one that created it, so the
helper meets every file at the mode it was created with, whatever the
program does next. The helper keeps what it opened; when DONE exists and no
open is pending, RESULT gets one line per file: what the helper got ("rw",
"r" or "-"), the mode then and the mode at the end (octal, 0 when it got
nothing), and the path.
READY is made once the watch is in place.
"""
import collections
import ctypes
import os
import select
import stat
import struct
import sys

FAN_CLASS_CONTENT = 0x04
FAN_CLOEXEC = 0x01
FAN_MARK_ADD = 0x01
FAN_MARK_MOUNT = 0x10
FAN_OPEN_PERM = 0x00010000
FAN_ALLOW = 0x01
EVENT = struct.Struct("IBBHQii")  # fanotify_event_metadata


def helper(uid, requests, answers):
    """As uid: opens each path sent, answers what it got, keeps the file."""
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
    kept = []
    inp, out = os.fdopen(requests, "r"), os.fdopen(answers, "w")
    for line in inp:
        path = line.rstrip("\n")
        if path == "END":
            for p, got, then, fd in kept:
                now = stat.S_IMODE(os.fstat(fd).st_mode) if fd >= 0 else 0
                out.write(f"{got} {then:o} {now:o} {p}\n")
            out.write("END\n")
            out.flush()
            return
        got, fd = "-", -1
        for flags, name in ((os.O_RDWR, "rw"), (os.O_RDONLY, "r")):
            try:
                fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
                got = name
                break
            except OSError:
                pass
        then = stat.S_IMODE(os.fstat(fd).st_mode) if fd >= 0 else 0
        kept.append((path, got, then, fd))
        out.write("ok\n")
        out.flush()


def main():
    mount, uid, ready, done, result = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
    fan = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY | os.O_LARGEFILE)
    if fan < 0 or libc.fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, -100, mount.encode()) != 0:
        print(f"fanotify: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        sys.exit(77)
    req_r, req_w = os.pipe()
    ans_r, ans_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(req_w)
        os.close(ans_r)
        helper(uid, req_r, ans_w)
        os._exit(0)
    os.close(req_r)
    os.close(ans_w)
    requests, answers = os.fdopen(req_w, "w"), os.fdopen(ans_r, "r")
    open(ready, "w").close()

    def allow(fd):
        os.write(fan, struct.pack("iI", fd, FAN_ALLOW))
        os.close(fd)

    seen = set()
    pending = collections.deque()
    waiting = None  # the held open whose file the helper is trying
    while True:
        if waiting is None:
            while pending:
                fd = pending.popleft()
                st = os.fstat(fd)
                if not stat.S_ISREG(st.st_mode) or (st.st_dev, st.st_ino) in seen:
                    allow(fd)
                    continue
                seen.add((st.st_dev, st.st_ino))
                requests.write(os.readlink(f"/proc/self/fd/{fd}") + "\n")
                requests.flush()
                waiting = fd
                break
        if waiting is None and not pending and os.path.exists(done):
            break
        readable, _, _ = select.select([fan, answers], [], [], 0.05)
        if answers in readable and waiting is not None:
            answers.readline()
            allow(waiting)
            waiting = None
        if fan in readable:
            buf = os.read(fan, 65536)
            at = 0
            while at + EVENT.size <= len(buf):
                length, _, _, _, _, fd, opener = EVENT.unpack_from(buf, at)
                at += length
                if fd < 0:
                    continue
                # The helper's own opens go on at once: it is what is waited for.
                if opener == pid:
                    allow(fd)
                else:
                    pending.append(fd)
    requests.write("END\n")
    requests.flush()
    with open(result, "w") as out:
        for line in answers:
            if line == "END\n":
                break
            out.write(line)
    os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
