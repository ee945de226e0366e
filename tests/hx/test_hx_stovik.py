#!/usr/bin/python3
"""stovik with flow tables in its indexer thread (flow export asked for):
it runs, its tables are made, and the recording holds the input's records
byte for byte."""
import glob
import os
import subprocess
import sys
import tempfile

SRC = os.environ.get("SUITE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("SUITE_BINARY_DIR", os.path.join(SRC, "build"))
BIN = os.path.join(BUILD, "recorder", "stovik")
# Flow export refuses to start without the DPI library: the one just built.
ENV = dict(os.environ, LUMO_LIB_PATH=os.path.join(BUILD, "dpi", "liblumo.so.6.1.0"))
PY = os.environ.get("PYTHON", "/usr/bin/python3")


def records(path):
    with open(path, "rb") as f:
        return f.read()[24:]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.pcap")
        subprocess.run([PY, os.path.join(SRC, "tests", "fixtures", "mkmix.py"), src, "--count", "3000"], check=True,
                       stdout=subprocess.DEVNULL)
        out, log = os.path.join(tmp, "out"), os.path.join(tmp, "trace.log")
        r = subprocess.run([BIN, "-i", src, "-o", out, "--dont-change-user", "-n", "1", "-m", "1000", "-N", "100000",
                            "-I", "-k", "0", "--zmq", "tcp://127.0.0.1:1", "--zmq-encryption-key", "k" * 40,
                            "--trace-log", log, "-v"], capture_output=True, timeout=120, env=ENV)
        text = open(log, errors="replace").read()
        problems = []
        if r.returncode != 0:
            problems.append(f"rc {r.returncode}")
        if "orbix_hx_create_table error" in text:
            problems.append("flow table not created")
        files = sorted(glob.glob(os.path.join(out, "**", "*.pcap"), recursive=True))
        if len(files) != 1 or records(files[0]) != records(src):
            problems.append(f"recording differs from the input: {files}")
        if not glob.glob(os.path.join(out, "**", "*.pcap.idx"), recursive=True):
            problems.append("no index")
        if problems:
            print(text[-3000:])
            sys.exit("; ".join(problems))
    print("ok")


if __name__ == "__main__":
    main()
