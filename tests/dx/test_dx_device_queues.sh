#!/bin/bash
# Device queues: `orbixdx fwd` receives on one device queue and sends on
# another, zero-copy between simulated adapters ("dx:A" to "dx:B") and
# copying between plain interfaces (A to B); tcpreplay feeds A's peer and
# tcpdump behind B holds the same frames, also when a backlog of several
# rings lands at once. A cluster whose buffers are smaller than the
# adapter's is refused and frees the channel; a bound channel is refused to
# another process until its holder dies.
source "${SUITE_SOURCE_DIR:?}/tests/dx/common.sh"
dx_setup 16
source "$SRC/tests/lab/netns.sh"
lab_init
trap 'lab_cleanup; dx_cleanup' EXIT

lab_netns ns dq
lab_veth "$ns" qa qap
lab_veth "$ns" qb qbp
export ORBIX_DX_SIM="qa:family=2;qb:family=10,txdesc=64"
ID=$((80000 + $$ % 10000))
"$PY" "$SRC/tests/fixtures/mkmix.py" "$WORK/mix.pcap" --count 300 --seed 7 >/dev/null
bytes_of() { tcpdump -nn -t -xx -r "$1" 2>/dev/null; }
same_bytes() { cmp -s <(bytes_of "$1") <(bytes_of "$2"); }

# forward FROM TO OUT: fwd of 300 frames, tcpdump on qb's peer.
forward() {
  lab_exec "$ns" tcpdump -i qbp -Z root -U -c 300 -w "$3" 2>"$3.td" &
  local td=$!
  DX_PIDS+=("$td")
  for _ in $(seq 1800); do grep -q listening "$3.td" && break; sleep 0.05; done
  timeout 120 ip netns exec "$ns" "$ORBIXDX" fwd --cluster "$ID" --count 300 "$1" "$2" >"$3.fwd" 2>&1 &
  local fw=$!
  DX_PIDS+=("$fw")
  dx_wait_line "$3.fwd" ready "$fw" || return 1
  lab_exec "$ns" tcpreplay -q -t -i qap "$WORK/mix.pcap" >/dev/null 2>&1
  wait "$fw" || return 1
  timeout 30 tail --pid="$td" -f /dev/null || return 1
  grep -qx "received=300 sent=300" "$3.fwd"
}
check "fwd dx:qa to dx:qb" forward dx:qa dx:qb "$WORK/zc.pcap"
check "... tcpdump behind qb holds tcpreplay's frames" same_bytes "$WORK/mix.pcap" "$WORK/zc.pcap"
check "fwd qa to qb (copying device queues)" forward qa qb "$WORK/std.pcap"
check "... tcpdump behind qb holds tcpreplay's frames" same_bytes "$WORK/mix.pcap" "$WORK/std.pcap"

# A backlog of four rings' worth landing at once, as on a loaded machine:
# orbixdx (whose adapter thread reads the wire) is stopped while tcpreplay
# sends 2000 frames at full speed. The adapter holds what finds no free
# descriptor until the queue re-arms, so every frame is forwarded.
"$PY" "$SRC/tests/fixtures/mkmix.py" "$WORK/burst.pcap" --count 2000 --seed 9 >/dev/null
backlog() {
  local f="$1" out="$WORK/backlog$1.pcap"
  lab_veth "$ns" "ba$f" "bap$f"
  lab_veth "$ns" "bb$f" "bbp$f"
  lab_exec "$ns" tcpdump -i "bbp$f" -Z root -U -c 2000 -w "$out" 2>"$out.td" &
  local td=$!
  DX_PIDS+=("$td")
  for _ in $(seq 1800); do grep -q listening "$out.td" && break; sleep 0.05; done
  ORBIX_DX_SIM="ba$f:family=$f;bb$f:family=$f" timeout 60 ip netns exec "$ns" \
    "$ORBIXDX" fwd --cluster "$((ID + 1 + f))" --maxlen 1536 --count 2000 "dx:ba$f" "dx:bb$f" >"$out.fwd" 2>&1 &
  local fw=$!
  DX_PIDS+=("$fw")
  dx_wait_line "$out.fwd" ready "$fw" || return 1
  local me
  me=$(pgrep -P "$fw")  # orbixdx itself, not the timeout around it
  kill -STOP "$me"
  lab_exec "$ns" tcpreplay -q -t -i "bap$f" "$WORK/burst.pcap" >/dev/null 2>&1
  kill -CONT "$me"
  wait "$fw" || { cat "$out.fwd" >&2; return 1; }
  timeout 30 tail --pid="$td" -f /dev/null || return 1
  grep -qx "received=2000 sent=2000" "$out.fwd" && same_bytes "$WORK/burst.pcap" "$out"
}
for f in 0 2 4; do
  check "family $f: a backlog of 2000 frames (four rings) is forwarded whole" backlog "$f"
done

check "cluster buffers below the adapter's are refused" \
  bash -c "! ip netns exec '$ns' '$ORBIXDX' fwd --cluster $ID --maxlen 1024 --count 1 dx:qa dx:qb 2>'$WORK/small.err'"
check "... as 'Socket type not supported'" grep -q "cannot open dx:qa: Socket type not supported" "$WORK/small.err"
check "... and the channel is free again" \
  timeout 60 ip netns exec "$ns" "$ORBIXCAP" -i dx:qa -c 1 -T 0.2 -w "$WORK/free.pcap"

timeout 120 ip netns exec "$ns" "$ORBIXDX" fwd --cluster "$ID" dx:qa dx:qb >"$WORK/hold.fwd" 2>&1 &
HOLDER=$!
DX_PIDS+=("$HOLDER")
dx_wait_line "$WORK/hold.fwd" ready "$HOLDER"
check "a bound channel is refused to another process" \
  bash -c "! ip netns exec '$ns' '$ORBIXCAP' -i dx:qa -c 1 -T 0.2 2>/dev/null"
kill -9 "$(pgrep -P "$HOLDER")"  # orbixdx itself, not the timeout around it
wait "$HOLDER" 2>/dev/null || true
check "... until its holder dies" timeout 60 ip netns exec "$ns" "$ORBIXCAP" -i dx:qa -c 1 -T 0.2 -w "$WORK/after.pcap"

if grep -l "DMA fault" "$WORK"/*.fwd "$WORK"/*.err 2>/dev/null; then check "no DMA fault" false; fi
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; exit 1; }
