#!/bin/bash
# The notification journal the recorder finds at start: one that begins with
# a whole record keeps its whole records, whatever follows them (zeros a
# power loss left, a torn record, other bytes) is cut off with a warning
# that counts it, and the run appends its records; an empty file, or one of
# zero bytes only, starts again. Anything else, however short, is refused
# at start with status 255 and left byte for byte, as root and as the
# default user. A new journal is made 0640 by the default user.
set -u
source "$(dirname "$0")/common.sh" stovik_notify_journal
[ "$(id -u)" -eq 0 ] || { echo "needs root: runs as root and as the default user"; exit 77; }
chmod 755 "$TMP"

# 3000 packets from 1700000000.250000: one stored file.
"$PY" "$SRC/tests/fixtures/mkonefile.py" "$TMP/in.pcap"

# Writes the journal named by its shape; prints how many of its bytes are
# whole records at its start.
plant() {
  "$PY" - "$1" "$2" <<'EOF'
import struct, sys
def record(path, fid):
    p = path.encode()
    return struct.pack('>HBH', len(p) + 10, 1, len(p)) + p + struct.pack('>BHI', 2, 4, fid)
one = record('/old/1600000000.000000.pcap', 41)
shapes = {
    'record+zeros': (one + bytes(512), len(one)),
    'records+torn': (one + one + one[:7], 2 * len(one)),
    'record+notes': (one + b'my notes\n', len(one)),
    'zeros': (bytes(512), 0),
    'empty': (b'', 0),
    'counter': (b'7\n', 0),
    'letters': (b'abcd', 0),
    'notes': (b'my notes\n', 0),
    'torn': (one[:7], 0),
}
if sys.argv[2] != 'none':
    data, kept = shapes[sys.argv[2]]
    open(sys.argv[1], 'wb').write(data)
    print(kept)
else:
    print(0)
EOF
}

# Checks that FILE holds its first KEPT bytes as before (in BEFORE), then
# exactly one record, for a stored file of this run, file id 0.
appended_one() {
  "$PY" - "$1" "$2" "$3" <<'EOF'
import os, struct, sys
data = open(sys.argv[1], 'rb').read()
before = open(sys.argv[2], 'rb').read()
kept = int(sys.argv[3])
if data[:kept] != before[:kept]:
    sys.exit('the kept bytes changed')
rest = data[kept:]
if len(rest) < 12:
    sys.exit('no record appended: %r' % rest)
size, t1, n = struct.unpack('>HBH', rest[:5])
if size + 2 != len(rest) or t1 != 1 or n + 12 != len(rest):
    sys.exit('not exactly one whole record appended: %r' % rest)
path = rest[5:5 + n].decode()
t2, l2, fid = struct.unpack('>BHI', rest[5 + n:])
if (t2, l2, fid) != (2, 4, 0) or not os.path.isfile(path):
    sys.exit('record for %s, id %d: not this run\'s file 0' % (path, fid))
EOF
}

# case | user (root, or "default": no -u) | journal's shape | "refused", or "cut" / "kept" when appended to
while IFS='|' read -r name user shape outcome; do
  J="$TMP/j/journal" S="$TMP/s"
  rm -rf "$TMP/j" "$S"; mkdir -p "$TMP/j"
  kept=$(plant "$J" "$shape")
  owner=root; [ "$user" = default ] && owner=nobody
  chown -R "$owner" "$TMP/j"
  [ -e "$J" ] && cp "$J" "$TMP/before" || : > "$TMP/before"
  size=$(stat -c %s "$TMP/before")
  args=(-i "$TMP/in.pcap" -o "$S" -p 4 -b 16 --notify-journal "$J")
  [ "$user" = root ] && args+=(-u root)
  timeout -k 5 60 "$STOVIK" "${args[@]}" > "$TMP/log" 2>&1
  rc=$?
  cut="Notification journal $J ends with $((size - kept)) bytes that are no whole record: cut back to $kept bytes"
  if [ "$outcome" = refused ]; then
    check "$name: refused with 255 (got $rc)" [ "$rc" -eq 255 ]
    check "$name: says why" grep -qF \
      "Failed to open notification journal $J: it is not a notification journal (no record at byte 0): left as it is" "$TMP/log"
    check "$name: left byte for byte" cmp -s "$J" "$TMP/before"
    check "$name: nothing recorded" [ -z "$(find "$S" -name '*.pcap' 2>/dev/null)" ]
  else
    check "$name: status 0 (got $rc)" [ "$rc" -eq 0 ]
    [ "$user" = default ] && check "$name: ran as nobody" grep -qF "changed user to nobody" "$TMP/log"
    if [ "$outcome" = cut ]; then
      check "$name: says how much was cut" grep -qF "$cut" "$TMP/log"
    else
      check "$name: nothing cut" bash -c "! grep -q 'cut back' '$TMP/log'"
    fi
    check "$name: whole records kept, this run's record appended" appended_one "$J" "$TMP/before" "$kept"
    [ "$shape" = none ] && check "$name: made 0640" [ "$(stat -c %a "$J")" = 640 ]
  fi
  [ $fail -eq 0 ] || { tail -n 20 "$TMP/log"; exit 1; }
done <<EOF
a record, then 512 zeros|root|record+zeros|cut
a record, then 512 zeros, default user|default|record+zeros|cut
two records, then a torn one|root|records+torn|cut
a record, then notes|root|record+notes|cut
zeros only|root|zeros|cut
empty|root|empty|kept
none yet, default user|default|none|kept
a counter (2 bytes)|root|counter|refused
a counter (2 bytes), default user|default|counter|refused
four letters|root|letters|refused
notes (9 bytes)|root|notes|refused
a torn record alone|root|torn|refused
EOF
exit $fail
