#!/bin/bash
# twinsieve between two live veth devices ends on one SIGINT or SIGTERM,
# whenever it comes. Started as a shell starts a background job (SIGINT
# ignored), each of several starts is signalled once, at a point the test
# chooses: as soon as it has said its welcome (the devices are still being
# opened), or once it has forwarded packets. Every run must end by itself
# with status 0, "Leaving..." and its statistics; a hang ends under timeout
# and fails.
set -euo pipefail
source "$(dirname "$0")/common.sh" twinsieve_sig

lab_netns ns tsig
lab_veth "$ns" sgA sgB
lab_veth "$ns" sgC sgD
# Frames into sgA for as long as the test runs.
lab_exec "$ns" "$PY" -c '
import socket, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("sgB", 0))
frame = b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x01" + b"\x88\xb5" + bytes(50)
while True:
    s.send(frame)
    time.sleep(0.002)
' &
PIDS+=($!)

# run N POINT SIGNAL: start twinsieve with SIGINT ignored, wait for POINT,
# send SIGNAL once, and check that the run ends cleanly.
run() {
  local n="$1" point="$2" sig="$3" out="$WORK/$1"
  # SIGINT is ignored inside timeout, which would reset it for its child.
  ip netns exec "$ns" timeout -k 5 30 sh -c 'trap "" INT; exec "$0" -i sgA -o sgC' "$BIN" \
    >"$out.stdout" 2>"$out.stderr" &
  local tpid=$!
  local pid=""
  # The child of timeout becomes twinsieve (exec). The signal goes only
  # once the point is reached: a run that never gets there fails here,
  # and timeout ends it.
  check "start $n: twinsieve runs" wait_until 20 eval 'pid=$(pgrep -P '"$tpid"' || true); [ -n "$pid" ]'
  case "$point" in
    welcome) check "start $n: welcome said before $sig" wait_until 20 grep -q '^Welcome to twinsieve' "$out.stdout" ;;
    forwarding) check "start $n: packets forwarded before $sig" wait_until 20 grep -q "^Absolute Stats: [1-9]" "$out.stderr" ;;
  esac
  [ -n "$pid" ] && kill "-$sig" "$pid" 2>/dev/null
  local rc=0
  wait "$tpid" || rc=$?
  check "start $n, $sig at $point: ends with status 0 (not $rc)" [ "$rc" = 0 ]
  check "start $n: one \"Leaving...\" and the statistics" \
    eval '[ "$(grep -c "^Leaving...$" "'"$out.stderr"'")" = 1 ] && grep -q "^Absolute Stats: " "'"$out.stderr"'"'
}

n=0
for point in welcome forwarding; do
  for sig in INT TERM INT TERM INT; do
    n=$((n + 1))
    run "$n" "$point" "$sig"
  done
done

[ "$fail" = 0 ] || { for f in "$WORK"/*.stdout "$WORK"/*.stderr; do echo "== $f"; cat "$f"; done; } >&2
exit $fail
