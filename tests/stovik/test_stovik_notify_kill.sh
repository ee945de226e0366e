#!/bin/bash
# kill -9 at a held point of completing a file, then restarts: the
# --notify-journal names every completed file and every leftover the restart
# placed, once each, in file order, in both layouts; under --no-tmp-file a
# file cut short is cut back before it is announced, and one with no record
# is not announced, nor one begun and killed before its first byte, which
# the restart removes and says; all the same when the restart names the storage
# otherwise than the killed run did (relative, absolute, a trailing '/'),
# and when the store was renamed between the kill and the restart (`mv s
# s2`, a new directory made at the old name or not): the store's identity
# says where its lists' entries lie.
# The recorder runs under
# gdb, which holds it at the point (a breakpoint, all threads stopped) while
# it is killed; the restarts read an empty capture, so they only complete
# what the killed run left.
set -u
source "$(dirname "$0")/common.sh" stovik_notify_kill
command -v gdb > /dev/null || { echo "needs gdb to hold the recorder at a point"; exit 77; }
gdb -q -batch -nx -ex run --args /bin/true > "$TMP/gdb.txt" 2>&1 ||
  { echo "gdb cannot run a program here: $(tail -n 1 "$TMP/gdb.txt")"; exit 77; }
# Relative spellings of the storage are relative to here.
cd "$TMP" || exit 1

