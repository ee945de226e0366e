#!/usr/bin/env bash
# What pkzindex -o and pkzdecompress -o do to what the path already names:
# a device or FIFO is written into and stays as it is, a directory, socket,
# block device or symbolic link is refused and left alone, a regular file is
# replaced only by a complete output. With -o - nothing but the pcap reaches
# standard output. Device nodes are made here, never the machine's own.
set -u
B=${SUITE_BINARY_DIR:?}
S=${SUITE_SOURCE_DIR:?}
PY=${PYTHON:-/usr/bin/python3}
IDX=$B/tools/pkzindex/pkzindex
DEC=$B/tools/pkzdecompress/pkzdecompress
HAR=$B/tools/pkzdecompress/pkz_compress_harness
T=$(mktemp -d /tmp/pkz_outputs.$$.XXXXXX)
trap 'rm -rf "$T"' EXIT
fails=0 skipped=""
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
skip() { echo "SKIP: $*"; skipped="$skipped; $*"; }
# The node's kind and identity, as the row must find it afterwards.
node() { stat -c '%F %i %t:%T %s' "$1" 2>/dev/null || echo missing; }
no_temps() { ! ls "$T"/w/*.tmp.* >/dev/null 2>&1 || fail "$1: temporary file left: $(ls "$T"/w/*.tmp.*)"; }

"$PY" "$S/tests/fixtures/mkmix.py" "$T/mix.pcap" --count 600 >/dev/null || exit 1
"$HAR" "$T/mix.pcap" "$T/mix.pkz" || exit 1
"$IDX" -i "$T/mix.pcap" -o "$T/ref.idx" >/dev/null || exit 1
# Inputs that fail once the output is open: a pcap cut inside its last
# record for pkzindex, a pcap (no pkz file) for pkzdecompress.
head -c $(($(stat -c %s "$T/mix.pcap") - 10)) "$T/mix.pcap" >"$T/cut.pcap"

# Per tool: a run onto an output path, a run that fails, and the check of
# what was written (the pcap read back by tshark).
limit=120
run_idx() { timeout $limit "$IDX" -i "$T/mix.pcap" -o "$1"; }
fail_idx() { timeout $limit "$IDX" -i "$T/cut.pcap" -o "$1"; }
good_idx() { cmp -s "$1" "$T/ref.idx"; }
run_dec() { timeout $limit "$DEC" -i "$T/mix.pkz" -o "$1"; }
fail_dec() { timeout $limit "$DEC" -i "$T/mix.pcap" -o "$1"; }
good_dec() {
  cmp -s "$1" "$T/mix.pcap" && [ "$(tshark -r "$1" -T fields -e frame.number 2>/dev/null | tail -1)" = 600 ]
}

mkdir "$T/w"
have_null=0
if mknod "$T/w/null" c 1 3 2>/dev/null && [ -c "$T/w/null" ]; then have_null=1; fi
rm -f "$T/w/null"
# A block major no driver holds, so a fault can never reach a disk.
blk_major=$(awk '/^Block/ {b = 1; next} b && NF == 2 {u[$1] = 1}
  END {for (m = 240; m <= 254; m++) if (!u[m]) {print m; exit}}' /proc/devices)

for tool in idx dec; do
  name=pkzindex; [ $tool = dec ] && name=pkzdecompress

  # An existing character device: written into, still the same node.
  if [ $have_null = 1 ]; then
    mknod "$T/w/null" c 1 3
    before=$(node "$T/w/null")
    run_$tool "$T/w/null" >"$T/log" 2>&1 || fail "$name -o null device: status $?: $(head -c 400 "$T/log")"
    [ "$(node "$T/w/null")" = "$before" ] || fail "$name -o null device: it became $(node "$T/w/null")"
    no_temps "$name -o null device"
    rm -f "$T/w/null"
  else
    skip "$name -o null device: mknod is not permitted here"
  fi

  # An existing FIFO with a reader: the reader gets the whole output.
  mkfifo "$T/w/fifo"
  timeout 120 cat "$T/w/fifo" >"$T/fifo.out" &
  reader=$!
  run_$tool "$T/w/fifo" >"$T/log" 2>&1 || fail "$name -o FIFO: status $?: $(head -c 400 "$T/log")"
  [ -p "$T/w/fifo" ] || { fail "$name -o FIFO: it became $(node "$T/w/fifo")"; kill "$reader" 2>/dev/null; }
  wait "$reader"
  good_$tool "$T/fifo.out" || fail "$name -o FIFO: the reader got $(stat -c %s "$T/fifo.out") bytes, not the output"
  no_temps "$name -o FIFO"
  # Without a reader it waits, and a termination signal ends the wait.
  limit="-k 20 1" run_$tool "$T/w/fifo" >"$T/log" 2>&1
  rc=$?
  [ $rc -eq 124 ] || fail "$name -o FIFO without a reader, then SIGTERM: status $rc"
  [ -p "$T/w/fifo" ] || fail "$name -o FIFO without a reader: it became $(node "$T/w/fifo")"
  rm -f "$T/w/fifo" "$T/fifo.out"

  # What a rename must not replace: refused with the reason, left as it was.
  mkdir "$T/w/dir" && echo keep >"$T/w/dir/inside"
  "$PY" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$T/w/sock"
  echo victim >"$T/victim" && ln -s "$T/victim" "$T/w/link"
  rows=("dir:is a directory" "sock:is a socket" "link:is a symbolic link")
  if [ -n "$blk_major" ] && mknod "$T/w/blk" b "$blk_major" 0 2>/dev/null; then
    rows+=("blk:is a block device")
  else
    skip "$name -o block device: mknod of a block device is not permitted here"
  fi
  for row in "${rows[@]}"; do
    path=$T/w/${row%%:*} why=${row#*:}
    before=$(node "$path")
    run_$tool "$path" >"$T/log" 2>&1
    rc=$?
    [ $rc -ne 0 ] || fail "$name -o ${row%%:*}: status 0"
    grep -q "$why" "$T/log" || fail "$name -o ${row%%:*}: no '$why' in: $(head -c 400 "$T/log")"
    [ "$(node "$path")" = "$before" ] || fail "$name -o ${row%%:*}: it became $(node "$path")"
    no_temps "$name -o ${row%%:*}"
  done
  [ "$(cat "$T/w/dir/inside")" = keep ] || fail "$name -o dir: its content changed"
  [ "$(readlink "$T/w/link")" = "$T/victim" ] && [ "$(cat "$T/victim")" = victim ] ||
    fail "$name -o link: the link or the file behind it changed"
  rm -rf "$T/w/dir" "$T/w/sock" "$T/w/link" "$T/w/blk" "$T/victim"

  # An existing regular file (with a second name): a failed run leaves it,
  # a good one replaces the name given only.
  echo earlier >"$T/w/out" && ln "$T/w/out" "$T/w/other"
  fail_$tool "$T/w/out" >"$T/log" 2>&1 && fail "$name of a bad input: status 0"
  [ "$(cat "$T/w/out")" = earlier ] || fail "$name of a bad input: the earlier output changed"
  run_$tool "$T/w/out" >"$T/log" 2>&1 || fail "$name onto a regular file: status $?: $(head -c 400 "$T/log")"
  good_$tool "$T/w/out" || fail "$name onto a regular file: not the output"
  [ "$(cat "$T/w/other")" = earlier ] || fail "$name onto a regular file: its other name was written"
  no_temps "$name onto a regular file"
  rm -f "$T/w/out" "$T/w/other"
done

# What they write holds traffic or its addresses: mode 0640 like the
# recorder's files, under any umask, for a new name and over an earlier file.
for tool in idx dec; do
  name=pkzindex; [ $tool = dec ] && name=pkzdecompress
  for mask in 022 000; do
    rm -f "$T/w/mode" && echo earlier >"$T/w/earlier" && chmod 0666 "$T/w/earlier"
    for path in "$T/w/mode" "$T/w/earlier"; do
      (umask $mask && run_$tool "$path") >"$T/log" 2>&1 || fail "$name under umask $mask: status $?: $(head -c 400 "$T/log")"
      got=$(stat -c %a "$path")
      [ "$got" = 640 ] || fail "$name under umask $mask onto ${path##*/}: mode $got, not 640"
    done
  done
  rm -f "$T/w/mode" "$T/w/earlier"
