#!/usr/bin/env bash
# pkzindex and pkzdecompress as users meet them: exit codes, refused inputs,
# and no partial output after a failure or a signal.
set -u
B=${SUITE_BINARY_DIR:?}
S=${SUITE_SOURCE_DIR:?}
PY=${PYTHON:-/usr/bin/python3}
IDX=$B/tools/pkzindex/pkzindex
DEC=$B/tools/pkzdecompress/pkzdecompress
HAR=$B/tools/pkzdecompress/pkz_compress_harness
T=$(mktemp -d /tmp/pkz_tools.$$.XXXXXX)
trap 'rm -rf "$T"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
# expect_status WANT DESCRIPTION CMD...: runs CMD, output in $T/out.
expect_status() {
  local want=$1 what=$2
  shift 2
  "$@" >"$T/out" 2>&1
  local got=$?
  [ "$got" -eq "$want" ] || fail "$what: status $got, expected $want: $(head -c 600 "$T/out")"
}
expect_text() { grep -q -- "$1" "$T/out" || fail "$2: no '$1' in: $(head -c 600 "$T/out")"; }
no_leftovers() { # no output and no temporary beside it
  [ ! -e "$1" ] || fail "$2: output $1 left behind"
  ! ls "$1".tmp.* >/dev/null 2>&1 || fail "$2: temporary file left behind"
}

"$PY" "$S/tests/fixtures/mkmix.py" "$T/mix.pcap" --count 600 >/dev/null || exit 1
"$HAR" "$T/mix.pcap" "$T/mix.pkz" || exit 1

# Usage and exit codes: only -h succeeds.
for tool in "$IDX" "$DEC"; do
  n=$(basename "$tool")
  expect_status 0 "$n -h" "$tool" -h
  expect_text "Example:" "$n -h"
  # The missing option is named with its argument, as the usage shows it.
  expect_status 255 "$n without -o" "$tool" -i "$T/mix.pcap"
  expect_text "Some mandatory parameters are missing (-o <[a-z ]*file>)" "$n without -o"
  expect_text "Usage:" "$n without -o"
  expect_status 255 "$n without -i" "$tool" -o "$T/none.out"
  expect_text "Some mandatory parameters are missing (-i <[a-z ]*file>)" "$n without -i"
  expect_status 255 "$n without options" "$tool"
  expect_text "Some mandatory parameters are missing (-i <[a-z ]*file> and -o <[a-z ]*file>)" "$n without options"
  expect_status 255 "$n unknown option" "$tool" -Z
  expect_status 0 "$n --help" "$tool" --help
  expect_text "Example:" "$n --help"
done

# A pcap header of another version than 2.4 is refused (1): the output
# would carry it, and readers refuse it.
"$PY" - "$T/mix.pcap" "$T/mix.pkz" "$T/v23.pcap" "$T/v23.pkz" <<'EOF'
import struct, sys
for src, dst, at in ((sys.argv[1], sys.argv[3], 4), (sys.argv[2], sys.argv[4], 12)):
    raw = bytearray(open(src, "rb").read())
    raw[at:at + 4] = struct.pack("<HH", 2, 3)
    open(dst, "wb").write(raw)
EOF
expect_status 1 "pkzindex of a version 2.3 pcap" "$IDX" -i "$T/v23.pcap" -o "$T/v23.idx"
expect_text "version 2.3" "pkzindex of a version 2.3 pcap"
no_leftovers "$T/v23.idx" "pkzindex of a version 2.3 pcap"
expect_status 1 "pkzdecompress of a version 2.3 pkz" "$DEC" -i "$T/v23.pkz" -o "$T/v23.out"
expect_text "version 2.4" "pkzdecompress of a version 2.3 pkz"
no_leftovers "$T/v23.out" "pkzdecompress of a version 2.3 pkz"

