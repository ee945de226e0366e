#!/usr/bin/env bash
# Recording a pcap file with stovik -I (default sizes and write length)
# against `cp FILE OUT && sync` and `tcpdump -r FILE -w OUT && sync`, the
# three taken in turns in every round, output to a file on the same disk as
# the input. For every run: wall time, CPU time (user + sys of the command
# and its sync), peak memory, the load average when it started and what it
# wrote (stovik cuts records to its snap length, 1536 by default); each
# run's exit status and packet count are checked before its figures are
# kept. Medians and worst runs of the rounds. Also the wall time of stovik
# -I on a 100-packet file (start-up with the default 2 GB of capture
# buffers).
#
#   bench/recorder/record_bench.sh [BUILD_DIR] [ROUNDS] [GB]
#
#   OUT=/var/tmp   directory on the disk to measure (input and outputs)
#   INPUT=FILE     a pcap to record instead of the mix below
#   HOG=N          N busy loops run beside every command (a loaded machine)
#   BEFORE=BIN     another stovik binary (an earlier build), run in the same
#                  turns on the same input, for before/after figures
#
# The mix: real traffic (HTTP downloads of files of several sizes between
# a server and a client in network namespaces, over a veth pair of MTU
# 1500, captured by tcpdump) copied with other addresses and later times
# until it is a third of the input, then generated mixed traffic (frames of
# 64 to 1514 bytes, an IMIX-like spread over many addresses and ports,
# timestamps 1 us apart). Without root or the tools for the real part, the
# input is generated traffic alone (said in the output). The page cache
# holds the input (read once before the rounds). Not a test: prints figures.
# Needs tcpdump, capinfos, python3; the real part: ip, curl, tcprewrite,
# editcap, mergecap.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
ROUNDS=${2:-3}
GB=${3:-1.9}
BIN="$BUILD/recorder/stovik"
PY=/usr/bin/python3
TIME=/usr/bin/time
[ -x "$BIN" ] || { echo "no $BIN" >&2; exit 2; }
for t in tcpdump capinfos; do command -v $t >/dev/null || { echo "needs $t" >&2; exit 2; }; done
[ -x "$TIME" ] || { echo "needs $TIME (GNU time)" >&2; exit 2; }
WORK=$(mktemp -d "${OUT:-/var/tmp}/record_bench.XXXXXX")
HOGS=() NS=()
finish() {
  local p n
  for p in "${HOGS[@]}"; do kill "$p" 2>/dev/null || true; done
  for n in "${NS[@]}"; do
    ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$n" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap finish EXIT

make_input() { # output, GB (0: 100 packets)
  "$PY" - "$1" "$2" <<'PYEOF'
import random, struct, sys
out, gb = sys.argv[1], float(sys.argv[2])
rnd = random.Random(7)
sizes = [64] * 7 + [576] * 4 + [1514]
recs, t = [], 1700000000 * 1000000
for i in range(8192):
    flen = rnd.choice(sizes)
    src, dst = rnd.randrange(1 << 24), rnd.randrange(1 << 24)
    sport, dport = rnd.randrange(1024, 65535), rnd.choice([53, 80, 443, 8080, rnd.randrange(1, 65535)])
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, flen - 14, i & 0xffff, 0, 64, 6 if dport != 53 else 17, 0,
                     bytes([10]) + src.to_bytes(3, "big"), bytes([172]) + dst.to_bytes(3, "big"))
    l4 = struct.pack(">HH", sport, dport) + bytes(16)
    frame = bytes.fromhex("020000000002020000000001") + b"\x08\x00" + ip + l4
    frame += bytes(flen - len(frame))
    recs.append(struct.pack("<IIII", t // 1000000, t % 1000000, flen, flen) + frame)
    t += 1
with open(out, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    if gb == 0:
        f.write(b"".join(recs[:100]))
    else:
        block = b"".join(recs)
        for _ in range(max(1, int(gb * (1 << 30)) // len(block))):
            f.write(block)
PYEOF
}

# Real client/server traffic: HTTP downloads over a veth pair between two
# namespaces, captured on the client's end. Prints nothing on success.
capture_real() { # output pcap
  local tag=rb$$ srv cli
  srv=${tag}s cli=${tag}c
  ip netns add $srv && NS+=($srv) && ip netns add $cli && NS+=($cli) || return 1
  ip link add ${tag}a netns $srv type veth peer name ${tag}b netns $cli || return 1
  ip -n $srv addr add 10.77.0.1/24 dev ${tag}a && ip -n $cli addr add 10.77.0.2/24 dev ${tag}b
  ip -n $srv link set ${tag}a up && ip -n $cli link set ${tag}b up && ip -n $srv link set lo up
  ip netns exec $cli ethtool -K ${tag}b gro off gso off tso off >/dev/null 2>&1 || true
  ip netns exec $srv ethtool -K ${tag}a gro off gso off tso off >/dev/null 2>&1 || true
  mkdir -p "$WORK/www"
  local kb
  for kb in 1 16 200 3000 20000; do head -c $((kb * 1024)) /dev/urandom >"$WORK/www/f$kb"; done
  ip netns exec $srv "$PY" -m http.server 8080 --bind 10.77.0.1 --directory "$WORK/www" >/dev/null 2>&1 &
  local web=$!
  ip netns exec $cli tcpdump -i ${tag}b -s 0 -w "$1" -U >/dev/null 2>&1 &
  local cap=$!
  local i
  for i in $(seq 1 100); do
    ip netns exec $cli curl -s -o /dev/null http://10.77.0.1:8080/f1 && break
    sleep 0.1
  done
  for i in $(seq 1 8); do
    for kb in 1 16 200 3000 20000; do ip netns exec $cli curl -s -o /dev/null "http://10.77.0.1:8080/f$kb"; done
  done
  sleep 1
  kill $cap $web
  wait $cap $web 2>/dev/null || true
  [ -s "$1" ]
}

# The real capture copied with other addresses (a /16 per copy) and times
# 10 s apart until it holds about BYTES, into the output.
replicate() { # real pcap, bytes, output
  local size copies k parts=()
  size=$(stat -c %s "$1")
  copies=$(($2 / size + 1))
  for k in $(seq 0 $((copies - 1))); do
    local a=$((k / 250 % 250 + 1)) b=$((k % 250 + 1))
    tcprewrite --infile="$1" --outfile="$WORK/rep$k.pcap" --fixcsum \
      --pnat=10.77.0.0/24:10.$a.$b.0/24 >/dev/null 2>&1 || return 1
    editcap -F pcap -t $((k * 10)) "$WORK/rep$k.pcap" "$WORK/rept$k.pcap" >/dev/null 2>&1 || return 1
    rm -f "$WORK/rep$k.pcap"
    parts+=("$WORK/rept$k.pcap")
  done
  mergecap -F pcap -a -w "$3" "${parts[@]}" && rm -f "${parts[@]}"
}


median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
worst() { tr ' ' '\n' | grep . | sort -g | tail -1; }

# Runs a shell command line under GNU time: sets WALL, CPU (user + sys),
# RSS (peak, MB) and LOAD (1-minute average at the start). Fails when the
# command does.
measure() { # command line
  LOAD=$(cut -d' ' -f1 /proc/loadavg)
  "$TIME" -f '%e %U %S %M' -o "$WORK/time" sh -c "$1" >"$WORK/cmd.log" 2>&1 || {
    echo "failed: $1" >&2
    tail -5 "$WORK/cmd.log" >&2
    return 1
  }
  read -r WALL user sys rss <"$WORK/time"
  CPU=$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}')
  RSS=$((rss / 1024))
}

count() { # pcap files...: packets in all of them
  local f n=0 c
  for f in "$@"; do
    c=$(capinfos -c -M -T -r "$f" | awk -F'\t' 'NF > 1 {print $2; exit}')
    n=$((n + c))
  done
  echo $n
}

IN=${INPUT:-$WORK/mixed.pcap}
MIX="generated traffic alone"
[ -z "${INPUT:-}" ] || MIX="given file"
if [ -z "${INPUT:-}" ]; then
  total=$(awk -v g="$GB" 'BEGIN {printf "%d", g * 1073741824}')
  if [ "$(id -u)" -eq 0 ] && command -v tcprewrite >/dev/null && command -v mergecap >/dev/null &&
     command -v editcap >/dev/null && command -v curl >/dev/null && capture_real "$WORK/real.pcap" &&
     replicate "$WORK/real.pcap" $((total / 3)) "$WORK/real_mix.pcap"; then
    real_bytes=$(stat -c %s "$WORK/real_mix.pcap")
    make_input "$WORK/gen.pcap" "$(awk -v t="$total" -v r="$real_bytes" 'BEGIN {printf "%.3f", (t - r) / 1073741824}')"
    mergecap -F pcap -a -w "$IN" "$WORK/real_mix.pcap" "$WORK/gen.pcap"
    rm -f "$WORK/real_mix.pcap" "$WORK/gen.pcap"
    MIX="$((real_bytes / 1000000)) MB of real HTTP traffic (copied with other addresses and times), the rest generated"
  else
    make_input "$IN" "$GB"
  fi
fi
make_input "$WORK/small.pcap" 0
cat "$IN" >/dev/null
size=$(stat -c %s "$IN")
packets=$(count "$IN")
echo "input: $IN, $((size / 1000000)) MB, $packets packets: $MIX"
echo "output on $(df --output=source "$WORK" | tail -1); $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq 1 "${HOG:-0}"); do
  sh -c 'while :; do :; done' &
  HOGS+=($!)
done
[ "${HOG:-0}" -gt 0 ] && echo "with ${HOG} busy loops beside every command"

# Every command starts with the previous output deleted and that deletion
# synced, so that no command's sync pays for another's files.
clean() { rm -rf "$WORK/copy" "$WORK/store" && sync; }
stovik_line() { echo "'${2:-$BIN}' -i '$1' -o '$WORK/store' -I --dont-change-user && sync"; }
TOOLS="cp tcpdump stovik small"
if [ -n "${BEFORE:-}" ]; then
  [ -x "$BEFORE" ] || { echo "no $BEFORE" >&2; exit 2; }
  TOOLS="$TOOLS before before_small"
fi
declare -A W C M L
for r in $(seq "$ROUNDS"); do
  line="round $r:"
  for tool in $TOOLS; do
    clean
    case $tool in
      cp) measure "cp '$IN' '$WORK/copy' && sync"; got=$(count "$WORK/copy") want=$packets ;;
      tcpdump) measure "tcpdump -r '$IN' -w '$WORK/copy' && sync"; got=$(count "$WORK/copy") want=$packets ;;
      stovik) measure "$(stovik_line "$IN")"; got=$(count $(find "$WORK/store" -name '*.pcap')) want=$packets ;;
      small) measure "$(stovik_line "$WORK/small.pcap")"; got=$(count $(find "$WORK/store" -name '*.pcap')) want=100 ;;
      before) measure "$(stovik_line "$IN" "$BEFORE")"; got=$(count $(find "$WORK/store" -name '*.pcap')) want=$packets ;;
      before_small) measure "$(stovik_line "$WORK/small.pcap" "$BEFORE")"; got=$(count $(find "$WORK/store" -name '*.pcap')) want=100 ;;
    esac
    [ "$got" -eq "$want" ] || { echo "$tool: $got packets written, $want expected" >&2; exit 1; }
    W[$tool]="${W[$tool]:-} $WALL" C[$tool]="${C[$tool]:-} $CPU" M[$tool]="${M[$tool]:-} $RSS" L[$tool]="${L[$tool]:-} $LOAD"
    # What went to disk: stovik cuts records to its default snap length.
    out=$(find "$WORK/copy" "$WORK/store" -type f -printf '%s\n' 2>/dev/null | awk '{n += $1} END {printf "%d", n / 1e6}' || true)
    line="$line  $tool ${WALL}s ${CPU} CPU-s ${RSS} MB (load $LOAD, wrote $out MB)"
  done
  echo "$line"