done

# Another user's file in a sticky directory, which the rename could not
# replace: refused before anything is written, with the cause, and left.
if [ "$(id -u)" = 0 ]; then
  # Copies nobody may run, wherever the checkout lies (a mode-700 home).
  chmod 711 "$T" && mkdir -m 1777 "$T/sticky" && cp "$T/mix.pcap" "$T/mix.pkz" "$T/sticky/" &&
    chmod 644 "$T/sticky/mix.pcap" "$T/sticky/mix.pkz" && mkdir -m 755 "$T/bin" && cp "$IDX" "$DEC" "$T/bin/"
  for tool in idx dec; do
    name=pkzindex bin=$T/bin/pkzindex in=mix.pcap
    [ $tool = dec ] && name=pkzdecompress bin=$T/bin/pkzdecompress in=mix.pkz
    echo theirs >"$T/sticky/out"
    setpriv --reuid=65534 --regid=65534 --clear-groups timeout $limit "$bin" -i "$T/sticky/$in" -o "$T/sticky/out" \
      >"$T/log" 2>&1 && fail "$name onto another user's file in a sticky directory: status 0"
    grep -qF "it belongs to another user in a sticky directory" "$T/log" ||
      fail "$name onto another user's file in a sticky directory: no cause: $(head -c 400 "$T/log")"
    [ "$(cat "$T/sticky/out")" = theirs ] || fail "$name onto another user's file in a sticky directory: it changed"
    ! ls "$T"/sticky/*.tmp.* >/dev/null 2>&1 || fail "$name in a sticky directory: temporary file left"
  done
  # Root neither: the kernel would not let it open such a file to create.
  EXT=$B/tools/pkzextract/pkzextract
  for tool in idx dec ext; do
    case $tool in
      idx) name=pkzindex; cmd=("$IDX" -i "$T/mix.pcap" -o "$T/sticky/theirs") ;;
      dec) name=pkzdecompress; cmd=("$DEC" -i "$T/mix.pkz" -o "$T/sticky/theirs") ;;
      ext) name="pkzextract -u root"; cmd=("$EXT" -a "$T/mix.pcap" -o "$T/sticky/theirs" -u root) ;;
    esac
    echo theirs >"$T/sticky/theirs" && chown 4242:4242 "$T/sticky/theirs" && chmod 644 "$T/sticky/theirs"
    timeout $limit "${cmd[@]}" >"$T/log" 2>&1 && fail "$name as root onto another user's file in a sticky directory: status 0"
    grep -qF "it belongs to another user in a sticky directory" "$T/log" ||
      fail "$name as root onto another user's file in a sticky directory: no cause: $(head -c 400 "$T/log")"
    [ "$(cat "$T/sticky/theirs")" = theirs ] || fail "$name as root onto another user's file in a sticky directory: it changed"
    ! ls -A "$T"/sticky | grep -q 'tmp\|^\.' || fail "$name as root in a sticky directory: left $(ls -A "$T/sticky")"
  done
  rm -rf "$T/sticky"
fi

# pkzdecompress -o -: the pcap alone on standard output, every message on
# standard error.
"$DEC" -v -i "$T/mix.pkz" -o - >"$T/stdout" 2>"$T/stderr" || fail "-o -: status $?: $(head -c 400 "$T/stderr")"
good_dec "$T/stdout" || fail "-o -: standard output is not the pcap: $(head -c 200 "$T/stdout" | tr -c '[:print:]' .)"
"$DEC" -i "$T/mix.pkz" -o - 2>/dev/null | tcpdump -nr - >"$T/read" 2>&1 ||
  fail "-o - | tcpdump -r -: $(head -c 400 "$T/read")"
"$DEC" -i "$T/mix.pcap" -o - >"$T/stdout" 2>"$T/stderr" && fail "-o - of a pcap: status 0"
[ ! -s "$T/stdout" ] || fail "-o - of a pcap: standard output holds: $(head -c 200 "$T/stdout")"
grep -q "Decompression error -2" "$T/stderr" || fail "-o - of a pcap: no message on standard error"
"$DEC" -o - >"$T/stdout" 2>"$T/stderr" && fail "-o - without -i: status 0"
[ ! -s "$T/stdout" ] || fail "-o - without -i: standard output holds: $(head -c 200 "$T/stdout")"
if mknod "$T/w/full" c 1 7 2>/dev/null && [ -c "$T/w/full" ]; then
  "$DEC" -i "$T/mix.pkz" -o - >"$T/w/full" 2>"$T/stderr"
  rc=$?
  [ $rc -ne 0 ] || fail "-o - onto a full device: status 0"
  grep -q "No space left on device" "$T/stderr" ||
    fail "-o - onto a full device: no message: $(head -c 400 "$T/stderr")"
else
  skip "-o - onto a full device: mknod is not permitted here"
fi

[ $fails -eq 0 ] || exit 1
if [ $have_null = 0 ]; then
  echo "skipped: $skipped"
  exit 77
fi
echo ok
