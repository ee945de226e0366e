#!/bin/bash
# A store copied together with its timeline (an administrator moving a store
# to a new volume: `cp -a s1 s2; cp -a tl1 tl2`, or cp -r, or rsync -a), then
# recorded into with -A on the copied timeline: every copied link is made to
# lead to the copy, so that extraction through the copied timeline returns
# every record once, read from the copy, also once the original is gone; the
# original store and timeline keep every name, link target and byte; the log
# says what was relinked. A timeline shared by two recorders keeps both
# recorders' links through a restart of one of them.
#
# Records are judged by tcpdump over the stored files themselves. Part of the
# traffic steps back 20 minutes inside one file, so that file has late links
# too, which the copy must take over like the file's own links.
set -u
source "$(dirname "$0")/common.sh" stovik_copy
PKZX="$BIN/tools/pkzextract/pkzextract"
DEC="$BIN/tools/pkzdecompress/pkzdecompress"
for b in "$PKZX" "$DEC"; do [ -x "$b" ] || { echo "no $b"; exit 1; }; done
command -v rsync >/dev/null || { echo "rsync is not installed"; exit 77; }
T0=1800000000

# count packets from start, one second apart; with step, packets 15 to 19
# are stamped 20 minutes earlier (a clock that stepped back and was put
# right again).
make_pcap() { # file start count [step]
  "$PY" - "$@" <<'EOF'
import struct, sys
path, start, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
step = len(sys.argv) > 4
with open(path, 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(count):
        t = start + i - (1200 if step and 15 <= i < 20 else 0)
        pkt = bytes(12) + b'\x08\x00' + struct.pack('!I', start + i) + bytes([i % 256]) * 60
        f.write(struct.pack('<IIII', t, 0, len(pkt), len(pkt)) + pkt)
EOF
}

# What tcpdump reads in every stored file of a store, in time order.
stored_records() { # store
  local f
  for f in $(find "$1" -type f \( -name '*.pcap' -o -name '*.pkz' \)); do
    case "$f" in
      *.pkz) "$DEC" -i "$f" -o - 2>/dev/null | tcpdump -nn -tt -x -r - 2>/dev/null ;;
      *) tcpdump -nn -tt -x -r "$f" 2>/dev/null ;;
    esac
  done | sorted_records
}

# Every record through the timeline, each once; status 0.
extract_all() { # timeline out
  rm -f "$2"
  "$PKZX" -u root -t "$1" -b $((T0 - 7200)) -e $((T0 + 7200)) -o "$2" -v 0 >/dev/null 2>&1 || return 1
  tcpdump -nn -tt -x -r "$2" 2>/dev/null | sorted_records
}

every_record_once() { # timeline store
  local got
  got=$(extract_all "$1" "$TMP/got.pcap") || { echo "  pkzextract failed"; return 1; }
  [ "$got" = "$(stored_records "$2")" ] ||
    { echo "  $(grep -c '^[0-9]' <<< "$got") records extracted, $(stored_records "$2" | grep -c '^[0-9]') stored"; return 1; }
}

# Names, kinds, link targets and contents of a tree.
listing() { # dir...
  find "$@" -printf '%p %y %l\n' | sort
  find "$@" -type f -exec md5sum {} + | sort
}

# Links of the timeline that lead into a store.
links_into() { # timeline store
  find "$1" -type l | while read -r l; do
    case "$(readlink "$l")" in "$2"/*) echo "$l";; esac
  done | sort
}

make_pcap "$TMP/first.pcap" $T0 30 step
make_pcap "$TMP/later.pcap" $((T0 + 100)) 10

# layout | format options | copy command ($1 to $2)
while IFS='|' read -r layout fmt copy; do
  [ -z "$layout" ] && continue
  name="$layout${fmt:+ $fmt}, $copy"
  D="$TMP/$(echo "$name" | tr -c 'a-z0-9\n' '_')"
  mkdir -p "$D"
  S1="$D/s1" TL1="$D/tl1" S2="$D/s2" TL2="$D/tl2"
  [ "$layout" = numbered ] && lay=(-n 1 -m 100) || lay=(--disk-limit 100)
  common=(-p 4 -b 16 -u root -N 10 -I $fmt "${lay[@]}")
  "$STOVIK" -i "$TMP/first.pcap" "${common[@]}" -o "$S1" -A "$TL1" > "$D/first.log" 2>&1
  check "$name: first recording ends 0" [ $? -eq 0 ]
  check "$name: the first recording made late links" [ -n "$(find "$TL1" -name '*late*' -print -quit)" ]
  listing "$S1" "$TL1" > "$D/original.txt"
  # rsync copies the contents of "DIR/" into the new directory.
  $copy "$S1/" "$S2/" && $copy "$TL1/" "$TL2/"

  # The end of a file input lets the link pass end before the recorder does.
  "$STOVIK" -i "$TMP/later.pcap" "${common[@]}" -o "$S2" -A "$TL2" > "$D/restart.log" 2>&1
  check "$name: restart ends 0" [ $? -eq 0 ]
  check "$name: the restart's link pass ends" grep -q "done in .* linked [0-9]* files into the timeline" "$D/restart.log"
  check "$name: the log says what was relinked" grep -q "Relinked [0-9]* files of $S2 .*$TL1" "$D/restart.log"
  check "$name: every record once through the copied timeline" every_record_once "$TL2" "$S2"
  check "$name: no link of the copied timeline leads into the original store" [ -z "$(links_into "$TL2" "$S1")" ]
  check "$name: no link of the copy leads into the original timeline" [ -z "$(links_into "$S2" "$TL1")" ]
  check "$name: the original store and timeline are unchanged" cmp -s "$D/original.txt" <(listing "$S1" "$TL1")
  rm -rf "$S1" "$TL1"
  check "$name: every record once once the original is gone" every_record_once "$TL2" "$S2"
  [ $fail -eq 0 ] || { grep -i 'link\|error\|warn' "$D/restart.log" | head; exit 1; }
done <<'EOF'
numbered||cp -a
numbered|-M|cp -a
numbered||cp -r
time-named||cp -a
time-named|-M|rsync -a
time-named||cp -r
EOF

# Two recorders, one timeline: a restart of one keeps the other's links.
SA="$TMP/shared/a" SB="$TMP/shared/b" TL="$TMP/shared/tl"
common=(-p 4 -b 16 -u root -N 10 -I -n 1 -m 100 -A "$TL")
"$STOVIK" -i "$TMP/first.pcap" "${common[@]}" -o "$SA" > "$TMP/a1.log" 2>&1
make_pcap "$TMP/b.pcap" $((T0 + 50)) 20
"$STOVIK" -i "$TMP/b.pcap" "${common[@]}" -o "$SB" > "$TMP/b.log" 2>&1
links_into "$TL" "$SB" > "$TMP/b-links.txt"
check "shared timeline: the second recorder is linked" [ -s "$TMP/b-links.txt" ]
"$STOVIK" -i "$TMP/later.pcap" "${common[@]}" -o "$SA" > "$TMP/a2.log" 2>&1
check "shared timeline: the restart's link pass ends" grep -q "done in .* linked [0-9]* files into the timeline" "$TMP/a2.log"
check "shared timeline: the other recorder's links are kept" cmp -s "$TMP/b-links.txt" <(links_into "$TL" "$SB")
mkdir -p "$TMP/both"; cp -r "$SA" "$SB" "$TMP/both/"
check "shared timeline: every record of both stores once" every_record_once "$TL" "$TMP/both"
exit $fail
