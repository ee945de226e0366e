#!/bin/bash
# The numbered layout's state file and the temporary names beside it. A FIFO
# (or anything but a regular file) at <dir>/.stovik is refused at start with
# the reason, status 255, before anything is recorded, and the recorder never
# waits on it. Links planted at ".stovik.tmp" and at a "<file>.idx.tmp" are
# moved aside and said, never written through or removed.
set -u
source "$(dirname "$0")/common.sh" stovik_state

"$PY" - "$TMP/in.pcap" <<'EOF'
import struct, sys
with open(sys.argv[1], 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(500):
        pkt = bytes(12) + b'\x08\x00' + bytes([i % 256]) * 200
        f.write(struct.pack('<IIII', 1700000000 + i // 100, i % 100 * 1000, len(pkt), len(pkt)) + pkt)
EOF
args=(-i "$TMP/in.pcap" -p 4 -b 16 -u root -n 2 -m 4)

# kind | how it is made
while IFS='|' read -r kind make; do
  S="$TMP/fifo-$kind"
  mkdir -p "$S"
  eval "$make"
  # A recorder held up on the FIFO would be ended by the timeout (status 124
  # or 137), which fails the test rather than blocking it.
  timeout -k 5 60 "$STOVIK" "${args[@]}" -o "$S" > "$TMP/log" 2>&1
  rc=$?
  check "$kind at .stovik: refused with 255 (got $rc)" [ "$rc" -eq 255 ]
  check "$kind at .stovik: says why" grep -qF "State file $S/.stovik is $kind, not a regular file" "$TMP/log"
  check "$kind at .stovik: nothing recorded" bash -c "[ -z \"\$(find '$S' -name '*.pcap')\" ]"
  check "$kind at .stovik: left as it is" [ -e "$S/.stovik" -o -L "$S/.stovik" ]
done <<'EOF'
a FIFO|mkfifo "$S/.stovik"
a directory|mkdir "$S/.stovik"
a symbolic link|ln -s "$TMP/in.pcap" "$S/.stovik"
EOF

# Planted links at the temporary names of the state file and of an index.
S="$TMP/planted"
mkdir -p "$S/1"
echo victim > "$TMP/victim"
ln -s "$TMP/victim" "$S/.stovik.tmp"
ln -s "$TMP/victim" "$S/1/3.pcap.idx.tmp"
timeout -k 5 60 "$STOVIK" "${args[@]}" -o "$S" -I > "$TMP/log" 2>&1
rc=$?
check "planted links: the run ends well (got $rc)" [ "$rc" -eq 0 ]
check "planted links: the victim is untouched" [ "$(cat "$TMP/victim")" = victim ]
for p in "$S/.stovik.tmp" "$S/1/3.pcap.idx.tmp"; do
  check "planted link at ${p#$S/}: said" \
    grep -qF "$p is a symbolic link: not written through, renamed to $p.1" "$TMP/log"
  check "planted link at ${p#$S/}: kept aside" [ -L "$p.1" ]
done
check "planted links: the state file is written" grep -qP '^\d+\t\d+\tnext$' "$S/.stovik"
[ $fail -eq 0 ] || tail -n 20 "$TMP/log"
exit $fail
