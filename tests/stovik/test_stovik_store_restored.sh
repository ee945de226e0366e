#!/bin/bash
# A copy that recorded as a store of its own, put back in the original's
# place (the original removed, or moved aside; `mv copy original`) and
# restarted. The original's links at its own names lead to the copy's ring
# files of those numbers now, with other records: no reader believes them
# for their path. pkzextract gives every record the store holds once and
# names the links of the store that is gone (status 1); pkzmanage lists
# each file once; replik takes no file twice. Before that, the copy's own
# records are read once through the shared timeline with status 0.
set -u
source "$(dirname "$0")/common.sh" stovik_store_restored
source "$SRC/tests/stovik/timeline_once.sh"
PKZMANAGE="$BIN/tools/pkzmanage/pkzmanage" REPLIK="$BIN/tools/replik/replik"
for b in "$ONCE_PKZX" "$PKZMANAGE" "$REPLIK"; do [ -x "$b" ] || { echo "no $b"; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "SKIP: replik sends on lo, which needs root"; exit 77; }

# The original's 600 records, the copy's own 600 later, and 100 for the
# restart: files of 100 records in a ring of six (-n 2 -m 3).
numbered_pcap "$TMP/a.pcap" 600 1700000000 0
numbered_pcap "$TMP/b.pcap" 600 1700003000 100
numbered_pcap "$TMP/c.pcap" 100 1700006000 200

# What pkzextract gives over all time, each record a sorted block (twice if
# given twice); its status in $TMP/rc.
extracted() { # timeline
  rm -f "$TMP/out.pcap"
  "$ONCE_PKZX" -u root -t "$1" -b 1000000000 -e 4102444800 -o "$TMP/out.pcap" -v 0 > "$TMP/extract.err" 2>&1
  echo $? > "$TMP/rc"
  [ -f "$TMP/out.pcap" ] && tcpdump -nn -tt -x -r "$TMP/out.pcap" 2>/dev/null | sorted_records
}
# The files pkzmanage lists over all time, sorted with repeats.
listed() { # timeline
  "$PKZMANAGE" -t "$1" -b "1970-01-02 00:00:00" -e "2100-01-01 00:00:00" > "$TMP/list.out" 2>&1
  echo $? > "$TMP/list.rc"
  grep -E '^/.*\.pcap$' "$TMP/list.out" | xargs -r -n1 readlink -f | sort
}
# The files replik takes over all time, with repeats.
replayed() { # timeline
  timeout -k 5 "$(scaled 120)" "$REPLIK" -i lo -v -A "$1" -B "1970-01-02 00:00:00" -E "2100-01-01 00:00:00" \
    > "$TMP/replik.log" 2>&1
  echo $? > "$TMP/replik.rc"
  grep -o '[^ ]* addded to list' "$TMP/replik.log" | sed 's/ addded to list//' | xargs -r -n1 readlink -f | sort
}

for how in removed aside; do
  W=$TMP/$how
  mkdir -p "$W"
  O=$W/store C=$W/copy TL=$W/tl
  rec() { timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$1" -o "$2" -p 4 -b 16 -u root -N 100 -n 2 -m 3 -I -A "$TL" \
            >> "$W/log" 2>&1; }
  before=$fail fail=0
  rec "$TMP/a.pcap" "$O"
  cp -a "$O" "$C"
  rec "$TMP/b.pcap" "$C"
  check "$how: the copy is a store of its own" grep -qF "Storage $C is a copy of the store made at $O" \
    "$W/log"
  check "$how: the copy's records and the original's once through the shared timeline" every_record_once "$TL" "$O" "$C"
  if [ $how = removed ]; then rm -rf "$O"; else mv "$O" "$W/store.aside"; fi
  mv "$C" "$O"
  rec "$TMP/c.pcap" "$O"

  want=$(stored_records "$O")
  got=$(extracted "$TL")
  check "$how: pkzextract gives every record of the store put back once (got $(grep -c '^[0-9]' <<< "$got"), \
held $(grep -c '^[0-9]' <<< "$want"))" [ "$got" = "$want" ]
  check "$how: and names the links of the store no longer there (status $(cat "$TMP/rc"))" \
    bash -c "[ $(cat "$TMP/rc") = 1 ] && grep -q 'which is not the file it was made for' '$TMP/extract.err'"
  files=$(find "$O" -name '*.pcap' -type f | xargs -r -n1 readlink -f | sort)
  check "$how: pkzmanage lists each of its files once" [ "$(listed "$TL")" = "$files" ]
  check "$how: and names the links of the store no longer there (status $(cat "$TMP/list.rc"))" \
    bash -c "[ $(cat "$TMP/list.rc") = 1 ] && grep -q 'Not listing .*not the file it was made for' '$TMP/list.out'"
  check "$how: replik takes each of its files once" [ "$(replayed "$TL")" = "$files" ]
  check "$how: replik says what it left out (status $(cat "$TMP/replik.rc"))" \
    bash -c "[ $(cat "$TMP/replik.rc") != 0 ] && grep -q 'not the file it was made for' '$TMP/replik.log'"
  [ $fail = 0 ] || { tail -n 5 "$TMP/extract.err" "$TMP/list.out"; grep -a "WARNING\|ERROR" "$W/log" | tail -n 8; }
  fail=$((fail | before))
done
exit $fail
