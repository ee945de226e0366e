"""Registrable domains from liblumo's public-suffix table against the psl
tool on Debian's publicsuffix list. Only names under plain ICANN suffixes are
compared: wildcard and exception rules and the private section are read
differently by the library (a "*." prefix is dropped, the ICANN section
ends the file)."""
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumocheck import Failures, run  # noqa: E402

LIST = "/usr/share/publicsuffix/public_suffix_list.dat"


def icann_rules(path):
    rules = []
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if "===END ICANN DOMAINS===" in line:
            break
        if line and not line.startswith("//"):
            rules.append(line)
    return rules


def main():
    if not os.path.exists(LIST) or not shutil.which("psl"):
        print("SKIP: publicsuffix list or psl missing")
        return 77
    rules = icann_rules(LIST)
    plain = {r for r in rules if r.isascii() and not r.startswith(("*", "!"))}
    special = {r.lstrip("*.!") for r in rules if r.startswith(("*", "!"))}

    def usable(suffix):
        labels = suffix.split(".")
        parents = [".".join(labels[i:]) for i in range(len(labels))]
        # every shorter suffix listed too (the library's walk stops at the
        # first unlisted one) and no wildcard or exception nearby
        return all(p in plain for p in parents) and not any(p in special or p.endswith("." + s) for p in parents for s in special)

    rnd = random.Random(176)
    suffixes = sorted(s for s in plain if usable(s))
    chosen = rnd.sample(suffixes, 60) + ["com", "co.uk", "org", "k12.ma.us"]
    names = []
    for s in chosen:
        if s not in plain:
            continue
        for n in range(rnd.randrange(1, 4)):
            names.append(".".join("q%dz%d" % (rnd.randrange(1000), k) for k in range(n + 1)) + "." + s)
    names.append("w.x.example.com")
    out = subprocess.run(["psl", "--load-psl-file", LIST, "--print-reg-domain", "-b", *names],
                         capture_output=True, text=True, check=True).stdout.split("\n")
    got, _ = run("psl", LIST, data=("\n".join(names) + "\n").encode())
    f = Failures()
    for name, want, have in zip(names, out, got.decode().split("\n")):
        if want == "(null)":
            want = name
        f.check(have == want, "%s: library %s, psl %s" % (name, have, want))
    f.check(len(names) >= 100, "only %d names" % len(names))
    # An address is its own registrable domain (psl reads it as a name).
    got, _ = run("psl", LIST, data=b"10.0.0.1\n[::1]\n")
    f.check(got.decode().split() == ["10.0.0.1", "[::1]"], "addresses: %r" % got)
    return f.finish("public suffixes (%d names)" % len(names))


if __name__ == "__main__":
    sys.exit(main())
