# Frames the interface drops before any socket sees them are counted as
# dropped, by the default module and by an adapter ring over the simulated
# adapter: the sending end of a veth pair takes frames over the capturing
# end's MTU, which the capturing end drops on receive (its rx_dropped, the
# same counter a full backlog queue raises). Whatever the veth handed over
# is either captured or counted.
source "$(dirname "$0")/common.sh"

lab_netns ns ifd
export ORBIX_DX_SIM="xa:family=2"

# 600 frames: every third one 1600 bytes, over the capturing end's MTU of 1500.
"$PY" - "$WORK/mix.pcap" <<'PY'
import struct, sys
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(600):
        size = 1600 if i % 3 == 2 else 64
        frame = b"\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x88\xb5" + struct.pack("!I", i).ljust(size - 14, b"\0")
        f.write(struct.pack("<IIII", 1700000000, i, len(frame), len(frame)) + frame)
PY
counter() { lab_exec "$ns" cat "/sys/class/net/$1/statistics/$2"; }

# capture device, its veth end, the sending end
for c in "va va vb" "dx:xa xa xb"; do
  read -r dev a b <<<"$c"
  lab_veth "$ns" "$a" "$b"
  lab_exec "$ns" ip link set "$b" mtu 2000
  # It ends when idle: the sender below may be slow to start on a busy
  # machine.
  start_capture "$ns" "$WORK/o.log" -i "$dev" -q -T $((3 * TIME_SCALE)) -w "$WORK/o.pcap"
  o_pid=$!
  tx0=$(counter "$b" tx_packets)
  txd0=$(counter "$b" tx_dropped)
  # One send each (tcpreplay would retry a frame the veth refuses forever).
  lab_exec "$ns" "$PY" - "$b" "$WORK/mix.pcap" <<'PY' || fail "sender"
import socket, struct, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
data = open(sys.argv[2], "rb").read()
off = 24
while off + 16 <= len(data):
    n = struct.unpack_from("<I", data, off + 8)[0]
    try:
        s.send(data[off + 16:off + 16 + n])
    except OSError:
        pass  # refused by the veth: counted in its tx_dropped
    off += 16 + n
PY
  wait "$o_pid" || fail "$dev: orbixcap exited with an error"
  handed=$(($(counter "$b" tx_packets) - tx0 + $(counter "$b" tx_dropped) - txd0))
  read -r captured received dropped < <(awk '/^captured/ {print $2, $4, $6}' "$WORK/o.log")
  echo "$dev: handed $handed captured $captured received $received dropped $dropped"
  [ "$handed" -eq 600 ] || fail "$dev: the veth handed over $handed of 600 frames"
  [ "$dropped" -ge 200 ] || fail "$dev: only $dropped dropped counted: the 200 frames over the MTU were lost uncounted"
  [ $((received + dropped)) -eq "$handed" ] || fail "$dev: received $received + dropped $dropped != handed $handed"
  # What was kept is what tshark finds in the file: the small frames.
  [ "$(count_of "$WORK/o.pcap")" -eq "$captured" ] || fail "$dev: file holds $(count_of "$WORK/o.pcap"), captured $captured"
  [ -z "$(tshark -r "$WORK/o.pcap" -Y 'frame.len != 64' 2>/dev/null)" ] || fail "$dev: a frame over the MTU was captured"
done
echo PASS
