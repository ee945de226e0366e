#!/usr/bin/env bash
# Recording a pcap file with stovik -I (default sizes and write length)
# against `cp FILE OUT && sync` and `tcpdump -r FILE -w OUT && sync`, the
# three taken in turns in every round, output to a file on the same disk as
# the input; medians of the rounds. Also the wall time of stovik -I on a
# 100-packet file (start-up with the default 2 GB of capture buffers).
#
#   bench/recorder/record_bench.sh [BUILD_DIR] [ROUNDS] [GB]
#
#   OUT=/var/tmp   directory on the disk to measure (input and outputs)
#   INPUT=FILE     a pcap to record instead of the generated mixed traffic
#
# The generated input is mixed traffic: frames of 64 to 1514 bytes (an
# IMIX-like spread) over many addresses and ports, timestamps 1 us apart.
# The page cache holds the input (read once before the rounds). Not a test:
# prints figures. Needs tcpdump and python3.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
ROUNDS=${2:-3}
GB=${3:-1.9}
BIN="$BUILD/recorder/stovik"
PY=/usr/bin/python3
[ -x "$BIN" ] || { echo "no $BIN" >&2; exit 2; }
command -v tcpdump >/dev/null || { echo "needs tcpdump" >&2; exit 2; }
WORK=$(mktemp -d "${OUT:-/var/tmp}/record_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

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

secs() { # command...: wall seconds
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN {printf "%.2f", e - s}'
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

stovik() { # input: records it with -I into a fresh directory, then syncs
  "$BIN" -i "$1" -o "$WORK/store" -I --dont-change-user && sync
}

IN=${INPUT:-$WORK/mixed.pcap}
[ -n "${INPUT:-}" ] || make_input "$IN" "$GB"
make_input "$WORK/small.pcap" 0
cat "$IN" >/dev/null
size=$(stat -c %s "$IN")
echo "input: $IN, $((size / 1000000)) MB; output on $(df --output=source "$WORK" | tail -1); load $(cut -d' ' -f1-3 /proc/loadavg)"
t_cp="" t_td="" t_st="" t_small=""
# Every command starts with the previous output deleted and that deletion
# synced, so that no command's sync pays for another's files.
clean() { rm -rf "$WORK/copy" "$WORK/store" && sync; }
for r in $(seq "$ROUNDS"); do
  clean
  a=$(secs sh -c "cp '$IN' '$WORK/copy' && sync")
  clean
  b=$(secs sh -c "tcpdump -r '$IN' -w '$WORK/copy' && sync")
  clean
  c=$(secs stovik "$IN")
  clean
  d=$(secs stovik "$WORK/small.pcap")
  echo "round $r: cp+sync ${a}s  tcpdump -r -w +sync ${b}s  stovik -I +sync ${c}s  100 packets ${d}s"
  t_cp="$t_cp $a" t_td="$t_td $b" t_st="$t_st $c" t_small="$t_small $d"
done
m_cp=$(echo "$t_cp" | median) m_td=$(echo "$t_td" | median) m_st=$(echo "$t_st" | median)
echo "median: cp+sync ${m_cp}s  tcpdump ${m_td}s  stovik -I ${m_st}s  100 packets $(echo "$t_small" | median)s"
awk -v c="$m_cp" -v t="$m_td" -v s="$m_st" 'BEGIN {printf "ratios: stovik/cp %.2f  tcpdump/cp %.2f  stovik/tcpdump %.2f\n", s / c, t / c, s / t}'
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg) (machine shared with other builds and tests)"
