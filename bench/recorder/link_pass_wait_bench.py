#!/usr/bin/python3
"""How long does the writer wait while the link pass runs? A numbered ring
of RING files (3) of FILE_MB MB (200) without index (recorded first without
-A, one file's worth more, so that it wrapped) is restarted, once as
recorded and once with -A newly added (every file to link: a pcap file
without index is walked whole), and records RING files' worth and a few
packets more, so that the writer overwrites the whole ring, the files the
pass has still to do and the one it is walking among them (with a ring of
two, the writer reaches the file the pass walks first after one file). strace, attached to the writer
thread alone before the first packet, times each of its futex calls; the
longest is the longest the writer was held by another thread while
capture ran (waits for buffers are sleeps, not futex calls; strace lets go
once the ring is rewritten, before the input ends, where the recorder waits
for the pass on purpose). strace also counts the bytes the writer thread
reads itself (a walk of a file it claims, made on its own thread, holds
capture back as a wait would; the writer reads no packets). Prints, per
case, the median and worst of ROUNDS of that longest wait and of those
bytes, and the pass's own time from its log line.
BEFORE=BIN runs another stovik (an earlier build) in the same turns.
STEPPED=1 stamps ten records in the middle of each file of the first
recording 700 s back, into an earlier slot (a clock that stepped back): a
file the pass links then has a late entry, whose spans come from its
records.

Usage (root): link_pass_wait_bench.py [BUILD_DIR] [ROUNDS] [FILE_MB] [RING]"""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

# The build of the checkout this script lies in, unless named.
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'build')
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
file_mb = int(sys.argv[3]) if len(sys.argv) > 3 else 200
ring = int(sys.argv[4]) if len(sys.argv) > 4 else 3
stovik = os.path.join(build, 'recorder', 'stovik')
if not os.access(stovik, os.X_OK):
    sys.exit('no ' + stovik)
if not shutil.which('strace'):
    sys.exit('strace is not installed')

SIZE = 1500
PER_FILE = file_mb * 1000000 // (SIZE + 16)
HEADER = struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1)
RING = ['-n', '1', '-m', str(ring), '-N', str(PER_FILE), '-p', str(file_mb + 8), '-b', str(4 * file_mb), '-u', 'root']


STEPPED = os.environ.get('STEPPED') == '1'


