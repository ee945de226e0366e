#!/bin/bash
# "mlx:" rings over the stand-in verbs provider (device mlx5_0 on one end
# of a veth pair), tcpreplay on the other end and tcpdump as the oracle:
# receive in order with exact lengths and times, MAC filtering, filters as
# steering rules or in software, hardware rules and their errors, rules
# from a real redis-server, all channels of an RSS device, and sends.
source "$(dirname "$0")/common.sh"

lab_netns ns mlx
lab_veth "$ns" va vb
lab_exec "$ns" ip link set va address 02:00:00:00:00:02
MAC=02:00:00:00:00:02
"$PY" "$SRC/tests/capture/mkvendor.py" "$WORK/base.pcap" --count 400
# Every fifth frame to another station, so that MAC filtering has something
# to leave out.
"$PY" - "$WORK/base.pcap" "$WORK/v.pcap" <<'PYEOF'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
off, i = 24, 0
while off + 16 <= len(data):
    cap = struct.unpack_from("<I", data, off + 8)[0]
    if i % 5 == 4 and data[off + 16] != 0xff:
        data[off + 16:off + 22] = bytes.fromhex("020000000009")
    off += 16 + cap
    i += 1
open(sys.argv[2], "wb").write(data)
PYEOF
export VERBS_STANDIN_NETDEVS=va LD_LIBRARY_PATH="$BIN/capture/modules/standin/mlx${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export ORBIX_RX_QUEUE_SIZE=4096

# The frames of the replay that FILTER keeps.
replayed() { { tcpdump -r "$WORK/v.pcap" -q -t "$1" 2>/dev/null || true; } | wc -l; }
# capture_replay N orbixcap arguments...: capture what tcpreplay sends on
# vb until the N frames the ring should keep are in (a ring that loses one
# ends 120 s after the last, and its checks fail); tcpdump on va sees the
# same frames.
capture_replay() {
  local want=$1
  shift
  start "$WORK/t.log" "listening on" ip netns exec "$ns" tcpdump -i va -Q in --time-stamp-precision=nano -U -w "$WORK/t.pcap" || return 1
  local t=$bg
  start "$WORK/o.log" "^ready" ip netns exec "$ns" "$ORBIXCAP" -w "$WORK/o.pcap" -c "$want" -T 120 "$@" || { kill "$t"; return 1; }
  local o=$bg
  lab_exec "$ns" tcpreplay -q -i vb --pps 4000 "$WORK/v.pcap" >/dev/null 2>&1
  wait "$o" || true
  for _ in $(seq 1800); do [ "$(count_of "$WORK/t.pcap")" -ge 400 ] && break; sleep 0.05; done
  kill "$t"
  wait "$t" || true
}
stat_line() { grep '^captured ' "$WORK/o.log"; }
steered() { stat_line | awk '{exit !($2 == $4 && $2 > 0)}'; }
keeps() { tcpdump_keeps "$WORK/t.pcap" "$WORK/want.pcap" "$1" && same_frames "$WORK/want.pcap" "$WORK/o.pcap"; }

capture_replay 400 -i mlx:mlx5_0 --promisc
check "promiscuous: every frame in order, lengths without FCS" same_frames "$WORK/t.pcap" "$WORK/o.pcap"
check "promiscuous: all 400" [ "$(count_of "$WORK/o.pcap")" -eq 400 ]
capture_replay 400 -i mlx:mlx5_0 --promisc --flags 20
check "hardware times equal tcpdump's" same_times "$WORK/t.pcap" "$WORK/o.pcap"

ORBIX_RSS=4 capture_replay "$(replayed "ether dst $MAC or ether broadcast")" -i mlx:mlx5_0 --flags 80
check "MAC filtering: exactly the station's and broadcast frames" keeps "ether dst $MAC or ether broadcast"
check "MAC filtering left frames out" [ "$(count_of "$WORK/o.pcap")" -lt 400 ]

for f in "ip host 10.0.0.1" "tcp dst port 80 or udp port 53" "not ip host 10.0.0.1 and not udp port 53"; do
  capture_replay "$(replayed "$f")" -i mlx:mlx5_0 -f "$f"
  check "'$f': tcpdump's frames" keeps "$f"
  check "'$f': steered (received = captured)" steered
