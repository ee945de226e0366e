#!/usr/bin/env bash
# Receive rate of the vendor modules over the stand-ins' interface ports on
# a veth pair, next to the default module and to tcpdump: for each device,
# one orbixcap and one `tcpdump -w /dev/null` on the same interface while
# tcpreplay offers the same frames at each rate. Devices run in turns.
# Prints captured and dropped per device, size and rate.
#
#   bench/capture/vendor_rate.sh [BUILD_DIR] [FRAMES]
#
# Needs root. Uses a network namespace of its own and a private mount
# namespace for the stand-ins, both gone at the end.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
FRAMES=${2:-200000}
ORBIXCAP="$BUILD/tools/test/orbixcap"
WORK=$(mktemp -d /tmp/vendor_rate.XXXXXX)
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
source "$SRC/tests/lab/standin.sh"
lab_init
trap 'lab_cleanup; rm -rf "$WORK"' EXIT
lab_netns ns vrate
lab_veth "$ns" va vb
export FB_STANDIN_PORTS=va NT_STANDIN_ADAPTERS=va

make_frames() {
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import struct, sys
path, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(count):
        ip_len = size - 14
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, ip_len, i & 0xffff, 0, 64, 17, 0,
                         bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
        udp = struct.pack("!HHHH", 1000 + i % 1000, 2000, ip_len - 20, 0)
        body = struct.pack("!I", i).ljust(ip_len - 28, b"\0")
        frame = b"\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00" + ip + udp + body
        f.write(struct.pack("<IIII", 1700000000 + i // 1000000, i % 1000000, len(frame), len(frame)) + frame)
PY
}

printf "%-22s %-6s %-12s %8s %9s %9s %9s %9s %11s\n" device size rate sent captured dropped tcpdump tcpd_drop offered_pps
for size in 64 1514; do
  make_frames "$WORK/f$size.pcap" "$size" "$FRAMES"
  for rate in --pps=100000 --pps=300000 --topspeed; do
    for dev in "va" "fbcard:0:a00" "fbcard:0:a00 --flags 800" "nt:0" "nt:0 --flags 800"; do
      standin_exec "$BUILD" ip netns exec "$ns" "$ORBIXCAP" -i $dev -q -c "$FRAMES" -T 10 2>"$WORK/o.log" &
      o_pid=$!
      ip netns exec "$ns" tcpdump -i va -w /dev/null 2>"$WORK/t.log" &
      t_pid=$!
      for _ in $(seq 200); do
        grep -q '^ready' "$WORK/o.log" && grep -q 'listening on' "$WORK/t.log" && break
        sleep 0.05
      done
      ip netns exec "$ns" tcpreplay -i vb "$rate" "$WORK/f$size.pcap" >"$WORK/r.log" 2>&1
      sent=$(awk '/Successful packets:/ {print $3}' "$WORK/r.log")
      pps=$(awk '/^Rated:/ {print $(NF-1)}' "$WORK/r.log")
      wait "$o_pid" || true
      kill -TERM "$t_pid"
      wait "$t_pid" || true
      read -r o_got o_drop < <(awk '/^captured/ {print $2, $6}' "$WORK/o.log")
      t_got=$(awk '/packets captured/ {print $1}' "$WORK/t.log")
      t_drop=$(awk '/dropped by kernel/ {print $1}' "$WORK/t.log")
      name=${dev/ --flags 800/ chunk}
      [ "$dev" = va ] && name="default (va)"
      printf "%-22s %-6s %-12s %8s %9s %9s %9s %9s %11s\n" "$name" "$size" "${rate#--}" "$sent" "$o_got" "$o_drop" \
        "$t_got" "$t_drop" "$pps"
    done
  done
done
