#!/bin/bash
# What the recorder says of its store's identity where it cannot be what it
# was: a store restored from a backup at its own path (another directory,
# the same path) is said to be restored, a store of its own from then on,
# never moved from where it is; a
# directory at the identity's temporary name keeps the identity from being
# written, and that name is the one said.
set -u
source "$(dirname "$0")/common.sh" stovik_store_identity_said
numbered_pcap "$TMP/a.pcap" 200 1700000000 0
numbered_pcap "$TMP/b.pcap" 200 1700001000 100
S=$TMP/store
rec() { # input store log
  timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$1" -o "$2" -p 4 -b 16 -u root -N 100 -n 1 -m 4 -A "$TMP/tl" > "$3" 2>&1
}
rec "$TMP/a.pcap" "$S" "$TMP/first.log"
check "the first run ends 0" [ $? -eq 0 ]

cp -a "$S" "$TMP/backup" && rm -rf "$S" && mv "$TMP/backup" "$S"
rec "$TMP/b.pcap" "$S" "$TMP/restored.log"
check "restored at its own path: the run ends 0" [ $? -eq 0 ]
check "restored at its own path: said so" grep -qF \
  "Storage $S is no longer the directory its identity was written in (restored from a backup, or copied back, at its own path): it is a store of its own from now on" \
  "$TMP/restored.log"
check "restored at its own path: not said to be moved from there" bash -c "! grep -qF 'moved (or copied) from' '$TMP/restored.log'"

mv "$S" "$S.moved" && mkdir "$S.moved/.stovik.store.tmp"
rec "$TMP/b.pcap" "$S.moved" "$TMP/tmpdir.log"
check "a directory at the temporary name: the run ends 0" [ $? -eq 0 ]
check "a directory at the temporary name: that name is said" grep -qF \
  "Unable to write the identity of storage $S.moved into $S.moved/.stovik.store.tmp [Is a directory]" "$TMP/tmpdir.log"
check "a directory at the temporary name: left as it is" [ -d "$S.moved/.stovik.store.tmp" ]
[ $fail -eq 0 ] || grep -ah "WARNING\|ERROR" "$TMP"/*.log | grep -v "ORBIX\|orbix kernel" | tail -n 12
exit $fail
