# Shared set-up of the vendor-module tests: paths, a scratch directory, the
# stand-in libraries (tests/lab/standin.sh) and comparisons through tcpdump.
set -euo pipefail
SRC="${SUITE_SOURCE_DIR:?}"
BIN="${SUITE_BINARY_DIR:?}"
PY="${PYTHON:-/usr/bin/python3}"
ORBIXCAP="$BIN/tools/test/orbixcap"
WORK=$(mktemp -d "/tmp/vendor.XXXXXX")
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
source "$SRC/tests/lab/standin.sh"
source "$SRC/tests/lab/check.sh"

on_exit() {
  lab_cleanup
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
lab_init
trap on_exit EXIT

# Bytes of every frame in order (with tcpdump's summary line, which also
# gives the wire length), times in ns, and the number of frames.
frames_of() { tcpdump -r "$1" -t -nn -xx 2>/dev/null; }
times_of() { tcpdump -r "$1" --time-stamp-precision=nano -tt -q 2>/dev/null | cut -d' ' -f1; }
count_of() { { tcpdump -r "$1" -q -t 2>/dev/null || true; } | wc -l; }
# What tcpdump keeps of a file, nanosecond times kept.
tcpdump_keeps() { tcpdump -r "$1" --time-stamp-precision=nano -w "$2" "$3" 2>/dev/null; }

same_frames() { cmp -s <(frames_of "$1") <(frames_of "$2"); }
same_times() { cmp -s <(times_of "$1") <(times_of "$2"); }
# Times with the last digit of the nanoseconds dropped (10 ns adapter ticks).
same_times_10ns() { cmp -s <(times_of "$1" | sed 's/.$//') <(times_of "$2" | sed 's/.$//'); }

# orbixcap with the stand-ins installed; extra arguments as given.
cap() { standin_exec "$BIN" "$ORBIXCAP" "$@"; }

# Starts a background command, waits (up to 15 s) for a line in its log;
# pid in $bg.
start() {
  local log="$1" line="$2"
  shift 2
  "$@" 2>"$log" &
  bg=$!
  for _ in $(seq 1800); do
    grep -q "$line" "$log" 2>/dev/null && return 0
    kill -0 "$bg" 2>/dev/null || break
    sleep 0.05
  done
  cat "$log" >&2
  return 1
}
