#!/usr/bin/python3
"""A capture read from a pipe records what the same capture read from a
file records, byte for byte: 600 records of varied lengths, 50 a file
(-N 50), fed through a FIFO (-i pcap:FIFO and -i FIFO) and through standard
input (-i pcap:/dev/stdin, -i /dev/stdin, -i -), in writes of every size
that matters: the header alone then 20 records a write, everything at once,
one byte a write, writes that split the header and a record header, and the
header followed by a pause before the rest. The stored pcap files (names and
bytes) must equal those of the file-fed run, whose records tcpdump must read
back as the input's. A stream cut inside a record ends as the cut file ends:
the same status, the same words, the same records stored. A stop while the
writer pauses ends the recorder with every whole record written before the
pause; SIGUSR1 then writes the file being filled, and SIGHUP's totals do
not keep the end's. A stop before a writer opened the FIFO, or inside the
capture's header, ends the recorder at once with status 0 and nothing
recorded. A device list of two FIFOs stores every whole record either
writer delivered, whichever pauses, ends or is stopped when."""
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runcheck import HEAD, STOVIK, check, run_fed, scratch, stored, verdict  # noqa: E402


def capture(count=600):
    """Records 10 ms apart, lengths 60 to 1,460, each filled with its own
    number: a record read out of step or lost shows in its neighbours."""
    out = [HEAD]
    for i in range(count):
        n = 60 + (i * 337) % 1400
        pkt = bytes(12) + b"\x08\x00" + struct.pack(">I", i) * ((n - 14) // 4)
        out.append(struct.pack("<IIII", 1700000000 + i // 100, (i % 100) * 10000, len(pkt), len(pkt)) + pkt)
    return out


def record_writes(recs, per):
    return [b"".join(recs[i:i + per]) for i in range(0, len(recs), per)]


def split_writes(data):
    """The header split inside its magic and its link type, then a record
    header split, then 997-byte writes, whose cuts fall everywhere."""
    cuts = [3, 22, 24 + 9]
    pieces, at = [], 0
    for c in cuts:
        pieces.append(data[at:c])
        at = c
    pieces += [data[i:i + 997] for i in range(at, len(data), 997)]
    return pieces


def tcpdump_text(paths, options=("-x",)):
    out = []
    for p in sorted(paths):
        r = subprocess.run(["tcpdump", "-nn", "-tt", *options, "-r", p], capture_output=True, text=True)
        out.append(r.stdout)
    return "".join(out)


def errors(log, device):
    """The log's ERROR lines without their time and source line, the
    device's name as DEV."""
    return [line.split("ERROR:", 1)[1].replace(device, "DEV") for line in log.splitlines() if "ERROR:" in line]


def run(tmp, name, device, writes=None, pause_after=None, stdin=False):
    return run_fed(tmp, name, device, ["-N", "50"], writes, pause_after, stdin, timeout=60)


def writer_of(fifo, p):
    """The FIFO's write end, once the recorder has opened it to read; -1 if
    the recorder ends first."""
    while p.poll() is None:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            os.set_blocking(fd, True)
            return fd
        except OSError:
            time.sleep(0.02)
    return -1


def stop_while_idle(tmp, name, device, fifo, recs, stdin=False):
    """Header, 20 records and half of the next, then the writer holds the
    FIFO open without writing. Once the first file (-N 10) is stored, SIGUSR1
    must write the second (records 11 to 20) during the pause, SIGHUP print
    the totals; then SIGINT must end the recorder (status 0) while the pipe
    is still open, with the totals printed again and the 20 whole records
    stored, the half never."""
    store = os.path.join(tmp, name)
    os.mkdir(store)
    os.chmod(store, 0o1777)
    log = open(os.path.join(tmp, name + ".log"), "w+")
    p = subprocess.Popen([STOVIK, "-i", device, "-o", store, "-N", "10"],
                         stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    fd = p.stdin.fileno() if stdin else writer_of(fifo, p)
    try:
        os.write(fd, b"".join(recs[:21]) + recs[21][:len(recs[21]) // 2])
    except OSError:
        pass
    deadline = time.monotonic() + 60
    while not stored(store) and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    p.send_signal(signal.SIGUSR1)
    while len(stored(store)) < 2 and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    cut = len(stored(store))
    p.send_signal(signal.SIGHUP)
    while p.poll() is None and time.monotonic() < deadline:
        log.seek(0)
        if "Total stats" in log.read():
            break
        time.sleep(0.05)
    p.send_signal(signal.SIGINT)
    try:
        rc = p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        rc = None
    if stdin:
        p.stdin.close()
    elif fd >= 0:
        os.close(fd)
    if rc is None:
        rc = p.wait()
    log.seek(0)
    text = log.read()
    files = stored(store)
    got = tcpdump_lines([os.path.join(store, n) for n in files])
    src = os.path.join(tmp, name + ".src.pcap")
    with open(src, "wb") as f:
        f.write(b"".join(recs[:22]))
    want = tcpdump_lines([src])
    shown = device.replace(fifo, 'FIFO')
    check(cut == 2, f"-i {shown}, SIGUSR1 while the writer pauses: the file being filled is written ({cut} files)")
    check(text.count("Total stats") == 2, f"-i {shown}, SIGHUP while the writer pauses, then SIGINT: the totals "
          f"printed at each ({text.count('Total stats')} times)", text)
    check(rc == 0 and got == want[:20] and not errors(text, device),
          f"-i {shown}, SIGINT while the writer pauses: status {rc} (None: still running 30 s later), "
          f"{len(got)} of the 20 whole records stored, no error", text)


def stop_before_capture(tmp, name, device, fifo, written, extra=()):
    """SIGINT while the recorder waits for a writer to open the FIFO (written
    None), or while the writer holds it open after writing only part of the
    capture's header: status 0 at once, nothing recorded, the wait said."""
    store = os.path.join(tmp, name)
    log = open(os.path.join(tmp, name + ".log"), "w+")
    p = subprocess.Popen([STOVIK, *extra, "-i", device, "-o", store], stdin=subprocess.DEVNULL, stdout=log,
                         stderr=subprocess.STDOUT)
    fd = -1
    said = False
    deadline = time.monotonic() + 60
    while p.poll() is None and not said and time.monotonic() < deadline:
        log.seek(0)
        said = "Waiting for a writer to open the FIFO" in log.read()
        time.sleep(0.05)
    if written is not None:
        fd = writer_of(fifo, p)
        if fd >= 0:
            os.write(fd, written)
    p.send_signal(signal.SIGINT)
    try:
        rc = p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        rc = None
    if fd >= 0:
        os.close(fd)
    if rc is None:
        p.kill()
        p.wait()
    log.seek(0)
    text = log.read()
    what = "before a writer" if written is None else f"after {len(written)} bytes of the header"
    check(rc == 0 and said and not stored(store) and not errors(text, device),
          f"-i {device.replace(fifo, 'FIFO')}, SIGINT {what}: status {rc} (None: still running 30 s later), "
          f"the wait said: {said}, nothing stored, no error", text)


def queued(fd):
    """Bytes in the pipe that FD reads, not yet taken by its reader."""
    buf = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, buf)
    return struct.unpack("i", buf)[0]


def payloads(paths):
    """The bytes of every record of the pcap files PATHS as tcpdump prints
    them, sorted: the device list writes its member's number into the low
    bits of each time, so times are left out."""
    out = []
    for p in paths:
        r = subprocess.run(["tcpdump", "-nn", "-x", "-r", p], capture_output=True, text=True)
        recs = []
        for line in r.stdout.splitlines():
            if line.startswith("\t"):
                recs[-1] += line + "\n"
            else:
                recs.append("")
        out += recs
    return sorted(out)


def fifo_list(tmp, name, fifos, plans, stop):
    """The recorder on -i pcap:F1,pcap:F2. Writer k writes its capture's
    header, then the records of plans[k] = (count, ends), the last writer
    first; a writer that ends closes the FIFO once the other's bytes are all
    taken by the recorder, one that does not holds it open. With STOP, SIGTERM
    once the recorder is capturing and has taken every byte written. Every
    record written must be stored (tcpdump reads the store), status 0, no
    error."""
    store = os.path.join(tmp, name)
    os.mkdir(store)
    os.chmod(store, 0o1777)
    log = open(store + ".log", "w+")
    p = subprocess.Popen([STOVIK, "--ts-lsb-interf-encoding", "-i", ",".join("pcap:" + f for f in fifos), "-o",
                          store], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    recs = [[struct.pack("<IIII", 1700000000 + i, 0, 64, 64) + bytes(12) + b"\x08\x00" + bytes([k + 1, i]) * 25
             for i in range(count)] for k, (count, _) in enumerate(plans)]
    writers, watchers = [], []
    deadline = time.monotonic() + 60

    def opened(fifo):
        # The recorder opens the list's FIFOs in turn, each once the one
        # before gave its header; the writer's open waits for it, as cat's.
        box = []
        t = threading.Thread(target=lambda: box.append(os.open(fifo, os.O_WRONLY)), daemon=True)
        t.start()
        while t.is_alive() and p.poll() is None and time.monotonic() < deadline:
            t.join(0.05)
        return box[0] if box else -1

    def taken():
        return all(queued(w) == 0 for w in watchers)

    def until(cond):
        while not cond() and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)

    try:
        for f in fifos:
            fd = opened(f)
            if fd < 0:
                break
            os.write(fd, HEAD)
            writers.append(fd)
            watchers.append(os.open(f, os.O_RDONLY | os.O_NONBLOCK))
        if len(writers) == len(fifos):
            for k in reversed(range(len(fifos))):
                if recs[k]:
                    os.write(writers[k], b"".join(recs[k]))
            until(taken)
            for k in reversed(range(len(fifos))):
                if plans[k][1]:
                    os.close(writers[k])
                    writers[k] = -1
            if stop:
                def started():
                    log.seek(0)
                    return "Packet capture started" in log.read()
                until(started)
                p.send_signal(signal.SIGTERM)
        try:
            rc = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            rc = None
    finally:
        for fd in writers + watchers:
            if fd >= 0:
                os.close(fd)
    log.seek(0)
    text = log.read()
    src = os.path.join(tmp, name + ".src.pcap")
    with open(src, "wb") as f:
        f.write(HEAD + b"".join(sum(recs, [])))
    got = payloads([os.path.join(store, n) for n in stored(store)])
    want = payloads([src])
    return rc, text, got, want


def tcpdump_lines(paths):
    return tcpdump_text(paths, []).splitlines()


def main():
    if not shutil.which("tcpdump"):
        print("tcpdump is not installed")
        return 77
    recs = capture()
    data = b"".join(recs)
    tmp, src, fifo = scratch("stovik_pipe_", data)
    try:

        refs = {}
        for prefix in ("pcap:", ""):
            rc, log, files = run(tmp, "ref" + prefix.rstrip(":"), prefix + src)
            check(rc == 0 and len(files) == 12, f"file-fed -i {prefix}FILE: status {rc}, {len(files)} files", log)
            store = os.path.join(tmp, "ref" + prefix.rstrip(":"))
            check(tcpdump_text([os.path.join(store, n) for n in files]) == tcpdump_text([src]),
                  f"file-fed -i {prefix}FILE: tcpdump reads back the input's records")
            refs[prefix] = files

        cases = [
            ("header, then 20 records a write", "pcap:", [recs[0]] + record_writes(recs[1:], 20), None),
            ("one write", "pcap:", [data], None),
            ("one byte a write", "pcap:", [data[i:i + 1] for i in range(len(data))], None),
            ("header and a record header split", "pcap:", split_writes(data), None),
            ("header, a pause, then the rest", "pcap:", [recs[0], b"".join(recs[1:])], 0),
            ("without pcap:, 20 records a write", "", [recs[0]] + record_writes(recs[1:], 20), None),
        ]
        for k, (what, prefix, writes, pause) in enumerate(cases):
            rc, log, files = run(tmp, f"fifo{k}", prefix + fifo, writes, pause)
            check(rc == 0 and files == refs[prefix] and not errors(log, fifo),
                  f"-i {prefix}FIFO, {what}: status {rc}, {len(files)} files, equal to the file-fed store: "
                  f"{files == refs[prefix]}, errors {errors(log, fifo)}", log)

        for k, (device, prefix) in enumerate([("pcap:/dev/stdin", "pcap:"), ("/dev/stdin", ""), ("-", "")]):
            rc, log, files = run(tmp, f"stdin{k}", device, [recs[0]] + record_writes(recs[1:], 20), stdin=True)
            check(rc == 0 and files == refs[prefix] and not errors(log, device),
                  f"-i {device} fed through standard input, 20 records a write: status {rc}, equal to the file-fed "
                  f"store: {files == refs[prefix]}, errors {errors(log, device)}", log)

        for k, (device, stdin) in enumerate([("pcap:" + fifo, False), (fifo, False), ("-", True)]):
            stop_while_idle(tmp, f"stop{k}", device, fifo, recs, stdin)
        for k, device in enumerate(["pcap:" + fifo, fifo]):
            stop_before_capture(tmp, f"nowriter{k}", device, fifo, None)
            stop_before_capture(tmp, f"inheader{k}", device, fifo, recs[0][:10])
        # A FIFO as a member of a device list, opened after a file member:
        # a writer that wrote a few records and left before the capture
        # library took the FIFO over is read to its end.
        listed = ["--ts-lsb-interf-encoding"]
        with open(os.path.join(tmp, "five.pcap"), "wb") as f:
            f.write(b"".join(recs[:6]))
        store = os.path.join(tmp, "fifolist")
        with open(store + ".log", "w+") as log:
            # The writer waits in its open for the recorder, as cat does.
            writer = subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", os.path.join(tmp, "five.pcap"), fifo])
            p = subprocess.Popen([STOVIK, *listed, "-i", f"pcap:{src},pcap:{fifo}", "-o", store], stdout=log,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            try:
                rc = p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                rc = p.wait()
            if writer.poll() is None:
                writer.kill()
            writer.wait()
            log.seek(0)
            text = log.read()
        want = f"Total stats: {len(recs) - 1 + 5} pkts rcvd/0 pkts filtered"
        check(rc == 0 and want in text and not errors(text, fifo),
              f"-i pcap:FILE,pcap:FIFO, the writer gone after 5 records: status {rc} (-9: still running 60 s "
              f"later), {want!r} said", text)
        stop_before_capture(tmp, "nowriterlist", f"pcap:{src},pcap:{fifo}", fifo, None, listed)
        stop_before_capture(tmp, "inheaderlist", f"pcap:{src},pcap:{fifo}", fifo, recs[0][:10], listed)


        # A device list of FIFOs: every whole record a writer delivered is
        # stored, whoever pauses or ends; a member's end at a record's end
        # is its end, not an error.
        fifo2 = os.path.join(tmp, "second.fifo")
        os.mkfifo(fifo2)
        for k, (what, plans, stop) in enumerate([
                ("F1 3 records, F2 its header alone, SIGTERM", [(3, False), (0, False)], True),
                ("both 3 records and a pause, SIGTERM", [(3, False), (3, False)], True),
                ("F1 3 records and a pause, F2 7 and its end, SIGTERM", [(3, False), (7, True)], True),
                ("F1 3 records, F2 7 and its end, then F1's end, no signal", [(3, True), (7, True)], False)]):
            rc, text, got, want = fifo_list(tmp, f"fifolist{k}", [fifo, fifo2], plans, stop)
            check(rc == 0 and got == want and not errors(text, fifo),
                  f"-i pcap:F1,pcap:F2, {what}: status {rc} (None: still running 60 s later), {len(got)} of the "
                  f"{len(want)} records stored, all of them: {got == want}, errors {errors(text, fifo)}", text)

        # Cut inside the 431st record: the file and the pipe end alike.
        cut = data[:len(b"".join(recs[:431])) + 30]
        cutfile = os.path.join(tmp, "cut.pcap")
        with open(cutfile, "wb") as f:
            f.write(cut)
        for prefix in ("pcap:", ""):
            tag = prefix.rstrip(":")
            frc, flog, ffiles = run(tmp, "cutfile" + tag, prefix + cutfile)
            prc, plog, pfiles = run(tmp, "cutpipe" + tag, prefix + fifo, record_writes([cut], 1))
            fsaid = errors(flog, cutfile)
            check(frc == 1 and any("ended inside a record" in e for e in fsaid) and len(ffiles) == 9,
                  f"-i {prefix}FILE cut inside a record: status {frc}, says {fsaid}, {len(ffiles)} files", flog)
            check(prc == frc and errors(plog, fifo) == fsaid and pfiles == ffiles,
                  f"-i {prefix}FIFO cut inside a record: status {prc}, says what the file says, "
                  f"stores its records: {pfiles == ffiles}", plog)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
