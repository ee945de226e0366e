#!/bin/bash
# A seccomp policy that refuses openat2 (container runtimes and service
# managers whose lists predate it answer EPERM; others ENOSYS, EINVAL or
# E2BIG) costs the recorder nothing: names are walked by hand instead. 30
# packets in files of 10 are stored, placed, linked and announced, none
# counted lost, and every record comes back once through the timeline, also
# to a pkzextract under the same policy.
set -u
source "$(dirname "$0")/common.sh" stovik_openat2
source "$SRC/tests/stovik/timeline_once.sh"
REFUSE=("$PY" "$SRC/tests/stovik/refuse_openat2.py")

numbered_pcap "$TMP/in.pcap" 30

"${REFUSE[@]}" EPERM true
rc=$?
[ $rc -eq 77 ] && { echo "skipped: no seccomp filter can be set here"; exit 77; }
check "the policy can be set (got $rc)" [ $rc -eq 0 ]

for err in EPERM ENOSYS EINVAL E2BIG; do
  S="$TMP/$err/store" TL="$TMP/$err/tl" J="$TMP/$err/journal"
  mkdir -p "$TMP/$err"
  "${REFUSE[@]}" "$err" "$STOVIK" -i "$TMP/in.pcap" -o "$S" -N 10 -n 1 -m 100 -I -A "$TL" -u root \
    --notify-journal "$J" > "$TMP/$err/log" 2>&1
  rc=$?
  check "$err: the run ends with 0 (got $rc)" [ $rc -eq 0 ]
  check "$err: nothing lost" bash -c "! grep -qiE 'lost|exchanged or moved' '$TMP/$err/log'"
  check "$err: three files placed" [ "$(find "$S" -name '*.pcap' -type f | wc -l)" -eq 3 ]
  check "$err: three files announced" [ "$(grep -c '\.pcap' "$J")" -eq 3 ]
  n=$(timeline_records "$TL" 1000000000 4102444800 | grep -c '^[0-9]')
  check "$err: 30 records through the timeline (got $n)" [ "$n" -eq 30 ]
  check "$err: each record once, as stored" every_record_once "$TL" "$S"
  out="$TMP/$err/out.pcap"
  "${REFUSE[@]}" "$err" "$ONCE_PKZX" -u root -t "$TL" -b 1000000000 -e 4102444800 -o "$out" -v 0 \
    > "$TMP/$err/extract.log" 2>&1
  rc=$?
  n=$(tcpdump -nn -r "$out" 2>/dev/null | wc -l)
  check "$err: pkzextract under the policy finds 30 with 0 (got $n, $rc)" [ "$rc" -eq 0 -a "$n" -eq 30 ]
  [ $fail -eq 0 ] || { tail -n 15 "$TMP/$err/log"; break; }
done
exit $fail
