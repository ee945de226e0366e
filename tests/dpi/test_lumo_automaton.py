"""liblumo's Aho-Corasick automaton against a plain substring search: every
occurrence (end position, pattern) of random patterns in 10,000 random texts,
with the dot rule for patterns that end in '.' (bounded by the text); and the
host-name rule (whole name first, else the highest-level pattern that ends on
a label boundary) against a model of it."""
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumocheck import Failures, run  # noqa: E402


def dot_rule(text, end):
    rest = text[end:]
    dot = rest.find(".")
    return dot < 0 or (dot + 1 < len(rest) and rest[dot + 1] == "0")


def occurrences(patterns, text):
    out = []
    for end in range(1, len(text) + 1):
        for i, p in enumerate(patterns):
            if end >= len(p) and text[end - len(p):end] == p and (not p.endswith(".") or dot_rule(text, end)):
                out.append((end, i))
    return sorted(out)


def level(p):
    state, labels = 0, 1
    for c in p:
        if state == 0:
            state = 1 if c == "." else 2
        elif state == 1:
            if c in ".-":
                return 0
            state = 2
        elif state == 2:
            if c == ".":
                state = 3
        else:
            if c in ".-":
                return 0
            state, labels = 2, labels + 1
    return labels if state in (2, 3) else 0


def host_choice(patterns, name):
    """The host rule over the patterns that pass the automaton's position
    rules, visited in order of their end position."""
    chosen = None
    for end in range(1, len(name) + 1):
        for i, p in enumerate(patterns):
            if end < len(p) or name[end - len(p):end] != p:
                continue
            at_end = p[-1] not in ".-"
            if at_end and end != len(name):
                continue
            if not at_end and p.endswith(".") and not dot_rule(name, end):
                continue
            d = end - len(p)
            if d == 0 and end == len(name):
                return i + 1
            if d == 0:
                ok = p[-1] in "-."
            elif p[0] == "-":
                ok = True
            elif p[0] == ".":
                ok = False
            else:
                ok = name[d - 1] == "."
            if ok and (chosen is None or level(patterns[chosen - 1]) < level(p)):
                chosen = i + 1
    return chosen or 0


def write_lines(lines):
    tmp = tempfile.NamedTemporaryFile("w", delete=False)
    tmp.write("\n".join(lines) + "\n")
    tmp.close()
    return tmp.name


def main():
    rnd = random.Random(160)
    f = Failures()
    alphabet = "ab.0c"
    for round_ in range(4):
        patterns = sorted({"".join(rnd.choice(alphabet) for _ in range(rnd.randrange(1, 6))) for _ in range(40)})
        texts = ["".join(rnd.choice(alphabet) for _ in range(rnd.randrange(0, 24))) for _ in range(2500)]
        path = write_lines([p.encode().hex() for p in patterns])
        try:
            out, _ = run("automaton", path, data=("\n".join(t.encode().hex() or "-" for t in texts) + "\n").encode())
        finally:
            os.unlink(path)
        lines = out.decode().split("\n")
        for text, line in zip(texts, lines):
            got = sorted(tuple(int(x) for x in item.split(":")) for item in line.split())
            want = occurrences(patterns, text)
            f.check(got == want, "round %d %r: %s, substring search %s" % (round_, text, got, want))

    labels = ["a", "b", "cd", "ab", "x-y"]
    for round_ in range(4):
        patterns = set()
        while len(patterns) < 30:
            p = ".".join(rnd.choice(labels) for _ in range(rnd.randrange(1, 4)))
            r = rnd.random()
            p = p + "." if r < 0.2 else "-" + p if r < 0.3 else p + "-" if r < 0.4 else p
            patterns.add(p)
        patterns = sorted(patterns)
        names = [".".join(rnd.choice(labels) for _ in range(rnd.randrange(1, 5))) for _ in range(500)]
        path = write_lines(patterns)
        try:
            out, _ = run("hostmatch", path, data=("\n".join(names) + "\n").encode())
        finally:
            os.unlink(path)
        for name, line in zip(names, out.decode().splitlines()):
            rc, ident = map(int, line.split())
            want = host_choice(patterns, name)
            f.check(ident == want, "host round %d %r: chose %d (rc %d), model %d" % (round_, name, ident, rc, want))
    return f.finish("automaton")


if __name__ == "__main__":
    sys.exit(main())
