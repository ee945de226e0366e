"""Shared helpers of the liblumo checks: the harness and its plumbing."""
import glob
import os
import subprocess

BUILD = os.environ.get("SUITE_BINARY_DIR", "build")
CHECK = os.path.join(BUILD, "dpi", "lumo_check")


def run(*args, data=b"", check=True):
    """Runs the harness; returns (stdout bytes, stderr text)."""
    p = subprocess.run([CHECK, *args], input=data, capture_output=True)
    if check and p.returncode != 0:
        raise AssertionError("lumo_check %s exited %d: %s" % (" ".join(args), p.returncode, p.stderr.decode()))
    return p.stdout, p.stderr.decode()


class Failures:
    """Collects mismatches and reports them all at the end."""

    def __init__(self):
        self.items = []

    def check(self, ok, what):
        if not ok:
            self.items.append(what)

    def finish(self, name):
        for item in self.items[:30]:
            print("FAIL:", item)
        if self.items:
            print("%s: %d mismatches" % (name, len(self.items)))
            return 1
        print("%s: ok" % name)
        return 0


def find_reference(marker):
    """The reference text holding `marker`: LUMO_REFERENCE, or the first
    Markdown file in the team's shared folder beside the checkout that holds
    it; "" when there is none."""
    if os.environ.get("LUMO_REFERENCE"):
        return os.environ["LUMO_REFERENCE"]
    shared = os.path.join(os.environ.get("SUITE_SOURCE_DIR", "."), "..", "shared")
    for path in sorted(glob.glob(os.path.join(shared, "**", "*.md"), recursive=True)):
        with open(path, encoding="utf-8", errors="replace") as f:
            if marker in f.read():
                return path
    return ""
