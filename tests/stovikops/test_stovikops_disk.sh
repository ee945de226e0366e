#!/bin/bash
# stovik storage upkeep end to end, on small tmpfs volumes in a private mount
# namespace: a 64 MB disk limit under 200 MB of traffic (never exceeded, the
# newest files kept whole and contiguous with their indexes and timeline
# links), the oldest-first order across a restart, shares of volumes, and the
# archiver moving files out of a running recorder fed through a veth pair.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
GEN="$SRC/tests/stovikops/seqtraffic.py"
[ -x "$BIN" ] || { echo "no $BIN"; exit 1; }
if [ "$(id -u)" -ne 0 ]; then echo "skip: needs root for tmpfs mounts"; exit 77; fi
if [ -z "${STOVIKOPS_PRIVATE_MOUNTS:-}" ]; then
  exec unshare -m --propagation private env STOVIKOPS_PRIVATE_MOUNTS=1 "$0" "$@"
fi
TMP=$(mktemp -d /tmp/stovikops_disk_$$_XXXX)
export ORBIX_RUN_DIR="$TMP/run"
source "$SRC/tests/lab/netns.sh"
lab_init
cleanup() {
  [ -n "${SPID:-}" ] && kill "$SPID" 2> /dev/null
  lab_cleanup
  for m in "$TMP"/vol*; do umount -l "$m" 2> /dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT
[ -n "${KEEP:-}" ] && trap - EXIT
source "$SRC/tests/lab/check.sh"
volume() { mkdir -p "$TMP/$1" && mount -t tmpfs -o "size=$2" "skops$$$1" "$TMP/$1"; }
stored_bytes() { find "$1" -type f 2> /dev/null -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }
dangling_links() { find "$1" -xtype l | wc -l; }

volume vol 96m
S="$TMP/vol/s"
LIMIT=$((64 * 1024 * 1024))
NOW=$(date +%s)

# 200 MB of traffic through 4 MB files under a 64 MB limit.
count1=$("$PY" "$GEN" make "$TMP/t1.pcap" --mb 200 --start $((NOW - 3600)) --first 0)
( max=0; while [ ! -e "$TMP/stop" ]; do b=$(stored_bytes "$TMP/vol"); [ "$b" -gt "$max" ] && max=$b; echo $max > "$TMP/max"; sleep 0.01; done ) &
SAMPLER=$!
"$BIN" -i "$TMP/t1.pcap" -o "$S" -p 4 --disk-limit 64 -I -A "$TMP/tl" --notify-journal "$TMP/journal" \
  --dont-change-user -v --trace-log "$TMP/run1.log" > "$TMP/run1.out" 2>&1
rc=$?
touch "$TMP/stop"; wait $SAMPLER
check "first run ends at the end of its file (rc $rc)" [ $rc -eq 0 ]
check "limit line" grep -q "Storage $S limit set to 0.06 GB" "$TMP/run1.log"
check "storage never above 64 MB (peak $(cat "$TMP/max"))" [ "$(cat "$TMP/max")" -le $LIMIT ]
check "storage below 64 MB at the end" [ "$(stored_bytes "$TMP/vol")" -le $LIMIT ]

# What is left is the newest files in file order, whole, contiguous up to the
# last packet, each with its index and two timeline links.
verify_store() { # total packets sent so far
  local journal_paths kept n
  journal_paths=$("$PY" "$GEN" journal "$TMP/journal" | awk '{print $2}')
  kept=$(find "$S" -name '*.pcap' | sort)
  n=$(echo "$kept" | grep -c .)
  [ "$n" -ge 3 ] || { echo "  only $n files kept"; return 1; }
  [ "$(echo "$journal_paths" | tail -n "$n")" = "$kept" ] || { echo "  kept files are not the newest"; return 1; }
  "$PY" "$GEN" seqs $kept > "$TMP/seqs" || return 1
  awk -v total="$1" 'NR > 1 && $2 != prev + 1 {print "  gap before " $1; bad = 1} {prev = $3}
      END {if (prev != total - 1) {print "  last packet " prev " of " total; bad = 1}; exit bad}' "$TMP/seqs" || return 1
  for f in $kept; do [ -s "$f.idx" ] || { echo "  no index for $f"; return 1; }; done
  [ "$(find "$TMP/tl" -type l | wc -l)" -eq $((2 * n)) ] || { echo "  $(find "$TMP/tl" -type l | wc -l) links for $n files"; return 1; }
  [ "$(dangling_links "$TMP/tl")" -eq 0 ] || { echo "  dangling timeline links"; return 1; }
  [ "$(find "$S" -name '*.idx' | wc -l)" -eq "$n" ] || { echo "  stray indexes"; return 1; }
}
check "newest files kept, contiguous, indexed and linked" verify_store "$count1"
check "oldest files were deleted" grep -q "\] - $S/" "$TMP/run1.log"

# A restart scans what is stored and goes on deleting the oldest first.
count2=$("$PY" "$GEN" make "$TMP/t2.pcap" --mb 40 --start $((NOW - 1800)) --first "$count1")
"$BIN" -i "$TMP/t2.pcap" -o "$S" -p 4 --disk-limit 64 -I -A "$TMP/tl" --notify-journal "$TMP/journal" \
  --dont-change-user -v --trace-log "$TMP/run2.log" > "$TMP/run2.out" 2>&1
rc=$?
check "second run ends (rc $rc)" [ $rc -eq 0 ]
check "existing recordings scanned at start" grep -q "Storage $S: 0.0[0-9] GB in use" "$TMP/run2.log"
check "store after the restart" verify_store $((count1 + count2))
check "first-run files deleted by the second run" grep -q "\] - $S/$(basename "$(dirname "$(find "$S" -name '*.pcap' | sort | head -1)")")" "$TMP/run2.log"
check "storage below 64 MB after the restart" [ "$(stored_bytes "$TMP/vol")" -le $LIMIT ]

# Shares: two directories on one volume split its half.
volume vola 100m
"$BIN" -e 4 -o "$TMP/vola/x" -o "$TMP/vola/y" --disk-limit 50% -p 4 --dont-change-user -v \
  --trace-log "$TMP/share.log" > /dev/null 2>&1 &
SPID=$!
wait_until 90 grep -q "vola/y limit set" "$TMP/share.log" 2> /dev/null
kill -INT $SPID; wait $SPID; SPID=
check "shared volume: each gets a quarter" grep -q "Storage $TMP/vola/y limit set to 0.02 GB, total volume size is 0.10 GB" "$TMP/share.log"
"$BIN" -e 4 -o "$TMP/vola/x" --disk-limit 20 -p 8 --dont-change-user --trace-log "$TMP/small.log" > /dev/null 2>&1
rc=$?
check "limit below the room a file needs is refused (rc $rc)" [ $rc -eq 1 ]
check "misconfiguration line" grep -q "Misconfiguration: disk limit of $TMP/vola/x" "$TMP/small.log"

# Archiving from a running recorder: traffic through a veth pair.
if lab_netns NS arch 2> /dev/null && lab_veth "$NS" skA skB; then
  volume volb 96m
  "$PY" "$GEN" make "$TMP/t3.pcap" --mb 30 --start "$NOW" --first 0 > /dev/null
  # Started directly, so that the signals below reach the recorder itself.
  ip netns exec "$NS" "$BIN" -i skB -o "$TMP/volb/s" -p 4 --disk-limit 64 -I -A "$TMP/tl3" -O "$TMP/arch" \
    --notify-journal "$TMP/journal3" --dont-change-user -v --trace-log "$TMP/run3.log" > "$TMP/run3.out" 2>&1 &
  SPID=$!
  check "live recorder started" wait_until 90 grep -q "Packet capture started" "$TMP/run3.log" 2> /dev/null
  rx_skB() { lab_exec "$NS" cat /sys/class/net/skB/statistics/rx_packets; }
  before=$(rx_skB)
  lab_exec "$NS" tcpreplay -q -i skA --mbps 400 "$TMP/t3.pcap" > /dev/null 2>&1
  carried=$(($(rx_skB) - before))
  # A frame the reader takes after the cut would open a file that is never
  # closed, so the cut waits for the last one.
  taken() {
    local got lost
    got=$(cat "$ORBIX_RUN_DIR"/stats/"$SPID"-* 2> /dev/null | awk '$1 == "Packets:" {print $2}')
    lost=$(cat "$ORBIX_RUN_DIR"/stats/"$SPID"-* 2> /dev/null | awk '$1 == "Dropped:" {print $2}')
    [ $((${got:-0} + ${lost:-0})) -ge "$carried" ]
  }
  check "the recorder took all $carried frames" wait_until 120 taken
  kill -USR1 $SPID # closes the current file
  all_archived() {
    [ "$(find "$TMP/arch" -name '*.pcap' 2> /dev/null | wc -l)" -gt 0 ] &&
      [ "$(find "$TMP/volb/s" -name '*.pcap' | wc -l)" -eq 0 ]
  }
  check "every file archived once the last is closed" wait_until 120 all_archived
  kill -INT $SPID; wait $SPID; SPID=
  archived=$(find "$TMP/arch" -name '*.pcap' | sort)
  n=$(echo "$archived" | grep -c .)
  check "files archived ($n)" [ "$n" -ge 2 ]
  check "archived files leave the store" [ "$(find "$TMP/volb/s" -name '*.pcap' | wc -l)" -eq 0 ]
  ok_idx=1; for f in $archived; do [ -s "$f.idx" ] || ok_idx=0; done
  check "indexes moved with their files" [ $ok_idx -eq 1 ]
  check "no dangling timeline links after archiving" [ "$(dangling_links "$TMP/tl3")" -eq 0 ]
  check "archived files were announced under their stored path first" \
    bash -c "'$PY' '$GEN' journal '$TMP/journal3' | awk '{print \$2}' | grep -q '^$TMP/volb/s/'"
  check "archived packets readable by tcpdump" bash -c "tcpdump -r $(echo "$archived" | head -1) -c 1 -nn udp 2> /dev/null | grep -q 'UDP, length 1400'"
else
  echo "skip archiving: no network namespace"
fi

exit $fail
