#!/bin/bash
# A store copied together with its timeline (an administrator moving a store
# to a new volume: cp -a, cp -r, rsync -a or tar of both), then recorded
# into with -A on the copied timeline: the copy is a store of its own, and
# the copied links into the original stay the original's; each copied file
# that is the original's recording gets an entry of its own beside its
# link, so that extraction through the copied timeline returns every record
# once, read from the copy; the original store and timeline keep every
# name, link target and byte; the log says which files are the same
# recording. So too where a kill left one file of the copy without its
# back link or with one that dangles, and where a back link was pointed at
# another file's index link. Once the original is gone, the links into it
# lead nowhere and readers name them; removed, as the page says, every
# record of the copy is read once.
# A store copied without its timeline and restarted with the original's
# timeline while the original stays is the same recording: the timeline
# gets its records once, and once the original is moved away and its links
# removed, the copy's.
# A timeline shared by two recorders keeps both recorders' links through a
# restart of one of them.
#
# Records are judged by tcpdump over the stored files themselves. Part of the
# traffic steps back 20 minutes inside one file, so that file has a late
# entry too, which the copy must take over like the file's own links.
set -u
source "$(dirname "$0")/common.sh" stovik_copy
source "$SRC/tests/stovik/timeline_once.sh"
for b in "$ONCE_PKZX" "$ONCE_DEC"; do [ -x "$b" ] || { echo "no $b"; exit 1; }; done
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

tarcopy() { mkdir -p "$2" && tar -C "$1" -cf - . | tar -C "$2" -xf -; }

# The records of the files of store $2 that store $1 does not hold by name:
# those the copy's own runs recorded.
own_records() { # original copy
  local rel
  (cd "$2" && find . -type f \( -name '*.pcap' -o -name '*.pkz' \)) | while read -r rel; do
    [ -e "$1/$rel" ] || stored_records "$2/$rel"
  done | sorted_records
}

# What a kill, or a hand, left at the back link of one file of the copy
# (the second data file in name order): none, one that dangles, or one
# pointed at another file's index link.
damage() { # what store
  local f g
  f=$(find "$2" \( -name '*.pcap' -o -name '*.pkz' \) | sort | sed -n 2p)
  case "$1" in
    lost) rm "$f.timeline" ;;
    dangling) ln -sfn "$(readlink "$f.timeline").gone" "$f.timeline" ;;
    other-index)
      g=$(find "$2" -name '*.idx' | sort | grep -v "^$f.idx$" | head -1)
      ln -sfn "$(readlink "$g.timeline")" "$f.timeline" ;;
  esac
}

make_pcap "$TMP/first.pcap" $T0 30 step
make_pcap "$TMP/later.pcap" $((T0 + 100)) 10
make_pcap "$TMP/last.pcap" $((T0 + 200)) 10

# layout | format options | copy command ($1 to $2) | what happened to the copy
while IFS='|' read -r layout fmt copy what; do
  [ -z "$layout" ] && continue
  name="$layout${fmt:+ $fmt}, $copy, $what"
  D="$TMP/$(echo "$name" | tr -c 'a-z0-9\n' '_')"
  mkdir -p "$D"
  S1="$D/s1" TL1="$D/tl1" S2="$D/s2" TL2="$D/tl2"
  [ "$layout" = numbered ] && lay=(-n 1 -m 100) || lay=(--disk-limit 100)
  common=(-p 4 -b 16 -u root -N 10 -I $fmt "${lay[@]}")
  "$STOVIK" -i "$TMP/first.pcap" "${common[@]}" -o "$S1" -A "$TL1" > "$D/first.log" 2>&1
  check "$name: first recording ends 0" [ $? -eq 0 ]
  check "$name: the first recording made late entries" [ -n "$(find "$TL1" -name '*late*' -print -quit)" ]
  # rsync copies the contents of "DIR/" into the new directory.
  $copy "$S1/" "$S2/"
  if [ "$what" = no-timeline ]; then
    listing "$S1" > "$D/original.txt"
    "$STOVIK" -i "$TMP/later.pcap" "${common[@]}" -o "$S2" -A "$TL1" > "$D/restart.log" 2>&1
    check "$name: restart ends 0" [ $? -eq 0 ]
    check "$name: the log says the copy is the same recording" \
      grep -q "already leads to the same recording" "$D/restart.log"
    check "$name: every record of the original and of the copy's own run once" \
      cmp -s <(timeline_records "$TL1" 1000000000 4102444800) <({ stored_records "$S1"; own_records "$S1" "$S2"; } | sorted_records)
    check "$name: the original store is unchanged" cmp -s "$D/original.txt" <(listing "$S1")
    mv "$S1" "$D/moved"
    "$STOVIK" -i "$TMP/last.pcap" "${common[@]}" -o "$S2" -A "$TL1" > "$D/again.log" 2>&1
    check "$name: a restart once the original is moved away ends 0" [ $? -eq 0 ]
    check "$name: its links stay" [ -n "$(links_into "$TL1" "$S1")" ]
    links_into "$TL1" "$S1" | xargs -r rm
    check "$name: those removed, every record of the copy once" every_record_once "$TL1" "$S2"
    [ $fail -eq 0 ] || { grep -i 'link\|error\|warn' "$D/restart.log" "$D/again.log" | head -20; exit 1; }
    continue
  fi
  $copy "$TL1/" "$TL2/"
  listing "$S1" "$TL1" > "$D/original.txt"
  damage "$what" "$S2"

  # The end of a file input lets the link pass end before the recorder does.
  "$STOVIK" -i "$TMP/later.pcap" "${common[@]}" -o "$S2" -A "$TL2" > "$D/restart.log" 2>&1
  check "$name: restart ends 0" [ $? -eq 0 ]
  check "$name: the restart's link pass ends" grep -q "done in .* linked [0-9]* files into the timeline" "$D/restart.log"
  check "$name: the log says which files are the same recording" \
    grep -q "Left [0-9]* files of $S2 out of the timeline $TL2: it already leads to the same recordings" "$D/restart.log"
  check "$name: every record once through the copied timeline" every_record_once "$TL2" "$S2"
  check "$name: the links of the copied timeline into the original store stay" [ -n "$(links_into "$TL2" "$S1")" ]
  check "$name: no link of the copy leads into the original timeline" [ -z "$(links_into "$S2" "$TL1")" ]
  check "$name: the original store and timeline are unchanged" cmp -s "$D/original.txt" <(listing "$S1" "$TL1")
  mv "$S1" "$D/moved"; rm -rf "$TL1"
  links_into "$TL2" "$S1" | xargs -r rm
  check "$name: every record once once the original is gone and its links removed" every_record_once "$TL2" "$S2"
  [ $fail -eq 0 ] || { grep -i 'link\|error\|warn' "$D/restart.log" | head; exit 1; }
done <<'EOF'
numbered||cp -a|intact
numbered|-M|cp -a|intact
numbered||cp -r|lost
time-named||cp -a|dangling
time-named|-M|rsync -a|other-index
time-named||tarcopy|lost
numbered|-M|tarcopy|other-index
time-named||cp -r|intact
numbered||cp -a|no-timeline
time-named|-M|rsync -a|no-timeline
numbered|-M|cp -r|no-timeline
time-named||tarcopy|no-timeline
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
check "shared timeline: every record of both stores once" every_record_once "$TL" "$SA" "$SB"
exit $fail
