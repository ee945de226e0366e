#!/usr/bin/env bash
# Live capture of 64-byte frames on a veth pair: the default module
# (userspace kernel ring, through orbixcap -w) beside tcpdump -w, netsniff-ng
# and stenotype, all four capturing the same traffic in the same run, each
# writing to a file on the same disk. Four trafgen senders drive the peer
# end. Per run it prints what the device carried and, per tool, what it kept
# and what it reported dropped; for the default module also the packets
# counted nowhere (carried - received - dropped, which must be 0). Medians
# per load and rate close the output.
#
#   bench/capture/veth_live.sh [BUILD_DIR] [RUNS] [FRAMES]
#
#   RATES="top 1000000"   total offered rate per run: packets/s, or top speed
#   LOADS="none cpu"      cpu: one busy loop per core runs beside the capture
#   SENDERS=4             trafgen processes
#   OUT=/var/tmp          where the capture files go (deleted after each run)
#   STENOTYPE=            (empty) leaves stenotype out even where installed
#   ALONE=1               instead: the rate the pair carries with one capturing
#                         program at a time (none, tcpdump -w, the recorder
#                         stovik with default options), in turns within every
#                         run, with each program's start-up time (to its
#                         "started" line), CPU time (user + sys), peak memory,
#                         and its received + dropped against what the pair
#                         carried; medians and worst runs per load close it
#   BEFORE=BIN            with ALONE: another stovik (an earlier build) in the
#                         same turns
#
# Needs root, trafgen and netsniff-ng (Debian netsniff-ng), tcpdump, capinfos;
# stenotype (Debian stenographer) is used when installed. Works in a
# network namespace of its own, removed at the end.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
RUNS=${2:-10}
FRAMES=${3:-4000000}
RATES=${RATES:-top 1000000}
LOADS=${LOADS:-none cpu}
SENDERS=${SENDERS:-4}
ORBIXCAP="$BUILD/tools/test/orbixcap"
STENOTYPE=${STENOTYPE-$(command -v stenotype || echo /usr/sbin/stenotype)}
[ -x "$STENOTYPE" ] || STENOTYPE=""
for t in trafgen netsniff-ng tcpdump capinfos; do
  command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 2; }
done
WORK=$(mktemp -d "${OUT:-/var/tmp}/orbix_live.XXXXXX")
chmod 755 "$WORK"
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
LOAD_PIDS=()
stop_load() {
  local p
  for p in "${LOAD_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  LOAD_PIDS=()
}
on_exit() {
  stop_load
  lab_cleanup
  rm -rf "$WORK"
}
lab_init
trap on_exit EXIT
lab_netns ns live
lab_veth "$ns" va vb

# 64-byte UDP frames, random source port and IP id (so a flow hash spreads
# them), the same for every sender.
cat >"$WORK/frame.cfg" <<'EOF'
{
  0x02,0x00,0x00,0x00,0x00,0x02, 0x02,0x00,0x00,0x00,0x00,0x01, c16(0x0800),
  0x45,0x00,c16(50), drnd(2), 0x00,0x00, 64, 17, csumip(14,33),
  10,0,0,1, 10,0,0,2,
  drnd(2), c16(9), c16(30), c16(0),
  fill(0x55, 22)
}
EOF

rx_packets() { ip netns exec "$ns" cat /sys/class/net/va/statistics/rx_packets; }
pcap_count() { capinfos -c -M -T -r "$1" 2>/dev/null | awk -F'\t' 'NF > 1 {print $2; exit}'; }

# stenotype writes raw TPACKET_V3 blocks of 1 MiB; counts the IPv4 frames in
# them (the frames that end the run have another ethertype).
steno_count() {
  /usr/bin/python3 - "$1" <<'PY'
import os, struct, sys
n = 0
for root, _, files in os.walk(sys.argv[1]):
    for name in files:
        with open(os.path.join(root, name), "rb") as f:
            while True:
                b = f.read(1 << 20)
                if len(b) < 48:
                    break
                count, first = struct.unpack_from("<II", b, 12)
                off = first
                for _ in range(count):
                    nxt, = struct.unpack_from("<I", b, off)
                    mac, = struct.unpack_from("<H", b, off + 24)
                    if b[off + mac + 12:off + mac + 14] == b"\x08\x00":
                        n += 1
                    if not nxt:
                        break
                    off += nxt
print(n)
PY
}

# The last value of FIELD= in stenotype's statistics lines (running totals).
steno_stat() {
  awk -v f="$1=" '{for (i = 1; i <= NF; i++) if (index($i, f) == 1) v = substr($i, length(f) + 1)} END {print v + 0}' "$2"
}

