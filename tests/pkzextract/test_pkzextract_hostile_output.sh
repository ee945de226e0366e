#!/bin/bash
# pkzextract run as root writing rotated files (-N) into an output directory
# that another user (uid 4242) owns: at the very open of the second rotated
# file in the run's staging directory (held by gdb), that user exchanges the
# staging directory with its link to a directory of root's that holds files
# of the same names. Root's directory stays byte for byte as it was (the
# files the run would remove on failure are its own, never root's), and
# every packet reaches the output directory.
set -u
source "$(dirname "$0")/../storagebase/common.sh" pkzextract_hostile_output --count 100
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to write as root into another user's directory"; exit 77; }
[ "$(uname -m)" = x86_64 ] || { echo "SKIP: the hold reads x86-64 system call registers"; exit 77; }
command -v gdb > /dev/null || { echo "SKIP: needs gdb"; exit 77; }
gdb -q -batch -nx -ex 'python import gdb' -ex run --args /bin/true > "$TMP/gdb.txt" 2>&1 ||
  { echo "SKIP: gdb cannot run a program with its Python here: $(tail -n 1 "$TMP/gdb.txt")"; exit 77; }

V=$TMP/vict O=$TMP/out
mkdir -m 755 "$V" "$O"
for n in 1.pcap 2.pcap; do echo "root's own $n" > "$V/$n"; done
"$PY" "$SRC/tests/storagebase/tree_state.py" "$V" > "$TMP/vict.before"
chown $THEY:$THEY "$O"
ln -s "$V" "$O/lnk" && chown -h $THEY:$THEY "$O/lnk"
exchange="for d in $O/.pkzextract.*; do setpriv --reuid $THEY --regid $THEY --clear-groups $PY \
$(for_others "$TMP/theirs" "$SRC/tests/storagebase/exchange.py") \$d $O/lnk; done"
HOLD_CALLS=open,openat HOLD_MATCH='\b2\.pcap$' HOLD_DO="$exchange" HOLD_DONE="$TMP/held" \
  timeout -k 5 120 gdb -q -batch -nx -x "$SRC/tests/storagebase/hold_at.py" --args \
  "$PKZX" -a "$TMP/mix.pcap" -u root -N 50 -o "$O" > "$TMP/run.log" 2>&1
rc=$?
check "held at the open of a rotated file, the staging directory exchanged" [ -e "$TMP/held" ]
check "status 0 (got $rc)" [ $rc = 0 ]
check "root's directory as it was" bash -c "'$PY' '$SRC/tests/storagebase/tree_state.py' '$V' | diff '$TMP/vict.before' -"
check "both rotated files in the output directory" test -f "$O/1.pcap" -a -f "$O/2.pcap"
check "every packet there" [ "$(for f in "$O"/[0-9]*.pcap; do tcpdump -r "$f" -nn 2>/dev/null; done | wc -l)" = \
  "$(tcpdump -r "$TMP/mix.pcap" -nn 2>/dev/null | wc -l)" ]
[ $fail = 0 ] || { ls -la "$O" "$V"; tail -n 5 "$TMP/run.log"; }
exit $fail
