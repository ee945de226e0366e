#!/bin/bash
# A flat numbering that may not overwrite (-n 0 -m 4 --no-overwriting) has
# four names. Once all are taken the recorder says so at once, loses what it
# cannot store (counted, status 1) and overwrites nothing; a restart says so
# at start, goes over each name once, and leaves the state where it was; a
# name freed (a file removed or archived) is written again.
set -u
source "$(dirname "$0")/common.sh" stovik_taken

numbered_pcap "$TMP/600.pcap" 600
numbered_pcap "$TMP/100.pcap" 100 1700000000 77
S="$TMP/st"
args=(-o "$S" -n 0 -m 4 -N 100 --no-overwriting -M -I -u root)
sums() { (cd "$S" && md5sum ./*.pkz ./*.idx 2>/dev/null); }
said_full="Every name of $S is taken: -n 0 with -m 4 numbers 4 files, and --no-overwriting keeps each"

timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/600.pcap" "${args[@]}" > "$TMP/log1" 2>&1
rc=$?
check "first run: status 1, packets were lost (got $rc)" [ $rc -eq 1 ]
check "first run: four files" [ "$(find "$S" -name '*.pkz' | wc -l)" -eq 4 ]
check "first run: says every name is taken, once" [ "$(grep -cF "$said_full" "$TMP/log1")" -eq 1 ]
check "first run: the 200 packets it could not store are counted" grep -qF "200 pkts lost by failed writes" "$TMP/log1"
check "first run: the storage goes on" bash -c "! grep -q 'Shutting down the service' '$TMP/log1'"
check "first run: a state the flat layout holds" grep -qP '^[1-4]\t[12]\tnext$' "$S/.stovik"
before=$(sums)
state=$(cat "$S/.stovik")

timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/100.pcap" "${args[@]}" > "$TMP/log2" 2>&1
rc=$?
check "restart: status 1 (got $rc)" [ $rc -eq 1 ]
check "restart: says every name is taken, once" [ "$(grep -cF "$said_full" "$TMP/log2")" -eq 1 ]
check "restart: nothing overwritten" [ "$(sums)" = "$before" ]
check "restart: the state is left where it was" [ "$(cat "$S/.stovik")" = "$state" ]
check "restart: no name called free that is taken" bash -c "! grep -q 'the next free name' '$TMP/log2'"

# A name freed: the next run writes there, and there only.
rm "$S/2.pkz" "$S/2.pkz.idx"
timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/100.pcap" "${args[@]}" > "$TMP/log3" 2>&1
rc=$?
check "a name freed: status 0 (got $rc)" [ $rc -eq 0 ]
check "a name freed: not said full" bash -c "! grep -qF 'Every name of' '$TMP/log3'"
"$BIN/tools/pkzdecompress/pkzdecompress" -i "$S/2.pkz" -o "$TMP/two.pcap" > /dev/null 2>&1
check "a name freed: 2.pkz holds the new 100 packets" \
  [ "$(tcpdump -nn -r "$TMP/two.pcap" 2>/dev/null | wc -l)" -eq 100 ]
check "a name freed: the other files kept" \
  [ "$(sums | grep -v ' ./2\.pkz')" = "$(grep -v ' ./2\.pkz' <<< "$before")" ]
[ $fail -eq 0 ] || tail -n 20 "$TMP/log1" "$TMP/log2" "$TMP/log3"
exit $fail
