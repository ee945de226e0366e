#!/bin/bash
# What a kill or a power loss between two steps of completing a file leaves,
# one row per state, in both formats with index: the recorder is restarted on
# the state (it reads a few later packets, so that it also writes), must end
# 0 and say what it did, and afterwards the store holds every packet of the
# source that was whole on disk (counted from the source and the damage,
# without our code), nothing it cannot read (pkz files decoded by the
# independent format reader), and extraction through the timeline over the
# whole range ends 0 with exactly what tcpdump reads in the store.
#
# A file is completed in these steps: data written under "<name>.tmp" and
# synced, index written under "<index>.tmp" and synced, the state file
# naming the next file, data renamed, index renamed, timeline link and back
# link of the data, then of the index. A power loss can also cut short or
# zero-fill what was not synced, and keep a back link while its timeline
# link (another directory) is lost.
set -u
source "$(dirname "$0")/common.sh" stovik_interrupted
PKZX="$BIN/tools/pkzextract/pkzextract"
[ -x "$PKZX" ] || { echo "no $PKZX"; exit 1; }
command -v tcpdump > /dev/null || { echo "tcpdump is not installed"; exit 77; }
"$PY" -c 'import snappy' 2> /dev/null || { echo "python3-snappy is not installed"; exit 77; }