def packets(out, start, count, stepped=False):
    """count records of SIZE bytes, 10,000 a second from start; with stepped,
    ten in the middle of each file's worth 700 s earlier."""
    body = bytes(12) + b'\x08\x00' + bytes(SIZE - 14)
    head = struct.Struct('<IIII')
    block = []
    for i in range(count):
        back = 700 if stepped and PER_FILE // 2 <= i % PER_FILE < PER_FILE // 2 + 10 else 0
        block.append(head.pack(start + i // 10000 - back, i % 10000 * 100, SIZE, SIZE) + body)
        if len(block) == 1024:
            out.write(b''.join(block))
            block = []
    out.write(b''.join(block))


def first_time(path):
    with open(path, 'rb') as f:
        f.seek(24)
        return struct.unpack('<I', f.read(4))[0]


def writer_tid(pid):
    for tid in os.listdir(f'/proc/{pid}/task'):
        try:
            if open(f'/proc/{pid}/task/{tid}/comm').read().strip() == '0-Dump-0':
                return int(tid)
        except OSError:
            pass
    return None


def run(binary, store, timeline, work, later):
    """One restart; (longest futex wait of the writer in s, pass time or None,
    bytes the writer read)."""
    fifo = os.path.join(work, 'fifo')
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    args = [binary, '-i', fifo, '-o', store] + RING + (['-A', timeline] if timeline else [])
    log = open(os.path.join(work, 'log'), 'w')
    proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
    out = open(fifo, 'wb')
    out.write(HEADER)
    out.flush()
    tid = None
    deadline = time.monotonic() + 30
    while tid is None and time.monotonic() < deadline:
        tid = writer_tid(proc.pid)
        time.sleep(0.01)
    if tid is None:
        sys.exit('no writer thread')
    trace = os.path.join(work, 'trace')
    tracer = subprocess.Popen(['strace', '-T', '-e', 'trace=futex,read,pread64', '-o', trace, '-p', str(tid)],
                              stderr=subprocess.PIPE, text=True)
    tracer.stderr.readline()  # "Process N attached"
    threading.Thread(target=lambda: tracer.stderr.read(), daemon=True).start()
    with open(later, 'rb') as f:
        shutil.copyfileobj(f, out, 4 << 20)
    out.flush()

    def rewritten():
        try:
            return all(first_time(os.path.join(store, '1', f'{k}.pcap')) >= 1800100000 for k in range(1, ring + 1))
        except (OSError, struct.error):
            return False
    # Timed while capture runs: strace lets the writer go before the input
    # ends, where the recorder waits for the pass on purpose.
    deadline = time.monotonic() + 300
    while not rewritten() and time.monotonic() < deadline:
        time.sleep(0.01)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    out.close()
    rc = proc.wait()
    log.close()
    text = open(os.path.join(work, 'log')).read()
    if rc != 0 or not rewritten():
        sys.exit(f'status {rc}, ring rewritten: {rewritten()}:\n{text[-2000:]}')
    calls = open(trace).read()
    waits = [float(m) for m in re.findall(r'^(?!p?read).*<([0-9.]+)>$', calls, re.M)]
    read = sum(int(m) for m in re.findall(r'^p?read(?:64)?\(.*= ([0-9]+) <[0-9.]+>$', calls, re.M))
    pass_time = None
    if timeline:
        m = re.search(r'Link pass over .* done in ([0-9.]+) s', text)
        if not m:
            sys.exit(f'the link pass did not end:\n{text[-2000:]}')
        pass_time = float(m.group(1))
        dangling = subprocess.run(['find', '-L', timeline, '-type', 'l'], capture_output=True, text=True).stdout
        if dangling:
            sys.exit(f'links to removed files:\n{dangling}')
    return max(waits, default=0.0), pass_time, read


work = tempfile.mkdtemp(prefix='link_pass_wait_bench_')
try:
    base = os.path.join(work, 'base')
    first = os.path.join(work, 'first.pcap')
    with open(first, 'wb') as f:
        f.write(HEADER)
        packets(f, 1800000000, (ring + 1) * PER_FILE, STEPPED)
    subprocess.run([stovik, '-i', first, '-o', base] + RING, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    os.unlink(first)
    # What the restart records, read from the page cache as fast as the
    # recorder takes it.
    later = os.path.join(work, 'later')
    with open(later, 'wb') as f:
        packets(f, 1800100000, ring * PER_FILE + 100)
    sizes = sorted(os.path.getsize(os.path.join(base, '1', n)) for n in os.listdir(os.path.join(base, '1')))
    print(f'ring: {len(sizes)} files of {sizes[0] / 1e6:.0f}-{sizes[-1] / 1e6:.0f} MB without index, wrapped'
          f'{", records stepped back in each" if STEPPED else ""}; '
          f'the restart records {ring * PER_FILE + 100} packets of {SIZE} bytes; {rounds} rounds; '
          f'load average {os.getloadavg()[0]:.1f}')
    binaries = {'': stovik}
    if os.environ.get('BEFORE'):
        binaries['previous build, '] = os.environ['BEFORE']
    results = {b + c: [] for b in binaries for c in ('as recorded', '-A newly added')}
    for _ in range(rounds):
        for case in results:
            binary = binaries['previous build, '] if case.startswith('previous build, ') else stovik
            store, timeline = os.path.join(work, 's'), os.path.join(work, 'tl')
            shutil.rmtree(store, ignore_errors=True)
            shutil.rmtree(timeline, ignore_errors=True)
            shutil.copytree(base, store, symlinks=True)
            results[case].append(run(binary, store, timeline if case.endswith('-A newly added') else None, work,
                                     later))
    for case, runs in results.items():
        waits = sorted(r[0] for r in runs)
        held = sum(w > 0.1 for w in waits)
        line = (f'{case:32s} writer\'s longest wait: median {waits[len(waits) // 2] * 1000:.3f} ms, worst '
                f'{waits[-1] * 1000:.3f} ms, over 0.1 s in {held} of {len(waits)} runs')
        reads = sorted(r[2] for r in runs)
        line += f'; writer read: median {reads[len(reads) // 2] / 1e6:.2f} MB, worst {reads[-1] / 1e6:.2f} MB'
        passes = sorted(r[1] for r in runs if r[1] is not None)
        if passes:
            line += f'; link pass: median {passes[len(passes) // 2]:.2f} s, worst {passes[-1]:.2f} s'
        print(line)
    print(f'load average at the end {os.getloadavg()[0]:.1f}')
finally:
    shutil.rmtree(work, ignore_errors=True)
