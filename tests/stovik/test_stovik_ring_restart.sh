#!/bin/bash
# Where a restart of the numbered ring writes. Runs record into a store (a
# run whose input's times jump is a run whose clock stepped), the store is
# then changed as a kill, a power loss, a clean-up or a copy leaves it, and a
# last run records ten packets of its own. Those must make up the one file
# the table names, as tcpdump reads them, and every other data file keep
# every byte: a leftover under its temporary name counts as the file it is
# placed as (one cut short as a prefix of it), a removed file stays removed.
set -u
source "$(dirname "$0")/common.sh" stovik_ring
DEC="$BIN/tools/pkzdecompress/pkzdecompress"
[ -x "$DEC" ] || { echo "no $DEC"; exit 1; }
command -v rsync > /dev/null || { echo "rsync is not installed (scripts/packages)"; exit 1; }

T=1700000000 Y3=94608000

# Packets one second apart: each segment "count@start" of one input file.
make_pcap() { # file segment...
  "$PY" - "$@" <<'EOF'
import struct, sys
path, segments = sys.argv[1], sys.argv[2:]
with open(path, 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for seg in segments:
        count, start = (int(x) for x in seg.split('@'))
        for i in range(count):
            pkt = bytes(12) + b'\x08\x00' + bytes([i % 256]) * 100
            f.write(struct.pack('<IIII', start + i, 0, len(pkt), len(pkt)) + pkt)
EOF
}
records() { # stored file: what tcpdump reads in it
  case "$1" in
    *.pkz) "$DEC" -i "$1" -o - 2>/dev/null | tcpdump -nn -tt -r - 2>/dev/null ;;
    *) tcpdump -nn -tt -r "$1" 2>/dev/null ;;
  esac
}
stored() { (cd "$1" && find . \( -name '*.pcap' -o -name '*.pkz' \) -type f | sed 's|^\./||' | sort); }

# What the changes are made of, run inside the store.
# The state file: "state N D" as an earlier release wrote it, "state N D FORM" as
# this one does.
state() { if [ $# -gt 2 ]; then printf '%s\t%s\t%s\n' "$@"; else printf '%s\t%s\n' "$@"; fi > .stovik; }
leftover() { # data file: back under its temporary name, with its index
  mv "$1" "$1.tmp"
  [ ! -e "$1.idx" ] || mv "$1.idx" "$1.idx.tmp"
}
copy_store() { # copy command: the store replaced by a copy of it
  cd .. && mv "$S" "$S.orig" && case "$1" in
    rsync) "$@" "$S.orig/" "$S" ;;
    *) "$@" "$S.orig" "$S" ;;
  esac && cd "$S"
}

# The data files as the restart must leave them but the one it writes.
snapshot() { # store copy
  local f
  for f in $(cd "$1" && find . \( -name '*.pcap' -o -name '*.pkz' -o -name '*.pcap.tmp' -o -name '*.pkz.tmp' \) \
             -type f | sed 's|^\./||'); do
    mkdir -p "$2/$(dirname "$f")"
    case "$f" in
      *.tmp) cp "$1/$f" "$2/${f%.tmp}.left" ;;
      *) cp "$1/$f" "$2/$f" ;;
    esac
  done
}
kept() { # store copy file
  if [ -e "$2/$3" ]; then
    cmp -s "$1/$3" "$2/$3"
  elif [ -e "$2/$3.left" ]; then
    # Placed from a leftover: the whole of it, or its whole records.
    [ -s "$1/$3" ] && cmp -s -n "$(stat -c %s "$1/$3")" "$1/$3" "$2/$3.left"
  else
    [ ! -e "$1/$3" ]
  fi
}

