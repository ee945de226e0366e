#!/usr/bin/python3
"""Prints what must stay as it was in the trees named: every name below each
(the tree itself included) with its kind, mode, owner and group, a link's
target, a regular file's size and SHA-256. Nothing is followed or opened
but regular files (a FIFO is never opened), so two listings taken before
and after a run compare names, links, modes, owners and bytes at once.

    tree_state.py DIR... > before; ...; tree_state.py DIR... | diff before -
"""
import hashlib
import os
import stat
import sys


def describe(path):
    st = os.lstat(path)
    kind = stat.S_IFMT(st.st_mode)
    line = "%o %o %d:%d" % (kind, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
    if stat.S_ISLNK(st.st_mode):
        line += " -> " + os.readlink(path)
    elif stat.S_ISREG(st.st_mode):
        h = hashlib.sha256()
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        with os.fdopen(fd, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        line += " %d %s" % (st.st_size, h.hexdigest())
    return line


def main(dirs):
    for top in dirs:
        if not os.path.lexists(top):
            print("%s missing" % top)
            continue
        print("%s %s" % (top, describe(top)))
        for d, subdirs, files in os.walk(top):
            subdirs.sort()
            for n in sorted(subdirs + files):
                p = os.path.join(d, n)
                print("%s %s" % (p, describe(p)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
