#!/bin/bash
# A store and its copy recording into one timeline: every record either of
# them holds is found through the timeline once, whichever of them removes
# its file first, and a link into a store that is still there is never
# taken over by the copy.
# - The original killed between its newest file's timeline link and its
#   back link (the writer's kill window; a ring of one file per directory,
#   so no neighbour's back link tells whose the link is; and the first file
#   of a time-named directory), copied with cp -r without its timeline; the
#   copy records into the same timeline and removes its copied files (the
#   ring wraps, or its disk limit deletes them).
# - A cp -a copy recording into the original's timeline while the original
#   goes on recording and its ring writes over the files only the copy then
#   holds; one of the copy's entries renamed by hand into a name whose
#   identity part does not parse is named by the readers, never read twice,
#   and removed by the copy's restart.
# - A file with records a clock that stepped back put before its own slot,
#   copied with cp -a: over the stepped-back range pkzextract, replik and
#   pkzmanage -l take it once, from the original while it is there and from
#   the copy once the original's ring wrote over it.
# Judged by pkzextract over the whole timeline against tcpdump over the
# files the stores hold (timeline_once.sh): status 0, each record once.
set -u
source "$(dirname "$0")/common.sh" stovik_copy_shared
source "$SRC/tests/stovik/timeline_once.sh"
KILLER="$BIN/recorder/libkill_hooks.so"
for b in "$ONCE_PKZX" "$ONCE_DEC" "$KILLER"; do [ -e "$b" ] || { echo "no $b"; exit 1; }; done
PRELOAD_OK="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
T0=1800000000

