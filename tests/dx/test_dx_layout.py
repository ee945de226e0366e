#!/usr/bin/python3
"""A cluster read back from its hugetlbfs file by this script alone: segment
headers, cluster info, handle records, queue control blocks and pool stacks
lie where they should; the pages taken are the sizing's; the file goes with
its creator."""
import math
import os
import struct
import subprocess
import sys
import tempfile
import time

BIN = os.environ["SUITE_BINARY_DIR"]
ORBIXDX = f"{BIN}/tools/test/orbixdx"
MAGIC = 0xB14C7007


def free_pages():
    for line in open("/proc/meminfo"):
        if line.startswith("HugePages_Free:"):
            return int(line.split()[1])
    return 0


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(77)


def main():
    if os.geteuid() != 0:
        skip("needs root to mount hugetlbfs")
    if free_pages() < 16:
        skip("fewer than 16 free hugepages (scripts/test reserves them)")
    work = tempfile.mkdtemp(prefix="dxlayout.")
    mount = f"{work}/huge"
    os.makedirs(mount)
    if subprocess.run(["mount", "-t", "hugetlbfs", "-o", "pagesize=2M", "none", mount]).returncode != 0:
        skip("cannot mount hugetlbfs")
    env = dict(os.environ, ORBIX_RUN_DIR=f"{work}/run")
    failures = []
    proc = None

    def check(what, ok):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    try:
        cid = 90000 + os.getpid() % 10000
        args = ["--maxlen", "1536", "--buffers", "3000", "--meta", "40"]
        sizing = subprocess.run([ORBIXDX, "sizing", "--maxlen", "1536", "--buffers", "3000", "--meta", "40"],
                                capture_output=True, text=True, check=True).stdout.split()
        want_bytes = int(sizing[0].split("=")[1])
        # Other tests take pages too: look for a clean before/after pair.
        for attempt in range(5):
            before = free_pages()
            proc = subprocess.Popen([ORBIXDX, "create", "--cluster", str(cid), "--mount", mount, *args,
                                     "--queue-pool", "100:5", "--queue", "9:40", "--pool", "12:3", "--hold"],
                                    stdout=subprocess.PIPE, text=True, env=env)
            head = proc.stdout.readline().split()
            ready = proc.stdout.readline().strip()
            taken = before - free_pages()
            if taken == math.ceil(want_bytes / (2 << 20)) or attempt == 4:
                break
            proc.terminate()
            proc.wait()
        check("create prints cluster, buffers, slot, then ready",
              head[0] == f"cluster={cid}" and head[2] == "slot=1600" and ready == "ready")
        count = int(head[1].split("=")[1])
        check(f"HugePages_Free drops by ceil(sizing bytes / page size) = {math.ceil(want_bytes / (2 << 20))}",
              taken == math.ceil(want_bytes / (2 << 20)))
        path = f"{mount}/orbix_dx_{cid}"
        check("the file is its owner's alone", os.stat(path).st_mode & 0o777 == 0o600)
        with open(path, "rb") as f:
            mem = f.read()
        check("the file holds whole pages of the sizing", len(mem) == math.ceil(want_bytes / (2 << 20)) * (2 << 20))

        segs, off = [], 0
        while True:
            magic, cl, typ, sid, flags, size, total = struct.unpack_from("<IIHHIQQ", mem, off)
            if magic != MAGIC:
                break
            segs.append((typ, sid, off + 32, size, flags, cl, total))
            if not flags & 1:
                break
            off += 32 + size
        check("first header: cluster id and total size", segs[0][5] == cid and segs[0][6] == len(mem))
        check("segments: cluster, queue and pool of id 0, queue 9, pool 12",
              [(s[0], s[1]) for s in segs] == [(0, 0), (1, 0), (2, 0), (1, 9), (2, 12)])
        check("every header on a 64-byte boundary", all((s[2] - 32) % 64 == 0 for s in segs))

        data = segs[0][2]
        area, maxlen, hsize, nbuf, page, slot = struct.unpack_from("<6I", mem, data)
        check("cluster info", (maxlen, hsize, nbuf, page, slot) == (1536, 64, count, 2 << 20, 1600))
        check("the buffer area starts on a 2 MiB boundary", (data + area) % (2 << 20) == 0)
        w = page // slot
        check("buffer count is whole pages of slots", nbuf % w == 0 and nbuf >= 3000)
        recs = [struct.unpack_from("<IHH", mem, data + 24 + i * hsize) for i in range(nbuf)]
        check("handle record i names buffer i", all(r[0] == i for i, r in enumerate(recs)))

        held = []
        for typ, sid, d, size, *_ in segs[1:]:
            if typ == 1:
                _, slots, mask, batch = struct.unpack_from("<4I", mem, d)
                prod, = struct.unpack_from("<I", mem, d + 68)
                prod_pub, = struct.unpack_from("<I", mem, d + 132)
                cons_pub, = struct.unpack_from("<I", mem, d + 196)
                cons, = struct.unpack_from("<I", mem, d + 260)
                want_slots = 128 if sid == 0 else 64
                check(f"queue {sid}: {want_slots} slots, mask, batch, fresh indexes",
                      (slots, mask, batch, prod, prod_pub, cons_pub, cons) ==
                      (want_slots, want_slots - 1, want_slots // 4 - 1, 0, 0, want_slots - 1, want_slots - 1))
                held += struct.unpack_from(f"<{slots}I", mem, d + 320)
            else:
                top, cap = struct.unpack_from("<2I", mem, d)
                want = 5 if sid == 0 else 3
                check(f"pool {sid}: stack of {want}", (top, cap) == (want, want))
                held += struct.unpack_from(f"<{top}I", mem, d + 8)
        check("queue slots and pool stacks hold distinct buffers of the cluster",
              len(set(held)) == len(held) and all(b < nbuf for b in held))

        second = subprocess.run([ORBIXDX, "create", "--cluster", str(cid), "--mount", mount], capture_output=True,
                                text=True, env=env)
        with open(path, "rb") as f:
            again = f.read(len(mem))
        check("a second create of the live id fails and leaves its memory alone",
              second.returncode == 1 and "not supported" in second.stderr and again == mem)
        proc.terminate()
        proc.wait()
        proc = None
        check("the file goes with its creator", not os.path.exists(path))
    finally:
        if proc:
            proc.kill()
            proc.wait()
        subprocess.run(["umount", "-l", mount])
        subprocess.run(["rm", "-rf", work])
    print(f"{0 if failures else 1} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


main()