# 24 MB of packets one millisecond apart: six files of 4 MB.
"$PY" - "$TMP/in.pcap" "$TMP/empty.pcap" <<'EOF'
import struct, sys
header = struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1)
body = bytes(14) + bytes(range(256)) * 5
with open(sys.argv[1], 'wb') as f:
    f.write(header)
    for i in range(24 * 1024 * 1024 // (16 + len(body))):
        t = 1700000000 * 1000 + i
        f.write(struct.pack('<IIII', t // 1000, t % 1000 * 1000, len(body), len(body)) + body)
open(sys.argv[2], 'wb').write(header)
EOF

# Runs the recorder on INPUT under gdb and kills it with SIGKILL at the Nth
# call of FUNCTION; fails when it never got there.
run_held() { # LOG INPUT FUNCTION N ARGS...
  local log=$1 input=$2 point=$3 n=$4
  shift 4
  timeout -k 5 "$(scaled 120)" gdb -q -batch -nx -ex 'set pagination off' -ex "break *$point" -ex "ignore 1 $((n - 1))" \
    -ex run -ex 'python import os; os.kill(gdb.selected_inferior().pid, 9)' -ex kill \
    --args "$STOVIK" -i "$input" "$@" > "$log" 2>&1
  grep -q "Breakpoint 1, " "$log"
}

# The journal's records against the store: every final data file that holds
# a record once, in file order (numbered: directory, then number;
# time-named: time), and nothing else. Prints what differs. A store renamed
# from WAS: the killed run's records name it there.
journal_whole() { # STORE JOURNAL [WAS]
  "$PY" - "$1" "$2" "${3:-}" <<'EOF'
import os, re, struct, sys
store, journal, was = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(journal, 'rb').read() if os.path.exists(journal) else b''
named, at = [], 0
while at < len(data):
    size, t1, n = struct.unpack_from('>HBH', data, at)
    named.append(data[at + 5:at + 5 + n].decode())
    at += size + 2
# However the storage was spelled: the journal's paths against the store's.
named = [os.path.abspath(p) for p in named]
if was:
    named = [store + p[len(was):] if p.startswith(was + '/') else p for p in named]
def order(path):
    return [int(x) for x in re.findall(r'\d+', os.path.relpath(path, store))]
files = sorted((os.path.join(d, n) for d, _, ns in os.walk(store) for n in ns
                if n.endswith('.pcap') and os.path.getsize(os.path.join(d, n)) > 24), key=order)
if named != files:
    sys.exit('journal names:\n  %s\nstore holds:\n  %s' % ('\n  '.join(named), '\n  '.join(files)))
EOF
}

# Whether a pcap file is its records up to its last byte, one at least.
reads_whole() { # FILE
  "$PY" - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], 'rb').read()
at = 24
while at + 16 <= len(data):
    at += 16 + struct.unpack_from('<I', data, at + 8)[0]
sys.exit(0 if at == len(data) and len(data) > 24 else 1)
EOF
}

# case | layout | kill point of the first run (function, call) | what happens before the restart | kill point of the
# restart | more options | the storage as the killed run and the restarts name it (">"; none: $TMP/s)
while IFS='|' read -r name layout point n between again extra spelling; do
  S="$TMP/s" J="$TMP/journal"
  rm -rf "$S" "$TMP/s2" "$J" "$TMP/again.log"
  first=$S later=$S
  [ -n "$spelling" ] && first=${spelling%>*} later=${spelling#*>}
  args=(-p 4 -b 16 -u root --notify-journal "$J")
  [ "$layout" = numbered ] && args+=(-n 2 -m 4) || args+=(--disk-limit 200)
  [ -n "$extra" ] && args+=($extra)
  check "$name: the run is held at call $n of $point" run_held "$TMP/run.log" "$TMP/in.pcap" "$point" "$n" \
    -o "$first" "${args[@]}"
  args+=(-o "$later")
  files=$(find "$S" -name '*.pcap' | wc -l)
  was=""
  for act in $between; do
    case "$act" in
      torn) # the kill tore the record being written: its first bytes only
        "$PY" -c "import sys; open(sys.argv[1], 'ab').write(bytes([0, 40, 1, 0, 30, 47, 116]))" "$J" ;;
      remove) # the unannounced file goes, as the disk limit would take it
        gone=$(find "$S" -name '*.pcap' | sort -V | tail -n 1)
        rm -f "$gone" ;;
      cut|empty) # what a kill while it was written under its final name leaves
        gone=$(find "$S" -name '*.pcap' | sort -V | tail -n 1)
        [ "$act" = cut ] && size=$(( $(stat -c %s "$gone") / 2 )) || size=0
        truncate -s "$size" "$gone" ;;
      begun) # killed as the first bytes of a file begun under its final name go out
        gone=$(find "$S" -name '*.pcap' -size 0) ;;
      move) # the store renamed on its volume; the restart names it there
        mv "$S" "$TMP/s2"
        was=$S S=$TMP/s2
        gone=${gone:+$S${gone#$was}} ;;
      newdir) # and another directory made where it was
        mkdir "$was" ;;
    esac
  done
  if [ "$again" != - ]; then
    check "$name: the restart is held at $again" run_held "$TMP/again.log" "$TMP/empty.pcap" "$again" 1 "${args[@]}"
  fi
  timeout -k 5 "$(scaled 60)" "$STOVIK" -i "$TMP/empty.pcap" "${args[@]}" > "$TMP/restart.log" 2>&1
  rc=$?
  check "$name: the restart ends 0 (got $rc)" [ "$rc" -eq 0 ]
  check "$name: the journal names every file in the store once, in file order" journal_whole "$S" "$J" "$was"
  case "${between% *}" in
    torn) check "$name: the torn record is cut off, and said" grep -qF "ends with 7 bytes that are no whole record" \
      "$TMP/restart.log" ;;
    remove) check "$name: says the file is gone" grep -qF "Not announcing $gone: " "$TMP/restart.log" ;;
    cut) check "$name: the file is cut back to its last whole record, and said" grep -qF "${gone#$S} back to" \
      "$TMP/restart.log"
      check "$name: the file announced reads whole" reads_whole "$gone" ;;
    empty) check "$name: says the file is not announced" \
      grep -qF "Not announcing $gone: an interrupted run left it without a whole record" "$TMP/restart.log" ;;
    leftover) check "$name: the leftover was placed" grep -q "Completed .* left by an interrupted run" \
      "$TMP/restart.log" "$TMP/again.log" ;;
    begun) check "$name: the kill left one empty file" [ "$(wc -w <<< "$gone")" -eq 1 ]
      check "$name: the restart removes it, and says so" grep -qF "Removed $gone" "$TMP/restart.log"
      check "$name: no empty file is left" [ -z "$(find "$S" -name '*.pcap' -size 0)" ] ;;
  esac
  check "$name: the killed run had completed files ($files)" [ "$files" -ge 2 ]
  [ $fail -eq 0 ] || { tail -n 30 "$TMP/run.log"; grep -i 'announc\|journal\|interrupted' "$TMP/restart.log" | head; exit 1; }