# Frames of another ethertype, one every 50 ms, until PID is gone: stenotype
# only looks at its stop flag when a block comes in.
nudge_until_gone() {
  ip netns exec "$ns" /usr/bin/python3 - "$1" <<'PY'
import os, socket, sys, time
pid = int(sys.argv[1])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("vb", 0))
frame = b"\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x88\xb6" + bytes(46)
for _ in range(200):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        break
    s.send(frame)
    time.sleep(0.05)
PY
}

start_load() {
  local i
  for i in $(seq "$(nproc)"); do
    bash -c 'while :; do :; done' &
    LOAD_PIDS+=($!)
  done
}

wait_for() {  # FILE PATTERN
  local _
  for _ in $(seq 400); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no '$2' in $1" >&2
  return 1
}

# Kernel delivery runs on the senders' cores: a dearer receive path, or a
# capturing program that takes their CPU, shows as a lower carried rate.
alone_runs() {
  local stovik="$BUILD/recorder/stovik" run tool d="$WORK/a"
  [ -x "$stovik" ] || { echo "no $stovik" >&2; exit 2; }
  local results="$WORK/alone"
  : >"$results"
  printf "%-5s %3s %-8s %9s %6s %7s %8s %7s %9s %9s %5s\n" load run tool carried kpps start_s cpu_s rss_mb \
    received dropped loadavg
  for load in $LOADS; do
    [ "$load" = cpu ] && start_load
    for run in $(seq "$RUNS"); do
      for tool in none tcpdump stovik ${BEFORE:+before}; do
        rm -rf "$d" && mkdir -p "$d" && chmod 777 "$d"
        local pid="" pat="" s0
        s0=$(date +%s.%N)
        case $tool in
          tcpdump) pat='listening on'
            setsid ip netns exec "$ns" /usr/bin/time -f 'cpu %U %S %M' -o "$d/time" tcpdump -i va -n -w "$d/t.pcap" \
              >"$d/log" 2>&1 & pid=$! ;;
          stovik | before) pat='capture started'
            local bin=$stovik
            [ "$tool" = before ] && bin=$BEFORE
            setsid ip netns exec "$ns" /usr/bin/time -f 'cpu %U %S %M' -o "$d/time" "$bin" -i va -o "$d/s" -u root \
              >"$d/log" 2>&1 & pid=$! ;;
        esac
        [ -z "$pat" ] || wait_for "$d/log" "$pat"
        local start="-"
        [ -z "$pat" ] || start=$(awk -v a="$s0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
        local before after t0 t1
        before=$(rx_packets)
        t0=$(date +%s.%N)
        lab_exec "$ns" trafgen -i "$WORK/frame.cfg" -o vb -P "$SENDERS" -n "$FRAMES" --no-sock-mem -Q -C \
          >"$d/trafgen.log" 2>&1
        t1=$(date +%s.%N)
        sleep 1
        after=$(rx_packets)
        local rcvd="-" dropped="-" cpu="-" rss="-"
        if [ -n "$pid" ]; then
          # time's child is the program itself.
          kill -INT "$(pgrep -P "$pid" | head -1)" 2>/dev/null || true
          wait "$pid" || true
          cpu=$(awk '/^cpu/ {printf "%.2f", $2 + $3}' "$d/time")
          rss=$(awk '/^cpu/ {printf "%.0f", $4 / 1024}' "$d/time")
          if [ "$tool" = tcpdump ]; then
            rcvd=$(awk '/packets received by filter/ {print $1}' "$d/log")
            dropped=$(awk '/dropped by kernel/ {print $1}' "$d/log")
          else
            local total
            total=$(grep -o 'Total stats: [0-9]* pkts rcvd/[0-9]* pkts filtered/[0-9]* pkts dropped' "$d/log" | tail -1)
            rcvd=$(echo "$total" | awk -F'[ /]' '{print $3}')
            dropped=$(echo "$total" | awk -F'[ /]' '{print $9}')
          fi
        fi
        local carried=$((after - before))
        # A program that kept no count, or whose counts miss frames the
        # pair carried, is a failed run: its figures are not kept.
        if [ -n "$pid" ] && { [ -z "$rcvd" ] || [ -z "$dropped" ] || [ "$((rcvd + dropped))" -lt "$carried" ]; }; then
          cat "$d/log" >&2
          echo "veth_live.sh: $tool counted ${rcvd:-nothing} received + ${dropped:-nothing} dropped of $carried" >&2
          exit 1
        fi
        printf "%-5s %3s %-8s %9s %6.0f %7s %8s %7s %9s %9s %5s\n" "$load" "$run" "$tool" "$carried" \
          "$(awk -v n="$carried" -v a="$t0" -v b="$t1" 'BEGIN {print n / (b - a) / 1000}')" "$start" "$cpu" "$rss" \
          "$rcvd" "$dropped" "$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$results"
        rm -rf "$d"
      done
    done
    stop_load
  done
  echo
  echo "medians (worst) per load and tool: kpps (lowest), start_s, cpu_s, rss_mb (highest)"
  awk '
    { key = $1 " " $3; n[key]++; i = n[key]; keys[key] = 1
      for (f = 5; f <= 8; f++) v[key, f, i] = $f }
    function sorted(key, f, m, a,   j, k, t) {
      for (j = 1; j <= m; j++) a[j] = v[key, f, j]
      for (j = 1; j <= m; j++) for (k = j + 1; k <= m; k++) if (a[k] + 0 < a[j] + 0) { t = a[j]; a[j] = a[k]; a[k] = t }
    }
    function fig(key, f, m, worst_low,   a, med) {
      if (v[key, f, 1] == "-") return "-"
      sorted(key, f, m, a)
      med = (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
      return sprintf("%g (%g)", med, worst_low ? a[1] : a[m])
    }
    END { for (key in keys) { m = n[key]
      printf "%-14s runs %2d  kpps %-14s start_s %-12s cpu_s %-12s rss_mb %s\n", key, m,
        fig(key, 5, m, 1), fig(key, 6, m, 0), fig(key, 7, m, 0), fig(key, 8, m, 0) } }' "$results" | sort
}
if [ -n "${ALONE:-}" ]; then
  alone_runs
  exit 0
fi

RESULTS="$WORK/results"
: >"$RESULTS"
printf "%-5s %-8s %3s %9s %5s | %9s %8s %5s | %9s %8s | %9s %8s | %9s %8s | %5s\n" load rate run carried \
  kpps orbix o_drop unacc tcpdump t_drop netsniff n_drop stenotype s_drop loadavg
one_run() {  # LOAD RATE RUN
  local load=$1 rate=$2 run=$3 d="$WORK/r"
  rm -rf "$d"
  mkdir -p "$d/steno/PKT0" "$d/steno/IDX0"
  chmod -R 777 "$d"
  # Each tool in a session of its own: a signal one of them sends to its
  # process group must not reach this script.
  setsid ip netns exec "$ns" tcpdump -i va -n -w "$d/tcpdump.pcap" 2>"$d/tcpdump.log" &
  local t_pid=$!
  setsid ip netns exec "$ns" netsniff-ng -i va -o "$d/netsniff.pcap" -s -A -Q >"$d/netsniff.log" 2>&1 &
  local n_pid=$!
  local s_pid=""
  if [ -n "$STENOTYPE" ]; then
    setsid ip netns exec "$ns" "$STENOTYPE" --iface va --dir "$d/steno" --no_watchdogs --seccomp none -v \
      --stats_blocks 0 --stats_sec 1 --blockage_sec 1 >"$d/steno.log" 2>&1 &
    s_pid=$!
  fi
  wait_for "$d/tcpdump.log" 'listening on'
  wait_for "$d/netsniff.log" 'Running'
  [ -z "$s_pid" ] || wait_for "$d/steno.log" 'starting to process packets'
  # Started last: it stops by itself 10 s after its last packet (or its
  # start: the senders take seconds to start on a busy machine), when all it
  # received has been read from the ring.
  setsid ip netns exec "$ns" "$ORBIXCAP" -i va -q -T 10 -w "$d/orbix.pcap" 2>"$d/orbix.log" &
  local o_pid=$!
  wait_for "$d/orbix.log" '^ready'
  sleep 0.5
  local before after
  before=$(rx_packets)
  local rate_opt=()
  [ "$rate" = top ] || rate_opt=(-b "$((rate / SENDERS))pps")
  local t0 t1
  t0=$(date +%s.%N)
  lab_exec "$ns" trafgen -i "$WORK/frame.cfg" -o vb -P "$SENDERS" -n "$FRAMES" "${rate_opt[@]}" \
    --no-sock-mem -Q -C >"$d/trafgen.log" 2>&1
  t1=$(date +%s.%N)
  sleep 1
  after=$(rx_packets)
  # orbixcap ends with 0 whatever it lost; anything else is a failed run
  # whose counts are not kept.
  wait "$o_pid" || { cat "$d/orbix.log" >&2; echo "veth_live.sh: orbixcap failed" >&2; exit 1; }
  # Some of the tools signal more than themselves when they stop.
  trap '' INT TERM
  kill -INT "$t_pid" "$n_pid"
  wait "$t_pid" "$n_pid" || true
  if [ -n "$s_pid" ]; then
    # stenotype drops what its ring still holds when it stops: wait until
    # its running count (one statistics line a second) stands still.
    local last=-1 now _
    for _ in $(seq 120); do
      now=$(steno_stat packets "$d/steno.log")
      [ "$now" = "$last" ] && break
      last=$now
      sleep 2
    done
    kill -INT "$s_pid" 2>/dev/null || true
    nudge_until_gone "$s_pid"
    kill -KILL "$s_pid" 2>/dev/null || true
    wait "$s_pid" || true
  fi
  trap 'lab_cleanup; exit 130' INT TERM
  local carried=$((after - before))
  local o_got o_recv o_drop
  read -r o_got o_recv o_drop < <(awk '/^captured/ {print $2, $4, $6}' "$d/orbix.log")
  local o_file t_file t_drop n_file n_drop s_file="-" s_drop="-"
  o_file=$(pcap_count "$d/orbix.pcap")
  t_file=$(pcap_count "$d/tcpdump.pcap")
  t_drop=$(awk '/dropped by kernel/ {print $1}' "$d/tcpdump.log")
  n_file=$(pcap_count "$d/netsniff.pcap")
  # "N packets incoming", "M packets passed filter": the rest never reached
  # the file.
  n_drop=$(awk '/packets incoming/ {inc = $1} /packets passed filter/ {pass = $1} END {print inc - pass}' \
    "$d/netsniff.log")
  if [ -n "$s_pid" ]; then
    s_file=$(steno_count "$d/steno/PKT0")
    s_drop=$(steno_stat drops "$d/steno.log")
  fi
  [ "$o_file" = "$o_got" ] || echo "orbixcap counted $o_got, its file holds $o_file" >&2
  local unacc=$((carried - o_recv - o_drop))
  local la kpps
  la=$(cut -d' ' -f1 /proc/loadavg)
  kpps=$(awk -v n="$carried" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.0f", n / (b - a) / 1000}')
  printf "%-5s %-8s %3s %9s %5s | %9s %8s %5s | %9s %8s | %9s %8s | %9s %8s | %5s\n" "$load" "$rate" "$run" \
    "$carried" "$kpps" "$o_file" "$o_drop" "$unacc" "$t_file" "$t_drop" "$n_file" "$n_drop" "$s_file" "$s_drop" "$la" |
    tee -a "$RESULTS"
  [ -n "${KEEP:-}" ] || rm -rf "$d"
}

for load in $LOADS; do
  [ "$load" = cpu ] && start_load
  for rate in $RATES; do
    for run in $(seq "$RUNS"); do one_run "$load" "$rate" "$run"; done
  done
  stop_load
done

echo
echo "medians (kept / carried, percent), runs where orbix kept fewer than tcpdump, unaccounted"
awk '
  { key = $1 " " $2; n[key]++; i = n[key]
    c[key, i] = $4; p[key, i] = $5; o[key, i] = $7; t[key, i] = $11; ns[key, i] = $14; s[key, i] = $17
    if ($7 < $11) worse[key]++
    if ($9 != 0) unacc[key]++
    keys[key] = 1 }
  function med(a, key, m,   v, j, k, tmp) {
    for (j = 1; j <= m; j++) v[j] = (a[key, j] == "-") ? -1 : a[key, j] / (c[key, j] ? c[key, j] : 1)
    for (j = 1; j <= m; j++) for (k = j + 1; k <= m; k++) if (v[k] < v[j]) { tmp = v[j]; v[j] = v[k]; v[k] = tmp }
    return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2 }
  function medraw(a, key, m,   v, j, k, tmp) {
    for (j = 1; j <= m; j++) v[j] = a[key, j]
    for (j = 1; j <= m; j++) for (k = j + 1; k <= m; k++) if (v[k] < v[j]) { tmp = v[j]; v[j] = v[k]; v[k] = tmp }
    return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2 }
  END { for (key in keys) { m = n[key]
    printf "%-14s runs %2d  kpps %5d  orbix %6.2f%%  tcpdump %6.2f%%  netsniff-ng %6.2f%%  stenotype %6.2f%%  orbix<tcpdump %d  unaccounted-runs %d\n",
      key, m, medraw(p, key, m), 100 * med(o, key, m), 100 * med(t, key, m), 100 * med(ns, key, m), 100 * med(s, key, m),
      worse[key] + 0, unacc[key] + 0 } }' "$RESULTS" | sort
