#!/usr/bin/python3
"""Runs the example commands of README.md and docs/*.md as written.

Convention of the pages: a fenced block opened with ```sh is an example that
needs no live device, hardware or server and runs as written in the
directory of the README's five-minute walk; ```text, ```console, ```c and
bare ``` blocks are not run (live interfaces, adapters, Redis, production
paths, synopses, output samples).

The README's ```sh blocks are run first, in order, in an empty directory
everyone may write into (the programs drop root): they make the sample,
record it and work on the store. The pages' blocks then run in the same
directory, page by page in name order (a copy would not do: a stored file's
back link names the timeline it was linked into, and pkzmanage skips a file
whose back link names another). The
README's ```text set-up block is what this test does itself: PATH holds
the build's programs and test tools, SUITE the checkout, TZ=UTC, and
LUMO_LIB_PATH the built DPI library. Each block runs in bash; any command
or pipeline member that fails fails the block (a writer stopped by SIGPIPE
because `head` or `tcpdump -c N` read enough excepted), and a block that
fails is reported with its text and output.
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


def environment():
    env = dict(os.environ)
    dirs = [os.path.join(BIN, "recorder"), os.path.join(BIN, "tools", "test")]
    dirs += sorted(d for d in glob.glob(os.path.join(BIN, "tools", "*")) if os.path.isdir(d))
    env["PATH"] = ":".join(dirs + [env.get("PATH", "/usr/bin:/bin")])
    env["SUITE"] = SRC
    env["TZ"] = "UTC"
    env["LUMO_LIB_PATH"] = os.path.join(BIN, "dpi", "liblumo.so.6.1.0")
    return env


def run_blocks(md, workdir, env):
    failures = []
    rel = os.path.relpath(md, SRC)
    for line, text in sh_blocks(md):
        t0 = time.monotonic()
        try:
            p = subprocess.run(["bash", "-c", PRELUDE + text + "\nexit 0\n"], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BLOCK_TIMEOUT)
            rc, out = p.returncode, p.stdout.decode(errors="replace")
        except subprocess.TimeoutExpired as e:
            rc, out = "timeout", (e.stdout or b"").decode(errors="replace")
        if rc != 0:
            tail = "\n".join(out.splitlines()[-15:])
            failures.append(f"{rel}:{line}: status {rc}\n--- block\n{text}--- output (end)\n{tail}\n")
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

    env = environment()
    scratch = tempfile.mkdtemp(prefix="docs-examples.")
    os.chmod(scratch, 0o755)
    try:
        walk = os.path.join(scratch, "walk")
        os.mkdir(walk)
        os.chmod(walk, 0o1777)
        failures = run_blocks(os.path.join(SRC, "README.md"), walk, env)
        if failures:
            print("\n".join(failures))
            print("FAIL: the README's walk did not work as written; the pages were not run")
            return 1
        pages = sorted(glob.glob(os.path.join(SRC, "docs", "*.md")))
        if not pages:
            raise SystemExit("no pages under docs/")
        for md in pages:
            if not sh_blocks(md):
                continue
            failures += run_blocks(md, walk, env)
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
