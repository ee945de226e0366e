#!/bin/bash
# The recorder's burst log (--uburst-log) and trace log (--trace-log), which
# root opens: another user's file in a sticky directory is left byte for
# byte as it was, with the default user and with -u root; the file of the
# user the recorder runs as is its own; an earlier burst log is moved aside
# and said, never truncated; a burst log on a full file system is said and
# counted at the stop.
set -u
source "$(dirname "$0")/common.sh" stovik_logs
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to make another user's files"; exit 77; }

"$PY" "$SRC/tests/fixtures/mkmix.py" "$TMP/mix.pcap" --count 50 >/dev/null || { echo "no fixture"; exit 1; }
# The default user (nobody where it does not exist) must reach the storage.
chmod 755 "$TMP"
mkdir -m 1777 "$TMP/sticky"
# Link 1 Mbit/s, 1 %, 1 ms windows: every packet of the file is a burst.
BURSTS=(--uburst-detection --uburst-link-speed 1 --uburst-threshold 1 --uburst-win-size 1000)
run() { timeout -k 5 120 "$STOVIK" -i "$TMP/mix.pcap" -o "$TMP/s" -p 4 -b 16 "$@" >"$TMP/out" 2>&1; }

# Another user's file: refused as its kind of output is refused, and left.
for user in default root; do
  uopt=(); [ $user = root ] && uopt=(-u root)
  F=$TMP/sticky/theirs.log
  printf 'theirs\n' >"$F"; chown 4242:4242 "$F"; chmod 644 "$F"
  rm -rf "$TMP/s"
  run "${uopt[@]}" "${BURSTS[@]}" --uburst-log "$F"; rc=$?
  check "$user user, burst log of another user: status 0" [ $rc = 0 ]
  check "$user user, burst log of another user: said" \
    grep -qxF "Error opening $F, writing to stdout [it belongs to another user in a sticky directory]" "$TMP/out"
  check "$user user, burst log of another user: as it was" [ "$(cat "$F")" = theirs ]
  check "$user user, burst log of another user: not moved" [ ! -e "$F.1" ]
  [ $fail = 0 ] || tail -n 20 "$TMP/out"

  rm -rf "$TMP/s"
  run "${uopt[@]}" --trace-log "$F"; rc=$?
  check "$user user, trace log of another user: status 255" [ $rc = 255 ]
  check "$user user, trace log of another user: said" \
    grep -qF "Refusing trace file $F: it belongs to another user in a sticky directory" "$TMP/out"
  check "$user user, trace log of another user: as it was" [ "$(cat "$F")" = theirs ]
done

# The trace log of the user the recorder becomes (left by its last run) is
# its own: appended to.
F=$TMP/sticky/own.log
printf 'last run\n' >"$F"; chown nobody "$F"
rm -rf "$TMP/s"
run -u nobody --trace-log "$F"; rc=$?
check "trace log of the run's own user: status 0" [ $rc = 0 ]
check "trace log of the run's own user: appended" sh -c '[ "$(head -1 "$1")" = "last run" ] && [ "$(wc -l <"$1")" -gt 1 ]' - "$F"

# An earlier burst log is moved aside to the first free .N, and said.
B=$TMP/bursts.log
echo earlier >"$B"; echo older >"$B.1"
rm -rf "$TMP/s"
run -u root "${BURSTS[@]}" --uburst-log "$B"; rc=$?
check "earlier burst log: status 0" [ $rc = 0 ]
check "earlier burst log: said" grep -qF "Earlier burst log $B moved to $B.2" "$TMP/out"
check "earlier burst log: kept" [ "$(cat "$B.2")" = earlier ]
check "earlier burst log: .1 left" [ "$(cat "$B.1")" = older ]
check "this run's burst log: header and bursts" sh -c \
  'head -1 "$1" | grep -q "^Start" && [ "$(grep -c "^[0-9]" "$1")" -gt 0 ]' - "$B"

# A full file system: the failed write named with its cause, and counted.
mkdir "$TMP/full"
rc=0
unshare -m --propagation private sh -c '
  mount -t tmpfs -o size=64k tmpfs "$1" || exit 77
  head -c 1M /dev/zero >"$1/filler" 2>/dev/null
  timeout -k 5 120 "$2" -i "$3" -o "$4" -p 4 -b 16 -u root --uburst-detection --uburst-link-speed 1 \
    --uburst-threshold 1 --uburst-win-size 1000 --uburst-log "$1/bursts.log" >"$5" 2>&1
  echo $? >"$6"' - "$TMP/full" "$STOVIK" "$TMP/mix.pcap" "$TMP/s2" "$TMP/out" "$TMP/full.rc" || rc=$?
if [ $rc = 77 ]; then
  echo "SKIP full file system: tmpfs cannot be mounted here"
else
  check "full file system: the run ends" [ "$(cat "$TMP/full.rc")" = 0 ]
  check "full file system: the failed write said" \
    grep -qF "WARNING: Unable to write the burst log $TMP/full/bursts.log [No space left on device]" "$TMP/out"
  check "full file system: counted at the stop" \
    grep -qE "WARNING: [1-9][0-9]* burst\(s\) could not be written to the burst log $TMP/full/bursts.log\$" "$TMP/out"
  [ $fail = 0 ] || tail -n 20 "$TMP/out"
fi
exit $fail
