#!/bin/bash
# Where a restart of the numbered ring writes, whatever the state file and the
# files' modification times say. A first run records a few files of ten
# packets (a ring that has room, or one that has wrapped once), the store is
# then changed as a copy, a clean-up or a power loss would change it, and a
# second run records ten later packets. That one file must be the one after
# the newest of the ring: never a file while an older one exists, never any
# file while the ring has room. Every other earlier file must keep every byte,
# and tcpdump must find the later packets in the one written.
set -u
source "$(dirname "$0")/common.sh" stovik_ring
DEC="$BIN/tools/pkzdecompress/pkzdecompress"
[ -x "$DEC" ] || { echo "no $DEC"; exit 1; }

# Packets one second apart from a start time, each with its own payload.
make_pcap() { # file start count
  "$PY" - "$@" <<'EOF'
import struct, sys
path, start, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(count):
        pkt = bytes(12) + b'\x08\x00' + bytes([i % 256]) * 100
        f.write(struct.pack('<IIII', start + i, 0, len(pkt), len(pkt)) + pkt)
EOF
}
make_pcap "$TMP/later.pcap" 1800000000 10
later=$(tcpdump -nn -tt -r "$TMP/later.pcap" 2>/dev/null)

records() { # stored file: what tcpdump reads in it
  case "$1" in
    *.pkz) "$DEC" -i "$1" -o - 2>/dev/null | tcpdump -nn -tt -r - 2>/dev/null ;;
    *) tcpdump -nn -tt -r "$1" 2>/dev/null ;;
  esac
}
stored() { (cd "$1" && find . \( -name '*.pcap' -o -name '*.pkz' \) -type f | sed 's|^\./||' | sort); }

# name | options | packets of the first run | what happens to the store | file the restart must write | said in its log
while IFS='|' read -r name opts packets change want said; do
  [ -z "$name" ] && continue
  failed_before=$fail fail=0
  S="$TMP/$name"
  make_pcap "$TMP/first.pcap" 1700000000 "$packets"
  args=(-p 4 -b 16 -u root -N 10 $opts -o "$S")
  "$STOVIK" -i "$TMP/first.pcap" "${args[@]}" > "$TMP/first.log" 2>&1
  rc=$?
  check "$name: first run ends 0 (got $rc)" [ $rc -eq 0 ]
  B="$TMP/before-$name"
  mkdir -p "$B"
  for f in $(stored "$S"); do mkdir -p "$B/$(dirname "$f")"; cp "$S/$f" "$B/$f"; done
  (cd "$S" && eval "$change")
  "$STOVIK" -i "$TMP/later.pcap" "${args[@]}" > "$TMP/restart.log" 2>&1
  rc=$?
  check "$name: restart ends 0 (got $rc)" [ $rc -eq 0 ]
  # Each earlier file either is byte for byte as it was or was written over.
  changed="" lost=""
  for f in $(stored "$S"; stored "$B"); do
    cmp -s "$S/$f" "$B/$f" || changed="$changed $f"
  done
  changed=$(echo $changed | tr ' ' '\n' | sort -u | tr '\n' ' ')
  check "$name: the restart wrote $want and no other file (changed: ${changed:-none})" [ "$changed" = "$want " ]
  check "$name: $want holds the ten later packets" [ "$(records "$S/$want")" = "$later" ]
  [ -z "$said" ] || check "$name: says '$said'" grep -qF "$said" "$TMP/restart.log"
  [ $fail -eq 0 ] || grep -i 'state\|ring\|warn' "$TMP/restart.log" | head -n 4
  fail=$((fail | failed_before))
done <<'EOF'
as left, full ring|-n 1 -m 5|70|true|1/3.pcap|
as left, ring with room|-n 1 -m 100|50|true|1/6.pcap|
copied without times: every file newer than the state|-n 1 -m 5|70|touch -d @1000000000 .stovik; touch 1/*|1/3.pcap|
copied without times, pkz with index|-n 1 -m 5 -M -I|70|touch -d @1000000000 .stovik; touch 1/*|1/3.pkz|
copied without times, nested directories|-n 2 -m 3|80|touch -d @1000000000 .stovik; touch */*|1/3.pcap|
all files one time, state kept|-n 1 -m 5|70|touch -d @1000000000 .stovik 1/*|1/3.pcap|
all files one time, no state|-n 1 -m 5|70|rm .stovik; touch -d @1000000000 1/*|1/3.pcap|newest file of the ring
no state, full ring|-n 1 -m 5 -I|70|rm .stovik|1/3.pcap|State file
no state, full ring of nested directories|-n 2 -m 3|80|rm .stovik|1/3.pcap|
no state, ring with room|-n 1 -m 100|50|rm .stovik|1/6.pcap|is missing or unreadable: continuing after
no state, flat ring with room|-n 0 -m 100|50|rm .stovik|6.pcap|
no state, files without limit|-n 1 -m 0|50|rm .stovik|1/6.pcap|
empty state|-n 1 -m 100 -M|50|: > .stovik|1/6.pkz|
zero-filled state|-n 1 -m 100|50|head -c 6 /dev/zero > .stovik|1/6.pcap|
garbled state|-n 1 -m 5|70|printf '\377\376x' > .stovik|1/3.pcap|
state names a file before the newest, ring with room|-n 1 -m 100|50|printf '3\t1\n' > .stovik|1/6.pcap|but the newest file of the ring is
state names the file before the newest, full ring|-n 1 -m 5 -M|70|printf '1\t1\n' > .stovik|1/3.pkz|was written after the state file
state names a file before the newest, full ring|-n 1 -m 5|70|printf '4\t1\n' > .stovik|1/3.pcap|following the files
EOF
exit $fail
