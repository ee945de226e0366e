"""What the live DPI checks share: stopping the servers they start, capturing
while traffic runs, and classifying damaged copies of their captures."""
import os
import random
import signal
import subprocess
import time


def stop(p):
    """Ends a process the check started, by its own PID."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def capture_while(path, start_tcpdump, ping, traffic):
    """Runs traffic() while the tcpdump that start_tcpdump() starts writes
    path; ping() makes a packet it captures. Capturing starts once a ping
    shows up in the file and ends once a last one does (tcpdump writes with
    -U, so every packet seen is in the file)."""
    td = start_tcpdump()
    deadline = time.time() + 30
    while time.time() < deadline:
        ping()
        if os.path.exists(path) and os.path.getsize(path) > 24:
            break
        time.sleep(0.1)
    else:
        raise SystemExit("tcpdump captures nothing")
    traffic()
    size = os.path.getsize(path)
    while time.time() < deadline + 30:
        ping()
        if os.path.getsize(path) > size:
            break
        time.sleep(0.1)
    stop(td)
    return path


def damaged_copies(paths, work, command, check, seed, rounds, start, share=0.5):
    """Flips payload bytes (from offset start of each frame) or cuts packets
    of the captures; command + [file] must classify every copy without a
    crash."""
    from scapy.all import rdpcap, wrpcap
    rng = random.Random(seed)
    for path in paths:
        packets = rdpcap(path)
        for round_ in range(rounds):
            out = []
            for p in packets:
                raw = bytearray(bytes(p))
                if len(raw) > start + 6 and rng.random() < share:
                    if rng.random() < 0.5:
                        for _ in range(rng.randint(1, 8)):
                            raw[rng.randrange(start, len(raw))] = rng.randrange(256)
                    else:
                        raw = raw[:rng.randrange(start, len(raw))]
                out.append(p.__class__(bytes(raw)))
            bad = os.path.join(work, "bad.pcap")
            wrpcap(bad, out)
            r = subprocess.run([*command, bad], capture_output=True, text=True, timeout=60)
            check(f"damaged {os.path.basename(path)} #{round_}", r.returncode, 0)
