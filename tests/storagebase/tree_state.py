# Everything a tree holds, one line per name, links never followed: its path
# below the top, kind, mode, owner, and its bytes' SHA-256 (a regular file)
# or target (a symbolic link). Two states of one tree are equal, byte for
# byte, when these lines are:
#
#   tree_state.py DIR > before; ...; tree_state.py DIR | diff before -
import hashlib
import os
import stat
import sys


def line(top, path):
    st = os.lstat(path)
    rel = os.path.relpath(path, top)
    kind = ("dir" if stat.S_ISDIR(st.st_mode) else "link" if stat.S_ISLNK(st.st_mode) else
            "file" if stat.S_ISREG(st.st_mode) else "fifo" if stat.S_ISFIFO(st.st_mode) else "other")
    what = ""
    if kind == "file":
        with open(path, "rb") as f:
            what = "%d %s" % (st.st_size, hashlib.sha256(f.read()).hexdigest())
    elif kind == "link":
        what = "-> " + os.readlink(path)
    return "%s %s %04o %d:%d %s" % (rel, kind, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, what)


top = sys.argv[1]
lines = [line(top, top)]
for d, dirs, files in os.walk(top):
    for n in dirs + files:
        lines.append(line(top, os.path.join(d, n)))
print("\n".join(sorted(lines)))