done
printf '%-22s %14s %14s %14s %14s %12s %12s\n' "" "wall median" "wall worst" "CPU median" "CPU worst" "peak MB" "load"
for tool in $TOOLS; do
  name=$tool
  case $tool in
    cp) name="cp + sync" ;; tcpdump) name="tcpdump -r -w + sync" ;; stovik) name="stovik -I + sync" ;;
    small) name="stovik, 100 packets" ;; before) name="before: stovik -I" ;; before_small) name="before: 100 packets" ;;
  esac
  printf '%-22s %13ss %13ss %14s %14s %12s %12s\n' "$name" "$(echo "${W[$tool]}" | median)" "$(echo "${W[$tool]}" | worst)" \
    "$(echo "${C[$tool]}" | median)" "$(echo "${C[$tool]}" | worst)" "$(echo "${M[$tool]}" | worst)" \
    "$(echo "${L[$tool]}" | tr ' ' '\n' | grep . | sort -g | sed -n '1p;$p' | paste -sd-)"
done
awk -v sw="$(echo "${W[stovik]}" | median)" -v tw="$(echo "${W[tcpdump]}" | median)" \
    -v sc="$(echo "${C[stovik]}" | median)" -v tc="$(echo "${C[tcpdump]}" | median)" \
  'BEGIN {printf "stovik/tcpdump: wall %.2f, CPU %.2f (medians)\n", sw / tw, sc / tc}'
[ -z "${BEFORE:-}" ] || awk -v sw="$(echo "${W[before]}" | median)" -v tw="$(echo "${W[tcpdump]}" | median)" \
    -v sc="$(echo "${C[before]}" | median)" -v tc="$(echo "${C[tcpdump]}" | median)" \
  'BEGIN {printf "before/tcpdump: wall %.2f, CPU %.2f (medians)\n", sw / tw, sc / tc}'
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg) (machine shared with other builds and tests)"
