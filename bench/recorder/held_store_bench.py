#!/usr/bin/python3
"""What a store that gives no answer, and what an earlier release left in a
store, cost the recorder. Two parts, each run with the stovik of BUILD_DIR
and, with BEFORE=BIN, another build in the same turns:

hung   A copy (cp -a) of a store of FILES files (10 records each, -n 1
       -m FILES) restarted into the original's timeline on a FIFO, every
       open beneath the original held (the suite's preloaded hook
       libheld_volume_hooks.so of BUILD_DIR, as a hung mount holds them;
       300 s at most each) for MINUTES minutes, 100 records given. Prints
       the recorder's threads and open descriptors at the start of capture
       and after MINUTES minutes (the most seen in between too), then the
       time from SIGINT to its end; checks its status and that the 100
       records are stored.
notes  A store of 300 records (-N 100, -I, -A) whose .stovik.left holds
       NOTES notes naming a link of its timeline (as an earlier release's
       claims left them) restarted on a pcap file of 300 more (-i
       pcap:FILE); SIGTERM once the input has been read to its end. Prints
       the time from SIGTERM to the recorder's end (median of ROUNDS),
       with its CPU time and peak memory; checks its status and the 600
       records stored.

Usage (root): held_store_bench.py [BUILD_DIR] [PARTS]
  (PARTS: a comma list of hung,notes; environment: FILES=200 MINUTES=10
  NOTES=100000 ROUNDS=3)"""
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'build')
parts = (sys.argv[2] if len(sys.argv) > 2 else 'hung,notes').split(',')
env_int = lambda k, d: int(os.environ.get(k, d))
stovik = os.path.join(build, 'recorder', 'stovik')
hook = os.path.join(build, 'recorder', 'libheld_volume_hooks.so')
for path in (stovik, hook):
    if not os.path.exists(path):
        sys.exit('no ' + path)
binaries = [('this build', stovik)] + ([('BEFORE', os.environ['BEFORE'])] if os.environ.get('BEFORE') else [])


