#!/bin/bash
# stovik recording a pcap file (read through libpcap, and through the capture
# library's "pcap:" module): the records of its files, concatenated in order,
# are what tcpdump, editcap and capinfos say the options should give, and
# files are cut where the packet-count and duration rules say.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
TMP=$(mktemp -d /tmp/stovikread_$$_XXXX)
trap 'rm -rf "$TMP"' EXIT
source "$SRC/tests/lab/check.sh"
[ -x "$BIN" ] || { echo "no $BIN"; exit 1; }
"$PY" "$SRC/tests/fixtures/mkmix.py" "$TMP/in.pcap" --count 3000 --seed 7 > /dev/null 2>&1 || { echo "mkmix failed"; exit 1; }

# Records of every file stovik wrote under $1, in file-name order (names
# carry the first packet's time), concatenated.
records_of_output() {
  find "$1" -name '*.pcap' | sort | while read -r f; do tail -c +25 "$f"; done
}
# Runs stovik on the input with extra options into a fresh directory.
record() { # name, input device, options...
  local name="$1" dev="$2"; shift 2
  mkdir -p "$TMP/$name"
  timeout 60 "$BIN" -i "$dev" -o "$TMP/$name" -p 4 --dont-change-user "$@" > "$TMP/$name.log" 2>&1
}
same_records() { # output dir, expected pcap
  cmp -s <(records_of_output "$1") <(tail -c +25 "$2")
}

record plain "$TMP/in.pcap"; rc=$?
check "file input ends with status 0" [ $rc -eq 0 ]
check "plain: records identical to the input" same_records "$TMP/plain" "$TMP/in.pcap"
check "plain: no temporary file left" [ -z "$(find "$TMP/plain" -name '*.tmp')" ]

record module "pcap:$TMP/in.pcap"
check "pcap: device: records identical to the input" same_records "$TMP/module" "$TMP/in.pcap"

tcpdump -r "$TMP/in.pcap" -w "$TMP/udp.pcap" udp 2> /dev/null
record filtered "$TMP/in.pcap" -f udp
check "-f udp: the packets tcpdump selects" same_records "$TMP/filtered" "$TMP/udp.pcap"

editcap -F pcap -s 100 "$TMP/in.pcap" "$TMP/snap.pcap"
record snap "$TMP/in.pcap" -s 100
check "-s 100: the packets editcap cuts" same_records "$TMP/snap" "$TMP/snap.pcap"

record count "$TMP/in.pcap" -N 700
counts=$(find "$TMP/count" -name '*.pcap' | sort | while read -r f; do capinfos -M -c -T "$f" | tail -1 | cut -f2; done | tr '\n' ' ')
check "-N 700: files of 700 packets, the rest in the last ($counts)" [ "$counts" = "700 700 700 700 200 " ]
check "-N 700: records identical to the input" same_records "$TMP/count" "$TMP/in.pcap"

"$PY" "$SRC/tests/fixtures/mkmix.py" "$TMP/nano.pcap" --count 500 --nano --seed 3 > /dev/null 2>&1
record nano "$TMP/nano.pcap" -d
check "--nanoseconds: nanosecond records identical to the input" same_records "$TMP/nano" "$TMP/nano.pcap"
first=$(find "$TMP/nano" -name '*.pcap' | sort | head -1)
check "--nanoseconds: tshark reads nanosecond files" \
  [ "$(tshark -r "$first" -T fields -e frame.time_epoch -c 1 2>/dev/null)" = "$(tshark -r "$TMP/nano.pcap" -T fields -e frame.time_epoch -c 1 2>/dev/null)" ]

# Duration rules, read back with tcpdump: each file holds packets of fewer than
# -t seconds counted from its first packet's second, and with a timeline a
# file also ends at the 600-second boundary.
"$PY" "$SRC/tests/fixtures/mkmix.py" "$TMP/slow.pcap" --count 3000 --gap-us 5000 --start 1700000990 --seed 5 > /dev/null 2>&1
spans() { # dir: "first-second last-second" per file, in order
  find "$1" -name '*.pcap' | sort | while read -r f; do
    tcpdump -tt -n -r "$f" 2>/dev/null | awk 'NR == 1 { a = int($1) } { b = int($1) } END { print a, b }'
  done
}
record dur "$TMP/slow.pcap" -t 2
check "-t 2: every file spans less than 2 s from its first second" \
  awk -v t=2 '{ if ($2 >= $1 + t || (NR > 1 && $1 < prev + t)) bad = 1; prev = $1 } END { exit bad || NR < 7 }' <(spans "$TMP/dur")
check "-t 2: records identical to the input" same_records "$TMP/dur" "$TMP/slow.pcap"
mkdir -p "$TMP/tl"
record slot "$TMP/slow.pcap" -t 300 -A "$TMP/tl"
check "-t 300 with a timeline: cut at the 600-second boundary" [ "$(spans "$TMP/slot" | tr '\n' ' ')" = "1700000990 1700000999 1700001000 1700001004 " ]

if [ $fail -ne 0 ]; then echo "0 passed, 1 failed"; exit 1; fi
echo "1 passed, 0 failed"
