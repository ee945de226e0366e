#!/bin/bash
# Does deleting under a disk limit stall capture? stovik records traffic
# faster than it can be kept (a pcap file read at full speed, then a veth
# pair fed by tcpreplay at top speed) into a tmpfs store, once with room to
# spare and once under a limit that deletes a file before every file.
# Prints, per run: files, deletions, the reader's longest wait for a free
# buffer (spin loops of 1 us naps; ~timer slack + 1 us each) and drops.
# Usage (root): disk_limit_bench.sh [BUILD_DIR] [SIZE_MB]
set -u
# The build of the checkout this script lies in, unless named.
BUILD="${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
SIZE_MB="${2:-400}"
BIN="$BUILD/recorder/stovik"
GEN="$(cd "$(dirname "$0")/../.." && pwd)/tests/stovikops/seqtraffic.py"
[ -x "$BIN" ] || { echo "no $BIN"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 1; }
if [ -z "${STOVIKOPS_PRIVATE_MOUNTS:-}" ]; then
  exec unshare -m --propagation private env STOVIKOPS_PRIVATE_MOUNTS=1 "$0" "$@"
fi
WORK=$(mktemp -d /tmp/stovikops_bench_XXXX)
NS="skbench$$"
trap 'ip netns del $NS 2> /dev/null; umount -l "$WORK/vol" 2> /dev/null; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/vol"
mount -t tmpfs -o size=$((SIZE_MB + 200))m skbench "$WORK/vol"
/usr/bin/python3 "$GEN" make "$WORK/t.pcap" --mb "$SIZE_MB" --start $(($(date +%s) - 600)) > /dev/null
slack_us=$(( $(cat /proc/self/timerslack_ns) / 1000 + 1 ))

report() { # label, log, events
  local files deletions max total drops
  files=$(grep -c '\] + ' "$2")
  deletions=$(grep -c '\] - ' "$2")
  max=$(grep -o 'too slow on [^:]*: [0-9]* spin' "$3" 2> /dev/null | awk '{print $(NF-1)}' | sort -n | tail -1)
  total=$(grep -o 'too slow on [^:]*: [0-9]* spin' "$3" 2> /dev/null | awk '{s += $(NF-1)} END {print s + 0}')
  drops=$(grep -o 'pkts filtered/[0-9]* pkts dropped' "$2" | tail -1 | grep -o '/[0-9]*' | tr -d /)
  printf '%-34s files %4d  deletions %4d  longest reader wait %6d spins (~%d ms)  all waits %7d spins  drops %s\n' \
    "$1" "$files" "$deletions" "${max:-0}" $(( ${max:-0} * slack_us / 1000 )) "$total" "${drops:-n/a (file)}"
}

run_file() { # label, limit MB
  rm -rf "$WORK/vol/s" "$WORK/ev" "$WORK/log"
  "$BIN" -i "$WORK/t.pcap" -o "$WORK/vol/s" -p 4 -b 64 --disk-limit "$2" -I --dont-change-user -v \
    -Q "$WORK/ev" --trace-log "$WORK/log" > /dev/null 2>&1
  report "$1" "$WORK/log" "$WORK/ev"
}
run_file "file, room to spare ($SIZE_MB MB)" $((SIZE_MB + 100))
run_file "file, 64 MB limit" 64

if ip netns add "$NS" && ip link add skbA$$ type veth peer name skbB$$ netns "$NS" &&
  ip link set skbA$$ up && ip -n "$NS" link set skbB$$ up; then
  run_live() { # label, limit MB
    rm -rf "$WORK/vol/s" "$WORK/ev" "$WORK/log"
    ip netns exec "$NS" "$BIN" -i skbB$$ -o "$WORK/vol/s" -p 4 -b 64 --disk-limit "$2" -I --dont-change-user -v \
      -Q "$WORK/ev" --trace-log "$WORK/log" > /dev/null 2>&1 &
    local pid=$!
    for _ in $(seq 1 100); do grep -q "Starting packet capture\|Capture started\|stovik started" "$WORK/log" "$WORK/ev" 2> /dev/null && break; sleep 0.05; done
    sleep 0.5
    tcpreplay -q -i skbA$$ --topspeed "$WORK/t.pcap" > "$WORK/replay" 2>&1
    sleep 1
    kill -INT $pid; wait $pid
    report "$1" "$WORK/log" "$WORK/ev"
    grep -o 'Rated: [^,]*, [^ ]* Mbps' "$WORK/replay" | head -1 | sed 's/^/    tcpreplay /'
  }
  run_live "veth, room to spare" $((SIZE_MB + 100))
  run_live "veth, 64 MB limit" 64
fi
