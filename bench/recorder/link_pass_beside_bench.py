#!/usr/bin/python3
"""What the link pass and a move cost capture. Three parts, each run with the
stovik of BUILD_DIR and, with BEFORE=BIN, another build in the same turns:

slow   A copy (cp -a, without its timeline) of a store of FILES files
       restarted into the original's timeline, every open of a directory or
       file beneath the original delayed DELAY s (a preloaded hook, as a slow
       or hung mount delays them), recording RECORDS 1,000-byte records from
       a file at full rate. Prints the opens made beneath the original by
       each thread (the writer, "-Dump-"; the pass, "-Link-") and the time
       each thread spent in them, and the run's time.
pass   A store of PASS_FILES one-record files recorded without -A restarted
       with -A (every file to link) on a FIFO fed 1,000-byte records as fast
       as the recorder takes them for FEED s (PER_FILE records a file, -N;
       default: the default file size), then stopped by SIGINT. Prints the
       rate it took them at, the files it wrote and how many files the pass
       linked meanwhile (its closing line).
claim  A copy with its timeline (cp -a of both) of a numbered ring of FILES
       files (-n 1 -m FILES, -N 10) restarted into the copied timeline, every
       open beneath the original delayed DELAY s, recording RECORDS records
       from a file, so that the ring writes over the copied files, most
       before the link pass comes to them. Prints the opens beneath the
       original by each thread, as slow does, and what the run said of the
       links those files left.
live   As slow, the copy capturing live instead: in a network namespace of
       its own, stovik -i lo (LIVE_ARGS, default -b 16 -p 4: four 4 MB buffers) while
       tcpreplay sends LIVE_PACKETS 1,000-byte frames on lo at LIVE_MBPS
       (150) Mbit/s. Prints what the recorder's closing lines say it
       received and could not store ("without buffer").
move   A store of MOVE_FILES one-record files recorded with -A, restarted
       on a FIFO: once a file is placed the store is moved (mv), and one
       record more is given (the next file placed finds the move), then
       one more. Prints the time until the take-over's line, and the CPU
       time the writer thread spent from the move until then.
livemove  A ring of RING_FILES one-record files (-n 1 -m RING_FILES) with
       -A capturing lo live as live does (-N LIVE_PER_FILE frames a file),
       beside another store recording into the same timeline whose every
       open is delayed DELAY s; a second after tcpreplay begins, the ring's
       directory is moved aside and a link to the other store put at its
       name, so that the ring writes over its files while the take-over of
       their links walks. Prints what the recorder received, what it could
       not store ("without buffer"), the frames its files hold (checked
       against what it received), and the writer's opens beneath the
       other store.
stop   A copy of a store of FILES files (its identity naming the store)
       restarted into the store's timeline on a FIFO, every open beneath
       the store held STOP_HOLD s (20): once capture runs and the link
       pass looks into the store, SIGINT. Prints the time from SIGINT to
       the recorder's end.

Usage (root): link_pass_beside_bench.py [BUILD_DIR] [PARTS]
  (live needs tcpreplay and unshare)
  (PARTS: a comma list of slow,claim,live,pass,move,livemove,stop; environment: FILES=3
  DELAY=1 RECORDS=200000 PASS_FILES=10000 FEED=8 MOVE_FILES=10000 RING_FILES=10000 LIVE_PER_FILE=100 STOP_HOLD=20)"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'build')
parts = (sys.argv[2] if len(sys.argv) > 2 else 'slow,pass,move').split(',')
env_int = lambda k, d: int(os.environ.get(k, d))
stovik = os.path.join(build, 'recorder', 'stovik')
if not os.access(stovik, os.X_OK):
    sys.exit('no ' + stovik)
binaries = [('this build', stovik)] + ([('BEFORE', os.environ['BEFORE'])] if os.environ.get('BEFORE') else [])

HOOK_SOURCE = r'''
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Each descriptor opened beneath SLOW_UNDER is held DELAY_US before it is
 * handed back, and written down with the thread that opened it; where
 * SLOW_BEGIN names a file, the thread's name is appended to it as the
 * hold begins. */
static void slow(long fd) {
    const char *under = getenv("SLOW_UNDER"), *log = getenv("SLOW_LOG");
    if (fd < 0 || !under || !log) return;
    char at[64], target[4096];
    snprintf(at, sizeof at, "/proc/self/fd/%ld", fd);
    ssize_t n = readlink(at, target, sizeof target - 1);
    if (n <= 0) return;
    target[n] = 0;
    size_t l = strlen(under);
    if (strncmp(target, under, l) != 0 || (target[l] && target[l] != '/')) return;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    static int (*begin_open)(const char *, int, ...);
    if (!begin_open) begin_open = dlsym(RTLD_NEXT, "open");
    if (getenv("SLOW_BEGIN")) {
        char who[32] = "";
        pthread_getname_np(pthread_self(), who, sizeof who);
        int out = begin_open(getenv("SLOW_BEGIN"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (out >= 0) { write(out, who, strlen(who)); write(out, "\n", 1); close(out); }
    }
    usleep((useconds_t)atol(getenv("DELAY_US")));
    clock_gettime(CLOCK_MONOTONIC, &b);
    char name[32] = "", line[4300];
    pthread_getname_np(pthread_self(), name, sizeof name);
    int len = snprintf(line, sizeof line, "%s %.6f %s\n", name,
                       (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9, target);
    static int (*real_open)(const char *, int, ...);
    if (!real_open) real_open = dlsym(RTLD_NEXT, "open");
    int out = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) { write(out, line, (size_t)len); close(out); }
}
int open(const char *p, int f, ...) {
    static int (*real)(const char *, int, ...);
    if (!real) real = dlsym(RTLD_NEXT, "open");
    va_list ap; va_start(ap, f); mode_t m = va_arg(ap, mode_t); va_end(ap);
    int fd = real(p, f, m); slow(fd); return fd;
}
int open64(const char *p, int f, ...) {
    static int (*real)(const char *, int, ...);
    if (!real) real = dlsym(RTLD_NEXT, "open64");
    va_list ap; va_start(ap, f); mode_t m = va_arg(ap, mode_t); va_end(ap);
    int fd = real(p, f, m); slow(fd); return fd;
}
int openat(int d, const char *p, int f, ...) {
    static int (*real)(int, const char *, int, ...);
    if (!real) real = dlsym(RTLD_NEXT, "openat");
    va_list ap; va_start(ap, f); mode_t m = va_arg(ap, mode_t); va_end(ap);
    int fd = real(d, p, f, m); slow(fd); return fd;
}
int openat64(int d, const char *p, int f, ...) {
    static int (*real)(int, const char *, int, ...);
    if (!real) real = dlsym(RTLD_NEXT, "openat64");
    va_list ap; va_start(ap, f); mode_t m = va_arg(ap, mode_t); va_end(ap);
    int fd = real(d, p, f, m); slow(fd); return fd;
}
long syscall(long n, ...) {
    static long (*real)(long, ...);
    if (!real) real = dlsym(RTLD_NEXT, "syscall");
    va_list ap; va_start(ap, n); long a[6];
    for (int i = 0; i < 6; i++) a[i] = va_arg(ap, long);
    va_end(ap);
    long rc = real(n, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (n == SYS_openat2) slow(rc);
    return rc;
}
'''


def make_pcap(path, start, count, size, step_us=1000):
    with open(path, 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        pkt_tail = bytes(size - 18)
        for i in range(count):
            pkt = bytes(12) + b'\x08\x00' + struct.pack('!I', i) + pkt_tail
            usec = i * step_us
            f.write(struct.pack('<IIII', start + usec // 1000000, usec % 1000000, len(pkt), len(pkt)) + pkt)


def record(binary, args, log, env=None):
    """Runs the recorder to its end, which must be status 0: its wall time,
    CPU time and peak memory (MB), from its own rusage."""
    t0 = time.monotonic()
    with open(log, 'w') as out:
        child = subprocess.Popen([binary] + args + ['-u', 'root'], stdout=out, stderr=subprocess.STDOUT, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f'{" ".join([binary] + args)}: status {child.returncode}\n{open(log).read()[-3000:]}')
    return time.monotonic() - t0, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def slow_run(binary, args, log, orig):
    """record() with every open beneath orig delayed: its times, and the
    opens beneath orig by thread."""
    slow_log = os.path.join(work, 'slow.log')
    if os.path.exists(slow_log):
        os.unlink(slow_log)
    env = dict(os.environ, LD_PRELOAD=hook, SLOW_UNDER=os.path.realpath(orig), SLOW_LOG=slow_log,
               DELAY_US=str(int(delay * 1e6)))
    return record(binary, args, log, env), opens_by_thread(slow_log)


def said_opens(by):
    return ', '.join(f'{k} {n} ({t:.1f} s)' for k, (n, t) in sorted(by.items())) + \
        f'; writer held {by.get("writer", (0, 0.0))[1]:.1f} s'


def stamp(line):
    m = re.match(r'(\d+/\w+/\d+ \d+:\d+:\d+)', line)
    return time.mktime(time.strptime(m.group(1), '%d/%b/%Y %H:%M:%S')) if m else None


def opens_by_thread(slow_log):
    """The hook's lines: opens beneath the original and their time, by thread."""
    by = {}
    for line in open(slow_log) if os.path.exists(slow_log) else []:
        name, secs = line.split()[:2]
        kind = 'writer' if '-Dump-' in name else 'pass' if '-Link-' in name else name
        n, t = by.get(kind, (0, 0.0))
        by[kind] = (n + 1, t + float(secs))
    return by


