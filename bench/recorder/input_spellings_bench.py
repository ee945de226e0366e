#!/usr/bin/python3
"""What does each spelling of a recording cost the recorder? stovik records
one capture of 1,000,000 records (Ethernet/IPv4 UDP and TCP, 64 to 1,514
bytes, 757 bytes on average) given as a file (-i FILE), as "pcap:FILE", through a
FIFO (-i FIFO, fed by cat) and on standard input (cat FILE | stovik -i -),
with -0 3 (headers up to L4) and with -y 3 (one record in three), default
sizes otherwise. Prints per build, option and spelling the recorder's wall
time (start to exit), CPU time and its user part (wait4, the recorder alone,
not cat; the system part is mostly the kernel clearing capture memory, which
varies with the host), the median and worst of ROUNDS, and what it stored: the
stored bytes' digest must be the same for every spelling of one build and
option, and every run must end 0 with its totals ("pkts rcvd").
BEFORE=BIN runs another stovik (an earlier release) in the same turns.

Usage (root or not): input_spellings_bench.py [BUILD_DIR] [ROUNDS]"""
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

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'build')
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
stovik = os.path.join(build, 'recorder', 'stovik')
if not os.access(stovik, os.X_OK):
    sys.exit('no ' + stovik)
COUNT = 1000000


def stored_digest(store):
    h, size = hashlib.sha256(), 0
    for d, _, names in sorted(os.walk(store)):
        for n in sorted(names):
            if n.endswith('.pcap'):
                with open(os.path.join(d, n), 'rb') as f:
                    data = f.read()
                h.update(n.encode() + data)
                size += len(data)
    return h.hexdigest()[:12], size


def run(binary, spelling, options, work):
    """One recording: (wall s, CPU s, user CPU s, status, rcvd, digest, bytes)."""
    src, fifo, store = os.path.join(work, 'in.pcap'), os.path.join(work, 'fifo'), os.path.join(work, 's')
    shutil.rmtree(store, ignore_errors=True)
    device = {'file': src, 'pcap:file': 'pcap:' + src, 'FIFO': fifo, 'stdin': '-'}[spelling]
    log = open(os.path.join(work, 'log'), 'w+')
    feeder = None
    t0 = time.monotonic()
    if spelling == 'stdin':
        feeder = subprocess.Popen(['cat', src], stdout=subprocess.PIPE)
        proc = subprocess.Popen([binary, '-i', device, '-o', store, '-u', 'root', *options], stdin=feeder.stdout,
                                stdout=log, stderr=subprocess.STDOUT)
        feeder.stdout.close()
    else:
        proc = subprocess.Popen([binary, '-i', device, '-o', store, '-u', 'root', *options],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        if spelling == 'FIFO':
            feeder = subprocess.Popen(['sh', '-c', 'cat "$0" > "$1"', src, fifo])
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - t0
    if feeder:
        feeder.wait()
    log.seek(0)
    totals = re.findall(r'Total stats: (\d+) pkts rcvd', log.read())
    digest, size = stored_digest(store)
    shutil.rmtree(store, ignore_errors=True)
    return (wall, usage.ru_utime + usage.ru_stime, usage.ru_utime, os.waitstatus_to_exitcode(status),
            int(totals[-1]) if totals else -1, digest, size)


work = tempfile.mkdtemp(prefix='spellings_bench_')
try:
    os.chmod(work, 0o755)
    make_input(os.path.join(work, 'in.pcap'), COUNT)
    os.mkfifo(os.path.join(work, 'fifo'))
    subprocess.run(['cat', os.path.join(work, 'in.pcap')], stdout=subprocess.DEVNULL, check=True)
    size = os.path.getsize(os.path.join(work, 'in.pcap'))
    print(f'input: {COUNT:,} records, {size / 1e6:.0f} MB; {rounds} rounds; load {os.getloadavg()[0]:.1f}')
    binaries = {'this build': stovik}
    if os.environ.get('BEFORE'):
        binaries['BEFORE'] = os.environ['BEFORE']
    spellings = ['file', 'pcap:file', 'FIFO', 'stdin']
    option_sets = {'-0 3': ['-0', '3'], '-y 3': ['-y', '3']}
    results = {}
    for _ in range(rounds):
        for b, binary in binaries.items():
            for o, options in option_sets.items():
                for s in spellings:
                    results.setdefault((b, o, s), []).append(run(binary, s, options, work))
    print(f'load after: {os.getloadavg()[0]:.1f}')
    print('| build | option | input | wall median (worst) | CPU median (worst) | user CPU median (worst) | status, rcvd | stored |')
    print('|---|---|---|---|---|---|---|---|')
    for (b, o, s), rs in results.items():
        walls, cpus, users = [r[0] for r in rs], [r[1] for r in rs], [r[2] for r in rs]
        states = sorted({(r[3], r[4]) for r in rs})
        stored = sorted({(r[5], r[6]) for r in rs})
        print(f'| {b} | {o} | {s} | {statistics.median(walls):.2f} s ({max(walls):.2f}) | '
              f'{statistics.median(cpus):.2f} s ({max(cpus):.2f}) | {statistics.median(users):.2f} s ({max(users):.2f}) | '
              f'{", ".join(f"{st} {n:,}" for st, n in states)} | '
              f'{", ".join(f"{d} {n / 1e6:.1f} MB" for d, n in stored)} |')
finally:
    shutil.rmtree(work, ignore_errors=True)