def make_pcap(path, start, count):
    with open(path, 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i in range(count):
            pkt = bytes(12) + b'\x08\x00' + struct.pack('>I', i) + bytes(100)
            f.write(struct.pack('<IIII', start + i, 0, len(pkt), len(pkt)) + pkt)


def records_in(store):
    """The records the store's pcap files hold (their headers walked)."""
    n = 0
    for d, _, names in os.walk(store):
        for name in names:
            if not name.endswith('.pcap') or os.path.islink(os.path.join(d, name)):
                continue
            data = open(os.path.join(d, name), 'rb').read()
            at = 24
            while at + 16 <= len(data):
                at += 16 + struct.unpack_from('<I', data, at + 8)[0]
                n += 1
    return n


def counts(pid):
    return len(os.listdir('/proc/%d/task' % pid)), len(os.listdir('/proc/%d/fd' % pid))


def wait_for(cond, limit):
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def said(log, text):
    return os.path.exists(log) and text in open(log, errors='replace').read()


def hung(work, label, binary):
    files, minutes = env_int('FILES', 200), float(os.environ.get('MINUTES', '10'))
    orig, copy, tl = (os.path.join(work, n) for n in ('o', 'c', 'tl'))
    first, later, fifo, hold, log = (os.path.join(work, n) for n in ('first.pcap', 'later.pcap', 'in.fifo', 'hold',
                                                                      'hung.log'))
    for p in (orig, copy, tl):
        shutil.rmtree(p, ignore_errors=True)
    make_pcap(first, 1800000000, files * 10)
    make_pcap(later, 1800100000, 100)
    ring = ['-n', '1', '-m', str(files + 20), '-N', '10', '-p', '4', '-b', '16', '-u', 'root']
    subprocess.run([binary, '-i', first, '-o', orig, '-A', tl] + ring, stdout=subprocess.DEVNULL,
                   stderr=subprocess.STDOUT, check=True, timeout=600)
    subprocess.run(['cp', '-a', orig, copy], check=True)
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    open(hold, 'w').close()
    env = dict(os.environ, LD_PRELOAD=hook, HELD_VOLUME=os.path.realpath(orig), HELD_VOLUME_WHILE=hold)
    with open(log, 'w') as out:
        proc = subprocess.Popen([binary, '-i', fifo, '-o', copy, '-A', tl] + ring, stdout=out,
                                stderr=subprocess.STDOUT, env=env)
    feed = os.open(fifo, os.O_RDWR)
    try:
        os.write(feed, open(later, 'rb').read())
        if not wait_for(lambda: said(log, 'Packet capture started') or proc.poll() is not None, 120) or \
                proc.poll() is not None:
            sys.exit('%s: capture never started (log %s)' % (label, log))
        start = counts(proc.pid)
        most = list(start)
        end = time.monotonic() + minutes * 60
        while time.monotonic() < end and proc.poll() is None:
            now = counts(proc.pid)
            most = [max(a, b) for a, b in zip(most, now)]
            time.sleep(1)
        if proc.poll() is not None:
            sys.exit('%s: the recorder ended by itself (log %s)' % (label, log))
        after = counts(proc.pid)
        t0 = time.monotonic()
        proc.send_signal(signal.SIGINT)
        rc = proc.wait(timeout=900)
        stop = time.monotonic() - t0
    finally:
        os.unlink(hold)
        os.close(feed)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    stored = records_in(copy) - files * 10
    if rc != 0 or stored != 100:
        sys.exit('%s: ended %d with %d of 100 records stored (log %s)' % (label, rc, stored, log))
    print('  %s: threads %d at capture, %d after %.0f min (most %d); descriptors %d, %d (most %d); SIGINT to the '
          'end %.2f s; status 0, 100 records stored' % (label, start[0], after[0], minutes, most[0], start[1], after[1],
                                                        most[1], stop))


def notes(work, label, binary):
    count, rounds = env_int('NOTES', 100000), env_int('ROUNDS', 3)
    first, later = os.path.join(work, 'a.pcap'), os.path.join(work, 'b.pcap')
    make_pcap(first, 1700000000, 300)
    make_pcap(later, 1700001000, 300)
    took, cpus, peaks = [], [], []
    for r in range(rounds):
        store, tl, log = (os.path.join(work, n) for n in ('s', 'nt', 'notes.log'))
        for p in (store, tl):
            shutil.rmtree(p, ignore_errors=True)
        opts = ['-u', 'root', '-o', store, '-I', '-A', tl, '-p', '4', '-b', '16', '-N', '100', '-n', '1', '-m', '8']
        subprocess.run([binary, '-i', 'pcap:' + first] + opts, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                       check=True, timeout=600)
        rest = os.path.relpath(os.readlink(os.path.join(store, '1', '1.pcap.timeline')), tl)
        os.mkdir(os.path.join(store, '.stovik.left'), 0o700)
        for k in range(count):
            os.symlink(rest, os.path.join(store, '.stovik.left', '1.%d' % k))
        with open(log, 'w') as out:
            proc = subprocess.Popen([binary, '-i', 'pcap:' + later] + opts, stdout=out, stderr=subprocess.STDOUT)
        if not wait_for(lambda: said(log, 'Packet capture thread terminated') or proc.poll() is not None, 600):
            sys.exit('%s: the input was never read to its end (log %s)' % (label, log))
        t0 = time.monotonic()
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        _, status, usage = os.wait4(proc.pid, 0)
        took.append(time.monotonic() - t0)
        rc = os.waitstatus_to_exitcode(status)
        stored = records_in(store)
        if rc != 0 or stored != 600:
            sys.exit('%s: ended %d with %d of 600 records stored (log %s)' % (label, rc, stored, log))
        cpus.append(usage.ru_utime + usage.ru_stime)
        peaks.append(usage.ru_maxrss / 1024)
    print('  %s: SIGTERM to the end %.2f s (median of %d: %s), CPU %.2f s, peak %.0f MB; status 0, 600 records '
          'stored' % (label, statistics.median(took), rounds, ', '.join('%.2f' % t for t in took),
                      statistics.median(cpus), statistics.median(peaks)))


def main():
    if os.geteuid() != 0:
        sys.exit('run as root')
    work = tempfile.mkdtemp(prefix='held_store_bench_', dir=os.environ.get('BENCH_DIR', '/tmp'))
    try:
        if 'hung' in parts:
            print('hung: a copy of %d files restarted into its original\'s timeline, every open beneath the original '
                  'held, for %s min' % (env_int('FILES', 200), os.environ.get('MINUTES', '10')))
            for label, binary in binaries:
                hung(work, label, binary)
        if 'notes' in parts:
            print('notes: a store with %d notes in .stovik.left restarted on a pcap file; SIGTERM once it is read'
                  % env_int('NOTES', 100000))
            for label, binary in binaries:
                notes(work, label, binary)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
