# A gdb script that holds a program at one system call on a name and does
# something there, as another process could at that very moment, then lets
# the program go on to its end:
#
#   HOLD_CALLS=openat,unlinkat HOLD_MATCH='\.pcap\.tmp$' [HOLD_NTH=1] \
#   HOLD_DO='shell command' [HOLD_DONE=file] \
#     gdb -q -batch -nx -x hold_at.py --args PROGRAM ARGS...
#
# The program stops (every thread) on entry to the HOLD_NTH-th call of one
# of HOLD_CALLS whose path argument, as the program passed it (a symbolic
# link's: the name it is made at, not its target), matches the regular
# expression HOLD_MATCH (with HOLD_ARG=0 or 1 only its first or
# second path: a rename's source or target); HOLD_DO runs then, HOLD_DONE is
# created when it succeeded, and the program goes on. gdb ends with the program's status. With
# HOLD_PID=file the program's process id is written there once it runs (to
# signal the program itself, not gdb). x86-64 only.
import os
import re
import subprocess

import gdb

# x86-64 system calls and the registers that hold their path arguments.
CALLS = {
    "open": (2, ["rdi"]), "openat": (257, ["rsi"]), "creat": (85, ["rdi"]),
    "unlink": (87, ["rdi"]), "unlinkat": (263, ["rsi"]), "rmdir": (84, ["rdi"]),
    "rename": (82, ["rdi", "rsi"]), "renameat": (264, ["rsi", "r10"]), "renameat2": (316, ["rsi", "r10"]),
    "mkdir": (83, ["rdi"]), "mkdirat": (258, ["rsi"]), "link": (86, ["rdi", "rsi"]),
    "linkat": (265, ["rsi", "r10"]), "truncate": (76, ["rdi"]),
    "symlink": (88, ["rsi"]), "symlinkat": (266, ["rdx"]),
}
ENOSYS = -38  # what rax holds on entry to a system call

names = os.environ["HOLD_CALLS"].split(",")
by_number = {CALLS[n][0]: CALLS[n][1] for n in names}
pattern = re.compile(os.environ["HOLD_MATCH"])
nth = int(os.environ.get("HOLD_NTH", "1"))
action = os.environ.get("HOLD_DO", "")
done = os.environ.get("HOLD_DONE", "")
which = os.environ.get("HOLD_ARG", "")

for command in ("set pagination off", "set confirm off", "set detach-on-fork on",
                "set follow-fork-mode parent", "set print thread-events off",
                "handle SIGPIPE SIGUSR1 SIGUSR2 SIGALRM SIGCHLD SIGHUP SIGINT SIGTERM nostop noprint pass"):
    gdb.execute(command)
gdb.execute("catch syscall " + " ".join(names))


def running():
    return any(t.is_valid() for t in gdb.selected_inferior().threads())


def path_at(register):
    try:
        return gdb.parse_and_eval("(const char *)$" + register).string(encoding="latin-1", errors="replace")
    except gdb.error:
        return ""


def matches():
    if int(gdb.parse_and_eval("$rax")) != ENOSYS:
        return False
    registers = by_number.get(int(gdb.parse_and_eval("$orig_rax")), [])
    if which:
        registers = registers[int(which):int(which) + 1]
    return any(pattern.search(path_at(r)) for r in registers)


seen = 0
gdb.execute("run")
if os.environ.get("HOLD_PID") and running():
    with open(os.environ["HOLD_PID"], "w") as f:
        f.write("%d\n" % gdb.selected_inferior().pid)
while running():
    if matches():
        seen += 1
        if seen == nth:
            status = subprocess.run(action, shell=True, check=False).returncode if action else 0
            if status != 0:
                print("hold_at: HOLD_DO ended with status %d" % status, flush=True)
            elif done:
                open(done, "w").close()
            gdb.execute("delete")
    gdb.execute("continue")
code, signal = gdb.parse_and_eval("$_exitcode"), gdb.parse_and_eval("$_exitsignal")
void = gdb.TYPE_CODE_VOID
gdb.execute("quit %d" % (int(code) if code.type.code != void else 128 + int(signal) if signal.type.code != void else 255))
