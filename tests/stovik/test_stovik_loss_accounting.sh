#!/bin/bash
# Every frame the device delivered is in a file or in a counter, also when
# the disk cannot keep up: live trafgen traffic on a veth pair, recorded onto
# an ext4 file system on a loop device whose writes a cgroup limits (io.max,
# or blkio.throttle where the io controller is on the legacy hierarchy).
# Frames in files (counted by capinfos) + the device's drops + the frames
# the recorder says it could not store = frames the veth end received.
# A second run records onto a file system too small for the traffic: the
# buffers its writer cannot write are counted as well, and what the device
# delivered until the recorder stopped itself balances.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}"
STOVIK="$BIN/recorder/stovik"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
[ -x "$STOVIK" ] || { echo "no $STOVIK"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (namespaces, loop devices, cgroups)"; exit 77; }
for t in trafgen losetup mkfs.ext4 capinfos tcpdump; do
  command -v $t >/dev/null || { echo "skipped: needs $t"; exit 77; }
done
source "$SRC/tests/lab/netns.sh"
source "$SRC/tests/lab/check.sh"
source "$SRC/tests/stovik/taken.sh"

TMP=$(mktemp -d /var/tmp/stovik_loss_$$_XXXX)
export ORBIX_RUN_DIR="$TMP/run"
LOOP="" CG="" MNT="$TMP/disk"
cleanup() {
  mountpoint -q "$MNT" && umount "$MNT"
  [ -n "$LOOP" ] && losetup -d "$LOOP"
  [ -n "$CG" ] && rmdir "$CG" 2>/dev/null
  lab_cleanup
  rm -rf "$TMP"
}
lab_init
trap cleanup EXIT

# A cgroup limiting writes to the loop device to $2 bytes/s.
make_cgroup() { # loop device, bytes per second
  local dev
  dev=$(lsblk -dno MAJ:MIN "$1" | tr -d ' ')
  local v2=/sys/fs/cgroup v1=/sys/fs/cgroup/blkio
  [ -f /sys/fs/cgroup/unified/cgroup.controllers ] && v2=/sys/fs/cgroup/unified
  if grep -qw io "$v2/cgroup.controllers" 2>/dev/null; then
    grep -qw io "$v2/cgroup.subtree_control" || echo +io >"$v2/cgroup.subtree_control" || return 1
    CG="$v2/stovik_loss_$$"
    mkdir "$CG" && echo "$dev wbps=$2" >"$CG/io.max"
  elif [ -f "$v1/blkio.throttle.write_bps_device" ]; then
    CG="$v1/stovik_loss_$$"
    mkdir "$CG" && echo "$dev $2" >"$CG/blkio.throttle.write_bps_device"
  else
    return 1
  fi
}

lab_netns ns loss
lab_veth "$ns" va vb
cat >"$TMP/frame.cfg" <<'EOF'
{
  0x02,0x00,0x00,0x00,0x00,0x02, 0x02,0x00,0x00,0x00,0x00,0x01, c16(0x0800),
  0x45,0x00,c16(1486), drnd(2), 0x00,0x00, 64, 17, csumip(14,33),
  10,0,0,1, 10,0,0,2,
  drnd(2), c16(9), c16(1466), c16(0),
  fill(0x55, 1458)
}
EOF
rx_packets() { ip netns exec "$ns" cat /sys/class/net/va/statistics/rx_packets; }

# Records FRAMES frames of 1500 bytes from trafgen on a fresh file system of
# SIZE MB (writes limited to BPS bytes/s when given), stops the recorder once
# every frame has reached it (most still waiting for the disk), and checks
# the balance.
run() { # name, fs MB, frames, bytes/s or 0
  local name=$1 size=$2 frames=$3 bps=$4
  mountpoint -q "$MNT" && umount "$MNT"
  [ -n "$LOOP" ] && losetup -d "$LOOP"
  [ -n "$CG" ] && rmdir "$CG" 2>/dev/null
  LOOP="" CG=""
  rm -f "$TMP/fs.img"
  truncate -s "${size}M" "$TMP/fs.img"
  mkfs.ext4 -q -F "$TMP/fs.img" || return 1
  LOOP=$(losetup --find --show "$TMP/fs.img") || return 1
  mkdir -p "$MNT" && mount "$LOOP" "$MNT" || return 1
  local cg_procs=/dev/null
  if [ "$bps" -gt 0 ]; then
    make_cgroup "$LOOP" "$bps" || { echo "skipped: no cgroup write limit on this machine"; exit 77; }
    cg_procs="$CG/cgroup.procs"
  fi
  local before after
  before=$(rx_packets)
  # 2 capture buffers of 8 MB, files of 4 MB: the disk falls behind quickly.
  # Joins the cgroup before entering the namespace, whose own /sys has no
  # cgroup file system; ip then execs the recorder (same process).
  sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$cg_procs" ip netns exec "$ns" \
    "$STOVIK" -i va -o "$MNT/s" -n 1 -m 100000 -p 4 -b 8 -u root >"$TMP/$name.log" 2>&1 &
  local pid=$!
  started() { grep -q 'capture started' "$TMP/$name.log" || ! kill -0 $pid 2>/dev/null; }
  wait_until 90 started
  check "$name: a second tap listens on va" witness_start "$ns" va "$TMP/$name.witness.pcap"
  lab_exec "$ns" trafgen -o vb -c "$TMP/frame.cfg" -n "$frames" --cpus 1 -q >/dev/null 2>&1
  after=$(rx_packets)
  local sent=$((after - before)) stored
  # The disk holds the reader back, so what it took says nothing of what
  # reached it; a second tap does. Once the last frame passed the taps, the
  # recorder's socket holds it, and a publication later its ring has taken
  # it (the socket hands frames over within milliseconds).
  check "$name: within 180 s all $sent frames passed the device's taps" witness_wait "$TMP/$name.witness.pcap" "$sent" 180
  witness_stop "$TMP/$name.witness.pcap"
  stats_republished $pid
  kill -INT $pid 2>/dev/null
  wait $pid
  stored=$(packets_in_files "$MNT/s")
  stovik_totals "$TMP/$name.log"
  local total=$TOTAL dropped=$DROPPED rcvd=$RCVD no_buffer=$NOT_STORED write_lost=$WRITE_LOST
  echo "$name: sent $sent, in files $stored, device drops ${dropped:-?}, without buffer $no_buffer, failed writes $write_lost"
  check "$name: statistics printed" [ -n "$total" ]
  check "$name: in files + not stored = received from the device" [ $((stored + no_buffer + write_lost)) -eq "${rcvd:-0}" ]
  # A recorder that stopped itself (full disk) before the traffic ended was
  # not delivered what came after.
  [ "$name" = full ] ||
    check "$name: in files + counted = sent" [ $((stored + ${dropped:-0} + no_buffer + write_lost)) -eq "$sent" ]
  RUN_STORED=$stored RUN_SENT=$sent RUN_NO_BUFFER=$no_buffer RUN_WRITE_LOST=$write_lost
  [ $fail -eq 0 ] || tail -n 20 "$TMP/$name.log"
}

# 30 MB of frames onto a disk that takes 2 MB/s.
run slow 256 20000 2097152
check "slow: the disk fell behind (some frames not stored)" [ $((RUN_NO_BUFFER)) -gt 0 ]
check "slow: frames were stored" [ "$RUN_STORED" -gt 0 ]

# 30 MB of frames onto a file system with room for a few files.
run full 24 20000 0
check "full: writes failed and were counted" [ $((RUN_WRITE_LOST)) -gt 0 ]
exit $fail
