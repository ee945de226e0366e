#!/bin/bash
# mirrik's slot time against `mergecap -w - FILES | tcpdump -r - -w OUT FILTER`
# over one slot recorded by `stovik -I`, with 1, 4 and 16 inputs, a selective
# and a broad key set (10 hosts and 10 tuples each); slot time with 10,
# 10,000 and 1,000,000 keys; KEYS and rebuild time for 100,000 keys; peak RSS;
# write rate against dd oflag=direct. Not a test: prints figures.
#
# usage: bench_mirrik.sh [GB in the slot, default 2] [work directory on the disk to measure]
# Needs root (Redis runs on 127.0.0.1:6379 in a private network namespace)
# and faketime (mirrik takes the recorded slot for the one just due).
# The inputs stay in the page cache; outputs go to files in the work
# directory. Each comparison runs in turns, 3 rounds, medians printed.
# KEEP=1 keeps the work directory, and a later run on it reuses its stores.
set -u
GB=${1:-2}
WORK=${2:-/var/tmp/mirrik_bench_$$}
BIN=${SUITE_BINARY_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
PY=${PYTHON:-/usr/bin/python3}
ROUNDS=${ROUNDS:-3}
export TZ=UTC
for b in "$BIN/tools/mirrik/mirrik" "$BIN/recorder/stovik" "$BIN/tools/mirrik/mirrik_reload_bench"; do
  [ -x "$b" ] || { echo "no $b"; exit 1; }
done
FAKELIB=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -1)
[ -n "$FAKELIB" ] || { echo "needs faketime"; exit 1; }
. "$SRC/tests/lab/netns.sh"
lab_init
lab_netns NS mirrikbench || exit 1
mkdir -p "$WORK"
if [ -n "${KEEP:-}" ]; then trap lab_cleanup EXIT; else trap 'lab_cleanup; rm -rf "$WORK"' EXIT; fi
inns() { lab_exec "$NS" "$@"; }

inns redis-server --port 6379 --bind 127.0.0.1 --save "" --appendonly no --daemonize yes \
  --dir "$WORK" > /dev/null
sleep 0.5
rcli() { inns redis-cli -h 127.0.0.1 -p 6379 "$@"; }

# The slot the data lies in; mirrik runs with a clock 1300 s after its start.
if [ -s "$WORK/ready" ]; then
  E=$(cat "$WORK/ready")
else
  E=$(( ($(date +%s) - 86400) / 600 * 600 ))
fi
FAKE="@$(date -u -d @$((E + 1300)) '+%Y-%m-%d %H:%M:%S')"
# The preload library rather than the faketime wrapper, which would stand
# between the signal and mirrik.

if [ ! -s "$WORK/ready" ]; then
# 16 pcaps of GB/16 each over [E, E + 600): clients 10.<input>.x.y talk to 20
# servers 172.16.0.1-20 (TCP and UDP, 64 to 1500 bytes). Prints nothing.
"$PY" - "$WORK" "$GB" "$E" <<'PYEOF'
import random, struct, sys
work, gb, E = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
def frame(src, dst, proto, sport, dport, size):
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, size - 14, 0, 0, 64, proto, 0, bytes(src), bytes(dst))
    l4 = struct.pack(">HHIIHHHH", sport, dport, 0, 0, 0x5010, 8192, 0, 0) if proto == 6 else \
         struct.pack(">HHHH", sport, dport, size - 34, 0)
    head = bytes.fromhex("020000000002020000000001") + b"\x08\x00" + ip + l4
    return head + bytes(size - len(head))
