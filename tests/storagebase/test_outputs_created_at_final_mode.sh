#!/bin/bash
# Every file a program makes is created at its final mode or narrower, also
# as root under umask 000: another user (uid 4242) tries to open each new
# file at the very open that created it, the program held inside that open
# (fanotify permission events, in a mount of the test's own) until the try
# is over, so the outcome does not hang on timing. What that user opened
# must be what the finished file grants it anyway.
set -u
# A mount namespace of its own: only the opens under the test's mount are held.
if [ -z "${OUTPUTS_PRIVATE_MOUNTS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root for another user and a mount"; exit 77; }
  unshare -m --propagation private true 2>/dev/null || { echo "SKIP: no mount namespace here"; exit 77; }
  OUTPUTS_PRIVATE_MOUNTS=1 exec unshare -m --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/common.sh" outputs_created_at_final_mode --count 200 --gap-us 50000
W=$TMP/w
mkdir "$W" && mount -t tmpfs -o mode=0755 outputs "$W" || { echo "SKIP: cannot mount a tmpfs"; exit 77; }
trap 'umount "$W" 2>/dev/null; rm -rf "$TMP"' EXIT

"$PY" "$SRC/tests/storagebase/first_open.py" "$W" $THEY "$TMP/ready" "$TMP/done" "$TMP/result" &
watcher=$!
wait_until 20 test -e "$TMP/ready"
if [ ! -e "$TMP/ready" ]; then
  wait $watcher
  [ $? = 77 ] && { echo "SKIP: fanotify permission events are not available here"; exit 77; }
  echo "the watcher did not start"; exit 1
fi

BURSTS=(--uburst-detection --uburst-link-speed 1 --uburst-threshold 1 --uburst-win-size 1000)
# Every output and log a recorder run writes, into directory $1.
stovik_files() {
  echo -o "$1/store" -t 2 -b 16 -I -A "$1/timeline" -Q "$1/events.log" --trace-log "$1/trace.log" \
    "${BURSTS[@]}" --uburst-log "$1/bursts.log" --notify-journal "$1/journal" -P "$1/stovik.pid"
}
# One row per program and way of running it: its directory under the mount
# and the command that writes there. Programs that drop root get a
# directory their user may write.
ROWS=(
  "pkzindex|$IDX -i $TMP/mix.pcap -o $W/pkzindex/out.idx"
  "pkzdecompress|$DEC -i $TMP/mix.pkz -o $W/pkzdecompress/out.pcap"
  "pkzextract|$PKZX -a $TMP/mix.pcap -u root -o $W/pkzextract/out.pcap"
  "pkzextract_user|$PKZX -a $TMP/mix.pcap -o $W/pkzextract_user/out.pcap"
  "pkzextract_rotated|$PKZX -a $TMP/mix.pcap -u root -N 50 -o $W/pkzextract_rotated/files"
  "spikewatch|$SPW -i pcap:$TMP/gaps.pcap -w 100 -l 10 -t 50 -p $W/spikewatch/bursts.log"
  "stovik|$STOVIK -i $TMP/mix.pcap -u root $(stovik_files "$W/stovik")"
  "stovik_user|$STOVIK -i $TMP/mix.pcap $(stovik_files "$W/stovik_user")"
  "stovik_numbered|$STOVIK -i $TMP/mix.pcap -u root -o $W/stovik_numbered/store -n 2 -m 3 -j -t 2 -b 16"
)
umask 000
for row in "${ROWS[@]}"; do
  name=${row%%|*} command=${row#*|}
  mkdir -m 777 "$W/$name"
  # shellcheck disable=SC2086 # the command line is split on purpose
  timeout -k 5 60 $command >"$TMP/$name.out" 2>&1
  rc=$?
  check "$name: status 0" [ $rc = 0 ]
  [ $rc = 0 ] || tail -n 5 "$TMP/$name.out"
done
umask 022
touch "$TMP/done"
wait $watcher
check "the watcher reported" test -s "$TMP/result"

# What the other user got at the first open, the mode then and at the end,
# the path. A file made without a name (O_TMPFILE) is met by no one.
while read -r got then now path; do
  case $got in
    rw) allowed=$(( (0$now & 06) == 06 )) ;;
    r) allowed=$(( (0$now & 04) == 04 )) ;;
    *) check "${path#"$W/"}: closed to another user at its creation" true; continue ;;
  esac
  check "${path#"$W/"}: another user opened it at its creation ($got, mode $then): its final mode $now allows that" \
    [ "$allowed" = 1 ]
done <"$TMP/result"
for row in "${ROWS[@]}"; do
  name=${row%%|*}
  check "$name: its files were met at their creation ($(grep -c " $W/$name/" "$TMP/result"))" grep -q " $W/$name/" "$TMP/result"
done
exit $fail
