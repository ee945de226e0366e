#!/usr/bin/python3
"""stovik's flow export, judged by a real ZeroMQ collector (python3-zmq,
CURVE server) and tshark: one record per flow of the recorded file, in
JSON and in TLV; export without the collector's key is refused at start."""
import glob
import os
import subprocess
import sys
import tempfile

HX_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hx")
sys.path.insert(0, HX_TESTS)
import test_hx_export as hx  # noqa: E402

STOVIK = os.path.join(hx.BUILD, "recorder", "stovik")


def stovik(src, out, *opts):
    log = os.path.join(out + ".log")
    r = subprocess.run([STOVIK, "-i", src, "-o", out, "--dont-change-user", "-I", "-k", "0", "--trace-log", log,
                        *opts], capture_output=True, text=True, timeout=120, env=hx.ENV)
    text = open(log, errors="replace").read() if os.path.exists(log) else ""
    return r, text + r.stdout + r.stderr


def exported(src, out, fmt):
    c = hx.Collector()
    r, text = stovik(src, out, "--zmq", c.endpoint, "--zmq-format", fmt, "--zmq-encryption-key", c.key)
    c.close()
    hx.check(r.returncode == 0, f"{fmt}: stovik failed ({r.returncode}): {text[-2000:]}")
    records = []
    for m in c.messages:
        topic, *_ = hx.header(m[0])
        if topic == "flow":
            records += hx.json_records(m[1]) if fmt == "json" else hx.tlv_records(m[1])
    hx.compare_records(records, src, f"stovik {fmt}")
    # The recording itself is untouched by the export.
    files = glob.glob(os.path.join(out, "**", "*.pcap"), recursive=True)
    hx.check(len(files) == 1 and open(files[0], "rb").read()[24:] == open(src, "rb").read()[24:],
             f"{fmt}: recording differs from the input: {files}")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([hx.base.PY, hx.base.MIX, "mix", os.path.join(tmp, "mix.pcap")], check=True)
        src = os.path.join(tmp, "mix.pcap")
        for fmt in ("json", "tlv"):
            exported(src, os.path.join(tmp, "out-" + fmt), fmt)
        # Without the key flows would go to a collector nobody runs.
        r, text = stovik(src, os.path.join(tmp, "nokey"), "--zmq", "tcp://127.0.0.1:9")
        hx.check(r.returncode == 255 and "--zmq-encryption-key" in text, f"no key: rc {r.returncode}: {text[-500:]}")
        hx.check(not glob.glob(os.path.join(tmp, "nokey", "**", "*.pcap"), recursive=True), "no key: nothing recorded")
    if hx.failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
