#!/usr/bin/python3
"""Runs a command and reports the receive rate of an interface while it
sends: the interface's RX counters are sampled every 2 ms and the rate is
taken between the first and the last sample that changed, so start-up and
shutdown of the sender do not count.

usage: rx_rate.py IFACE COMMAND...   (run it inside the receiver's namespace)
prints: "<packets> pkts <pps> pps <Gbit/s> Gbit/s"
"""
import subprocess
import sys
import threading
import time

iface, cmd = sys.argv[1], sys.argv[2:]
base = f"/sys/class/net/{iface}/statistics/"


def read(name):
    with open(base + name) as f:
        return int(f.read())


samples, done = [], threading.Event()


def sample():
    while not done.is_set():
        samples.append((time.monotonic(), read("rx_packets"), read("rx_bytes")))
        time.sleep(0.002)


t = threading.Thread(target=sample)
t.start()
rc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
time.sleep(0.05)
done.set()
t.join()
first = next(i for i in range(1, len(samples)) if samples[i][1] != samples[0][1])
last = max(i for i in range(1, len(samples)) if samples[i][1] != samples[i - 1][1])
t0, p0, b0 = samples[first - 1]
t1, p1, b1 = samples[last]
secs = t1 - t0
# Ethernet framing on top of the frame bytes is not counted: Gbit/s of frames.
print(f"{p1 - p0} pkts {(p1 - p0) / secs:.0f} pps {(b1 - b0) * 8 / secs / 1e9:.2f} Gbit/s rc {rc}")
