#!/bin/bash
# "fbcard:" and "nt:" rings on an interface port of the stand-ins, on a
# veth pair in a private network namespace with tcpreplay on the peer:
# packet, chunk and segment receive get the frames in order with the times
# a concurrent tcpdump sees; --send puts a pcap on the wire byte for byte;
# a drop flow offloaded for one TCP conversation removes exactly its frames.
source "$(dirname "$0")/common.sh"

lab_netns ns live
lab_veth "$ns" va vb
"$PY" "$SRC/tests/capture/mkvendor.py" "$WORK/v.pcap" --count 400
export FB_STANDIN_PORTS=va NT_STANDIN_ADAPTERS=va

# count, dev, extra orbixcap arguments...: capture what tcpreplay sends on
# vb until the frames expected have come. The idle end is only an outer
# bound for a lost frame: a loaded machine may start tcpreplay late.
capture_replay() {
  local count="$1" dev="$2"
  shift 2
  start "$WORK/o.log" '^ready' standin_exec "$BIN" ip netns exec "$ns" "$ORBIXCAP" -i "$dev" -w "$WORK/o.pcap" -c "$count" -T 120 "$@"
  local o=$bg
  start "$WORK/t.log" 'listening on' ip netns exec "$ns" tcpdump -i va --time-stamp-precision=nano -U -w "$WORK/t.pcap"
  local t=$bg
  lab_exec "$ns" tcpreplay -q -i vb --pps 4000 "$WORK/v.pcap" >/dev/null 2>&1
  wait "$o" || true
  # tcpdump writes what it has read; give it the time to read it all.
  local n
  n=$(count_of "$WORK/o.pcap")
  for _ in $(seq 1800); do [ "$(count_of "$WORK/t.pcap")" -ge "$n" ] && break; sleep 0.05; done
  kill "$t"
  wait "$t" || true
}

for run in "fbcard:0:a00" "fbcard:0:a00 --flags 800" "nt:0" "nt:0 --flags 800"; do
  capture_replay 400 $run
  check "$run: the frames tcpdump saw, in order" same_frames "$WORK/t.pcap" "$WORK/o.pcap"
  check "$run: every frame sent" [ "$(count_of "$WORK/o.pcap")" -ge 400 ]
  check "$run: the times tcpdump saw" same_times "$WORK/t.pcap" "$WORK/o.pcap"
done

for dev in fbcard:0:0 nt:0; do
  start "$WORK/t.log" 'listening on' ip netns exec "$ns" tcpdump -i vb -U --time-stamp-precision=nano -w "$WORK/peer.pcap"
  t=$bg
  standin_exec "$BIN" ip netns exec "$ns" "$ORBIXCAP" -i "$dev" --send "$WORK/v.pcap" >"$WORK/send.out" 2>&1 || cat "$WORK/send.out"
  for _ in $(seq 1800); do [ "$(count_of "$WORK/peer.pcap")" -ge 400 ] && break; sleep 0.05; done
  kill "$t"
  wait "$t" || true
  check "$dev --send: sent 400" grep -q "^sent 400$" "$WORK/send.out"
  check "$dev --send: the peer gets the pcap byte for byte" same_frames "$WORK/v.pcap" "$WORK/peer.pcap"
done

# A drop flow for 10.0.0.1:1234 <-> 10.0.0.2:80 over TCP, both ways.
conversation='tcp and host 10.0.0.1 and host 10.0.0.2 and port 1234 and port 80'
kept=$(tcpdump -r "$WORK/v.pcap" -nn "not ($conversation)" 2>/dev/null | wc -l)
capture_replay "$kept" nt:0 --flags 20000 --hw-rule 'src=10.0.0.1 dst=10.0.0.2 sport=1234 dport=80 proto=6 action=0'
check "flow rule accepted" grep -q "^hw-rule rc=0 id=65535$" "$WORK/o.log"
tcpdump -r "$WORK/t.pcap" --time-stamp-precision=nano -w "$WORK/want.pcap" \
  "not ($conversation)" 2>/dev/null
check "the conversation's frames are gone, all others kept" same_frames "$WORK/want.pcap" "$WORK/o.pcap"
check "the conversation had frames" [ "$(count_of "$WORK/want.pcap")" -lt "$(count_of "$WORK/t.pcap")" ]
exit $fail