def copied_store(binary, names=('o', 'c', 'tl')):
    """The first capture recorded by binary into a store with -A, and the
    store copied (cp -a): the store's, the copy's and the timeline's paths."""
    orig, copy, tl = (os.path.join(work, n) for n in names)
    for d in (orig, copy, tl):
        shutil.rmtree(d, ignore_errors=True)
    record(binary, ['-i', first, '-o', orig, '-A', tl, '-N', '10'], os.path.join(work, 'first.log'))
    subprocess.run(['cp', '-a', orig, copy], check=True)
    return orig, copy, tl


def live_frames(packets):
    """A capture of packets frames of 1,000 bytes for tcpreplay to send."""
    frames = os.path.join(work, 'frames.pcap')
    with open(frames, 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i in range(packets):
            pkt = bytes(6) + bytes(6) + b'\x08\x00' + struct.pack('!I', i) + bytes(1000 - 18)
            f.write(struct.pack('<IIII', 1800001000 + i // 1000, i % 1000, len(pkt), len(pkt)) + pkt)
    return frames


def live_run(binary, args, under, frames, mbps, during=''):
    """The recorder (binary args) capturing lo in a network namespace of its
    own, every open beneath under delayed, while tcpreplay sends frames at
    mbps (during: shell run a second into it), then SIGINT: its status,
    time, what its closing lines say it received, the kernel dropped and it
    could not store for want of a buffer, and its writer's opens beneath
    under."""
    slow_log, log = os.path.join(work, 'slow.log'), os.path.join(work, 'live.log')
    if os.path.exists(slow_log):
        os.unlink(slow_log)
    script = f"""
ip link set lo up
LD_PRELOAD={hook} SLOW_UNDER={os.path.realpath(under)} SLOW_LOG={slow_log} DELAY_US={int(delay * 1e6)} \\
  {binary} -i lo {' '.join(args)} -u root > {log} 2>&1 &
pid=$!
for i in $(seq 600); do grep -q 'Packet capture started' {log} && break; sleep 0.1; done
tcpreplay -q -i lo -M {mbps} {frames} > {work}/tcpreplay.log 2>&1 &
sleep 1
{during}
wait %2
sleep 2
kill -INT $pid
wait $pid
"""
    t0 = time.monotonic()
    rc = subprocess.run(['unshare', '-n', 'bash', '-c', script]).returncode
    took = time.monotonic() - t0
    text = open(log, errors='replace').read()
    lost = re.findall(r'Not stored: (\d+) pkts without buffer', text)
    got = re.findall(r'Total stats: (\d+) pkts rcvd/\d+ pkts filtered/(\d+) pkts dropped', text)
    writer = sum(1 for line in open(slow_log) if '-Dump-' in line) if os.path.exists(slow_log) else 0
    return (rc, took, got[-1][0] if got else '?', got[-1][1] if got else '?', lost[-1] if lost else 'none said',
            writer)


work = tempfile.mkdtemp(prefix='link_pass_beside_')
try:
    if any(p in parts for p in ('slow', 'live', 'claim', 'livemove', 'stop')):
        files, delay = env_int('FILES', 3), float(os.environ.get('DELAY', '1'))
        hook = os.path.join(work, 'slow_open.so')
        with open(os.path.join(work, 'slow_open.c'), 'w') as f:
            f.write(HOOK_SOURCE)
        subprocess.run(['cc', '-shared', '-fPIC', '-O2', '-o', hook, os.path.join(work, 'slow_open.c'), '-ldl',
                        '-lpthread'], check=True)
        first, later = os.path.join(work, 'first.pcap'), os.path.join(work, 'later.pcap')
        make_pcap(first, 1800000000, files * 10, 1000)
        make_pcap(later, 1800000600, env_int('RECORDS', 200000), 1000, 10)
    if 'slow' in parts:
        print(f'slow: a copy of {files} files restarted into its original\'s timeline, every open beneath the '
              f'original delayed {delay} s, recording {env_int("RECORDS", 200000)} records of 1,000 bytes from a file')
        for label, binary in binaries:
            orig, copy, tl = copied_store(binary)
            log = os.path.join(work, 'slow_run.log')
            (took, cpu, peak), by = slow_run(binary, ['-i', later, '-o', copy, '-A', tl, '-N', '10000'], log, orig)
            said = re.search(r'Left (\d+) files of .* out of the timeline', open(log).read())
            print(f'  {label}: run {took:.1f} s, CPU {cpu:.1f} s, peak {peak:.0f} MB; opens beneath the original: '
                  f'{said_opens(by)}; files found the same recording: {said.group(1) if said else 0} of {files}')

    if 'claim' in parts:
        print(f'claim: a copy with its timeline of a ring of {files} files restarted into the copied timeline and '
              f'written over, every open beneath the original delayed {delay} s')
        for label, binary in binaries:
            orig, copy, tl, ctl = (os.path.join(work, n) for n in ('o', 'c', 'tl', 'ctl'))
            for d in (orig, copy, tl, ctl):
                shutil.rmtree(d, ignore_errors=True)
            ring = ['-n', '1', '-m', str(files), '-N', '10']
            record(binary, ['-i', first, '-o', orig, '-A', tl] + ring, os.path.join(work, 'first.log'))
            subprocess.run(['cp', '-a', orig, copy], check=True)
            subprocess.run(['cp', '-a', tl, ctl], check=True)
            log = os.path.join(work, 'claim_run.log')
            (took, cpu, peak), by = slow_run(binary, ['-i', later, '-o', copy, '-A', ctl] + ring, log, orig)
            removed = sum(int(n) for n in re.findall(r'Removed (\d+) links of .* that led into the store',
                                                     open(log).read()))
            left = subprocess.run(['find', ctl, '-type', 'l', '-lname', os.path.realpath(orig) + '/*'],
                                  capture_output=True, text=True).stdout.split()
            stored = sum(n.endswith('.pcap') for _, _, names in os.walk(copy) for n in names)
            print(f'  {label}: run {took:.1f} s, CPU {cpu:.1f} s, peak {peak:.0f} MB; opens beneath the original: '
                  f'{said_opens(by)}; links into the original the pass removed after the claims: {removed}; left '
                  f'in the copied timeline: {len(left)}; files in the copy: {stored} of {files}')

    if 'live' in parts:
        packets, mbps = env_int('LIVE_PACKETS', 200000), os.environ.get('LIVE_MBPS', '150')
        live_args = os.environ.get('LIVE_ARGS', '-b 16 -p 4')
        frames = live_frames(packets)
        print(f'live: the copy of slow capturing lo in a namespace of its own ({live_args}) while tcpreplay sends '
              f'{packets} frames of 1,000 bytes at {mbps} Mbit/s, every open beneath the original delayed {delay} s')
        for label, binary in binaries:
            orig, copy, tl = copied_store(binary)
            rc, took, got, dropped, lost, writer = live_run(binary, ['-o', copy, '-A', tl, live_args], orig, frames,
                                                            mbps)
            print(f'  {label}: status {rc}, run {took:.1f} s; not stored without buffer: {lost} of {packets}; received '
                  f'{got} (kernel dropped {dropped}); writer opens beneath the original: {writer}')

    if 'pass' in parts:
        pass_files, feed = env_int('PASS_FILES', 10000), float(os.environ.get('FEED', '8'))
        small = os.path.join(work, 'small.pcap')
        make_pcap(small, 1800000000, pass_files, 100)
        base = os.path.join(work, 'base')
        record(stovik, ['-i', small, '-o', base, '-N', '1'], os.path.join(work, 'base.log'))
        print(f'pass: {pass_files} one-record files recorded without -A, restarted with -A on a FIFO fed '
              f'1,000-byte records as fast as it takes them for {feed:.0f} s, then stopped (SIGINT)')
        # 4 MiB of records a write; each write's records one second later.
        body = bytes(12) + b'\x08\x00' + bytes(1000 - 14)
        per = (4 << 20) // (16 + len(body))
        chunk = bytearray(b''.join(struct.pack('<IIII', 0, i, len(body), len(body)) + body for i in range(per)))
        for label, binary in binaries:
            store, tl = os.path.join(work, 's'), os.path.join(work, 'tl2')
            shutil.rmtree(store, ignore_errors=True)
            shutil.rmtree(tl, ignore_errors=True)
            shutil.copytree(base, store, symlinks=True)
            fifo = os.path.join(work, 'big.fifo')
            if not os.path.exists(fifo):
                os.mkfifo(fifo)
            log = os.path.join(work, 'pass.log')
            with open(log, 'w') as out:
                per_file = ['-N', os.environ['PER_FILE']] if os.environ.get('PER_FILE') else []
                proc = subprocess.Popen([binary, '-i', fifo, '-o', store, '-A', tl, '-u', 'root'] + per_file,
                                        stdout=out, stderr=subprocess.STDOUT)
            fed = 0
            with open(fifo, 'wb') as f:
                f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
                end, sec = time.monotonic() + feed, 1800100000
                while time.monotonic() < end:
                    for i in range(per):
                        struct.pack_into('<I', chunk, i * (16 + len(body)), sec)
                    f.write(chunk)
                    fed += len(chunk)
                    sec += 1
                proc.send_signal(2)
            proc.wait(timeout=600)
            text = open(log, errors='replace').read()
            m = re.search(r'Link pass over .* (stopped: linked|done in [0-9.]+ s: linked) (\d+) files', text)
            if not m:
                sys.exit(f'{label}: no closing line of the pass:\n{text[-3000:]}')
            written = sum(1 for d, _, ns in os.walk(store) for n in ns if n.endswith('.pcap')) - pass_files
            print(f'  {label}: fed {fed / 1e9:.1f} GB in {feed:.0f} s ({fed * 8 / feed / 1e9:.1f} Gbit/s), {written} '
                  f'files written; the pass linked {m.group(2)} of {pass_files} files meanwhile; '
                  f'status {proc.returncode}')

    if 'move' in parts:
        move_files = env_int('MOVE_FILES', 10000)
        small = os.path.join(work, 'move.pcap')
        make_pcap(small, 1800000000, move_files, 100)
        base = os.path.join(work, 'mbase')
        print(f'move: a store of {move_files} one-record files linked with -A, moved while recording from a FIFO')
        for label, binary in binaries:
            store, tl = os.path.join(work, 'm'), os.path.join(work, 'tl3')
            for d in (store, store + '.moved', tl):
                shutil.rmtree(d, ignore_errors=True)
            record(binary, ['-i', small, '-o', store, '-A', tl, '-N', '1'], os.path.join(work, 'mbase.log'))
            fifo = os.path.join(work, 'in.fifo')
            if not os.path.exists(fifo):
                os.mkfifo(fifo)
            rec = lambda i: (lambda p: struct.pack('<IIII', 1800200000 + i, 0, len(p), len(p)) + p)(
                bytes(12) + b'\x08\x00' + struct.pack('!I', i) + bytes(82))
            log = os.path.join(work, 'move.log')
            with open(log, 'w') as out:
                proc = subprocess.Popen([binary, '-i', fifo, '-o', store, '-A', tl, '-N', '1', '-u', 'root'],
                                        stdout=out, stderr=subprocess.STDOUT)
            with open(fifo, 'wb') as f:
                f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1) + rec(0) + rec(1))
                f.flush()
                # The first record's file is placed once the second is read.
                time.sleep(1.5)
                tasks = os.listdir(f'/proc/{proc.pid}/task')
                writer = next(t for t in tasks if '-Dump-' in open(f'/proc/{proc.pid}/task/{t}/comm').read())
                cpu = lambda: sum(int(x) for x in open(f'/proc/{proc.pid}/task/{writer}/stat').read()
                                  .rsplit(')', 1)[1].split()[11:13]) / os.sysconf('SC_CLK_TCK')
                c0 = cpu()
                os.rename(store, store + '.moved')
                t0 = time.monotonic()
                f.write(rec(2) + rec(3))
                f.flush()
                while 'Took over' not in open(log, errors='replace').read() and time.monotonic() < t0 + 600:
                    time.sleep(0.01)
                took, c1 = time.monotonic() - t0, cpu()
                f.write(rec(4))
            proc.wait(timeout=600)
            said = re.search(r'Took over (\d+) timeline links', open(log, errors='replace').read())
            print(f'  {label}: take-over of {said.group(1) if said else "no"} links said after {took:.2f} s; '
                  f'writer thread CPU meanwhile {c1 - c0:.2f} s; status {proc.returncode}')
    if 'livemove' in parts:
        packets, mbps, ring = env_int('LIVE_PACKETS', 200000), os.environ.get('LIVE_MBPS', '150'), env_int('RING_FILES', 10000)
        per_file = env_int('LIVE_PER_FILE', 100)
        live_args = os.environ.get('LIVE_ARGS', '-b 16 -p 4')
        frames = live_frames(packets)
        small = os.path.join(work, 'ring.pcap')
        make_pcap(small, 1600000000, ring, 100)
        print(f'livemove: a ring of {ring} files capturing lo ({live_args} -N {per_file}) while tcpreplay sends {packets} '
              f'frames of 1,000 bytes at {mbps} Mbit/s; moved aside a second in, a link to another store (every '
              f'open beneath it delayed {delay} s) put at its name')
        for label, binary in binaries:
            store, other, tl = (os.path.join(work, n) for n in ('ring', 'other', 'tl4'))
            if os.path.islink(store):
                os.unlink(store)
            for d in (store, store + '.old', other, tl):
                shutil.rmtree(d, ignore_errors=True)
            ring_args = ['-n', '1', '-m', str(ring)]
            record(binary, ['-i', small, '-o', store, '-A', tl, '-N', '1'] + ring_args, os.path.join(work, 'ring.log'))
            record(binary, ['-i', first, '-o', other, '-A', tl, '-N', '10'], os.path.join(work, 'other.log'))
            rc, took, got, dropped, lost, writer = live_run(
                binary, ['-o', store, '-A', tl, '-N', str(per_file), live_args] + ring_args, other, frames, mbps,
                f'mv {store} {store}.old && ln -s {other} {store}')
            held = 0
            for d, _, names in os.walk(store + '.old'):
                for n in names:
                    if n.endswith('.pcap'):
                        with open(os.path.join(d, n), 'rb') as f:
                            data, at = f.read(), 24
                        while at + 16 <= len(data):
                            sec, _, cap, _ = struct.unpack_from('<IIII', data, at)
                            held += sec > 1700000000
                            at += 16 + cap
            print(f'  {label}: status {rc}, run {took:.1f} s; received {got} of {packets} (kernel dropped {dropped}); '
                  f'not stored without buffer: {lost}; frames its files hold: {held}'
                  f'{"" if got == str(held) else " (NOT what it received)"}; writer opens beneath the other store: '
                  f'{writer}')

    if 'stop' in parts:
        hold = float(os.environ.get('STOP_HOLD', '20'))
        print(f'stop: a copy of {files} files restarted into its original\'s timeline on a FIFO, every open beneath '
              f'the original held {hold:.0f} s; SIGINT once its link pass looks there')
        for label, binary in binaries:
            orig, copy, tl = copied_store(binary, ('so', 'sc', 'tl5'))
            slow_log, log, fifo, begun = (os.path.join(work, n) for n in ('slow.log', 'stop.log', 'stop.fifo',
                                                                           'begun.log'))
            for p in (slow_log, fifo, begun):
                if os.path.exists(p):
                    os.unlink(p)
            os.mkfifo(fifo)
            env = dict(os.environ, LD_PRELOAD=hook, SLOW_UNDER=os.path.realpath(orig), SLOW_LOG=slow_log,
                       SLOW_BEGIN=begun, DELAY_US=str(int(hold * 1e6)))
            with open(log, 'w') as out:
                proc = subprocess.Popen([binary, '-i', fifo, '-o', copy, '-A', tl, '-N', '10', '-u', 'root'],
                                        stdout=out, stderr=subprocess.STDOUT, env=env)
            feed = os.open(fifo, os.O_RDWR)
            os.write(feed, open(first, 'rb').read())
            looking = lambda: os.path.exists(begun) and '-Link-' in open(begun).read()
            end = time.monotonic() + 120
            while not looking() and proc.poll() is None and time.monotonic() < end:
                time.sleep(0.05)
            if not looking():
                sys.exit(f'{label}: the link pass never looked into the original (log {log})')
            t0 = time.monotonic()
            proc.send_signal(2)
            proc.wait(timeout=600)
            took = time.monotonic() - t0
            os.close(feed)
            said = re.search(r'Link pass over .* (stopped|done in)', open(log, errors='replace').read())
            print(f'  {label}: SIGINT to end {took:.2f} s; status {proc.returncode}; the pass '
                  f'{said.group(1) if said else "said nothing"}')
finally:
    shutil.rmtree(work, ignore_errors=True) if not os.environ.get("KEEP") else print(work)
