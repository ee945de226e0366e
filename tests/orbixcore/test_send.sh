# --send puts a pcap's frames on the wire byte for byte (tcpdump on the
# peer as witness); a frame longer than the MTU allows is refused with
# EMSGSIZE.
source "$(dirname "$0")/common.sh"

lab_netns ns send
lab_veth "$ns" va vb
"$PY" "$SRC/tests/fixtures/mkmix.py" "$WORK/mix.pcap" --count 250 --seed 11 >/dev/null

# Started directly (not through a shell function) so that $! is tcpdump itself.
ip netns exec "$ns" tcpdump -i vb -U -s 2048 -B 16384 -w "$WORK/peer.pcap" 2>"$WORK/tcpdump.log" &
tcpdump_pid=$!
for _ in $(seq 1800); do grep -q "listening on" "$WORK/tcpdump.log" 2>/dev/null && break; sleep 0.05; done
lab_exec "$ns" "$ORBIXCAP" -i va --send "$WORK/mix.pcap" >"$WORK/send.out" 2>&1 || { cat "$WORK/send.out"; fail "send"; }
grep -q "^sent 250$" "$WORK/send.out" || fail "send count: $(cat "$WORK/send.out")"
# tcpdump writes each frame as it comes (-U): wait for all of them.
for _ in $(seq 1800); do
  n=$(count_of "$WORK/peer.pcap" 2>/dev/null) || n=0
  [ "${n:-0}" -ge 250 ] && break
  sleep 0.05
done
kill -TERM "$tcpdump_pid"
wait "$tcpdump_pid" || true
same_bytes "$WORK/mix.pcap" "$WORK/peer.pcap" "sent frames"

# One frame of 1600 bytes on a 1500-byte link.
"$PY" - "$WORK/big.pcap" <<'PYEOF'
import struct, sys
frame = bytes(12) + b"\x08\x00" + bytes(1586)
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    f.write(struct.pack("<IIII", 1700000000, 0, len(frame), len(frame)) + frame)
PYEOF
if lab_exec "$ns" "$ORBIXCAP" -i va --send "$WORK/big.pcap" >"$WORK/big.out" 2>&1; then fail "oversize frame sent"; fi
grep -q "Message too long" "$WORK/big.out" || fail "oversize frame: $(cat "$WORK/big.out")"
echo PASS