# Inputs that cannot be read: the system's reason, not "not a pcap file".
mkdir "$T/adir"
expect_status 255 "pkzindex of a directory" "$IDX" -i "$T/adir" -o "$T/adir.idx"
expect_text "Is a directory" "pkzindex of a directory"
expect_status 255 "pkzdecompress of a directory" "$DEC" -i "$T/adir" -o "$T/adir.pcap"
expect_text "Is a directory" "pkzdecompress of a directory"
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  mkdir -m 0777 "$T/open" && chmod 0755 "$T"
  cp "$T/mix.pcap" "$T/open/locked.pcap" && cp "$T/mix.pkz" "$T/open/locked.pkz"
  chmod 0 "$T/open/locked.pcap" "$T/open/locked.pkz"
  # Copies nobody may run, wherever the checkout lies (a mode-700 home).
  mkdir -m 755 "$T/bin" && cp "$IDX" "$DEC" "$T/bin/"
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  expect_status 255 "pkzindex of an unreadable file" as_nobody "$T/bin/pkzindex" -i "$T/open/locked.pcap" -o "$T/open/l.idx"
  expect_text "Permission denied" "pkzindex of an unreadable file"
  expect_status 255 "pkzdecompress of an unreadable file" as_nobody "$T/bin/pkzdecompress" -i "$T/open/locked.pkz" \
    -o "$T/open/l.pcap"
  expect_text "Permission denied" "pkzdecompress of an unreadable file"
  chmod 0700 "$T"
fi

# Output that is the input itself, by name or through a hard link: refused,
# the input untouched.
cp "$T/mix.pcap" "$T/keep.pcap"
ln "$T/mix.pcap" "$T/hard.pcap"
expect_status 255 "pkzindex onto its input" "$IDX" -i "$T/mix.pcap" -o "$T/hard.pcap"
cmp -s "$T/mix.pcap" "$T/keep.pcap" || fail "pkzindex changed its input"
cp "$T/mix.pkz" "$T/keep.pkz"
expect_status 255 "pkzdecompress onto its input" "$DEC" -i "$T/mix.pkz" -o "$T/mix.pkz"
cmp -s "$T/mix.pkz" "$T/keep.pkz" || fail "pkzdecompress changed its input"

# pkzindex: classic pcap only.
editcap -F pcapng "$T/mix.pcap" "$T/mix.pcapng"
expect_status 255 "pkzindex of pcapng" "$IDX" -i "$T/mix.pcapng" -o "$T/ng.idx"
expect_text "pcapng" "pkzindex of pcapng"
no_leftovers "$T/ng.idx" "pkzindex of pcapng"
expect_status 255 "pkzindex of a missing file" "$IDX" -i "$T/none.pcap" -o "$T/none.idx"
expect_text "Unable to open file" "pkzindex of a missing file"
# One byte above the size limit (sparse): refused before reading.
head -c 24 "$T/mix.pcap" >"$T/huge.pcap" && truncate -s 16106127360 "$T/huge.pcap"
expect_status 255 "pkzindex of a too big file" "$IDX" -i "$T/huge.pcap" -o "$T/huge.idx"
expect_text "Sorry, this pcap file is too big to index" "pkzindex of a too big file"
rm -f "$T/huge.pcap"

# A capture of 0 packets: an index of header and bitmaps only.
head -c 24 "$T/mix.pcap" >"$T/empty.pcap"
expect_status 0 "pkzindex of 0 packets" "$IDX" -i "$T/empty.pcap" -o "$T/empty.idx"
expect_text "Index compression error, digest length is 0" "pkzindex of 0 packets"
PYTHONPATH="$S/tests/pkzformat" "$PY" -c '
import sys, pkzcheck
h, bm, d = pkzcheck.read_index(open(sys.argv[1], "rb").read())
assert h["count"] == 0 and d == [] and h["digest_codec"] == 0, h
' "$T/empty.idx" || fail "index of 0 packets does not read back"

# A short snap length: records under 58 bytes still all get their digest.
editcap -F pcap -s 34 "$T/mix.pcap" "$T/short.pcap"
expect_status 0 "pkzindex of a -s 34 capture" "$IDX" -i "$T/short.pcap" -o "$T/short.idx"
PYTHONPATH="$S/tests/pkzformat" "$PY" -c '
import sys, pkzcheck
h, bm, d = pkzcheck.read_index(open(sys.argv[1], "rb").read())
assert h["count"] == len(d) == 600 and all(x["caplen"] <= 34 for x in d), (h, len(d))
' "$T/short.idx" || fail "-s 34 index does not hold every packet"

