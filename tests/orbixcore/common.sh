# Shared set-up of the capture-core integration tests: paths, a private
# scratch directory, and comparisons through tshark.
set -euo pipefail
SRC="${SUITE_SOURCE_DIR:?}"
BIN="${SUITE_BINARY_DIR:?}"
PY="${PYTHON:-/usr/bin/python3}"
ORBIXCAP="$BIN/tools/test/orbixcap"
WORK=$(mktemp -d "/tmp/orbixcore.XXXXXX")
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
# How many times longer than on a quiet machine things may take here
# (tests/lab/timescale.py): idle timers that end a capture are scaled by it.
TIME_SCALE=$("$PY" "$SRC/tests/lab/timescale.py")

on_exit() {
  lab_cleanup
  rm -rf "$WORK"
}
lab_init
trap on_exit EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Bytes of every frame, in order, without times.
hexdump_of() { tshark -r "$1" -x -o 'gui.column.format:"No.","%m"' 2>/dev/null; }
# Time, wire length and captured length of every frame.
listing_of() { tshark -r "$1" -T fields -e frame.time_epoch -e frame.len -e frame.cap_len 2>/dev/null; }
# Wire length and captured length only (live captures have their own times).
lengths_of() { tshark -r "$1" -T fields -e frame.len -e frame.cap_len 2>/dev/null; }
count_of() { { tshark -r "$1" 2>/dev/null || true; } | wc -l; }

same_bytes() {
  local a="$1" b="$2" what="$3"
  if ! cmp -s <(hexdump_of "$a") <(hexdump_of "$b"); then
    { diff <(hexdump_of "$a") <(hexdump_of "$b") || true; } | head -20 >&2 || true
    fail "$what: frames differ"
  fi
}

# Starts orbixcap in the background with the given arguments, waits until
# its ring is enabled; the process id is left in $!.
start_capture() {
  local ns="$1" log="$2"
  shift 2
  ip netns exec "$ns" "$ORBIXCAP" "$@" 2>"$log" &
  local pid=$!
  for _ in $(seq 1800); do
    grep -q '^ready' "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; fail "orbixcap $* did not start"; }
    sleep 0.05
  done
  fail "orbixcap $* not ready"
}
