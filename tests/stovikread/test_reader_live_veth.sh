#!/bin/bash
# stovik capturing live on one end of a veth pair inside a private network
# namespace: 20,000 frames sent by tcpreplay on the other end at a moderate
# rate are all recorded, byte for byte and in order (compared through tshark).
# On a busy machine the rate is lowered by the load; where the kernel's ring
# still drops frames there (the recorder off the CPU), the frames recorded
# and counted dropped must make the 20,000, those recorded sent ones in order.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
WORK=$(mktemp -d /tmp/stovikread_live_$$_XXXX)
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
TIME_SCALE=$("$PY" "$SRC/tests/lab/timescale.py")
on_exit() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null
  lab_cleanup
  rm -rf "$WORK"
}
lab_init
trap on_exit EXIT
fail() { echo "FAIL: $*" >&2; echo "0 passed, 1 failed"; exit 1; }
[ -x "$BIN" ] || fail "no $BIN"

lab_netns ns rec
lab_veth "$ns" va vb
"$PY" "$SRC/tests/fixtures/mkmix.py" "$WORK/mix.pcap" --count 2000 --seed 11 >/dev/null 2>&1 || fail "mkmix"
mkdir -p "$WORK/out"
ip netns exec "$ns" "$BIN" -i va -o "$WORK/out" -N 5000 -p 16 --dont-change-user > "$WORK/stovik.log" 2>&1 &
pid=$!
deadline=$((SECONDS + 90 * TIME_SCALE))
until grep -q "Packet capture started" "$WORK/stovik.log" || [ $SECONDS -ge $deadline ]; do
  kill -0 "$pid" 2>/dev/null || { cat "$WORK/stovik.log" >&2; fail "stovik did not start"; }
  sleep 0.05
done
grep -q "Packet capture started" "$WORK/stovik.log" || fail "stovik not capturing"
lab_exec "$ns" tcpreplay -q --pps $((20000 / TIME_SCALE)) --loop 10 -i vb "$WORK/mix.pcap" >/dev/null 2>&1 || fail "tcpreplay"
# Stopped before it has read them, stovik counts the frames left in the ring
# as dropped: wait until the ring's statistics (once a second) show them
# all read or dropped.
stat() { awk -v k="$1:" '$1 == k { n = $2 } END { print n + 0 }' "$WORK"/run/stats/"$pid"-* 2>/dev/null; }
all_read() { [ $(($(stat Packets) + $(stat Dropped))) -ge 20000 ]; }
deadline=$((SECONDS + 120 * TIME_SCALE))
until all_read || [ $SECONDS -ge $deadline ]; do sleep 0.1; done
dropped=$(stat Dropped)
kill -INT "$pid"
wait "$pid"; rc=$?
pid=""
[ $rc -eq 0 ] || { tail -20 "$WORK/stovik.log" >&2; fail "stovik exited with $rc"; }
frames() { tshark -r "$1" -x -o 'gui.column.format:"No.","%m"' 2>/dev/null; }
frames "$WORK/mix.pcap" > "$WORK/once.txt"
for _ in $(seq 10); do cat "$WORK/once.txt"; done > "$WORK/want.txt"
find "$WORK/out" -name '*.pcap' | sort | while read -r f; do frames "$f"; done > "$WORK/got.txt"
n=$(find "$WORK/out" -name '*.pcap' | sort | while read -r f; do capinfos -M -c -T "$f" | tail -1 | cut -f2; done | awk '{ s += $1 } END { print s }')
# Where the kernel's ring dropped frames on a busy machine (the recorder off
# the CPU), every frame is still either recorded or counted dropped, and
# those recorded are frames sent, byte for byte and in order.
if [ "$dropped" -gt 0 ] && [ "$TIME_SCALE" -gt 1 ]; then
  [ $((${n:-0} + dropped)) -eq 20000 ] || fail "${n:-0} frames recorded and $dropped dropped of the 20,000 sent"
  "$PY" - "$WORK/want.txt" "$WORK/got.txt" <<'EOF2' || fail "the ${n:-0} frames recorded are not frames sent, in order"
import sys
blocks = lambda p: [b for b in open(p).read().split("\n\n") if b.strip()]
want, got = iter(blocks(sys.argv[1])), blocks(sys.argv[2])
sys.exit(0 if all(any(g == w for w in want) for g in got) else 1)
EOF2
  echo "ok   ${n:-0} frames recorded byte for byte and in order, $dropped counted dropped at load $(cut -d' ' -f1 /proc/loadavg)"
  echo "1 passed, 0 failed"
  exit 0
fi
cmp -s "$WORK/want.txt" "$WORK/got.txt" || { diff "$WORK/want.txt" "$WORK/got.txt" | head -10 >&2; fail "recorded frames differ from the 20,000 sent (got ${n:-?})"; }
echo "ok   20,000 frames recorded byte for byte"
echo "1 passed, 0 failed"
