# Shared set-up of the twinsieve tests. After `set -euo pipefail`:
#
#   source "$(dirname "$0")/common.sh" NAME
#
# gives SRC, BIN (twinsieve), PY, a work directory WORK (/tmp/NAME.XXXXXX)
# for ORBIX_RUN_DIR and the test's files, and tests/lab/netns.sh and
# check.sh. At exit the processes in PIDS are ended, the namespaces removed
# and WORK too, unless KEEP_WORK is set.
SRC="${SUITE_SOURCE_DIR:?}"
BIN="$SUITE_BINARY_DIR/tools/twinsieve/twinsieve"
PY="${PYTHON:-/usr/bin/python3}"
WORK=$(mktemp -d "/tmp/$1.XXXXXX")
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
source "$SRC/tests/lab/check.sh"
PIDS=()
on_exit() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  lab_cleanup
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
lab_init
trap on_exit EXIT
