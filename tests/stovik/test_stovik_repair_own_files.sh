#!/bin/bash
# The crash repair cuts, copies and removes only what is the run's own: a
# regular file of its user with no other name. A leftover cut short that is
# a second name of a file outside the store, or whose name is swapped for
# one between its walk and its cut (held there by a preload hook), leaves
# that file as it was; another user's file or FIFO where the repair puts its
# copy is left alone; what an interrupted repair left of its own (an
# unfinished copy, a leftover whose records it had placed) is removed. Each
# is said in the log, and the restart ends 0.
set -u
source "$(dirname "$0")/common.sh" stovik_repair_own
HOOK="$BIN/recorder/librepair_hooks.so"
[ -f "$HOOK" ] || { echo "no $HOOK"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root to plant another user's files"; exit 77; }

"$PY" - "$TMP/source.pcap" "$TMP/empty.pcap" "$SRC/tests/stovik" <<'EOF'
import random, struct, sys
sys.path.insert(0, sys.argv[3])
from feedtraffic import packet
head = struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1)
with open(sys.argv[1], 'wb') as f:
    f.write(head)
    for i in range(3600):
        body = packet(i) + random.Random(i).randbytes(300) + bytes([1 + i % 7]) * (300 + i % 400)
        f.write(struct.pack('<IIII', 1800000000 + i // 100, i % 100 * 10000, len(body), len(body)) + body)
open(sys.argv[2], 'wb').write(head)
EOF

unlink_final() { # FILE: a final file without index or links, as --no-tmp-file leaves one
  for f in "$1" "$1.idx"; do rm "$(readlink "$f.timeline")" "$f.timeline"; done
  rm "$1.idx"
}
to_tmp() { # FILE: back under its temporary name, cut short in its last chunk
  for f in "$1" "$1.idx"; do rm "$(readlink "$f.timeline")" "$f.timeline"; done
  rm "$1.idx"; mv "$1" "$1.tmp"
  truncate -s -2000 "$1.tmp"
}
said() { grep -qF "$1" "$TMP/restart.log"; }
same() { cmp -s "$1" "$2" && [ "$(stat -c %U "$1")" = "$(stat -c %U "$2")" ]; }

rows=(
  "pcap@a cut leftover that is a second name of a file outside the store"
  "pcap@a cut final file that is a second name of a file outside the store"
  "pcap@a cut leftover swapped for a second name of an outside file between its walk and its cut"
  "pcap@a cut final file swapped for a second name of an outside file between its walk and its cut"
  "pkz@another user's file where the repair puts its copy"
  "pkz@another user's FIFO where the repair puts its copy"
  "pkz@an unfinished copy of the run's own"
  "pkz@a leftover whose records the run had placed"
  "pkz@another user's leftover beside a placed file"
  "pkz@a leftover beside a final file that does not hold its records"
)
# Recorded where each row's copy will lie, so that its links lead into it.
for format in pcap pkz; do
  rm -rf "$TMP/work"
  args=(-o "$TMP/work/store" -A "$TMP/work/tl" -I -N 1200 -p 4 -b 16 -u root -n 1 -m 100)
  [ "$format" = pkz ] && args+=(-M)
  "$STOVIK" -i "$TMP/source.pcap" "${args[@]}" > "$TMP/first.log" 2>&1
  check "$format: the source is recorded in three files" [ -f "$TMP/work/store/1/3.$format" ]
  cp -a "$TMP/work" "$TMP/tmpl-$format"
done
[ $fail -eq 0 ] || { tail "$TMP/first.log"; exit 1; }

for row in "${rows[@]}"; do
  IFS='@' read -r format what <<< "$row"
  work="$TMP/work"
  rm -rf "$work" "$TMP/outside" "$TMP/outside.before" "$TMP/swapped"
  cp -a "$TMP/tmpl-$format" "$work"
  F="$work/store/1/3.$format"
  args=(-o "$work/store" -A "$work/tl" -I -N 1200 -p 4 -b 16 -u root -n 1 -m 100)
  [ "$format" = pkz ] && args+=(-M)
  hook=()
  case "$what" in
    "a cut leftover that is a second name"*)
      to_tmp "$F"; ln "$F.tmp" "$TMP/outside"; cp "$TMP/outside" "$TMP/outside.before" ;;
    "a cut final file that is a second name"*)
      unlink_final "$F"; truncate -s -2000 "$F"
      ln "$F" "$TMP/outside"; cp "$TMP/outside" "$TMP/outside.before" ;;
    "a cut leftover swapped"* | "a cut final file swapped"*)
      if [[ "$what" == "a cut leftover"* ]]; then to_tmp "$F"; target="$F.tmp"
      else unlink_final "$F"; truncate -s -2000 "$F"; target="$F"; fi
      cp "$work/store/1/2.$format" "$TMP/outside"; cp "$TMP/outside" "$TMP/outside.before"
      ln "$TMP/outside" "$work/store/1/swap"
      hook=(env LD_PRELOAD="$HOOK" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
            SWAP_HOOK_PATH="$target" SWAP_HOOK_WITH="$work/store/1/swap"
            SWAP_HOOK_DONE="$TMP/swapped") ;;
    "another user's file where"*)
      to_tmp "$F"; echo theirs > "$F.cut"; chown 4242:4242 "$F.cut"; cp -p "$F.cut" "$TMP/outside.before" ;;
    "another user's FIFO where"*)
      to_tmp "$F"; mkfifo "$F.cut"; chown 4242:4242 "$F.cut" ;;
    "an unfinished copy"*)
      to_tmp "$F"; head -c 1000 "$F.tmp" > "$F.cut" ;;
    "a leftover whose records the run had placed" | "another user's leftover beside"*)
      # What a repair killed after placing its copy and before removing the
      # leftover leaves: the copy made by a first repair, the leftover again.
      to_tmp "$F"; cp "$F.tmp" "$TMP/leftover"
      "$STOVIK" -i "$TMP/empty.pcap" "${args[@]}" > "$TMP/first-repair.log" 2>&1
      cp "$TMP/leftover" "$F.tmp"; cp -p "$F" "$TMP/outside.before"
      [[ "$what" == "another user's"* ]] && chown 4242:4242 "$F.tmp" ;;
    "a leftover beside a final file that does not"*)
      to_tmp "$F"; cp "$work/store/1/2.$format" "$F"; cp "$F" "$TMP/outside.before" ;;
  esac
  "${hook[@]}" "$STOVIK" -i "$TMP/empty.pcap" "${args[@]}" > "$TMP/restart.log" 2>&1
  rc=$?
  check "$what: the restart ends 0 (got $rc)" [ $rc -eq 0 ]
  case "$what" in
    "a cut leftover that is a second name"*)
      check "$what: the outside file is as it was" same "$TMP/outside" "$TMP/outside.before"
      check "$what: said, and left as it is" \
        said "$F.tmp lies where an interrupted run's file would be, but it has other hard links: left as it is, not placed" ;;
    "a cut final file that is a second name"*)
      check "$what: the outside file is as it was" same "$TMP/outside" "$TMP/outside.before"
      check "$what: said, and left as it is" \
        said "$F was cut short by an interrupted run, but it has other hard links: kept as it is, not cut back" ;;
    "a cut leftover swapped"* | "a cut final file swapped"*)
      check "$what: the hook swapped the name" [ -e "$TMP/swapped" ]
      check "$what: the outside file is as it was" same "$TMP/outside" "$TMP/outside.before" ;;
    "another user's file where"* | "another user's FIFO where"*)
      if [[ "$what" == *FIFO* ]]; then kind=FIFO why="it is no regular file"
      else kind=file why="it belongs to another user"; fi
      check "$what: left as it is" \
        bash -c 'if [ "$0" = FIFO ]; then [ -p "$1" ]; else cmp -s "$1" "$2"; fi' $kind "$F.cut" "$TMP/outside.before"
      check "$what: still theirs" [ "$(stat -c %u "$F.cut")" = 4242 ]
      check "$what: said" said "$F.cut lies where a copy an interrupted run had not completed would be, but $why: left as it is"
      check "$what: the leftover is placed all the same" [ -f "$F" -a ! -e "$F.tmp" ] ;;
    "an unfinished copy"*)
      check "$what: removed and said" said "Removed $F.cut, a copy an interrupted run had not completed"
      check "$what: the leftover is placed" [ -f "$F" -a ! -e "$F.tmp" -a ! -e "$F.cut" ] ;;
    "a leftover whose records the run had placed")
      check "$what: removed and said" said "Removed $F.tmp: an interrupted run left it after it placed its records as $F"
      check "$what: the placed file is as it was" same "$F" "$TMP/outside.before"
      check "$what: the leftover is gone" [ ! -e "$F.tmp" ] ;;
    "another user's leftover beside"*)
      check "$what: said, and left as it is" said "$F.tmp lies beside $F, but it belongs to another user: left as it is"
      check "$what: the leftover is there" [ -f "$F.tmp" ] ;;
    "a leftover beside a final file that does not"*)
      check "$what: said, and left as it is" said "$F.tmp lies beside $F, which does not hold its records: left as it is"
      check "$what: both are there, the final file as it was" [ -f "$F.tmp" ]
      check "$what: the final file is as it was" same "$F" "$TMP/outside.before" ;;
  esac
  [ $fail -eq 0 ] || { grep -iE 'cut|lies|removed|placed|left' "$TMP/restart.log" | head; exit 1; }
done
exit $fail
