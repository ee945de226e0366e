#!/bin/bash
# A queue of a cluster made by one process, fed by a second and consumed by
# a third through "dx:<cluster>@<queue>": orbixcap and stovik hold the fed
# frames with their times (tcpdump), one consumer at a time until the first
# one dies by kill -9, a late consumer starts empty, a queue filter keeps
# what tcpdump keeps. The consumer holds the pool of its queue's id, so the
# feeder takes its buffers from pools of its own.
source "${SUITE_SOURCE_DIR:?}/tests/dx/common.sh"
dx_setup 16

ID=$((70000 + $$ % 10000))
"$PY" "$SRC/tests/fixtures/mkmix.py" "$WORK/in.pcap" --count 300 --nano --seed 3 >/dev/null
"$PY" "$SRC/tests/fixtures/mkmix.py" "$WORK/early.pcap" --count 20 --seed 4 >/dev/null
"$PY" - "$WORK/in.pcap" "$WORK/whole.pcap" <<'PY'
# Times on whole seconds (nanoseconds 0) must survive too.
import sys
from scapy.all import rdpcap, wrpcap
p = rdpcap(sys.argv[1])
for i, x in enumerate(p[:10]):
    x.time = 1700000100 + i
wrpcap(sys.argv[2], p[:10], nano=True)
PY

"$ORBIXDX" create --cluster "$ID" --mount "$HUGE/" --buffers 2048 --queue-pool 256:8 --queue-pool 256:8 --pool 10:8 --pool 11:8 --hold \
  > "$WORK/create.log" 2>&1 &
CREATOR=$!
DX_PIDS+=("$CREATOR")
dx_wait_line "$WORK/create.log" ready "$CREATOR" || { echo "0 passed, 1 failed"; exit 1; }
check "cluster file 0600 in the mount" test "$(stat -c %a "$HUGE/orbix_dx_$ID")" = 600
check "a second create of a live id fails" bash -c "! '$ORBIXDX' create --cluster $ID --mount '$HUGE' 2>'$WORK/second.err'"
check "... with its reason" grep -q "Operation not supported" "$WORK/second.err"
check "... and the first cluster still lives" test -e "$HUGE/orbix_dx_$ID"

# capture OUT [ARGS]: a consumer on queue 0 in the background. Consumers
# stop on a packet count, never on idle time, so a slow machine cannot end
# them early; every process has a time limit all the same.
capture() {
  local out="$1"
  shift
  timeout 120 "$ORBIXCAP" -i "dx:$ID@0" -w "$out" "$@" 2>"$out.log" &
  CAP=$!
  DX_PIDS+=("$CAP")
  dx_wait_line "$out.log" ready "$CAP"
}

# A late consumer starts empty: frames fed before it attached are gone.
check "nothing consumes yet" test "$("$ORBIXDX" lockstate --cluster "$ID" --queue 0 --side 0)" = 0
check "feed before any consumer" timeout 60 "$ORBIXDX" feed --cluster "$ID" --queue 0 --pool 10 "$WORK/early.pcap"
capture "$WORK/out.pcap" -c 300
check "the consumer's side is taken" test "$("$ORBIXDX" lockstate --cluster "$ID" --queue 0 --side 0)" = 1
check "the producer's side is free" test "$("$ORBIXDX" lockstate --cluster "$ID" --queue 0 --side 1)" = 0
check "a second consumer is refused" bash -c "! '$ORBIXCAP' -i dx:$ID@0 -T 1 2>'$WORK/refused.log'"
timeout 60 "$ORBIXDX" feed --cluster "$ID" --queue 0 --pool 10 "$WORK/in.pcap" > "$WORK/feed.log" || true
check "feed reports every frame" grep -qx "sent=300" "$WORK/feed.log"
wait "$CAP" || true
check "orbixcap holds the fed frames with their times, not the early ones" same_frames "$WORK/in.pcap" "$WORK/out.pcap"

# One consumer until it dies, whatever way it dies.
capture "$WORK/killed.pcap"
check "busy while the first consumer lives" bash -c "! '$ORBIXCAP' -i dx:$ID@0 -T 1 2>/dev/null"
kill -9 "$(pgrep -P "$CAP")"  # orbixcap itself, not the timeout around it
wait "$CAP" 2>/dev/null || true
capture "$WORK/whole-out.pcap" -c 10
timeout 60 "$ORBIXDX" feed --cluster "$ID" --queue 0 --pool 10 "$WORK/whole.pcap" >/dev/null
wait "$CAP" || true
check "after kill -9 a new consumer gets its place" same_frames "$WORK/whole.pcap" "$WORK/whole-out.pcap"

# A queue filter keeps what tcpdump keeps.
FILTER="tcp or (udp and port 53)"
tcpdump --time-stamp-precision nano -r "$WORK/in.pcap" -w "$WORK/want-filtered.pcap" "$FILTER" 2>/dev/null
capture "$WORK/filtered.pcap" -c "$(count_of "$WORK/want-filtered.pcap")" -f "$FILTER"
timeout 60 "$ORBIXDX" feed --cluster "$ID" --queue 0 --pool 10 "$WORK/in.pcap" >/dev/null
wait "$CAP" || true
check "the queue filter keeps what tcpdump keeps" same_frames "$WORK/want-filtered.pcap" "$WORK/filtered.pcap"

# The recorder reads the same queue ring.
if [ -x "$STOVIK" ]; then
  mkdir -p "$WORK/store"
  timeout 120 "$STOVIK" -i "dx:$ID@1" -o "$WORK/store" -d -p 16 --dont-change-user > "$WORK/stovik.log" 2>&1 &
  REC=$!
  DX_PIDS+=("$REC")
  dx_wait_line "$WORK/stovik.log" ".*Packet capture started" "$REC" || true
  timeout 60 "$ORBIXDX" feed --cluster "$ID" --queue 1 --pool 11 "$WORK/in.pcap" >/dev/null || true
  # Stop once its published statistics count every packet.
  for _ in $(seq 900); do
    grep -qx "Packets: *300" "$ORBIX_RUN_DIR"/stats/*-"$ID@1".* 2>/dev/null && break
    sleep 0.1
  done
  kill -INT "$REC"
  wait "$REC" || true
  mergecap -F nsecpcap -w "$WORK/recorded.pcap" $(find "$WORK/store" -name '*.pcap' | sort) 2>/dev/null || true
  check "stovik -i dx:ID@Q records the fed frames with their times" same_frames "$WORK/in.pcap" "$WORK/recorded.pcap"
fi

kill -TERM "$CREATOR"
wait "$CREATOR" || true
check "the cluster file goes with its last user" test ! -e "$HUGE/orbix_dx_$ID"
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; exit 1; }
