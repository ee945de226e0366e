# Shared set-up of the recorder's tests. After `set -u`:
#
#   source "$(dirname "$0")/common.sh" NAME
#
# gives BIN, STOVIK (which must be built), PY, SRC, an empty scratch
# directory TMP (/tmp/NAME_...) removed at exit, and tests/lab/check.sh.
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}"
STOVIK="$BIN/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
[ -x "$STOVIK" ] || { echo "no $STOVIK"; exit 1; }
TMP=$(mktemp -d "/tmp/${1}_$$_XXXX")
trap 'rm -rf "$TMP"' EXIT
source "$SRC/tests/lab/check.sh"

# What `tcpdump -nn -tt -x` prints on standard input, one block per record,
# sorted: the records of several files compared as a whole, in any order;
# with --unique, each record once; with --between B E, only those stamped
# in [B, E] (seconds).
sorted_records() { # [--unique] [--between B E]
  "$PY" -c '
import sys
args = sys.argv[1:]
recs, cur = [], []
for line in sys.stdin:
    if not line.startswith("\t") and cur:
        recs.append("".join(cur)); cur = []
    cur.append(line)
if cur: recs.append("".join(cur))
if "--between" in args:
    at = args.index("--between")
    b, e = int(args[at + 1]), int(args[at + 2])
    recs = [r for r in recs if b <= int(r.split(".")[0]) <= e]
sys.stdout.write("".join(sorted(set(recs) if "--unique" in args else recs)))' "$@"
}

# A pcap of COUNT records a second apart from START (default 1700000000);
# record i carries 100 bytes of (FIRST + i) % 256, so each tells its place.
numbered_pcap() { # FILE COUNT [START [FIRST]]
  "$PY" - "$@" <<'PYEOF'
import struct, sys
path, count = sys.argv[1], int(sys.argv[2])
start = int(sys.argv[3]) if len(sys.argv) > 3 else 1700000000
first = int(sys.argv[4]) if len(sys.argv) > 4 else 0
with open(path, 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(count):
        pkt = bytes(12) + b'\x08\x00' + bytes([(first + i) % 256]) * 100
        f.write(struct.pack('<IIII', start + i, 0, len(pkt), len(pkt)) + pkt)
PYEOF
}
