#!/bin/bash
# A recorder whose input is idle after a few packets keeps most of its 2 GB
# of capture buffers untouched: the memory is prepared a bounded lead ahead
# of where the reader writes, not all at start. The input is a fifo held
# open; the resident size is sampled until it stops growing (or grows past
# the bound), then the fifo is closed and the packets must be on disk.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
STOVIK="${SUITE_BINARY_DIR:-$CHECKOUT/build}/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
[ -x "$STOVIK" ] || { echo "no $STOVIK"; exit 1; }
command -v capinfos >/dev/null || { echo "skipped: needs capinfos"; exit 77; }
avail=$(awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo)
[ "$avail" -gt 3072 ] || { echo "skipped: needs 3 GB of free memory for the default buffers (has $avail MB)"; exit 77; }
source "${SUITE_SOURCE_DIR:-$CHECKOUT}/tests/lab/check.sh"
TMP=$(mktemp -d /var/tmp/stovik_lead_$$_XXXX)
PID=""
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
# Whole ring 2 GB (two buffers); lead and the reader's first step far less.
BOUND_MB=768

mkfifo "$TMP/in"
"$STOVIK" -i "$TMP/in" -o "$TMP/store" -I --dont-change-user >"$TMP/log" 2>&1 &
PID=$!
exec 3>"$TMP/in"
"$PY" - >&3 <<'EOF'
import struct, sys
out = sys.stdout.buffer
out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
for i in range(200):
    frame = bytes.fromhex("020000000002020000000001") + b"\x08\x00" + bytes(50)
    out.write(struct.pack("<IIII", 1700000000, i, len(frame), len(frame)) + frame)
out.flush()
EOF

rss_mb() { awk '/^Rss:/ {print int($2 / 1024)}' "/proc/$PID/smaps_rollup" 2>/dev/null; }
fail=0 last=-1 same=0 peak=0
for _ in $(seq 1 600); do
  kill -0 "$PID" 2>/dev/null || { echo "FAIL recorder exited early"; cat "$TMP/log"; exit 1; }
  rss=$(rss_mb)
  [ -n "$rss" ] || rss=0
  [ "$rss" -gt "$peak" ] && peak=$rss
  [ "$rss" -gt $BOUND_MB ] && break
  # Settled: the same size for 2 s after start-up.
  if [ "$rss" -eq "$last" ] && [ "$rss" -gt 0 ]; then same=$((same + 1)); else same=0; fi
  [ $same -ge 20 ] && break
  last=$rss
  sleep 0.1
done
if [ "$peak" -gt $BOUND_MB ]; then
  echo "FAIL $peak MB resident with an idle input (bound $BOUND_MB MB)"
  fail=1
elif [ $same -lt 20 ]; then
  echo "FAIL resident size never settled ($peak MB)"
  fail=1
fi

exec 3>&-
wait "$PID"
rc=$?
PID=""
[ $rc -eq 0 ] || { echo "FAIL exit status $rc"; fail=1; }
n=$(packets_in_files "$TMP/store")
[ $n -eq 200 ] || { echo "FAIL $n packets recorded, 200 sent"; fail=1; }
[ $fail -eq 0 ] && echo "ok idle input: $peak MB resident, 200 packets recorded" || { tail -20 "$TMP/log"; exit 1; }
