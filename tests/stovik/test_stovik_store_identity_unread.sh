#!/bin/bash
# An identity the recorder may not read, another user's, is no damaged one.
# A store recorded as root (its identity root's, mode 0640) is copied with
# cp -a and the copy recorded as nobody, who may write the store but not
# read that file: the file is left as it is, and said, never replaced; the next run does not
# take the copy for a store moved from one that is gone. A copy whose
# identity nobody may read, of an original whose identity nobody may not,
# is a copy, told by its directory alone: the original is never looked at.
set -u
source "$(dirname "$0")/common.sh" stovik_store_identity_unread
[ "$(id -u)" = 0 ] || { echo "SKIP: records as root, then as nobody"; exit 77; }
id nobody > /dev/null 2>&1 || { echo "SKIP: no user nobody"; exit 77; }
chmod 755 "$TMP"
numbered_pcap "$TMP/a.pcap" 200 1700000000 0
numbered_pcap "$TMP/b.pcap" 200 1700001000 100
numbered_pcap "$TMP/c.pcap" 200 1700002000 200
chmod 644 "$TMP"/*.pcap
S=$TMP/store
rec() { # input store user log
  timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$1" -o "$2" -p 4 -b 16 -u "$3" -N 100 -n 1 -m 4 > "$4" 2>&1
}
rec "$TMP/a.pcap" "$S" root "$TMP/root.log"
check "the store's identity is root's, mode 0640" [ "$(stat -c '%U %a' "$S/.stovik.store")" = "root 640" ]

# The copy, nobody's but for its identity.
C=$TMP/copy
cp -a "$S" "$C"
chown -R nobody "$C"
chown root "$C/.stovik.store"
cp -p "$C/.stovik.store" "$TMP/identity.before"
rec "$TMP/b.pcap" "$C" nobody "$TMP/copy1.log"
rc=$?
check "a run as nobody ends 0 (got $rc)" [ $rc = 0 ]
check "the identity that is not its own is said, and left as it is" grep -qF \
  "The identity file $C/.stovik.store is not the recorder's own (another user's file, or a file with a second name): left as it is" \
  "$TMP/copy1.log"
check "it is not called damaged, nor replaced" bash -c "! grep -q 'is damaged or no regular file\|takes a new identity' '$TMP/copy1.log'"
check "its bytes and owner are as they were" bash -c \
  "cmp -s '$TMP/identity.before' '$C/.stovik.store' && [ \"\$(stat -c %U '$C/.stovik.store')\" = root ]"
rec "$TMP/c.pcap" "$C" nobody "$TMP/copy2.log"
check "the next run takes the copy for no store moved from one that is gone" \
  bash -c "! grep -q 'no longer that store' '$TMP/copy2.log'"

# A copy whose identity nobody may read; the original's it may not.
C2=$TMP/copy2
cp -a "$S" "$C2"
chown -R nobody "$C2"
rec "$TMP/b.pcap" "$C2" nobody "$TMP/copy3.log"
check "a copy of a store whose identity may not be read is a copy" grep -qF \
  "Storage $C2 is a copy of the store made at $S (its directory is not the one that store's identity names)" \
  "$TMP/copy3.log"
check "not a move from a store that is gone" bash -c "! grep -q 'no longer that store' '$TMP/copy3.log'"
[ $fail = 0 ] || grep -ah "WARNING\|ERROR" "$TMP"/copy*.log | grep -v "ORBIX\|orbix kernel" | tail -n 12
exit $fail