done
for f in "ip host 10.0.0.1 and (tcp port 80 or udp port 53)" "tcp port 80 or not ip host 10.0.0.1"; do
  capture_replay "$(replayed "$f")" -i mlx:mlx5_0 --promisc -f "$f"
  check "'$f': tcpdump's frames, in software" keeps "$f"
  [ "${f#*(}" = "$f" ] ||
    check "'$f' says it falls back" grep -q "FIlter not supported by hw rules, falling back to standard bpf" "$WORK/o.log"
done

capture_replay "$(replayed "ip src 10.0.0.1")" -i mlx:mlx5_0 --promisc --default-action 1 --hw-rule 'v4 src=10.0.0.1 action=2' \
  --hw-rule 'v4 sport=80 action=2' --hw-rule 'v0 proto=6 action=2' --hw-rule 'v4 src=10.0.0.3 action=1' \
  --hw-rule 'v4 id=0 src=10.0.0.3 action=2'
check "pass rule on DROP: id 0" grep -q "^hw-rule rc=0 id=0$" "$WORK/o.log"
check "pass rule keeps ip src 10.0.0.1" keeps "ip src 10.0.0.1"
check "rule errors: -9 -8 -2 -4" diff <(grep '^hw-rule' "$WORK/o.log" | tail -4 | cut -d' ' -f2) <(printf 'rc=-9\nrc=-8\nrc=-2\nrc=-4\n')

lab_exec "$ns" redis-server --port 6379 --bind 127.0.0.1 --save '' --appendonly no --daemonize no >"$WORK/redis.log" 2>&1 &
for _ in $(seq 1800); do lab_exec "$ns" redis-cli ping 2>/dev/null | grep -q PONG && break; sleep 0.05; done
lab_exec "$ns" redis-cli RPUSH rules +10.0.0.1 >/dev/null
ORBIX_RUNTIME_MANAGER=rules capture_replay "$(replayed "ip host 10.0.0.1")" -i mlx:mlx5_0 --promisc --default-action 1
check "redis rule +10.0.0.1: keeps ip host 10.0.0.1" keeps "ip host 10.0.0.1"
check "redis list consumed" [ "$(lab_exec "$ns" redis-cli LLEN rules)" = 0 ]

ORBIX_RSS=4 capture_replay 400 -i mlx:mlx5_0 --promisc --all-channels
# The frames of a pcap file as a sorted list, whatever their order.
frame_set() {
  "$PY" -c '
import struct, sys
d = open(sys.argv[1], "rb").read()
off, out = 24, []
while off + 16 <= len(d):
    cap = struct.unpack_from("<I", d, off + 8)[0]
    out.append(d[off + 16:off + 16 + cap].hex())
    off += 16 + cap
print("\n".join(sorted(out)))' "$1"
}
check "all channels: every frame once" cmp -s <(frame_set "$WORK/t.pcap") <(frame_set "$WORK/o.pcap")
check "all channels: 400 frames" [ "$(count_of "$WORK/o.pcap")" -eq 400 ]
check "all channels: several rings carried frames" [ "$(grep -c '^ring [0-9]* captured [1-9]' "$WORK/o.log")" -ge 2 ]
out=$(lab_exec "$ns" "$ORBIXCAP" -i mlx:mlx5_0@3 -c 1 -T 1 2>&1 || true)
check "queue 3 of a one-queue device does not open" grep -q "cannot open mlx:mlx5_0@3" <<<"$out"

"$PY" "$SRC/tests/capture/mkvendor.py" "$WORK/send.pcap" --count 2003 --seed 7
start "$WORK/t.log" "listening on" ip netns exec "$ns" tcpdump -i vb -Q in -U --time-stamp-precision=nano -w "$WORK/peer.pcap"
t=$bg
lab_exec "$ns" "$ORBIXCAP" -i mlx:mlx5_0 --send "$WORK/send.pcap" >"$WORK/send.out" 2>&1 || cat "$WORK/send.out"
for _ in $(seq 1800); do [ "$(count_of "$WORK/peer.pcap")" -ge 2003 ] && break; sleep 0.05; done
kill "$t"
wait "$t" || true
check "--send: sent 2003" grep -q "^sent 2003$" "$WORK/send.out"
check "--send: all on the wire byte for byte" same_frames "$WORK/send.pcap" "$WORK/peer.pcap"
exit $fail
