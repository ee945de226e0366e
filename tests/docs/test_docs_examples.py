#!/usr/bin/python3
"""Runs the example commands of README.md and docs/*.md as written.

Convention of the pages: a fenced block opened with ```sh is an example that
needs no live device, hardware or server and runs as written in the
directory of the README's five-minute walk; ```text, ```console, ```c and
bare ``` blocks are not run (live interfaces, adapters, Redis, production
paths, synopses, output samples).

The README's first ```sh block is the walk's set-up, which a reader runs from
the checkout: it sets PATH, SUITE, TZ and LUMO_LIB_PATH and moves into a new
directory everyone may write into (the programs drop root). It runs here from
the checkout too (a view of it whose build/ is the build under test), twice,
with TMPDIR in this test's scratch directory: each run must end in a new,
empty directory of mode 1777 outside the checkout, so that the walk works
again and never writes into the checkout. The environment and directory of
the second run are what every other block gets. The README's other ```sh
blocks then run in order: they make the sample, record it and work on the
store. The pages' blocks run after them in the same directory, page by page
in name order (a copy would not do: a stored file's back link names the
timeline it was linked into, and pkzmanage skips a file whose back link
names another). Each block runs in bash; any command or pipeline member that
fails fails the block (a writer stopped by SIGPIPE because `head` or
`tcpdump -c N` read enough excepted), and a block that fails is reported
with its text and output.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

SRC = os.environ.get("SUITE_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
BIN = os.environ.get("SUITE_BINARY_DIR") or os.path.join(SRC, "build")
BLOCK_TIMEOUT = 40
VERBOSE = os.environ.get("DOCS_EXAMPLES_VERBOSE") == "1"

# A failing command or pipeline member fails the block, except a writer that
# a reader like `head` or `tcpdump -c 3` left early (SIGPIPE, 141) while the
# pipeline's last command succeeded.
PRELUDE = r"""set -o pipefail
trap 'st=("${PIPESTATUS[@]}"); n=$((${#st[@]} - 1)); ok=1
[ "${st[$n]}" = 0 ] || ok=0
for ((i = 0; i < n; i++)); do case ${st[$i]} in 0|141) ;; *) ok=0 ;; esac; done
[ $ok = 1 ] || { echo "example failed with status ${st[*]}" >&2; exit 1; }' ERR
"""


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(77)


def sh_blocks(path):
    """(line number, text) of every ```sh block of a markdown file."""
    blocks, cur, start, lang = [], None, 0, None
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if line.startswith("```"):
                if cur is None:
                    lang, cur, start = line[3:].strip(), [], n
                else:
                    if lang == "sh":
                        blocks.append((start, "".join(cur)))
                    cur = None
            elif cur is not None:
                cur.append(line)
    if cur is not None:
        raise SystemExit(f"{path}:{start}: fenced block never closed")
    return blocks


def checkout_view(scratch):
    """The checkout as the set-up block expects it, with build/ the build
    under test: a directory of links to the checkout's entries and to the
    build, so that a set-up that stays where it starts writes nothing into
    the checkout itself."""
    view = os.path.join(scratch, "checkout")
    os.mkdir(view)
    for name in os.listdir(SRC):
        if name != "build":
            os.symlink(os.path.join(SRC, name), os.path.join(view, name))
    os.symlink(BIN, os.path.join(view, "build"))
    return view


def run_block(text, cwd, env, tail=""):
    """(status, output) of one block run as the pages' readers run it."""
    try:
        p = subprocess.run(["bash", "-c", PRELUDE + text + tail + "\nexit 0\n"], cwd=cwd, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=BLOCK_TIMEOUT)
        return p.returncode, p.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        return "timeout", (e.stdout or b"").decode(errors="replace")


def failure(rel, line, rc, text, out):
    tail = "\n".join(out.splitlines()[-15:])
    return f"{rel}:{line}: status {rc}\n--- block\n{text}--- output (end)\n{tail}\n"