# name | options | runs: "segment[,segment...]" each, start T unless given | change | restart's start | file it writes | said
n=0
while IFS='|' read -r name opts runs change at want said; do
  [ -z "$name" ] && continue
  failed_before=$fail fail=0 n=$((n + 1))
  S="$TMP/s$n" B="$TMP/b$n"
  opts=${opts//TL/$TMP/tl$n}
  args=(-p 4 -b 16 -u root -N 10 $opts -o "$S")
  r=0
  for run in $runs; do
    r=$((r + 1)) segs=()
    for seg in ${run//,/ }; do
      [ "${seg#*@}" = "$seg" ] && seg="$seg@T"
      segs+=("${seg%@*}@$(( ${seg#*@} ))")
    done
    make_pcap "$TMP/in.pcap" "${segs[@]}"
    "$STOVIK" -i "$TMP/in.pcap" "${args[@]}" > "$TMP/run.log" 2>&1
    rc=$?
    check "$name: run $r ends 0 (got $rc)" [ $rc -eq 0 ]
  done
  (cd "$S" && eval "$change")
  snapshot "$S" "$B"
  make_pcap "$TMP/restart.pcap" "10@$(( at ))"
  "$STOVIK" -i "$TMP/restart.pcap" "${args[@]}" > "$TMP/restart.log" 2>&1
  rc=$?
  check "$name: restart ends 0 (got $rc)" [ $rc -eq 0 ]
  changed=""
  for f in $( (stored "$S"; stored "$B"; cd "$B" && find . -name '*.left' | sed 's|^\./||; s|\.left$||') | sort -u); do
    kept "$S" "$B" "$f" || changed="$changed $f"
  done
  check "$name: the restart wrote $want and changed no other file (changed:${changed:- none})" [ "$changed" = " $want" ]
  check "$name: $want holds the restart's packets" [ "$(records "$S/$want")" = "$(records "$TMP/restart.pcap")" ]
  [ -z "$said" ] || check "$name: says '$said'" grep -qF "$said" "$TMP/restart.log"
  [ $fail -eq 0 ] || grep -i 'state\|ring\|interrupted' "$TMP/restart.log" | head -n 4
  fail=$((fail | failed_before))
done <<'EOF'
clean stop|-n 1 -m 5|70|:|T+1000|1/3.pcap|
clean stop, ring with room|-n 1 -m 100|50|:|T+1000|1/6.pcap|
clean stop, pkz with index|-n 1 -m 5 -M -I|70|:|T+1000|1/3.pkz|
clean stop, nested directories|-n 2 -m 3|80|:|T+1000|1/3.pcap|
the state naming the next file, as while recording or killed while stopping|-n 1 -m 5|70|state 3 1 next|T+1000|1/3.pcap|
an earlier release's state naming the next file: that old file is passed over|-n 1 -m 5|70|state 3 1|T+1000|1/4.pcap|of an earlier release
kill after the oldest file was removed|-n 1 -m 5 -I|70|state 3 1 next; rm 1/3.pcap 1/3.pcap.idx|T+1000|1/3.pcap|
kill with the file staged whole|-n 1 -m 5 -I|80|state 3 1 next; leftover 1/3.pcap|T+1000|1/4.pcap|was left by an interrupted run
kill with the file staged, the next file named|-n 1 -m 5 -I|80|state 4 1 next; leftover 1/3.pcap|T+1000|1/4.pcap|
kill with the file staged, pkz|-n 1 -m 5 -M -I|80|state 3 1 next; leftover 1/3.pkz|T+1000|1/4.pkz|was left by an interrupted run
kill with the file staged, cut short|-n 1 -m 5|80|state 3 1 next; leftover 1/3.pcap; truncate -s 700 1/3.pcap.tmp|T+1000|1/4.pcap|
kill with the file staged, its clock stepped back|-n 1 -m 5 -I|70,10@T-Y3|state 3 1 next; leftover 1/3.pcap|T-Y3+1000|1/4.pcap|
kill with the data placed, its index not|-n 1 -m 5 -I|80|state 4 1 next; mv 1/3.pcap.idx 1/3.pcap.idx.tmp|T+1000|1/4.pcap|
kill before the timeline links|-n 1 -m 5 -I -A TL|80|state 4 1 next; rm 1/3.pcap.timeline 1/3.pcap.idx.timeline|T+1000|1/4.pcap|
an earlier release killed after placing a file, before its state|-n 1 -m 5 -I|80|state 3 1|T+1000|1/4.pcap|
state missing|-n 1 -m 5 -I|70|rm .stovik|T+1000|1/3.pcap|is missing or unreadable: the record times decide
state missing, ring with room|-n 1 -m 100|50|rm .stovik|T+1000|1/6.pcap|the record times decide
state missing, flat ring|-n 0 -m 5|70|rm .stovik|T+1000|3.pcap|the record times decide
state missing, numbering without limit|-n 1 -m 0|50|rm .stovik|T+1000|1/6.pcap|the highest number
state empty|-n 1 -m 5 -M|70|: > .stovik|T+1000|1/3.pkz|the record times decide
state zero-filled|-n 1 -m 5|70|head -c 6 /dev/zero > .stovik|T+1000|1/3.pcap|the record times decide
state garbled|-n 1 -m 5|70|printf '\377\376x' > .stovik|T+1000|1/3.pcap|the record times decide
state with a third field not the marker|-n 1 -m 5|70|printf '2\t1\tother\n' > .stovik|T+1000|1/3.pcap|the record times decide
state names a file beyond -m|-n 1 -m 5|70|state 7 1|T+1000|1/3.pcap|which -m 5 and -n 1 do not number
state names a directory beyond -n|-n 1 -m 5|70|state 1 2|T+1000|1/3.pcap|the record times decide
last name removed|-n 1 -m 5|70|rm 1/5.pcap|T+1000|1/3.pcap|
last name removed, state missing|-n 1 -m 5|70|rm 1/5.pcap .stovik|T+1000|1/3.pcap|the record times decide
first name removed|-n 1 -m 5|70|rm 1/1.pcap|T+1000|1/3.pcap|
first name removed, state missing|-n 1 -m 5|70|rm 1/1.pcap .stovik|T+1000|1/3.pcap|
middle name removed|-n 1 -m 5|70|rm 1/4.pcap|T+1000|1/3.pcap|
middle name removed, state missing|-n 1 -m 5|70|rm 1/4.pcap .stovik|T+1000|1/3.pcap|
the next name removed|-n 1 -m 5|70|rm 1/3.pcap|T+1000|1/3.pcap|
the last file written removed|-n 1 -m 5|70|rm 1/2.pcap|T+1000|1/3.pcap|
the newest removed, ring with room|-n 1 -m 100|50|rm 1/5.pcap|T+1000|1/6.pcap|
the newest removed, ring with room, state missing|-n 1 -m 100|50|rm 1/5.pcap .stovik|T+1000|1/5.pcap|
clock back between runs, past the ring's span|-n 1 -m 5|50 20@T-Y3|:|T-Y3+1000|1/3.pcap|
clock back between runs, past the span, indexed|-n 1 -m 5 -I|50 20@T-Y3|:|T-Y3+1000|1/3.pcap|
clock back between runs, one file after it|-n 1 -m 5|50 10@T-Y3|:|T-Y3+1000|1/2.pcap|
clock back between runs, one file after it, pkz|-n 1 -m 5 -M|50 10@T-Y3|:|T-Y3+1000|1/2.pkz|
clock back between runs, one file after it, an earlier release killed|-n 1 -m 5|50 10@T-Y3|state 2 1|T-Y3+1000|1/3.pcap|
clock back between runs, one file after it, killed|-n 1 -m 5|50 10@T-Y3|state 2 1 next|T-Y3+1000|1/2.pcap|
clock back between runs, within the span|-n 1 -m 5|50 20@T+25|:|T+1000|1/3.pcap|
clock back between runs, within the span, indexed|-n 1 -m 5 -I|50 20@T+25|:|T+1000|1/3.pcap|
clock forward between runs|-n 1 -m 5|50 20@T+Y3|:|T+Y3+1000|1/3.pcap|
clock forward between runs, state missing|-n 1 -m 5|50 20@T+Y3|rm .stovik|T+Y3+1000|1/3.pcap|
clock back inside a run, past the span|-n 1 -m 5|50,20@T-Y3|:|T-Y3+1000|1/3.pcap|
clock back between a run's last two files|-n 1 -m 5|50,10@T-Y3|:|T-Y3+1000|1/2.pcap|
clock back between a run's last two files, ring with room|-n 1 -m 5|30,10@T-Y3|:|T-Y3+1000|1/5.pcap|
clock back inside a run, within the span|-n 1 -m 5 -I|50,20@T+25|:|T+1000|1/3.pcap|
clock forward inside a run|-n 1 -m 5|50,20@T+Y3|:|T+Y3+1000|1/3.pcap|
clock back in a ring with room|-n 1 -m 100|30 20@T+5|:|T+1000|1/6.pcap|
copied with cp -a|-n 1 -m 5|70|copy_store cp -a|T+1000|1/3.pcap|
copied with cp -r|-n 1 -m 5 -M -I|70|copy_store cp -r|T+1000|1/3.pkz|
copied with rsync|-n 1 -m 5|70|copy_store rsync -r|T+1000|1/3.pcap|
copied with rsync, without the state|-n 2 -m 3|80|copy_store rsync -r --exclude=.stovik|T+1000|1/3.pcap|the record times decide
EOF
exit $fail