done <<EOF
placed, not yet journaled|time-named|push_notification|3|-|-
placed, not yet journaled|numbered|push_notification|3|-|-
journaled, before the state names the file after the next|numbered|write_state_file|4|-|-
journaled, then the next file named|time-named|note_named_file|4|-|-
journaled, then the next file named|numbered|note_named_file|4|-|-
synced under its temporary name, not placed|time-named|place_file_at|3|leftover|-
synced under its temporary name, not placed|numbered|place_file_at|3|leftover|-
a leftover, the restart killed as it placed it|numbered|place_file_at|3|leftover|settle_announcements
a leftover, the restart killed as it placed it|time-named|place_file_at|3|leftover|settle_announcements
placed, then killed again after the restart announced it|time-named|push_notification|3|-|finish_journal
a torn record at the journal's end|numbered|push_notification|3|torn|-
the unannounced file removed before the restart|time-named|push_notification|3|remove|-
written under its final name, cut short|numbered|push_notification|3|cut|-|--no-tmp-file
written under its final name, cut short|time-named|push_notification|3|cut|-|--no-tmp-file
written under its final name, no record yet|numbered|push_notification|3|empty|-|--no-tmp-file
begun under its final name, killed before its first byte|numbered|write_buffer|3|begun|-|--no-tmp-file
begun under its final name, killed before its first byte|time-named|write_buffer|3|begun|-|--no-tmp-file
placed, not yet journaled, the restart naming the storage absolute|numbered|push_notification|3|-|-||s>$TMP/s
journaled, then the next file named, the restart naming it relative|numbered|note_named_file|4|-|-||$TMP/s>s
placed, not yet journaled, the restart naming it with a trailing '/'|time-named|push_notification|3|-|-||$TMP/s>s/
written under its final name, cut short, the restart naming it relative|numbered|push_notification|3|cut|-|--no-tmp-file|./s>s
placed, not yet journaled, the store renamed before the restart|numbered|push_notification|3|move|-||s>s2
journaled, then the next file named, the store renamed before the restart|numbered|note_named_file|4|move|-||s>s2
placed, not yet journaled, the store renamed and a directory made where it was|time-named|push_notification|3|move newdir|-||$TMP/s>s2
written under its final name, cut short, the store renamed|numbered|push_notification|3|cut move|-|--no-tmp-file|s>s2
EOF

# Moved twice, with a restart between killed before it announced what the
# first run left (a file placed but not announced, or announced with the
# next one named): the list of pending files says where its entries were
# named, whatever the identity says since, so the last restart announces
# each file once.
J=$TMP/journal
for point in "place_file_at 3" "note_named_file 4"; do
  name="moved twice, first killed at ${point% *}"
  rm -rf "$TMP/p" "$TMP/p2" "$TMP/p3" "$TMP/tl" "$J" && mkdir "$TMP/p"
  args=(-p 4 -b 16 -u root --notify-journal "$J" -n 0 -m 1000 -I -A tl)
  check "$name: the run is held there" run_held "$TMP/run.log" "$TMP/in.pcap" $point -o p/st "${args[@]}"
  mv p p2
  check "$name: the restart is held before it announces" \
    run_held "$TMP/again.log" "$TMP/empty.pcap" settle_announcements 1 -o p2/st "${args[@]}"
  mv p2 p3
  timeout -k 5 "$(scaled 60)" "$STOVIK" -i "$TMP/empty.pcap" -o p3/st "${args[@]}" > "$TMP/restart.log" 2>&1
  rc=$?
  check "$name: the last restart ends 0 (got $rc)" [ "$rc" -eq 0 ]
  check "$name: the journal names every file in the store once, in file order" \
    journal_whole "$TMP/p3/st" "$J" "$TMP/p/st"
  check "$name: no entry is taken for damage" bash -c "! grep -F 'Not announcing' '$TMP/restart.log'"
  [ $fail -eq 0 ] || { grep -i 'announc\|journal\|interrupted\|moved' "$TMP/restart.log" | head; exit 1; }
done
exit $fail
