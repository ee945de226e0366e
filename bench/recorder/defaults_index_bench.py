#!/usr/bin/python3
"""What does a recording with the options users start with cost? stovik
records one capture of COUNT records (Ethernet/IPv4 UDP and TCP, 64 to 1,514
bytes, as input_spellings_bench.py makes them; 2,400,000 records, 1.9 GB, by
default) given as a file (-i FILE -I) and as "pcap:FILE" (-i pcap:FILE -I),
default options otherwise. Every build named runs both spellings in one
round, the builds in turns within it, so that the load of a shared machine
falls on all of them alike. Prints per build and spelling the recorder's wall
time (start to exit), CPU time and its user part and peak memory (wait4, the recorder alone;
the system part is mostly the kernel clearing capture memory touched for the
first time, which varies from run to run), the median and worst of ROUNDS,
and what it stored: every run must end 0 with its totals ("pkts rcvd"), and
the stored files' digest (pcap files, index files) must be the same for both
spellings and every build.

Usage (as root, or a user -u root may switch to):
  defaults_index_bench.py [ROUNDS] LABEL=STOVIK [LABEL=STOVIK ...]
WORK_DIR=DIR puts the capture and the stores there (default: a new directory
in the system's temporary directory; mind a tmpfs); COUNT=N sets the
capture's records."""
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from bench_capture import make_input
import time

args = sys.argv[1:]
rounds = int(args.pop(0)) if args and args[0].isdigit() else 7
builds = dict(a.split('=', 1) for a in args)
if not builds:
    sys.exit(__doc__)
for label, binary in builds.items():
    if not os.access(binary, os.X_OK):
        sys.exit(f'{label}: no {binary}')
COUNT = int(os.environ.get('COUNT', '2400000'))


def stored_digest(store):
    """Digest and size of the pcap files and of the index files (the store's
    own notes, dot-files, differ from run to run)."""
    digests = {'.pcap': hashlib.sha256(), '.idx': hashlib.sha256()}
    sizes = {'.pcap': 0, '.idx': 0}
    for d, _, names in sorted(os.walk(store)):
        for n in sorted(names):
            kind = os.path.splitext(n)[1]
            if n.startswith('.') or kind not in digests:
                continue
            with open(os.path.join(d, n), 'rb') as f:
                data = f.read()
            digests[kind].update(os.path.relpath(os.path.join(d, n), store).encode() + data)
            sizes[kind] += len(data)
    return digests['.pcap'].hexdigest()[:12], sizes['.pcap'], digests['.idx'].hexdigest()[:12], sizes['.idx']


def run(binary, spelling, work):
    """One recording: (wall s, CPU s, user CPU s, status, rcvd, digests, peak RSS MB)."""
    src, store = os.path.join(work, 'in.pcap'), os.path.join(work, 's')
    shutil.rmtree(store, ignore_errors=True)
    device = {'file': src, 'pcap:file': 'pcap:' + src}[spelling]
    with open(os.path.join(work, 'log'), 'w+') as log:
        t0 = time.monotonic()
        proc = subprocess.Popen([binary, '-u', 'root', '-i', device, '-o', store, '-I'], stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - t0
        log.seek(0)
        totals = re.findall(r'Total stats: (\d+) pkts rcvd', log.read())
    digests = stored_digest(store)
    shutil.rmtree(store, ignore_errors=True)
    return (wall, usage.ru_utime + usage.ru_stime, usage.ru_utime, os.waitstatus_to_exitcode(status),
            int(totals[-1]) if totals else -1, digests, usage.ru_maxrss / 1024)


work = tempfile.mkdtemp(prefix='defaults_index_bench_', dir=os.environ.get('WORK_DIR'))
try:
    os.chmod(work, 0o755)
    make_input(os.path.join(work, 'in.pcap'), COUNT)
    subprocess.run(['cat', os.path.join(work, 'in.pcap')], stdout=subprocess.DEVNULL, check=True)
    size = os.path.getsize(os.path.join(work, 'in.pcap'))
    loads = [os.getloadavg()[0]]
    print(f'input: {COUNT:,} records, {size / 1e6:.0f} MB; {rounds} rounds; load {loads[0]:.1f}', flush=True)
    spellings = ['file', 'pcap:file']
    results = {}
    for r in range(rounds):
        # Which build goes first turns round by round.
        order = list(builds.items())
        order = order[r % len(order):] + order[:r % len(order)]
        for s in spellings:
            for b, binary in order:
                results.setdefault((b, s), []).append(run(binary, s, work))
        loads.append(os.getloadavg()[0])
        print(f'round {r + 1} done, load {loads[-1]:.1f}', file=sys.stderr, flush=True)
    print(f'load (1 min average) between rounds: {min(loads):.1f} to {max(loads):.1f}')
    print('| build | input | wall median (worst) | CPU median (worst) | user CPU median (worst) | peak RSS median | status, rcvd | stored |')
    print('|---|---|---|---|---|---|---|---|')
    for b in builds:
        for s in spellings:
            rs = results[(b, s)]
            walls, cpus, users = [r[0] for r in rs], [r[1] for r in rs], [r[2] for r in rs]
            states = sorted({(r[3], r[4]) for r in rs})
            stored = sorted({r[5] for r in rs})
            print(f'| {b} | {s} | {statistics.median(walls):.2f} s ({max(walls):.2f}) | '
                  f'{statistics.median(cpus):.2f} s ({max(cpus):.2f}) | '
                  f'{statistics.median(users):.2f} s ({max(users):.2f}) | '
                  f'{statistics.median([r[6] for r in rs]):.0f} MB | '
                  f'{", ".join(f"{st} {n:,}" for st, n in states)} | '
                  f'{"; ".join(f"pcap {p} {ps / 1e6:.1f} MB, index {o} {os_ / 1e6:.1f} MB" for p, ps, o, os_ in stored)} |')
    print('CPU of each build against the first, medians: ' + ', '.join(
        f'{b} {s} {statistics.median([r[1] for r in results[(b, s)]]) / statistics.median([r[1] for r in results[(next(iter(builds)), s)]]):.2f}x'
        for b in builds for s in spellings))
finally:
    shutil.rmtree(work, ignore_errors=True)