def set_up_walk(line, text, checkout, scratch):
    """Runs the README's set-up block twice from the checkout; returns
    (directory, environment) of the second run, or (None, failure text)."""
    env = dict(os.environ, TMPDIR=scratch)
    env.pop("SUITE", None)
    env.pop("LUMO_LIB_PATH", None)
    state = os.path.join(scratch, "setup-state")
    os.mkdir(state)
    capture = f'\npwd -P > "{state}/cwd" && env -0 > "{state}/env"'
    inside = os.path.realpath(checkout) + os.sep
    walk = None
    for attempt in ("first", "second"):
        rc, out = run_block(text, checkout, env, capture)
        if rc != 0:
            return None, failure("README.md", line, f"{rc} (the {attempt} time)", text, out)
        with open(os.path.join(state, "cwd")) as f:
            walk = f.read().strip()
        problem = None
        if (walk + os.sep).startswith(inside):
            problem = "left the walk in the checkout"
        elif not walk.startswith(os.path.realpath(scratch) + os.sep):
            problem = "did not make its directory under TMPDIR (mktemp -d)"
        elif os.stat(walk).st_mode & 0o7777 != 0o1777:
            problem = f"made a directory of mode {os.stat(walk).st_mode & 0o7777:o}, not 1777"
        elif os.listdir(walk):
            problem = "moved into a directory that is not empty"
        if problem:
            return None, failure("README.md", line, f"0, but the {attempt} run {problem} ({walk})", text, out)
    with open(os.path.join(state, "env"), "rb") as f:
        pairs = [item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item]
    walk_env = {k.decode(): v.decode() for k, v in pairs}
    walk_env.pop("TMPDIR", None)
    walk_env.pop("OLDPWD", None)
    walk_env.pop("PWD", None)
    return walk, walk_env


def run_blocks(md, blocks, workdir, env):
    failures = []
    rel = os.path.relpath(md, SRC)
    for line, text in blocks:
        t0 = time.monotonic()
        rc, out = run_block(text, workdir, env)
        if rc != 0:
            failures.append(failure(rel, line, rc, text, out))
        else:
            print(f"ok   {rel}:{line} ({time.monotonic() - t0:.1f} s)")
            if VERBOSE:
                print(out)
    return failures


def main():
    if os.geteuid() != 0:
        skip("the examples record, replay onto lo and drop root: run as root")
    for tool in ("tcpdump", "tshark", "capinfos"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (scripts/setup installs it)")
    if subprocess.run(["/usr/bin/python3", "-c", "import scapy"], capture_output=True).returncode != 0:
        skip("python3-scapy is not installed (scripts/setup installs it)")
    needed = ["recorder/stovik", "tools/pkzextract/pkzextract", "tools/replik/replik", "tools/test/lumo_probe",
              "dpi/liblumo.so.6.1.0"]
    missing = [n for n in needed if not os.path.exists(os.path.join(BIN, n))]
    if missing:
        raise SystemExit(f"not built: {', '.join(missing)}")

    scratch = tempfile.mkdtemp(prefix="docs-examples.")
    os.chmod(scratch, 0o755)
    try:
        readme = os.path.join(SRC, "README.md")
        blocks = sh_blocks(readme)
        if not blocks:
            raise SystemExit("README.md has no sh block")
        line, setup = blocks[0]
        walk, env = set_up_walk(line, setup, checkout_view(scratch), scratch)
        if walk is None:
            print(env)
            print("FAIL: the README's set-up block did not work as written; nothing else was run")
            return 1
        print(f"ok   README.md:{line} (the set-up, twice)")
        failures = run_blocks(readme, blocks[1:], walk, env)
        if failures:
            print("\n".join(failures))
            print("FAIL: the README's walk did not work as written; the pages were not run")
            return 1
        pages = sorted(glob.glob(os.path.join(SRC, "docs", "*.md")))
        if not pages:
            raise SystemExit("no pages under docs/")
        for md in pages:
            failures += run_blocks(md, sh_blocks(md), walk, env)
        if failures:
            print("\n".join(failures))
            print(f"FAIL: {len(failures)} example block(s) did not work as written")
            return 1
        print("all example blocks worked as written")
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
