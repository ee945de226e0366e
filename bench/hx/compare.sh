#!/usr/bin/env bash
# One pcap file through orbixhx, softflowd -r and pmacctd, in turns, on
# one core, the file in the page cache; prints CPU seconds (user + system),
# wall seconds and peak RSS of each, and packets per CPU second (medians of
# RUNS; CPU time ranks them, since pmacctd sleeps on its way out). A run that
# fails or reports fewer packets than the file holds stops the benchmark
# with its message. Not run by the tests.
#
#   bench/hx/compare.sh [BUILD_DIR] [PACKETS] [FLOWS] [CORE] [RUNS]
set -euo pipefail
BUILD=${1:-build}
PACKETS=${2:-2000000}
FLOWS=${3:-100000}
CORE=${4:-6}
RUNS=${5:-3}
ORBIXHX=$BUILD/tools/test/orbixhx
TMP=$(mktemp -d /tmp/hxcompare.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
PCAP=$TMP/flows.pcap

# 64-byte IPv4/UDP frames of FLOWS random 5-tuples, 100k packets per second.
/usr/bin/python3 - "$PCAP" "$PACKETS" "$FLOWS" <<'EOF'
import random, struct, sys
out, n, flows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(5)
frames = []
for _ in range(flows):
    src, dst = rng.getrandbits(32) | 0x0a000000, rng.getrandbits(32) | 0x0b000000
    sp, dp = rng.randrange(1024, 65536), rng.randrange(1, 1024)
    eth = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00"
    ip = struct.pack(">BBHHHBBHII", 0x45, 0, 50, 0, 0, 64, 17, 0, src, dst)
    udp = struct.pack(">HHHH", sp, dp, 30, 0) + bytes(22)
    frames.append(eth + ip + udp)
with open(out, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(n):
        fr = frames[i % flows]
        f.write(struct.pack("<IIII", 1700000000 + i // 100000, i % 100000 * 10, len(fr), len(fr)) + fr)
EOF
cat "$PCAP" >/dev/null

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
LIMIT=${LIMIT:-600}  # seconds a run may take before it counts as failed

die() {
  echo "compare.sh: $*" >&2
  exit 1
}

# What each program reports, checked before its time is kept: every packet
# of the file counted (and for orbixhx every flow handed back).
check_orbixhx() {
  local flows packets
  flows=$(grep -c '^FLOW ' "$TMP/out" || true)
  packets=$(sed -n 's/^STATS .* packets=\([0-9]*\) .*/\1/p' "$TMP/out")
  [ "$flows" = "$FLOWS" ] && [ "$packets" = "$PACKETS" ] ||
    die "orbixhx handed back $flows flows of $FLOWS and counted ${packets:-no} packets of $PACKETS"
}
check_pmacctd() {
  local packets
  packets=$(awk '$1 ~ /^[0-9]/ {n += $6} END {print n + 0}' "$TMP/out")
  [ "$packets" = "$PACKETS" ] || die "pmacctd printed flows of $packets packets, not $PACKETS"
}
check_softflowd() {
  grep -qx "packets processed: $PACKETS" "$TMP/out" ||
    die "softflowd processed $(sed -n 's/^packets processed: //p' "$TMP/out") packets, not $PACKETS"
}

# softflowd 1.1.0 waits on its control socket before it reads a file, and
# again before it leaves at its end: the run asks for its statistics until
# it is gone, and reports the last count of packets it gave (its CPU time
# includes these short calls, a few milliseconds).
SOFTFLOWD_RUN='
ctl=$1 pcap=$2
rm -f "$ctl"
softflowd -d -r "$pcap" -n 127.0.0.1:9 -m 1000000 -p "$ctl.pid" -c "$ctl" &
sf=$!
for _ in $(seq 1000); do [ -S "$ctl" ] && break; sleep 0.01; done
n=""
while kill -0 "$sf" 2>/dev/null; do
  got=$(softflowctl -c "$ctl" statistics 2>/dev/null | sed -n "s/^Packets processed: //p")
  [ -z "$got" ] || n=$got
  sleep 0.05
done
wait "$sf"
echo "packets processed: $n"
'

# run NAME CMD...: one run on the core; prints "cpu wall rss_kb". A run that
# fails, does not end within LIMIT or reports short stops the benchmark.
run() {
  local name="$1" rc=0
  shift
  /usr/bin/time -f "%U %S %e %M" -o "$TMP/time" timeout "$LIMIT" taskset -c "$CORE" "$@" \
    </dev/null >"$TMP/out" 2>"$TMP/err" || rc=$?
  if [ "$rc" -ne 0 ]; then
    [ "$rc" -eq 124 ] && echo "compare.sh: $name did not end within $LIMIT s" >&2
    tail -n 5 "$TMP/err" >&2
    die "$name failed with status $rc; no figure is kept"
  fi
  "check_$name"
  tail -n 1 "$TMP/time" | awk '{print $1 + $2, $3, $4}'
}

# pmacctd's core hands packets to its print plugin through a pipe that, at
# its default size, overflows while a file is read at full speed: the
# plugin then never sees part of the packets (half of 2 M here). A pipe of
# 256 MiB carried all 2 M on one core (32 MiB did not); a run that still
# loses some stops the benchmark.
cat >"$TMP/pm.conf" <<EOF
daemonize: false
pcap_savefile: $PCAP
plugins: print
aggregate: src_host, dst_host, src_port, dst_port, proto
plugin_pipe_size: 268435456
plugin_buffer_size: 65536
pidfile: $TMP/pm.pid
EOF

declare -A cpu wall rss
for ((r = 0; r < RUNS; r++)); do
  for p in orbixhx softflowd pmacctd; do
    case $p in
      orbixhx) line=$(run orbixhx "$ORBIXHX" "$PCAP") ;;
      softflowd) line=$(run softflowd bash -c "$SOFTFLOWD_RUN" softflowd "$TMP/sf.ctl" "$PCAP") ;;
      pmacctd) line=$(run pmacctd pmacctd -f "$TMP/pm.conf") ;;
    esac
    read -r c w m <<<"$line"
    cpu[$p]+="$c"$'\n'
    wall[$p]+="$w"$'\n'
    rss[$p]+="$m"$'\n'
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-10s %12s %12s %12s %14s\n" program cpu-seconds wall-seconds peak-rss-MB packets/cpu-s
for p in orbixhx softflowd pmacctd; do
  c=$(printf "%s" "${cpu[$p]}" | grep . | median)
  w=$(printf "%s" "${wall[$p]}" | grep . | median)
  m=$(printf "%s" "${rss[$p]}" | grep . | sort -n | tail -n 1)
  printf "%-10s %12.2f %12.2f %12.1f %14.0f\n" "$p" "$c" "$w" "$(echo "$m / 1024" | bc -l)" "$(echo "$PACKETS / $c" | bc -l)"
done