# 4,500 packets of about 1 KB over 4.5 s: three files of -N 1500, each of
# two pkz chunks; then 40 packets an hour later for the restart.
"$PY" - "$TMP/source.pcap" "$TMP/later.pcap" "$SRC/tests/stovik" <<'EOF'
import random, struct, sys
sys.path.insert(0, sys.argv[3])
from feedtraffic import packet
head = struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1)
def write(path, start, count):
    with open(path, 'wb') as f:
        f.write(head)
        for i in range(count):
            body = packet(i) + random.Random(i).randbytes(300) + bytes([1 + i % 7]) * (300 + i % 400)
            if i % 50 == 49:
                body += bytes(8)  # ends in zeros, as padded frames do
            f.write(struct.pack('<IIII', start + i // 1000, i % 1000 * 1000, len(body), len(body)) + body)
write(sys.argv[1], 1800000000, 4500)
write(sys.argv[2], 1800003600, 40)
EOF

# Records of a data file that still decode whole (the independent oracle
# of storecheck.py: a pkz chunk cut short or zero-filled decodes as far as
# its intact bytes go; a record ending in zeros where zeros begin is left out
# with them).
whole_records() { # FILE
  "$PY" - "$1" "$SRC/tests/stovik" <<'EOF'
import sys
sys.path.insert(0, sys.argv[2])
import storecheck
print(len(storecheck.whole_records(storecheck.salvage(open(sys.argv[1], 'rb').read()))))
EOF
}
# Where the first record ending in zeros in the second half of the pcap
# FILE ends.
after_zero_record() { # FILE
  "$PY" - "$1" <<'EOF'
import struct, sys
data, off = open(sys.argv[1], 'rb').read(), 24
while off + 16 <= len(data):
    off += 16 + struct.unpack_from('<I', data, off + 8)[0]
    if off < len(data) and data[off - 1] == 0 and off > len(data) // 2:
        break
print(off)
EOF
}
# Whether every packet of the pcap STORED is one of the SOURCES, byte for
# byte with its time, and none is there twice.
from_source() { # STORED SOURCE...
  "$PY" - "$@" <<'EOF'
import struct, sys
def records(path):
    data, off = open(path, 'rb').read(), 24
    while off + 16 <= len(data):
        sec, usec, caplen, wire = struct.unpack_from('<IIII', data, off)
        yield (sec, usec, wire, data[off + 16:off + 16 + caplen])
        off += 16 + caplen
source = set()
for path in sys.argv[2:]:
    source.update(records(path))
stored = list(records(sys.argv[1]))
sys.exit(0 if len(set(stored)) == len(stored) and all(r in source for r in stored) else 1)
EOF
}
count() { tcpdump -nn -r "$1" 2> /dev/null | wc -l; }
recorded=$(( $(count "$TMP/source.pcap") + $(count "$TMP/later.pcap") ))

# Every row: name, what to do to the last file F (index I) of a clean store,
# what the restart says (an extended regular expression; F stands for the
# file's path), and whether F ends up without index.
rows=(
  "data written@data_tmp@Completed F left by an interrupted run, without index@noindex"
  "data cut short in its first record@data_tmp head@F\.tmp left by an interrupted run holds no whole record: kept as it is, not placed@"
  "data cut short by a power loss@data_tmp cut@Cut F\.tmp back to its last whole record \([0-9]+ of [0-9]+ pcap bytes, [0-9]+ packets\) and placed it as F without index@noindex"
  "index cut short@both_tmp index_cut@Completed F left by an interrupted run, without index; its index was incomplete or not its own and is removed@noindex"
  "index zero-filled by a power loss@both_tmp index_zero@Completed F left by an interrupted run, without index; its index was incomplete or not its own and is removed@noindex"
  "index written@both_tmp@Completed F and its index left by an interrupted run@"
  "data cut short beside its whole index@both_tmp cut@Cut F\.tmp back to its last whole record .* without index: an interrupted run left it incomplete; its index, which no longer fits it, is removed@noindex"
  "data zero-filled beside its whole index@both_tmp zero@Cut F\.tmp back to its last whole record .* without index@noindex"
  "data zero-filled right after a record that ends in zeros@both_tmp zero_after@Cut F\.tmp back to its last whole record .* without index@noindex"
  "data with a block in its middle never written@both_tmp hole@F\.tmp left by an interrupted run is damaged before its end: copied up to its last whole record .* and placed as F without index; it is kept as it is for what lies past the damage@noindex"
  "data renamed@index_tmp@Completed the index of F left by an interrupted run@"
  "data under its final name cut short (--no-tmp-file)@final_cut@Cut F back to its last whole record \([0-9]+ of [0-9]+ pcap bytes, [0-9]+ packets\): an interrupted run left it incomplete@noindex"
  "index renamed@links 0@Linked F into the timeline: it had no link of its own \(a run was interrupted or could not make it\)@"
  "timeline link made@links 1@Linked F into the timeline: it had no link of its own \(a run was interrupted or could not make it\)@"
  "back link made@links 2@Linked F into the timeline: it had no link of its own \(a run was interrupted or could not make it\)@"
  "index timeline link made@links 3@Linked F into the timeline: it had no link of its own \(a run was interrupted or could not make it\)@"
  "timeline links lost, back links kept@lost_links@Linked F into the timeline again: its back link led to no timeline link of its own@"
  "an earlier release's state naming the file placed before the kill@state_earlier@@"
  "completed@none@@"
)

for format in pcap pkz; do
  tmpl="$TMP/template-$format" work="$TMP/work"
  args=(-o "$work/store" -A "$work/tl" -I -N 1500 -p 4 -b 16 -u root -n 1 -m 100)
  [ "$format" = pkz ] && args+=(-M)
  rm -rf "$work"
  "$STOVIK" -i "$TMP/source.pcap" "${args[@]}" > "$TMP/first.log" 2>&1
  rc=$?
  check "$format: the source is recorded in three files" \
    [ $rc -eq 0 -a -f "$work/store/1/3.$format" -a ! -e "$work/store/1/4.$format" ]
  [ $fail -eq 0 ] || { tail "$TMP/first.log"; exit 1; }
  rm -rf "$tmpl"; cp -a "$work" "$tmpl"
  for row in "${rows[@]}"; do
    IFS='@' read -r name damage said noindex <<< "$row"
    # Where a record ends is a place in the pcap; a pkz file has none such.
    [ "$format" = pkz ] && [[ "$damage" == *zero_after* ]] && continue
    what="$format, $name"
    rm -rf "$work"; cp -a "$tmpl" "$work"
    F="$work/store/1/3.$format" I="$work/store/1/3.$format.idx"
    lost=0 # packets of F the damage takes
    set -- $damage
    case "$1" in
      data_tmp | both_tmp)
        for f in "$F" "$I"; do rm "$(readlink "$f.timeline")" "$f.timeline"; done
        mv "$F" "$F.tmp"
        if [ "$1" = data_tmp ]; then rm "$I"; else mv "$I" "$I.tmp"; fi
        size=$(stat -c %s "$F.tmp") at=$(( $(stat -c %s "$F.tmp") * 9 / 10 ))
        [ "${2:-}" = head ] && at=100
        [ "${2:-}" = zero_after ] && at=$(after_zero_record "$F.tmp")
        [ "${2:-}" = hole ] && at=$(( size / 2 / 4096 * 4096 ))
        before=$(whole_records "$F.tmp")
        case "${2:-}" in
          cut | head) truncate -s "$at" "$F.tmp" ;;
          zero | zero_after) dd if=/dev/zero of="$F.tmp" bs=1 seek="$at" count=$(( size - at )) conv=notrunc status=none ;;
          hole) dd if=/dev/zero of="$F.tmp" bs=4096 seek=$(( at / 4096 )) count=1 conv=notrunc status=none ;;
          index_cut) truncate -s $(( $(stat -c %s "$I.tmp") / 2 )) "$I.tmp" ;;
          index_zero) dd if=/dev/zero of="$I.tmp" bs=$(stat -c %s "$I.tmp") count=1 conv=notrunc status=none ;;
        esac
        lost=$(( before - $(whole_records "$F.tmp") )) ;;
      index_tmp)
        for f in "$F" "$I"; do rm "$(readlink "$f.timeline")" "$f.timeline"; done
        mv "$I" "$I.tmp" ;;
      final_cut)
        for f in "$F" "$I"; do rm "$(readlink "$f.timeline")" "$f.timeline"; done
        rm "$I"
        before=$(whole_records "$F")
        truncate -s $(( $(stat -c %s "$F") * 9 / 10 )) "$F"
        lost=$(( before - $(whole_records "$F") )) ;;
      links)
        # The first $2 of: data link, data back link, index link, index back link.
        links=("$(readlink "$F.timeline")" "$F.timeline" "$(readlink "$I.timeline")" "$I.timeline")
        for k in 0 1 2 3; do [ $k -ge "$2" ] && rm "${links[$k]}"; done ;;
      lost_links) rm "$(readlink "$F.timeline")" "$(readlink "$I.timeline")" ;;
      state_earlier) printf '3\t1\n' > "$work/store/.stovik" ;;
    esac
    set --
    want=$(( recorded - lost ))

    rm -f "$TMP/damaged"; [ -e "$F.tmp" ] && cp "$F.tmp" "$TMP/damaged"
    "$STOVIK" -i "$TMP/later.pcap" "${args[@]}" > "$TMP/restart.log" 2>&1
    rc=$?
    check "$what: restart exits 0 (got $rc)" [ $rc -eq 0 ]
    if [[ "$damage" == *hole ]]; then
      check "$what: the leftover stays as it was, for what lies past the damage" cmp -s "$F.tmp" "$TMP/damaged"
    fi
    if [ -n "$said" ]; then
      check "$what: says \"${said//F/$F}\"" grep -qE "${said//F/$F}" "$TMP/restart.log"
    fi
    "$PY" "$SRC/tests/stovik/storecheck.py" "$work/store" "$TMP/stored.pcap" > "$TMP/check.txt"
    missing=$(head -n -1 "$TMP/check.txt" | tr '\n' ' ')
    expected=""
    [ -n "$noindex" ] && expected="  no index: $F   no timeline link: $F.idx "
    check "$what: every file is placed and linked (${missing:-nothing missing})" [ "$missing" = "$expected" ]
    tcpdump -nn -tt -r "$TMP/stored.pcap" > "$TMP/want.txt" 2> /dev/null
    stored=$(wc -l < "$TMP/want.txt")
    check "$what: the store holds every packet whole on disk ($stored of $want)" [ "$stored" -eq "$want" ]
    if [ "$lost" -gt 0 ]; then
      check "$what: and each of them as it was recorded" from_source "$TMP/stored.pcap" "$TMP/source.pcap" "$TMP/later.pcap"
    fi
    rm -f "$TMP/got.pcap"
    "$PKZX" -u root -t "$work/tl" -b 1800000000 -e 1800003700 -o "$TMP/got.pcap" -v 0 > /dev/null 2>&1
    rc=$?
    check "$what: extraction over the range ends 0 (got $rc)" [ $rc -eq 0 ]
    tcpdump -nn -tt -r "$TMP/got.pcap" > "$TMP/got.txt" 2> /dev/null
    check "$what: and returns what tcpdump reads in the store ($(wc -l < "$TMP/got.txt") of $stored)" \
      cmp -s "$TMP/want.txt" "$TMP/got.txt"
    [ $fail -eq 0 ] || { cat "$TMP/check.txt"; grep -iE 'complet|linked|cut|removed|kept|error|warn' "$TMP/restart.log" | head; exit 1; }
  done
done
exit $fail
