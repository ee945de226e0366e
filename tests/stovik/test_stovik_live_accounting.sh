#!/bin/bash
# Every frame a veth pair carried to the recorder is received or counted as
# dropped, also while the background thread is still preparing the capture
# memory: default buffer memory (2 GB, touched while capture runs) with
# 16 MB files, so that the reader reaches buffers not prepared yet while
# 1,500-byte frames from one trafgen arrive as fast as the pair carries them.
# received + dropped in the recorder's totals = the receiving end's
# rx_packets, in each of two runs; files hold what was received and not
# counted as unstored.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}"
STOVIK="${STOVIK:-$BIN/recorder/stovik}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
[ -x "$STOVIK" ] || { echo "no $STOVIK"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (namespaces)"; exit 77; }
for t in trafgen capinfos; do
  command -v $t >/dev/null || { echo "skipped: needs $t"; exit 77; }
done
avail=$(awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo)
[ "$avail" -gt 4096 ] || { echo "skipped: needs 4 GB of free memory for the default buffers (has $avail MB)"; exit 77; }
source "$SRC/tests/lab/netns.sh"
source "$SRC/tests/lab/check.sh"
source "$SRC/tests/stovik/taken.sh"

TMP=$(mktemp -d /var/tmp/stovik_live_$$_XXXX)
export ORBIX_RUN_DIR="$TMP/run"
cleanup() { lab_cleanup; rm -rf "$TMP"; }
lab_init
trap cleanup EXIT

lab_netns ns live
lab_veth "$ns" va vb
cat >"$TMP/frame.cfg" <<'CFG'
{
  0x02,0x00,0x00,0x00,0x00,0x02, 0x02,0x00,0x00,0x00,0x00,0x01, c16(0x0800),
  0x45,0x00,c16(1486), drnd(2), 0x00,0x00, 64, 17, csumip(14,33),
  10,0,0,1, 10,0,0,2,
  drnd(2), c16(9), c16(1466), c16(0),
  fill(0x55, 1458)
}
CFG
rx_packets() { ip netns exec "$ns" cat /sys/class/net/va/statistics/rx_packets; }

run() { # name, frames
  local name=$1 frames=$2 log="$TMP/$1.log"
  rm -rf "$TMP/s"
  local before after
  before=$(rx_packets)
  ip netns exec "$ns" "$STOVIK" -i va -o "$TMP/s" -p 16 -u root >"$log" 2>&1 &
  local pid=$!
  started() { grep -q 'capture started' "$log" || ! kill -0 $pid 2>/dev/null; }
  wait_until 90 started
  lab_exec "$ns" trafgen -o vb -c "$TMP/frame.cfg" -n "$frames" --cpus 1 -q >/dev/null 2>&1
  after=$(rx_packets)
  local carried=$((after - before)) stored
  # Stopped earlier, the recorder would not have been handed frames still on
  # their way to it; a frame it loses without counting keeps this waiting.
  taken() {
    local got=$(stats_figure $pid Packets) lost=$(stats_figure $pid Dropped)
    [ $((${got:-0} + ${lost:-0})) -ge "$carried" ]
  }
  check "$name: within 180 s the recorder took or dropped all $carried frames" wait_until 180 taken
  kill -INT $pid 2>/dev/null
  wait $pid
  stored=$(packets_in_files "$TMP/s")
  stovik_totals "$log"
  local total=$TOTAL rcvd=$RCVD dropped=$DROPPED no_buffer=$NOT_STORED
  echo "$name: carried $carried, received ${rcvd:-?}, dropped ${dropped:-?}, in files $stored, not stored $no_buffer" \
    "($(grep -c 'still being prepared' "$log") waits for memory)"
  check "$name: totals printed" [ -n "$total" ]
  check "$name: received + dropped = carried by the pair" [ $((${rcvd:-0} + ${dropped:-0})) -eq "$carried" ]
  check "$name: in files + not stored = received" [ $((stored + no_buffer)) -eq "${rcvd:-0}" ]
  [ $fail -eq 0 ] || tail -n 15 "$log"
}

run first 400000
run second 400000
exit $fail
