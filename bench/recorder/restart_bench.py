#!/usr/bin/python3
"""How soon does a restart record? stovik restarts on a store of FILES files
(about 2 MB each, recorded first without -A) with default options, once as
it was recorded and once with -A newly added (every file to link), and
records a 100-packet file. Prints, per case, the time from the start of the
process to the first new stored file under its final name (the first packet
on disk), the median and worst of ROUNDS, and with -A how long the link pass
took beside capture, from its log line; and the whole run's CPU time and
peak memory (the restart, the link pass and recording). BEFORE=BIN runs another stovik
(an earlier build) in the same turns.

Usage (root): restart_bench.py [BUILD_DIR] [ROUNDS] [FILES]"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

# The build of the checkout this script lies in, unless named.
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'build')
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
files = int(sys.argv[3]) if len(sys.argv) > 3 else 100
stovik = os.path.join(build, 'recorder', 'stovik')
if not os.access(stovik, os.X_OK):
    sys.exit('no ' + stovik)


def make_pcap(path, start, count, size):
    with open(path, 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i in range(count):
            pkt = bytes(12) + b'\x08\x00' + struct.pack('!I', i) + bytes(size - 18)
            usec = i * 100
            f.write(struct.pack('<IIII', start + usec // 1000000, usec % 1000000, len(pkt), len(pkt)) + pkt)


def data_files(store):
    found = set()
    for d, _, names in os.walk(store):
        found.update(os.path.join(d, n) for n in names if n.endswith('.pcap'))
    return found


work = tempfile.mkdtemp(prefix='restart_bench_')
try:
    first, later = os.path.join(work, 'first.pcap'), os.path.join(work, 'later.pcap')
    # 2 MB files of 1,000-byte records.
    make_pcap(first, 1800000000, files * 2000, 1000)
    make_pcap(later, 1800100000, 100, 1000)
    base = os.path.join(work, 'base')
    subprocess.run([stovik, '-i', first, '-o', base, '-N', '2000', '-u', 'root'], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stored = len(data_files(base))
    size = sum(os.path.getsize(p) for p in data_files(base))
    print(f'store: {stored} files, {size / 1e6:.0f} MB; restart records {later} (100 packets); {rounds} rounds')
    binaries = {'': stovik}
    if os.environ.get('BEFORE'):
        binaries['BEFORE '] = os.environ['BEFORE']
    results = {b + c: [] for b in binaries for c in ('as recorded', '-A newly added')}
    passes = []
    for _ in range(rounds):
        for case in results:
            binary = binaries['BEFORE '] if case.startswith('BEFORE ') else stovik
            store = os.path.join(work, 's')
            shutil.rmtree(store, ignore_errors=True)
            shutil.rmtree(os.path.join(work, 'tl'), ignore_errors=True)
            shutil.copytree(base, store, symlinks=True)
            before = data_files(store)
            args = [binary, '-i', later, '-o', store, '-u', 'root']
            if case.endswith('-A newly added'):
                args += ['-A', os.path.join(work, 'tl')]
            with open(os.path.join(work, 'log'), 'w') as log:
                t0 = time.monotonic()
                proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
                first_at = None
                # wait4 keeps the run's CPU time and peak memory.
                pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
                while pid == 0:
                    if first_at is None and data_files(store) - before:
                        first_at = time.monotonic() - t0
                    time.sleep(0.001)
                    pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
                proc.returncode = rc = os.waitstatus_to_exitcode(status)
            if first_at is None and data_files(store) - before:
                first_at = time.monotonic() - t0  # written as the process ended
            log = open(os.path.join(work, 'log')).read()
            # A time counts only for a restart that ended well, kept every
            # earlier file and stored what it read.
            if rc != 0 or first_at is None or not before <= data_files(store):
                sys.exit(f'{case}: status {rc}, new files {len(data_files(store) - before)}, '
                         f'earlier files kept {len(before & data_files(store))} of {len(before)}:\n{log[-2000:]}')
            results[case].append((first_at, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024))
            if case == '-A newly added':
                m = re.search(r'Link pass over .* done in ([0-9.]+) s: linked ([0-9]+) files', log)
                if not m or int(m.group(2)) != stored:
                    sys.exit(f'{case}: the link pass did not link the {stored} earlier files:\n{log[-2000:]}')
                passes.append(float(m.group(1)))
    for case, runs in results.items():
        def med_worst(k):
            v = sorted(r[k] for r in runs)
            return v[len(v) // 2], v[-1]
        (t, tw), (c, cw), (m, mw) = med_worst(0), med_worst(1), med_worst(2)
        print(f'{case:23s} first packet stored after: median {t:.3f} s, worst {tw:.3f} s; '
              f'whole run CPU median {c:.3f} s, worst {cw:.3f} s; peak memory median {m:.0f} MB, worst {mw:.0f} MB')
    passes.sort()
    print(f'link pass beside capture: median {passes[len(passes) // 2]:.3f} s, worst {passes[-1]:.3f} s')
finally:
    shutil.rmtree(work, ignore_errors=True)