# A pcap written in the other byte order: the same index, but the digest
# timestamps keep the file's byte order (readers swap them as they swap the
# records).
"$PY" - "$T/mix.pcap" "$T/swapped.pcap" <<'EOF'
import struct, sys
raw = open(sys.argv[1], "rb").read()
out = [struct.pack(">IHHiIII", *struct.unpack_from("<IHHiIII", raw))]
off = 24
while off + 16 <= len(raw):
    words = struct.unpack_from("<IIII", raw, off)
    out.append(struct.pack(">IIII", *words) + raw[off + 16:off + 16 + words[2]])
    off += 16 + words[2]
open(sys.argv[2], "wb").write(b"".join(out))
EOF
expect_status 0 "pkzindex -t of a swapped pcap" "$IDX" -t -i "$T/swapped.pcap" -o "$T/swapped.idx"
expect_status 0 "pkzindex -t" "$IDX" -t -i "$T/mix.pcap" -o "$T/mix.idx"
PYTHONPATH="$S/tests/pkzformat" "$PY" -c '
import sys, pkzcheck
a = pkzcheck.read_index(open(sys.argv[1], "rb").read())
b = pkzcheck.read_index(open(sys.argv[2], "rb").read())
assert a[0] == b[0] and a[1] == b[1], "header or bitmaps differ"
sw = lambda v: int.from_bytes(v.to_bytes(4, "little"), "big")
for x, y in zip(a[2], b[2]):
    assert y["ts"] == tuple(sw(v) for v in x["ts"]), (x, y)
    x.pop("ts"); y.pop("ts")
    assert x == y, (x, y)
' "$T/mix.idx" "$T/swapped.idx" || fail "index of a swapped pcap"

# A record of 65,536 bytes or more cannot be described by a digest: refused.
"$PY" - "$T/jumbo.pcap" <<'EOF'
import struct, sys
rec = lambda n: struct.pack("<IIII", 1700000000, 0, n, n) + b"\x11" * n
open(sys.argv[1], "wb").write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1) + rec(100) + rec(70000) + rec(100))
EOF
expect_status 255 "pkzindex of a 70000-byte record" "$IDX" -i "$T/jumbo.pcap" -o "$T/jumbo.idx"
expect_text "65535" "pkzindex of a 70000-byte record"
no_leftovers "$T/jumbo.idx" "pkzindex of a 70000-byte record"

# pkzdecompress: what is not a pkz file keeps the library's error line and
# says what the input is and what to do with it.
head -c 30 "$T/mix.pkz" >"$T/short.pkz"
printf 'just some notes, no capture\n' >"$T/notes.txt"
# input|line beside "Decompression error -2"
while IFS='|' read -r input why; do
  expect_status 255 "pkzdecompress of ${input##*/}" "$DEC" -i "$input" -o "$T/x.pcap"
  expect_text "WARNING: Decompression error -2" "pkzdecompress of ${input##*/}"
  grep -qF -- "ERROR: Unable to decompress $input: $why" "$T/out" ||
    fail "pkzdecompress of ${input##*/}: no '$why' in: $(head -c 600 "$T/out")"
  no_leftovers "$T/x.pcap" "pkzdecompress of ${input##*/}"
