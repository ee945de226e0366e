#!/bin/bash
# A test script run by hand, without SUITE_BINARY_DIR and SUITE_SOURCE_DIR,
# tests the checkout it belongs to and that checkout's build/, wherever the
# clone is: the shared set-ups (common.sh, runcheck.py) say so when used, and
# no script under tests/ falls back to a fixed path of its own.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
source "$ROOT/tests/lab/check.sh"

unset SUITE_BINARY_DIR SUITE_SOURCE_DIR
if [ ! -x "$ROOT/build/recorder/stovik" ]; then
  echo "no build/ in this checkout ($ROOT): the defaults have nothing to find"
  exit 77
fi
cd /

got=$(bash -c 'set -u; source "$1/common.sh" defaults; echo "$STOVIK|$SRC"' sh "$HERE")
check "common.sh sourced from /: the recorder and sources of its own checkout ($got)" \
  test "$got" = "$ROOT/build/recorder/stovik|$ROOT"

got=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import runcheck; print(runcheck.STOVIK)' "$HERE")
check "runcheck.py imported from /: the recorder of its own checkout ($got)" \
  test "$got" = "$ROOT/build/recorder/stovik"

# Shell ${SUITE_..._DIR:-/...} and Python get("SUITE_..._DIR", "/...").
fixed=$(grep -rlE 'SUITE_(BINARY|SOURCE)_DIR(:-|", *")/' "$ROOT/tests" --include='*.sh' --include='*.py')
check "no test script defaults to a fixed checkout path: ${fixed:-none}" test -z "$fixed"

exit $fail
