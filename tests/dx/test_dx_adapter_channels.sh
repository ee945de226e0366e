#!/bin/bash
# Channels of one simulated adapter: dx:IF@0..3 of a four-channel adapter
# together hold every frame once, each flow on one channel, and received +
# dropped adds up to the frames sent (a frame the adapter dropped, as a
# loaded machine may make it, is missing and counted); channel 4 is refused with the driver's
# message; a queue whose enable bit never follows prints the family's
# timeout; a gigabit adapter without receive timestamps switches them off
# with its message. The adapter's texts are checked as they stand.
source "${SUITE_SOURCE_DIR:?}/tests/orbixcore/common.sh"

lab_netns ns ch
lab_veth "$ns" c0 cp0
lab_veth "$ns" e0 ep0
lab_veth "$ns" h0 hp0
export ORBIX_DX_SIM="c0:family=2,channels=4;e0:family=8,enable=stuck;h0:family=1"
"$PY" "$SRC/tests/fixtures/mkmix.py" "$WORK/mix.pcap" --count 300 --seed 5 >/dev/null

pids=()
for q in 0 1 2 3; do
  # Stops 10 s after its last frame (or after ready, for a channel that
  # gets none): room for the others to open on a loaded machine.
  ip netns exec "$ns" "$ORBIXCAP" -i "dx:c0@$q" -T 10 -w "$WORK/q$q.pcap" 2>"$WORK/q$q.log" &
  pids+=($!)
done
ip netns exec "$ns" "$ORBIXCAP" -i dx:h0 --hwts -c 300 -T 20 -w "$WORK/h.pcap" 2>"$WORK/h.log" &
pids+=($!)
# Named one by one: a glob would miss logs the captures have not made yet.
for log in "$WORK"/q{0,1,2,3}.log "$WORK/h.log"; do
  for _ in $(seq 1800); do grep -qs '^ready' "$log" && break; sleep 0.05; done
  grep -q '^ready' "$log" || { cat "$log" >&2; fail "$log: capture not ready"; }
done
lab_exec "$ns" tcpreplay -q -t -i cp0 "$WORK/mix.pcap" >/dev/null 2>&1 || fail "tcpreplay"
lab_exec "$ns" tcpreplay -q -t -i hp0 "$WORK/mix.pcap" >/dev/null 2>&1 || fail "tcpreplay"
for p in "${pids[@]}"; do wait "$p" || fail "a capture exited with an error"; done

total=0 dropped=0
for q in 0 1 2 3; do
  read -r _ _ _ rcv _ drp <<<"$(grep '^captured' "$WORK/q$q.log")"
  total=$((total + rcv + drp))
  dropped=$((dropped + drp))
done
[ "$total" -eq 300 ] || fail "received + dropped over the channels: $total, sent 300"

"$PY" - "$dropped" "$WORK/mix.pcap" "$WORK"/q?.pcap <<'PY' || fail "channels"
import sys
from collections import Counter
from scapy.all import rdpcap, IP, IPv6, TCP, UDP
dropped = int(sys.argv[1])
sent = rdpcap(sys.argv[2])
got = [rdpcap(f) for f in sys.argv[3:]]
want, have = Counter(bytes(p) for p in sent), Counter(bytes(p) for g in got for p in g)
if have - want:
    sys.exit("frames that were not sent, or held twice")
if sum((want - have).values()) != dropped:
    sys.exit("%d frames missing, %d counted dropped" % (sum((want - have).values()), dropped))
def flow(p):
    ip = p[IP] if IP in p else p[IPv6] if IPv6 in p else None
    if ip is None:
        return None
    l4 = p[TCP] if TCP in p else p[UDP] if UDP in p else None
    return (ip.src, ip.dst, type(l4).__name__, l4.sport if l4 else 0, l4.dport if l4 else 0)
where = {}
for q, g in enumerate(got):
    for p in g:
        k = flow(p)
        if k is not None and where.setdefault(k, q) != q:
            sys.exit("flow %s on channels %d and %d" % (k, where[k], q))
if sum(1 for g in got if len(g)) < 2:
    sys.exit("every frame on one channel: nothing was spread")
PY

ip netns exec "$ns" "$ORBIXCAP" -i dx:c0@4 -c 1 -T 1 >"$WORK/c4.out" 2>"$WORK/c4.err" && fail "channel 4 opened"
grep -qxF "You can't open RX channel 4 (# channels: 4)" "$WORK/c4.out" || fail "channel message: $(cat "$WORK/c4.out")"

ip netns exec "$ns" "$ORBIXCAP" -i dx:e0 -c 1 -T 1 -w "$WORK/e.pcap" 2>"$WORK/e.err" || fail "stuck enable bit: open failed"
grep -qxF "rx ring enable timeout" "$WORK/e.err" || fail "no enable timeout line"

[ "$(grep -cxF '* Hardware timestamp not available - disabling *' "$WORK/h.log")" -eq 1 ] ||
  fail "timestamp message not printed exactly once"
[ "$(count_of "$WORK/h.pcap")" -eq 300 ] || fail "frames lost after the timestamp message"
echo PASS