# Packets of size bytes, one second apart from each start in turn (count
# from each), each naming its own time.
sized_runs() { # file size start count [start count...]
  "$PY" - "$@" <<'PYEOF'
import struct, sys
path, size, runs = sys.argv[1], int(sys.argv[2]), [int(a) for a in sys.argv[3:]]
with open(path, 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for start, count in zip(runs[::2], runs[1::2]):
        for i in range(count):
            pkt = bytes(12) + b'\x08\x00' + struct.pack('!I', start + i) + bytes([i % 256]) * size
            f.write(struct.pack('<IIII', start + i, 0, len(pkt), len(pkt)) + pkt)
PYEOF
}
make_pcap() { sized_runs "$1" "${4:-60}" "$2" "$3"; } # file start count [size]

# Every record the stores hold, once (a copy holds the same records as its
# original), through the timeline.
held_once() { # timeline store...
  local tl=$1 got want
  shift
  got=$(timeline_records "$tl" 1000000000 4102444800) || { echo "  $got"; return 1; }
  want=$(for s in "$@"; do stored_records "$s"; done | sorted_records --unique)
  [ "$got" = "$want" ] && return 0
  echo "  $(grep -c '^[0-9]' <<< "$got") records through $tl, $(grep -c '^[0-9]' <<< "$want") held"
  return 1
}

listing() { find "$@" -printf '%p %y %l\n' | sort; find "$@" -type f -exec md5sum {} + | sort; }

common=(-p 4 -b 16 -u root -N 10 -I)

# layout | options | packet size | records the copy records: its ring
# wraps, or its disk limit (24 MB, the least one) deletes its copied files
while IFS='|' read -r layout opts size later; do
  [ -z "$layout" ] && continue
  name="kill window, $layout"
  D="$TMP/$layout" && mkdir -p "$D"
  S1="$D/s1" S2="$D/s2" TL="$D/tl"
  read -ra lay <<< "$opts"
  make_pcap "$D/first.pcap" $T0 30 "$size"
  make_pcap "$D/later.pcap" $((T0 + 100)) "$later" "$size"
  LD_PRELOAD="$KILLER" ASAN_OPTIONS="$PRELOAD_OK" KILL_COUNT_FROM_START=1 KILL_AT="symlink *.pcap.timeline 3" \
    timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$D/first.pcap" "${common[@]}" "${lay[@]}" -o "$S1" -A "$TL" > "$D/first.log" 2>&1
  check "$name: the original is killed as it makes its newest file's back link" [ $? -eq 137 ]
  newest=$(find "$S1" -name '*.pcap' | sort | tail -1)
  check "$name: its newest file is linked without back link" \
    [ -n "$newest" ] && [ ! -e "$newest.timeline" ] && [ -n "$(find "$TL" -type l -lname "$newest")" ]
  cp -r "$S1" "$S2"
  listing "$S1" > "$D/original.txt"
  "$STOVIK" -i "$D/later.pcap" "${common[@]}" "${lay[@]}" -o "$S2" -A "$TL" > "$D/copy.log" 2>&1
  check "$name: the copy's run ends 0" [ $? -eq 0 ]
  check "$name: the copy says it is a copy" grep -q "is a copy of the store made at $S1" "$D/copy.log"
  check "$name: the copy removed every file it copied" \
    [ -z "$(cd "$S1" && find . -name '*.pcap' -exec cmp -s {} "$S2/{}" \; -print)" ]
  check "$name: every record of the original and the copy once" held_once "$TL" "$S1" "$S2"
  check "$name: the original store is unchanged" cmp -s "$D/original.txt" <(listing "$S1")
  check "$name: no link leads into the copy at the original's names" \
    [ -z "$(find "$TL" -type l -lname "$S2/*" | grep -v '\.copy\.' | xargs -r -n1 basename | grep -Fxf <(find "$TL" -type l -lname "$S1/*" | xargs -r -n1 basename))" ]
  [ $fail -eq 0 ] || { grep -i 'link\|copy\|error\|warn' "$D/copy.log" | head -20; exit 1; }
done <<'EOF'
numbered|-n 3 -m 1|60|30
time-named|--disk-limit 24 -m 1 -s 65600|60000|450
EOF

# A cp -a copy of a ring of five files into the original's timeline: the
# original holds 30 records in three files, the copy records 10 more; then
# the original records 40 and wraps over its first two files, whose 20
# records only the copy holds now: 80 records held, each found once.
D="$TMP/both" && mkdir -p "$D"
S1="$D/s1" S2="$D/s2" TL="$D/tl"
lay=(-n 0 -m 5)
make_pcap "$D/a.pcap" $T0 30
make_pcap "$D/b.pcap" $((T0 + 100)) 10
make_pcap "$D/c.pcap" $((T0 + 200)) 40
"$STOVIK" -i "$D/a.pcap" "${common[@]}" "${lay[@]}" -o "$S1" -A "$TL" > "$D/a.log" 2>&1
check "copy beside its original: the original records, status 0" [ $? -eq 0 ]
cp -a "$S1" "$S2"
"$STOVIK" -i "$D/b.pcap" "${common[@]}" "${lay[@]}" -o "$S2" -A "$TL" > "$D/b.log" 2>&1
check "copy beside its original: the copy records into the same timeline, status 0" [ $? -eq 0 ]
check "copy beside its original: the copy's files are the same recording" grep -q "same recording" "$D/b.log"
check "copy beside its original: every record once" held_once "$TL" "$S1" "$S2"
# One of the copy's entries renamed by hand so that its identity part does
# not parse, its back links following: no link of the timeline. Readers
# name it and end 1, and give no record twice; the copy's restart meets it
# through its back link, removes it (it leads to the copy's file) and makes
# the entry anew, said; then every record once again, status 0.
MANAGE="$BIN/tools/pkzmanage/pkzmanage"
range=(-t "$TL" -b "2000-01-01 00:00:00" -e "2099-01-01 00:00:00")
entry=$(find "$TL" -name '*.copy.*.pcap' | sort | head -1)
bad=${entry%%.copy.*}.copy.renamed.pcap
back=$(find "$S2" -name '*.pcap.timeline' -lname "$entry")
check "renamed copy entry: the copy has an entry, its back link leading to it" [ -n "$entry" -a -n "$back" ]
mv "$entry" "$bad" && mv "$entry.idx" "$bad.idx"
ln -sfn "$bad" "$back" && ln -sfn "$bad.idx" "${back%.pcap.timeline}.pcap.idx.timeline"
held=$({ stored_records "$S1"; stored_records "$S2"; } | sorted_records --unique)
rm -f "$D/r.pcap"
"$ONCE_PKZX" -u root -t "$TL" -b 1000000000 -e 4102444800 -o "$D/r.pcap" > "$D/r.log" 2>&1
rc=$?
check "renamed copy entry: pkzextract ends 1 (got $rc)" [ "$rc" -eq 1 ]
check "renamed copy entry: pkzextract names it" grep -qF "$bad: a copy entry whose identity part does not parse" "$D/r.log"
check "renamed copy entry: pkzextract gives every record once" \
  [ "$(tcpdump -nn -tt -x -r "$D/r.pcap" 2>/dev/null | sorted_records)" = "$held" ]
"$MANAGE" "${range[@]}" > "$D/listed.txt" 2> "$D/list.err"
rc=$?
check "renamed copy entry: pkzmanage ends 1 (got $rc)" [ "$rc" -eq 1 ]
check "renamed copy entry: pkzmanage names it" grep -qF "$bad: a copy entry whose identity part does not parse" \
  "$D/listed.txt" "$D/list.err"
check "renamed copy entry: pkzmanage lists the files of every held record once" \
  [ "$(while read -r f; do tcpdump -nn -tt -x -r "$f" 2>/dev/null; done < "$D/listed.txt" | sorted_records)" = "$held" ]
make_pcap "$D/none.pcap" $T0 0
"$STOVIK" -i "$D/none.pcap" "${common[@]}" "${lay[@]}" -o "$S2" -A "$TL" > "$D/again.log" 2>&1
check "renamed copy entry: the copy's restart ends 0" [ $? -eq 0 ]
check "renamed copy entry: the restart says it and removes it" \
  grep -qF "named $bad, a copy entry whose identity part does not parse (not 8 to 32 lower-case hex digits): that link led to the file and is removed" "$D/again.log"
check "renamed copy entry: gone after the restart" [ ! -e "$bad" -a ! -L "$bad" -a ! -L "$bad.idx" ]
check "renamed copy entry: after the restart every record once" held_once "$TL" "$S1" "$S2"
"$STOVIK" -i "$D/c.pcap" "${common[@]}" "${lay[@]}" -o "$S1" -A "$TL" > "$D/c.log" 2>&1
check "copy beside its original: the original wraps, status 0" [ $? -eq 0 ]
check "copy beside its original: after the wrap, every record either store holds once" held_once "$TL" "$S1" "$S2"
"$ONCE_PKZX" -u root -t "$TL" -b 1000000000 -e 4102444800 -o "$D/x.pcap" -v 0 > /dev/null 2>&1
check "copy beside its original: 80 of 80 records" [ "$(tcpdump -nn -r "$D/x.pcap" 2>/dev/null | wc -l)" -eq 80 ]
# pkzmanage through the shared timeline: a listing names each held
# record's file once; a deletion of the whole range leaves no entry that
# gives its records back, nor one that leads nowhere.
"$MANAGE" "${range[@]}" > "$D/listed.txt" 2> "$D/list.err"
check "copy beside its original: pkzmanage lists, status 0" [ $? -eq 0 ]
listed_records() { while read -r f; do tcpdump -nn -tt -x -r "$f" 2>/dev/null; done < "$D/listed.txt" | sorted_records; }
check "copy beside its original: pkzmanage lists the files of every held record once" \
  [ "$(listed_records)" = "$(timeline_records "$TL" 1000000000 4102444800)" ]
"$MANAGE" "${range[@]}" -d > /dev/null 2> "$D/delete.err"
check "copy beside its original: pkzmanage deletes, status 0" [ $? -eq 0 ]
check "copy beside its original: nothing is left in the timeline" [ -z "$(find "$TL" -type l | head -1)" ]

# A clock that stepped back: the original's first file holds five records
# stamped twenty minutes before its first one, in a slot before its own,
# found through its late entry. A cp -a copy recording into the same
# timeline gives its copy of that file a copy entry and a late copy entry:
# over the stepped-back range pkzextract and replik take the original's
# file once while it is there, and the copy's once the original's ring has
# written over it; pkzmanage -l, which lists a file by its own slot, from
# there to that slot the same.
REPLIK="$BIN/tools/replik/replik"
[ -x "$REPLIK" ] || { echo "no $REPLIK"; exit 1; }
D="$TMP/stepped" && mkdir -p "$D"
S1="$D/s1" S2="$D/s2" TL="$D/tl"
lay=(-n 0 -m 3)
T1=$((T0 + 1200)) B=$((T0 + 100)) E=$((T0 + 105))
when() { date -d "@$1" '+%Y-%m-%d %H:%M:%S'; }
sized_runs "$D/a.pcap" 60 $T1 5 $((T0 + 100)) 5
sized_runs "$D/b.pcap" 60 $((T1 + 100)) 10
sized_runs "$D/c.pcap" 60 $((T1 + 200)) 30
"$STOVIK" -i "$D/a.pcap" "${common[@]}" "${lay[@]}" -o "$S1" -A "$TL" > "$D/a.log" 2>&1
check "stepped back: the original records, status 0" [ $? -eq 0 ]
cp -a "$S1" "$S2"
"$STOVIK" -i "$D/b.pcap" "${common[@]}" "${lay[@]}" -o "$S2" -A "$TL" > "$D/b.log" 2>&1
check "stepped back: the copy records into the same timeline, status 0" [ $? -eq 0 ]
check "stepped back: the copy's first file is the same recording" grep -q "same recording" "$D/b.log"
check "stepped back: its late copy entry lies beside the original's late entry" \
  [ -n "$(find "$TL" -name '*.copy.*.late.*.pcap' -lname "$S2/*")" ]
# The file of the store named that holds the range's records.
holder() { # store
  local f
  for f in $(find "$1" -name '*.pcap' -type f); do
    [ -n "$(tcpdump -nn -tt -r "$f" 2>/dev/null | sorted_records --between $B $((E - 1)))" ] && readlink -f "$f"
  done
}
stepped_checks() { # what, the store whose file must give the records
  local what=$1 want got files rc file
  file=$(holder "$2")
  want=$(stored_records "$S1" "$S2" | sorted_records --unique --between $B $((E - 1)))
  check "stepped back, $what: five records in the range held" [ "$(grep -c '^[0-9]' <<< "$want")" -eq 5 ]
  got=$(timeline_records "$TL" $B $E)
  check "stepped back, $what: pkzextract gives each of them once, status 0 (got $(grep -c '^[0-9]' <<< "$got"))" \
    [ "$got" = "$want" ]
  timeout -k 5 "$(scaled 120)" "$REPLIK" -i lo -u root -v -O -A "$TL" -B "$(when $B)" -E "$(when $E)" > "$D/replik.log" 2>&1
  rc=$?
  files=$(grep -o '[^ ]* addded to list' "$D/replik.log" | sed 's/ addded to list//' | xargs -r -n1 readlink -f)
  check "stepped back, $what: replik ends 0 (got $rc)" [ "$rc" -eq 0 ]
  check "stepped back, $what: replik takes $file once (took: $(echo $files))" [ -n "$file" -a "$files" = "$file" ]
  "$MANAGE" -t "$TL" -b "$(when $B)" -e "$(when $((T1 + 50)))" > "$D/listed.txt" 2> "$D/list.err"
  rc=$?
  files=$(grep -E '^/.*\.pcap$' "$D/listed.txt" | xargs -r -n1 readlink -f)
  check "stepped back, $what: pkzmanage -l ends 0 (got $rc)" [ "$rc" -eq 0 ]
  check "stepped back, $what: pkzmanage -l lists $file once (listed: $(echo $files))" [ -n "$file" -a "$files" = "$file" ]
}
stepped_checks "the original there" "$S1"
"$STOVIK" -i "$D/c.pcap" "${common[@]}" "${lay[@]}" -o "$S1" -A "$TL" > "$D/c.log" 2>&1
check "stepped back: the original wraps, status 0" [ $? -eq 0 ]
check "stepped back: the original holds none of the range's records now" [ -z "$(holder "$S1")" ]
stepped_checks "the original written over" "$S2"
check "stepped back: every record either store holds once" held_once "$TL" "$S1" "$S2"
exit $fail
