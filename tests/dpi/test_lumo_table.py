"""Checks liblumo's built-in protocol table against the published list of
protocol ids, names, categories, flags, breeds, QoE classes and ports.

The list is read at test time from the reference text (LUMO_REFERENCE, or the
first Markdown file in the team's shared folder beside the checkout that holds
it); without it the test is skipped."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumocheck  # noqa: E402

MARKER = "0 Unknown, 1 FTP_CONTROL"


def find_reference():
    return lumocheck.find_reference(MARKER)


REFERENCE = find_reference()
PROBE = os.path.join(os.environ["SUITE_BINARY_DIR"], "tools/test/lumo_probe")


def probe(*args):
    return subprocess.run([PROBE, *args], check=True, capture_output=True, text=True).stdout


def ids(text):
    return [int(x) for x in text.split()]


def section(text, start, end):
    s = text.index(start)
    return text[s:text.index(end, s)]


def main():
    if not REFERENCE or not os.path.exists(REFERENCE):
        print("SKIP: reference list not found at", REFERENCE)
        return 77
    text = open(REFERENCE, encoding="utf-8").read()
    errors = []

    names_para = re.search(r"^0 Unknown, 1 FTP_CONTROL.*$", text, re.M).group(0)
    names = {int(i): n for i, n in re.findall(r"(\d+) ([^,]+?)(?:, |\.$)", names_para)}
    assert sorted(names) == list(range(497)), "reference list is not 0-496"

    got = {}
    for line in probe("protocols").splitlines():
        i, n = line.split(" ", 1)
        got[int(i)] = n
    if got != names:
        for i in sorted(set(got) | set(names)):
            if got.get(i) != names.get(i):
                errors.append(f"id {i}: library {got.get(i)!r}, list {names.get(i)!r}")

    # Every name resolves back to its id, in any case.
    for i in (0, 7, 126, 295, 496):
        for variant in (names[i], names[i].upper(), names[i].lower()):
            r = probe("proto-by-name", variant).strip()
            if r != str(i):
                errors.append(f"proto-by-name {variant}: {r}")

    cat_para = re.search(r"Categories \(u32, 0 to 163\): (.*?)\. Ids 20 to 24", text).group(1)
    cat_names = {int(i): n for i, n in re.findall(r"(\d+) (\S+?)(?:, |$)", cat_para)}
    for line in probe("categories").splitlines():
        i, _, n = line.partition(" ")
        i = int(i)
        want = cat_names.get(i, f"User custom category {i - 19}" if 20 <= i <= 24 else "")
        if n != want:
            errors.append(f"category {i}: library {n!r}, list {want!r}")

    values = section(text, "*Clear-text flag set*", "**Algorithms**")
    clear = set(ids(re.search(r"\*Clear-text flag set\*[^:]*: ([\d ]+)", values).group(1)))
    app_clear = set(ids(re.search(r"\*Application flag clear\*[^:]*: ([\d ]+)", values).group(1)))
    cats, breeds, qoe = {}, {}, {}
    for c, _, lst in re.findall(r"^- (\d+) (\S+): ([\d ]+)$", section(values, "*Categories*", "*Breeds"), re.M):
        cats.update({i: int(c) for i in ids(lst)})
    for b, _, lst in re.findall(r"^- (\d+) (\S+): ([\d ]+)$", section(values, "*Breeds", "*QoE"), re.M):
        breeds.update({i: int(b) for i in ids(lst)})
    for q, lst in re.findall(r"^- class (\d+): ([\d ]+)$", values, re.M):
        qoe.update({i: int(q) for i in ids(lst)})
    ports = {}
    plist = re.search(r"per transport\): (.*)\.$", values, re.M).group(1)
    for entry in plist.split("; "):
        toks = entry.split()
        pid, cur = int(toks[0]), None
        ports[pid] = {"tcp": [], "udp": []}
        for t in toks[1:]:
            if t in ("tcp", "udp"):
                cur = t
            else:
                ports[pid][cur].append(t)

    for line in probe("table").splitlines():
        f = line.split(" ")
        i = int(f[0])
        want = [str(i), names[i], str(int(i in clear)), str(int(i not in app_clear)),
                str(int(i in (78, 91, 30, 188))), "0", str(cats.get(i)), str(breeds.get(i, 2)),
                str(qoe.get(i, 0)), ",".join(ports.get(i, {}).get("tcp", [])) or "-",
                ",".join(ports.get(i, {}).get("udp", [])) or "-"]
        if f[:11] != want:
            errors.append(f"row {i}: library {f[:11]}, list {want}")

    for e in errors[:40]:
        print(e)
    if errors:
        print(f"FAIL: {len(errors)} differences")
        return 1
    print("ok: 497 protocols and 164 categories match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
