#!/bin/bash
# stovik's answer is exact or an error the user sees: one case per situation
# that used to end in a quiet success. Each row runs the recorder, checks its
# exit status and a line of its log, then what it left on disk.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}"
STOVIK="$BIN/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
[ -x "$STOVIK" ] || { echo "no $STOVIK"; exit 1; }
TMP=$(mktemp -d /tmp/stovik_answers_$$_XXXX)
trap 'rm -rf "$TMP"' EXIT
chmod 755 "$TMP"
source "$SRC/tests/lab/check.sh"

"$PY" "$SRC/tests/fixtures/mkmix.py" "$TMP/mix.pcap" --count 600 >/dev/null
head -c 60000 "$TMP/mix.pcap" > "$TMP/cut.pcap"
cut_packets=$(capinfos -T -r -c "$TMP/cut.pcap" 2>/dev/null | awk -F'\t' '{print $2}')
"$PY" - "$TMP" <<'EOF'
import struct, sys
from scapy.all import CookedLinux, IP, UDP, TCP, DNS, wrpcap
d = sys.argv[1]
wrpcap(d + '/sll.pcap', [CookedLinux() / IP(src='10.0.0.%d' % (i % 5 + 1), dst='10.0.1.1') /
                         (UDP(sport=1000 + i, dport=53) / DNS() if i % 2 else TCP(dport=80)) for i in range(40)])
