# Shared set-up of the recorder's tests. After `set -u`:
#
#   source "$(dirname "$0")/common.sh" NAME
#
# gives BIN, STOVIK (which must be built), PY, SRC, an empty scratch
# directory TMP (/tmp/NAME_...) removed at exit, and tests/lab/check.sh.
BIN="${SUITE_BINARY_DIR:-/work/main/build}"
STOVIK="$BIN/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-/work/main}"
[ -x "$STOVIK" ] || { echo "no $STOVIK"; exit 1; }
TMP=$(mktemp -d "/tmp/${1}_$$_XXXX")
trap 'rm -rf "$TMP"' EXIT
source "$SRC/tests/lab/check.sh"

# What `tcpdump -nn -tt -x` prints on standard input, one block per record,
# sorted: the records of several files compared as a whole, in any order;
# with --unique, each record once.
sorted_records() {
  "$PY" -c '
import sys
recs, cur = [], []
for line in sys.stdin:
    if not line.startswith("\t") and cur:
        recs.append("".join(cur)); cur = []
    cur.append(line)
if cur: recs.append("".join(cur))
sys.stdout.write("".join(sorted(set(recs) if "--unique" in sys.argv[1:] else recs)))' "$@"
}