rng = random.Random(7)
per_input = int(gb * (1 << 30) / 16)
for k in range(16):
    pool = []
    for i in range(8192):
        c = [10, k, rng.randrange(16), rng.randrange(1, 255)]
        s = [172, 16, 0, 1 + i % 20]
        proto = 6 if i % 4 else 17
        size = rng.choice([64, 128, 576, 1024, 1500, 1500])
        f = frame(c, s, proto, 1024 + i, [80, 443, 53, 8080][i % 4], size)
        pool.append(f)
    avg = sum(len(f) + 16 for f in pool) / len(pool)
    n = int(per_input / avg)
    step = 600 * 10**6 // n
    with open("%s/in%02d.pcap" % (work, k), "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        t = E * 10**6 + k
        buf = []
        for j in range(n):
            f = pool[(j * 2654435761) % 8192]
            buf.append(struct.pack("<IIII", t // 10**6, t % 10**6, len(f), len(f)) + f)
            t += step
            if len(buf) == 4096:
                out.write(b"".join(buf)); buf = []
        out.write(b"".join(buf))
PYEOF

# Stores recorded by stovik -I: 16 inputs, 4 inputs of 4 merged, 1 of all.
record() { # name, pcap...
  local name=$1; shift
  local in="$WORK/$name.pcap"
  if [ $# -gt 1 ]; then mergecap -w "$in" "$@"; else in=$1; fi
  "$BIN/recorder/stovik" -A "$WORK/tl/$name" -i "pcap:$in" -o "$WORK/st/$name" -I --dont-change-user \
    > "$WORK/stovik_$name.log" 2>&1 || { echo "stovik failed on $name"; cat "$WORK/stovik_$name.log"; exit 1; }
  [ $# -gt 1 ] && rm -f "$in"
}
for k in $(seq -w 0 15); do record "i16_$k" "$WORK/in$k.pcap"; done
for g in 0 1 2 3; do
  record "i4_$g" $(for k in 0 1 2 3; do printf "%s/in%02d.pcap " "$WORK" $((g * 4 + k)); done)
done
record "i1_0" "$WORK"/in*.pcap
rm -f "$WORK"/in*.pcap
echo "$E" > "$WORK/ready"
fi
timelines() { ls -d "$WORK"/tl/i"$1"_*; }
slot_files() { # inputs: the stored files of slot E
  local d
  for tl in $(timelines "$1"); do
    d="$tl/$(date -u -d @$E '+%Y/%m/%d/%H/%M')"
    for f in "$d"/*.pcap; do readlink -f "$f"; done
  done
}
cat $(slot_files 16) $(slot_files 4) $(slot_files 1) > /dev/null
echo "== slot of $(du -cLh $(slot_files 1) | tail -1 | cut -f1) in $(slot_files 1 | wc -l) files (1 input), $WORK on $(df --output=source "$WORK" | tail -1); shared machine"

# Key sets: selective = 10 clients and 10 of their flows; broad = 10 of the 20 servers and 10 flows.
keys() { # selective|broad [extra non-matching keys]
  local kind=$1 extra=${2:-0}
  rcli FLUSHALL > /dev/null
  "$PY" - "$kind" "$extra" <<'PYEOF' | inns redis-cli -h 127.0.0.1 -p 6379 --pipe > /dev/null
import sys
kind, extra = sys.argv[1], int(sys.argv[2])
def cmd(key):
    sys.stdout.write("*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$1\r\n1\r\n" % (len(key), key))
for i in range(10):
    host = "172.16.0.%d" % (1 + i) if kind == "broad" else "10.%d.%d.%d" % (i % 16, i, 7 + i)
    cmd("stovik.filter.host." + host)
    cmd("stovik.filter.tuple.10.%d.3.%d,172.16.0.%d,%d,%d,6" % (i % 16, 9 + i, 2 + i, 1100 + i, [80, 443, 53, 8080][i % 4]))
for i in range(extra):
    if i % 2:
        cmd("stovik.filter.host.192.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255))
    else:
        cmd("stovik.filter.tuple.192.%d.%d.%d,10.0.0.1,%d,80,6" % ((i >> 16) & 255, (i >> 8) & 255, i & 255, i & 65535))
PYEOF
}
bpf() { # selective|broad: the same hosts and tuples as a tcpdump filter
  "$PY" - "$1" <<'PYEOF'
import sys
terms = []
for i in range(10):
    host = "172.16.0.%d" % (1 + i) if sys.argv[1] == "broad" else "10.%d.%d.%d" % (i % 16, i, 7 + i)
    terms.append("host " + host)
    a, b, sp, dp = "10.%d.3.%d" % (i % 16, 9 + i), "172.16.0.%d" % (2 + i), 1100 + i, [80, 443, 53, 8080][i % 4]
    terms.append("(tcp and ((src host %s and dst host %s and src port %d and dst port %d) or "
                 "(src host %s and dst host %s and src port %d and dst port %d)))" % (a, b, sp, dp, b, a, dp, sp))
print(" or ".join(terms))
PYEOF
}

# One mirrik run over slot E: "<slot seconds> <packets> <wall seconds> <peak RSS kB> <write MB/s>",
# or "FAILED <reason>" on the first line of the log it kept.
run_mirrik() { # inputs
  local args=() tl
  for tl in $(timelines "$1"); do args+=(-t "$tl"); done
  rm -rf "$WORK/out"
  # A log of its own per run: the background start truncates a shared name
  # only once it has forked, and a check made before that read the previous
  # run's slot line, stopped the new run at once and reported the old
  # figures or a run that never happened.
  local log s e
  log=$(mktemp "$WORK/mirrik.XXXXXX.log")
  s=$(date +%s.%N)
  # Not through a shell function: ip netns exec and env both exec, so the
  # job is mirrik itself.
  ip netns exec "$NS" env LD_PRELOAD="$FAKELIB" FAKETIME="$FAKE" "$BIN/tools/mirrik/mirrik" "${args[@]}" \
    -o "$WORK/out" -u root -v 4 >> "$log" 2>&1 &
  local pid=$! rss=0 status
  while ! grep -q "matched the filter for slot \[$E," "$log"; do
    kill -0 $pid 2>/dev/null || break
    sleep 0.05
  done
  e=$(date +%s.%N)
  rss=$(awk '/VmHWM/ {print $2}' /proc/$pid/status 2>/dev/null)
  kill -TERM "$pid" 2>/dev/null
  wait $pid
  status=$?
  local slot pk mbs
  slot=$(sed -n "s/.*(\([0-9]*\) bytes) matched the filter for slot \[$E, [0-9]*\] in \([0-9.]*\) sec/\2/p" "$log")
  pk=$(sed -n "s/.*\] \([0-9]*\) packets (.*matched the filter for slot \[$E,.*/\1/p" "$log")
  mbs=$(sed -n 's/.*Written \([0-9.]*\) MB in \([0-9.]*\) sec.*/\1 \2/p' "$log" |
        awk '{mb += $1; s += $2} END {if (s > 0) printf "%.0f", mb / s; else print "-"}')
  if [ "$status" != 0 ] || [ -z "$slot" ] || [ -z "$pk" ] || grep -q "could not be written\|could not be read whole" "$log"; then
    cp "$log" "$WORK/failed.log"
    echo "FAILED status $status, log kept in $WORK/failed.log: $(grep -m1 ERROR "$log")"
  else
    echo "$slot $pk $(echo "$s $e" | awk '{printf "%.2f", $2 - $1}') ${rss:-0} $mbs"
  fi
  rm -f "$log"
}
run_pipeline() { # inputs filter: "<wall seconds> <packets>"
  local s e
  s=$(date +%s.%N)
  mergecap -w - $(slot_files "$1") | tcpdump -r - -w "$WORK/ref.pcap" "$2" 2> /dev/null
  e=$(date +%s.%N)
  echo "$(echo "$s $e" | awk '{printf "%.2f", $2 - $1}') $(tcpdump -nn -q -r "$WORK/ref.pcap" 2>/dev/null | wc -l)"
}
FAILURES=0
failed_run() { # run_mirrik's line: true (and reported) for a failed run
  case $1 in
    FAILED*) echo "   mirrik run $1"; FAILURES=$((FAILURES + 1)); return 0 ;;
  esac
  return 1
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "== slot time vs mergecap | tcpdump (median of $ROUNDS, page cache; mirrik: slot line / whole run)"
printf "%-9s %-6s %10s %10s %10s %12s %8s %9s %8s %9s\n" keys inputs "mirrik s" "run s" pipeline "packets" ratio "run ratio" "RSS MB" "write MB/s"
for kind in selective broad; do
  keys "$kind"
  filter=$(bpf "$kind")
  for n in 1 4 16; do
    ms=() rs=() ps=()
    for r in $(seq "$ROUNDS"); do
      out=$(run_mirrik "$n")
      read -r pwall ppk <<< "$(run_pipeline "$n" "$filter")"
      ps+=("$pwall")
      if failed_run "$out"; then continue; fi
      read -r slot pk wall rss mbs <<< "$out"
      ms+=("$slot"); rs+=("$wall")
      [ "$pk" = "$ppk" ] || { echo "   (packets differ: mirrik $pk, tcpdump $ppk)"; FAILURES=$((FAILURES + 1)); }
    done
    [ ${#ms[@]} -gt 0 ] || continue
    m=$(printf "%s\n" "${ms[@]}" | median); w=$(printf "%s\n" "${rs[@]}" | median); p=$(printf "%s\n" "${ps[@]}" | median)
    printf "%-9s %-6s %10s %10s %10s %12s %8.3f %9.3f %8d %9s\n" "$kind" "$n" "$m" "$w" "$p" "$pk" \
      "$(echo "$m $p" | awk '{print $1 / $2}')" "$(echo "$w $p" | awk '{print $1 / $2}')" $((rss / 1024)) "$mbs"
  done
done
echo "   slot time as a share of 600 s: see 'mirrik s' / 600"

echo "== key count (1 input, selective hosts and tuples plus keys that match nothing)"
for extra in 0 9980 999980; do
  keys selective "$extra"
  ms=()
  for r in $(seq "$ROUNDS"); do
    out=$(run_mirrik 1)
    failed_run "$out" && continue
    read -r slot pk _ <<< "$out"
    ms+=("$slot")
  done
  [ ${#ms[@]} -gt 0 ] || continue
  printf "%8d keys: slot %s s (%s packets)\n" $((extra + 20)) "$(printf "%s\n" "${ms[@]}" | median)" "$pk"
done

echo "== KEYS and filter rebuild, 100,000 keys"
keys selective 99980
inns "$BIN/tools/mirrik/mirrik_reload_bench" 5

echo "== write rate: dd oflag=direct on the same disk"
for bs in 1M 64M; do
  dd if=/dev/zero of="$WORK/dd" bs=$bs count=$((1024 / ${bs%M})) oflag=direct 2>&1 | tail -1 | sed "s/^/bs=$bs: /"
done
rm -f "$WORK/dd"
[ "$FAILURES" = 0 ] || { echo "== $FAILURES failed or differing mirrik run(s)"; exit 1; }