# 40 MB of 1000-byte UDP frames, 100 a second from 1700000000.
with open(d + '/big.pcap', 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    eth = bytes(12) + b'\x08\x00'
    for i in range(40000):
        ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 986, i & 0xffff, 0, 64, 17, 0, bytes([10, 0, i >> 8 & 255, i & 255]),
                         bytes([10, 1, 0, 1]))
        pkt = eth + ip + struct.pack('!HHHH', 1000 + i % 100, 53, 966, 0) + bytes(958)
        f.write(struct.pack('<IIII', 1700000000 + i // 100, (i % 100) * 10000, len(pkt), len(pkt)) + pkt)
open(d + '/empty.pcap', 'wb').write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
EOF

# The user the recorder becomes when started as root.
run_user=root
if [ "$(id -u)" -eq 0 ]; then run_user=$(id -un stovik 2>/dev/null || echo nobody); fi

files() { find "$1" -type f \( -name '*.pcap' -o -name '*.pkz' \) 2>/dev/null | sort; }
packets() { # every packet of the stored files under $1
  local n=0 f
  for f in $(files "$1"); do n=$((n + $(capinfos -T -r -c "$f" 2>/dev/null | awk -F'\t' '{print $2}'))); done
  echo $n
}

# ---- What each case leaves on disk ------------------------------------------------
after_leftovers() { # the index placed and the links made by the restart
  local f=$(files "$TMP/s" | head -1)
  [ -f "$f.idx" ] && [ ! -e "$f.idx.tmp" ] && [ "$(readlink -f "$f.timeline")" = "$(readlink -f "$f")" ]
}
after_limit_time() { # under the limit, every buffer filled before the stop written, none lost
  # (a packet in hand when the stop came may be counted "without buffer")
  local used=$(du -sb --apparent-size "$TMP/s" | cut -f1)
  [ "$used" -le $((30 * 1048576)) ] && [ "$(files "$TMP/s" | wc -l)" -ge 4 ] &&
    ! grep -q 'not written .*: lost' "$TMP/log" && ! grep -Eq '/[1-9][0-9]* pkts lost by failed writes' "$TMP/log"
}
after_limit_ring() { # the ring is full, never overwritten; what did not fit is reported lost
  [ "$(files "$TMP/s" | wc -l)" -eq 3 ] && grep -q 'not written .*: lost' "$TMP/log"
}
after_truncated() { [ "$(packets "$TMP/s")" -eq "$cut_packets" ]; }
after_refused() { [ -z "$(files "$TMP/s")" ]; }
after_cooked() { # recorded as what it is, linked, and no index that would describe it as Ethernet
  local f=$(files "$TMP/s")
  [ -n "$f" ] && [ -z "$(find "$TMP/s" -name '*.idx*')" ] && [ -L "$f.timeline" ] &&
    tcpdump -r "$f" 2>&1 >/dev/null | grep -q 'LINUX_SLL' && [ "$(packets "$TMP/s")" -eq 40 ]
}
after_new_dirs() { # made while root, handed to the user the recorder runs as
  [ -n "$(files "$TMP/new/store")" ] && [ "$(stat -c %U "$TMP/new" "$TMP/new/store" "$TMP/new/tl" | sort -u)" = "$run_user" ]
}
after_simulation() { # files are created, nothing is written into them
  local f=$(files "$TMP/s" | head -1)
  [ -n "$f" ] && [ ! -s "$f" ]
}

# ---- Set-ups -------------------------------------------------------------------------
crash_leftover() { # a recorded file whose index is still temporary and which has no links
  "$STOVIK" -i "$TMP/mix.pcap" -o "$TMP/s" -I -A "$TMP/tl" -u root > /dev/null 2>&1 || return 1
  local f=$(files "$TMP/s" | head -1)
  timeline_rm() { rm -f "$(readlink "$1.timeline")" "$1.timeline"; }
  timeline_rm "$f"; timeline_rm "$f.idx"
  mv "$f.idx" "$f.idx.tmp"
}
root_dir() { mkdir -m 755 "$TMP/s"; }

# name | set-up | expected status | log line | arguments ($T is the scratch
# directory) | check | seconds it runs on once files appear, then SIGINT
# (default: the recorder ends by itself)
cases=(
  "crash leftovers completed at start|crash_leftover|0|Completed the index of|-i \$T/empty.pcap -o \$T/s -I -A \$T/tl -u root|after_leftovers"
  "--stop-on-limit 2 under a disk limit|:|1|Limit reached, shutting down|-i \$T/big.pcap -o \$T/s --disk-limit 30 --stop-on-limit 2 -p 4 -b 16 -u root|after_limit_time"
  "--stop-on-limit 2 on a full numbered ring|:|1|Limit reached, shutting down|-i \$T/big.pcap -o \$T/s -n 1 -m 3 -N 2000 -L 2 -p 4 -b 16 -u root|after_limit_ring"
  "input cut inside a record|:|1|The input file ended inside a record (truncated dump file|-i \$T/cut.pcap -o \$T/s -u root|after_truncated"
  "filter that does not compile|:|255|Invalid BPF filter \"tcp and (\"|-i \$T/mix.pcap -o \$T/s -f 'tcp and (' -u root|after_refused"
  "filter the input's link type refuses|:|255|Unable to set BPF filter ether host 1:2:3:4:5:6 on|-i \$T/sll.pcap -o \$T/s -f 'ether host 1:2:3:4:5:6' -u root|after_refused"
  "Linux cooked input is not indexed|:|0|Link type LINUX_SLL: files are recorded without index|-i pcap:\$T/sll.pcap -o \$T/s -I -A \$T/tl -u root|after_cooked"
  "-e 4 creates files and writes nothing|:|0|Simulating packet capture and disk storage|-e 4 -o \$T/s -p 64 -b 128 -u root|after_simulation|0.5"
)
if [ "$(id -u)" -eq 0 ]; then
  cases+=(
    "directories made for the user it runs as|:|0|changed user to $run_user|-i \$T/mix.pcap -o \$T/new/store -I -A \$T/new/tl|after_new_dirs"
    "a directory that user may not write|root_dir|1|User $run_user may not write into $TMP/s [Permission denied]: give that user access, or choose another with -u|-i \$T/mix.pcap -o \$T/s|after_refused"
  )
fi

for row in "${cases[@]}"; do
  IFS='|' read -r name setup status line args after stop_after <<< "$row"
  rm -rf "$TMP/s" "$TMP/tl" "$TMP/new"
  $setup || { echo "FAIL $name: set-up"; fail=1; continue; }
  eval "set -- ${args//\$T/\"\$TMP\"}"
  # Small capture buffers: start-up is quick also where memory is slow to lock.
  [[ " $* " == *" -p "* ]] || set -- "$@" -p 4 -b 16
  if [ -n "$stop_after" ]; then
    # Runs until files appear (start-up time varies), then is stopped.
    "$STOVIK" "$@" > "$TMP/log" 2>&1 &
    pid=$!
    for _ in $(seq 1 600); do [ -n "$(files "$TMP/s" | head -1)" ] && break; sleep 0.1; done
    sleep "$stop_after"
    kill -INT $pid
    wait $pid
  else
    timeout 60 "$STOVIK" "$@" > "$TMP/log" 2>&1
  fi
  rc=$?
  check "$name: exit status $status (got $rc)" [ "$rc" -eq "$status" ]
  check "$name: says so" grep -qF -- "$line" "$TMP/log"
  check "$name: what is on disk" $after
  [ $fail -eq 0 ] || { tail -n 12 "$TMP/log"; exit 1; }
done
exit $fail
