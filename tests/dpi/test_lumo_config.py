"""The knob dump of a fresh detection module against the published knob
table (read at test time from the reference text; the test skips without
it), and configuration files that name themselves or each other."""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumocheck import Failures, find_reference, run  # noqa: E402

MARKER = "The knob table (key = protocol part and parameter"


def c_int(text):
    return int(text, 0) if not text.startswith("0") or text.startswith("0x") or text == "0" else int(text, 8)


def expected_lines(text):
    start = text.index(MARKER)
    table = text[start:text.index("\n\n", text.index("|---", start) + 1)]
    lines = {}
    for row in table.splitlines():
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        if len(cells) != 6 or cells[0] in ("protocol",) or cells[0].startswith("---"):
            continue
        proto, param, kind, default, rng, _ = cells
        param = param.strip('"')
        if kind not in ("bool", "int"):
            continue
        proto = "NULL" if proto == "-" else proto
        if kind == "bool":
            value = 1 if default in ("enable", "1") else 0
        else:
            value = c_int(default)
        if (proto, param) == ("http", "metadata.req.password"):
            # Off by default here, so that passwords seen in clear text stay
            # out of exported records unless asked for.
            default, value = "disable", 0
        line = " *) %s %s: %d [%s]" % (proto, param, value, default)
        if rng:
            line += " [%s-%s]" % tuple(rng.split(".."))
        lines[(proto, param)] = line
    return lines


def main():
    f = Failures()
    ref = find_reference(MARKER)
    dump = run("config-dump")[0].decode().splitlines()
    if ref and os.path.exists(ref):
        want = expected_lines(open(ref, encoding="utf-8").read())
        f.check(len(want) > 100, "only %d bool and int rows read from the table" % len(want))
        got = {}
        for line in dump[1:]:
            m = re.match(r" \*\) (\S+) (\S+): ", line)
            f.check(m is not None, "dump line %r" % line)
            if m:
                got[(m.group(1), m.group(2))] = line
        f.check(len(dump) == 123, "%d dump lines, want a header and 122 knobs" % len(dump))
        for key, line in want.items():
            f.check(got.get(key) == line, "%s: dump %r, table %r" % (key, got.get(key), line))
    else:
        print("SKIP: knob table not found; checking the dump's shape only")
    f.check(dump[0] == " Protocol (empty/NULL for global knobs), parameter, value, [default value], [min value, max_value]",
            "dump header %r" % dump[0])

    with tempfile.TemporaryDirectory() as tmp:
        def conf(name, body):
            path = os.path.join(tmp, name)
            with open(path, "w") as out:
                out.write(body)
            return path

        selfish = os.path.join(tmp, "self.conf")
        conf("self.conf", "packets_limit_per_flow,16\nfilename.config,%s\n" % selfish)
        out, _ = run("config-file", selfish)
        f.check(out.decode().split()[-1] == "-5", "a file naming itself: %r" % out)

        inner = conf("inner.conf", "# nested one level\nlog.level,2\n")
        outer = conf("outer.conf", "filename.config,%s\n" % inner)
        out, _ = run("config-file", outer)
        f.check(out.decode().split()[-1] == "0", "one nested file: %r" % out)

        long_line = conf("long.conf", "log.level," + "1" * 600 + "\nlog.level,3\n")
        out, _ = run("config-file", long_line)
        text = out.decode()
        f.check("too long" in text and text.split()[-1] == "0", "an over-long line: %r" % text)

        bad = conf("bad.conf", "log.level,9\n")
        out, _ = run("config-file", bad)
        f.check(out.decode().splitlines() == ["Error lumo_set_config [NULL/log.level/9]: -3", "-3"], "a bad value: %r" % out)
        out, _ = run("config-file", os.path.join(tmp, "missing.conf"))
        f.check(out.decode().split() == ["-3"], "a missing file: %r" % out)
    return f.finish("configuration knobs")


if __name__ == "__main__":
    sys.exit(main())
