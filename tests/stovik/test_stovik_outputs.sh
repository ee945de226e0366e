#!/bin/bash
# What is already under a name the recorder writes is never written through
# nor lost: the partial file a killed run left under the temporary name of
# the restart's first file is kept, byte for byte; a symbolic link or a
# second hard link planted at a temporary name is moved aside, its target
# untouched, as root and as the default user; a stale empty file of ours just
# goes. The trace and event logs never append to a file with other hard links.
set -u
BIN="${SUITE_BINARY_DIR:-/work/main/build}"
STOVIK="$BIN/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-/work/main}"
[ -x "$STOVIK" ] || { echo "no $STOVIK"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root: runs as root and as the default user"; exit 77; }
TMP=$(mktemp -d /tmp/stovik_outputs_$$_XXXX)
trap 'rm -rf "$TMP"' EXIT
chmod 755 "$TMP"
source "$SRC/tests/lab/check.sh"

# 3000 packets from 1700000000.250000: one file, named after its first packet.
"$PY" - "$TMP/in.pcap" <<'EOF'
import struct, sys
with open(sys.argv[1], 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    pkt = bytes(12) + b'\x08\x00' + bytes(486)
    for i in range(3000):
        f.write(struct.pack('<IIII', 1700000000 + i // 1000, 250000 + i % 1000 * 500, len(pkt), len(pkt)) + pkt)
EOF
chmod 644 "$TMP/in.pcap"
NAME=1700000000.250000.pcap
packets() { capinfos -c -M -T -r "$1" 2>/dev/null | awk -F'\t' 'NF > 1 {print $2; exit}'; }
sum() { sha256sum < "$1" | cut -d' ' -f1; }

# A victim file of the given owner, 7 bytes.
victim() { printf 'victim\n' > "$TMP/victim"; chown "$1" "$TMP/victim"; }

# case | user (root, or "default": no -u) | what lies at which name
while IFS='|' read -r name user planted; do
  S="$TMP/s" D="$TMP/s/1700000000.250000"
  rm -rf "$S"; mkdir -p "$D"
  owner=root; [ "$user" = default ] && owner=nobody
  victim "$owner"
  want_aside=""
  case "$planted" in
    partial) head -c 300000 /dev/urandom > "$D/$NAME.tmp"; want_aside="$D/$NAME.tmp.1" ;;
    empty) : > "$D/$NAME.tmp" ;;
    link) ln -s "$TMP/victim" "$D/$NAME.tmp"; want_aside="$D/$NAME.tmp.1" ;;
    hard-link) ln "$TMP/victim" "$D/$NAME.tmp"; want_aside="$D/$NAME.tmp.1" ;;
  esac
  [ -n "$want_aside" ] && before=$(sum "${want_aside%.1}")
  chown -hR "$owner" "$S"
  args=(-i "$TMP/in.pcap" -o "$S" -I -p 4 -b 16)
  [ "$user" = root ] && args+=(-u root)
  timeout 60 "$STOVIK" "${args[@]}" > "$TMP/log" 2>&1
  rc=$?
  check "$name: status 0 (got $rc)" [ "$rc" -eq 0 ]
  [ "$user" = default ] && check "$name: ran as nobody" grep -qF "changed user to nobody" "$TMP/log"
  check "$name: the victim is untouched" [ "$(cat "$TMP/victim")" = victim ]
  check "$name: the stored file is a regular file of 3000 packets" \
    bash -c "[ -f '$D/$NAME' ] && [ ! -L '$D/$NAME' ] && [ \"\$(capinfos -c -M -T -r '$D/$NAME' 2>/dev/null | awk -F'\t' 'NF > 1 {print \$2; exit}')\" = 3000 ]"
  check "$name: the index is a regular file" bash -c "[ -f '$D/$NAME.idx' ] && [ ! -L '$D/$NAME.idx' ]"
  if [ -n "$want_aside" ]; then
    check "$name: what was there is kept aside, the same" bash -c "[ -e '$want_aside' ] || [ -L '$want_aside' ]"
    [ -e "$want_aside" ] && check "$name: same bytes" [ "$(sum "$want_aside")" = "$before" ]
    check "$name: said in the log" grep -qF "${want_aside%.1} is " "$TMP/log"
    check "$name: renamed, said in the log" grep -qF "renamed to $want_aside" "$TMP/log"
  else
    check "$name: nothing kept aside" [ -z "$(find "$S" -name '*.tmp*')" ]
    check "$name: nothing said" bash -c "! grep -q 'renamed to' '$TMP/log'"
  fi
  [ $fail -eq 0 ] || { tail -n 20 "$TMP/log"; exit 1; }
done <<EOF
partial file of a killed run|root|partial
stale empty file|root|empty
symbolic link at the temporary name|root|link
hard link at the temporary name|root|hard-link
symbolic link at the temporary name, default user|default|link
partial file of a killed run, default user|default|partial
EOF

# Trace and event logs: a second name of someone else's file is neither
# appended to nor truncated.
victim root
ln "$TMP/victim" "$TMP/trace.log"
timeout 60 "$STOVIK" -i "$TMP/in.pcap" -o "$TMP/s2" -p 4 -b 16 -u root --trace-log "$TMP/trace.log" > "$TMP/log" 2>&1
rc=$?
check "trace log with other hard links: refused with 255 (got $rc)" [ "$rc" -eq 255 ]
check "trace log with other hard links: says why" grep -qF "Refusing trace file $TMP/trace.log: it has other hard links" "$TMP/log"
check "trace log with other hard links: untouched" [ "$(cat "$TMP/victim")" = victim ]
rm -f "$TMP/trace.log"
ln "$TMP/victim" "$TMP/events"
timeout 60 "$STOVIK" -i "$TMP/in.pcap" -o "$TMP/s3" -p 4 -b 16 -u root -Q "$TMP/events" > "$TMP/log" 2>&1
rc=$?
check "event log with other hard links: the run goes on (got $rc)" [ "$rc" -eq 0 ]
check "event log with other hard links: said once, with why" \
  [ "$(grep -cF "Unable to append event on file $TMP/events [has other hard links]" "$TMP/log")" -eq 1 ]
check "event log with other hard links: untouched" [ "$(cat "$TMP/victim")" = victim ]
exit $fail