done <<CASES
$T/mix.pcap|it is a plain pcap file, not a pkz file, and needs no decompression: read it as it is (tcpdump -r, pkzextract -a, replik -f), or index it with pkzindex
$T/swapped.pcap|it is a plain pcap file, not a pkz file
$T/mix.pcapng|it is a pcapng file, not a pkz file
$T/notes.txt|it is not a pkz file (its magic 0x7473756a is not a pkz file's, 0xa1b2d15c)
$T/short.pkz|it holds 30 bytes, less than a pkz header
CASES
# "-" writes to standard output.
"$DEC" -i "$T/mix.pkz" -o - >"$T/stdout.pcap" 2>/dev/null || fail "pkzdecompress -o - status"
cmp -s "$T/stdout.pcap" "$T/mix.pcap" || fail "pkzdecompress -o - output differs"
# A write that fails (file-size limit) is an error and leaves nothing.
(ulimit -f 64; "$DEC" -i "$T/mix.pkz" -o "$T/limited.pcap" >"$T/out" 2>&1; echo $? >"$T/rc")
[ "$(cat "$T/rc")" = 255 ] || fail "pkzdecompress with a failing write: status $(cat "$T/rc")"
expect_text "File too large" "pkzdecompress with a failing write"
no_leftovers "$T/limited.pcap" "pkzdecompress with a failing write"
(ulimit -f 8; "$IDX" -i "$T/mix.pcap" -o "$T/limited.idx" >"$T/out" 2>&1; echo $? >"$T/rc")
[ "$(cat "$T/rc")" = 255 ] || fail "pkzindex with a failing write: status $(cat "$T/rc")"
no_leftovers "$T/limited.idx" "pkzindex with a failing write"

# A termination signal in the middle of a run: non-zero status, no output.
"$PY" - "$T/mix.pcap" "$T/big.pcap" <<'EOF'
import struct, sys
raw = open(sys.argv[1], "rb").read()
recs, off = [], 24
while off + 16 <= len(raw):
    n = struct.unpack_from("<I", raw, off + 8)[0]
    recs.append(raw[off:off + 16 + n]); off += 16 + n
body = b"".join(recs)
with open(sys.argv[2], "wb") as f:
    f.write(raw[:24])
    for _ in range(120_000_000 // len(body)):
        f.write(body)
EOF
"$HAR" "$T/big.pcap" "$T/big.pkz" || fail "compressing the big pcap"
# Stops the tool once its temporary output exists, then signals it. It runs
# in short steps; on a loaded machine one step can last long enough for the
# whole run, which then is not a run cut short: start it again.
signal_mid_run() {
  local out=$1 what=$2
  shift 2
  local pid attempt end caught
  for attempt in 1 2 3 4 5; do
    rm -f "$out"
    "$@" >/dev/null 2>&1 &
    pid=$! caught=0 end=$((SECONDS + 120))
    kill -STOP "$pid" 2>/dev/null
    while [ $SECONDS -lt $end ]; do
      ls "$out".tmp.* >/dev/null 2>&1 && { caught=1; break; }
      [ "$(awk '{print $3}' /proc/$pid/stat 2>/dev/null)" = Z ] && break
      kill -CONT "$pid" 2>/dev/null; sleep 0.001; kill -STOP "$pid" 2>/dev/null
    done
    [ $caught -eq 1 ] && break
    kill -CONT "$pid" 2>/dev/null
    wait "$pid"
  done
  [ $caught -eq 1 ] || { fail "$what: the run never caught with its temporary output"; return; }
  kill -TERM "$pid" 2>/dev/null; kill -CONT "$pid" 2>/dev/null
  wait "$pid"
  local rc=$?
  [ "$rc" -ne 0 ] || fail "$what: status 0 after a signal"
  no_leftovers "$out" "$what"
}
# Progress on standard error when it is a terminal, and only then.
if command -v script >/dev/null; then
  script -qec "$IDX -i $T/big.pcap -o $T/tty.idx" /dev/null >"$T/out" 2>&1
  expect_text "Indexing $T/big.pcap: 100%" "pkzindex on a terminal"
  script -qec "$DEC -i $T/big.pkz -o $T/tty.pcap" /dev/null >"$T/out" 2>&1
  expect_text "Decompressing $T/big.pkz: 100%" "pkzdecompress on a terminal"
fi
"$IDX" -i "$T/big.pcap" -o "$T/pipe.idx" 2>&1 | cat >"$T/out"
! grep -q "Indexing" "$T/out" || fail "pkzindex shows progress off a terminal"
"$DEC" -i "$T/big.pkz" -o "$T/pipe.pcap" 2>&1 | cat >"$T/out"
! grep -q "Decompressing" "$T/out" || fail "pkzdecompress shows progress off a terminal"
cmp -s "$T/pipe.pcap" "$T/big.pcap" || fail "pkzdecompress of the big file differs"
rm -f "$T/tty.idx" "$T/tty.pcap" "$T/pipe.idx" "$T/pipe.pcap"

signal_mid_run "$T/sig.idx" "pkzindex on SIGTERM" "$IDX" -i "$T/big.pcap" -o "$T/sig.idx"
signal_mid_run "$T/sig.pcap" "pkzdecompress on SIGTERM" "$DEC" -i "$T/big.pkz" -o "$T/sig.pcap"

[ $fails -eq 0 ] && echo ok
exit $((fails > 0))
