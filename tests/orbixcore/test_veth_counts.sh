# Four trafgen senders at top speed on one end of a veth pair, the default
# module (userspace kernel ring) on the other: every frame the device took
# in or dropped on receive (a full backlog queue) is either captured byte
# for byte or counted as dropped, exactly, even when the capture cannot
# keep up.
source "$(dirname "$0")/common.sh"

lab_netns ns cnt
lab_veth "$ns" va vb
cat >"$WORK/frame.cfg" <<'CFG'
{ 0x02,0,0,0,0,0x02, 0x02,0,0,0,0,0x01, 0x08,0x00,
  0x45,0x00,0x00,0x32, 0x12,0x34, 0x00,0x00, 64, 17, 0x00,0x00, 10,0,0,1, 10,0,0,2,
  0x03,0xe8, 0x07,0xd0, 0x00,0x1e, 0x00,0x00, fill(0x5a, 22) }
CFG
rx_packets() {
  echo $(($(lab_exec "$ns" cat /sys/class/net/va/statistics/rx_packets) +
    $(lab_exec "$ns" cat /sys/class/net/va/statistics/rx_dropped)))
}

# Ends 15 s after the last frame: trafgen may be slow to start on a busy machine.
start_capture "$ns" "$WORK/o.log" -i va -q -T 15 -w "$WORK/o.pcap"
o_pid=$!
before=$(rx_packets)
lab_exec "$ns" trafgen -i "$WORK/frame.cfg" -o vb -P 4 -n 200000 --no-sock-mem -Q -C >"$WORK/t.log" 2>&1 ||
  { cat "$WORK/t.log" >&2; fail "trafgen"; }
wait "$o_pid" || fail "orbixcap exited with an error"
carried=$(($(rx_packets) - before))
read -r captured received dropped < <(awk '/^captured/ {print $2, $4, $6}' "$WORK/o.log")
echo "carried $carried captured $captured received $received dropped $dropped"
[ "$carried" -gt 0 ] || fail "nothing carried"
[ "$captured" = "$received" ] || fail "captured $captured, ring says received $received"
[ $((received + dropped)) -eq "$carried" ] ||
  fail "received $received + dropped $dropped != carried $carried"

# Every frame kept is the frame sent, byte for byte.
"$PY" - "$WORK/o.pcap" "$captured" <<'PY' || fail "captured frames differ from the frame sent"
import struct, sys
want = bytes.fromhex("020000000002020000000001080045000032123400004011000"
                     "00a0000010a00000203e807d0001e0000") + b"\x5a" * 22
data = open(sys.argv[1], "rb").read()
off, n, bad = 24, 0, 0
while off + 16 <= len(data):
    caplen, wire = struct.unpack_from("<II", data, off + 8)
    frame = data[off + 16:off + 16 + caplen]
    bad += frame != want or wire != len(want)
    n += 1
    off += 16 + caplen
print("frames", n, "differing", bad)
sys.exit(0 if bad == 0 and n == int(sys.argv[2]) else 1)
PY
echo PASS
