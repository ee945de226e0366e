#!/bin/bash
# replik puts the recorded frames on the wire byte for byte and in order, as
# tcpdump on the veth peer sees them: a microsecond pcap, a nanosecond pcap,
# a pkz file written by the tests' own pkz writer, a -m list of the three,
# and a timeline range, where the frames are those editcap -A/-B keeps from
# the files the walk selects.
source "$(dirname "$0")/common.sh"

lab_netns ns bytes
lab_veth "$ns" va vb
"$PY" "$SRC/tests/fixtures/mkmix.py" "$WORK/us.pcap" --count 400 --gap-us 100 --seed 3 >/dev/null
"$PY" "$SRC/tests/fixtures/mkmix.py" "$WORK/ns.pcap" --count 300 --gap-us 100 --seed 4 --nano >/dev/null
# Big enough for several 1 MiB chunks, so records cross chunk borders.
"$PY" "$FRAMES" udp "$WORK/big.pcap" 3000 --size 1400 --gap-us 1
"$PY" "$PKZCHECK" encode "$WORK/big.pcap" "$WORK/big.pkz" >/dev/null

for input in us.pcap ns.pcap big.pkz; do
  want="$WORK/$input"
  [ "$input" = big.pkz ] && want="$WORK/big.pcap"
  peer_start "$ns" vb "$WORK/peer-$input"
  run_replik "$ns" "$input" -i va -f "$WORK/$input" -O -b 8
  peer_stop "$WORK/peer-$input" "$(count_of "$want")"
  check "$input: exit status 0" [ "$RC" -eq 0 ]
  check "$input: peer saw the same frames in order" same_frames "$WORK/peer-$input" "$want"
  check "$input: total line counts them" grep -q "\[ORBIX\] Total stats: $(count_of "$want") pkts sent" \
    "$WORK/$input.log"
done
grep -q "Please use chunk len" "$WORK/big.pkz.log" && { echo "FAIL warning with the default chunk length"; fail=1; }

# A list of all three, in its order; direct I/O off for one run, and a chunk
# length other than 1 MiB (pkz chunks are still read whole).
printf '# inputs\n%s\n\n%s\n%s\n' "$WORK/us.pcap" "$WORK/ns.pcap" "$WORK/big.pkz" >"$WORK/list"
mergecap -a -w "$WORK/list-want.pcap" "$WORK/us.pcap" "$WORK/ns.pcap" "$WORK/big.pcap"
total=$(count_of "$WORK/list-want.pcap")
for opts in "-b 16" "-b 2 -C 100 -r"; do
  peer_start "$ns" vb "$WORK/peer-list.pcap"
  # shellcheck disable=SC2086
  run_replik "$ns" list -i va -m "$WORK/list" -O $opts
  peer_stop "$WORK/peer-list.pcap" "$total"
  check "list ($opts): exit status 0" [ "$RC" -eq 0 ]
  check "list ($opts): three files added" [ "$(grep -c 'addded to list' "$WORK/list.log")" -eq 3 ]
  check "list ($opts): peer saw every file in order" same_frames "$WORK/peer-list.pcap" "$WORK/list-want.pcap"
done
check "a chunk length other than 1 MiB warns about pkz" grep -q \
  "Please use chunk len of 1MB (-C 1024) when replaying .pkz compressed files" "$WORK/list.log"

# A timeline range: files selected by the walk, records of [begin, end).
"$PY" "$FRAMES" timeline "$WORK/t" >"$WORK/selected"
parts=()
while read -r link pcap; do
  editcap -A "2024-01-01 10:05:00" -B "2024-01-01 10:20:00" "$pcap" "$pcap.range" 2>/dev/null
  parts+=("$pcap.range")
done <"$WORK/selected"
mergecap -a -w "$WORK/range-want.pcap" "${parts[@]}"
peer_start "$ns" vb "$WORK/peer-range.pcap"
run_replik "$ns" range -i va -A "$WORK/t/tl/" -B "2024-01-01 10:05:00" -E "2024-01-01 10:20:00" -O -I 0 -b 8
peer_stop "$WORK/peer-range.pcap" "$(count_of "$WORK/range-want.pcap")"
check "timeline: exit status 0" [ "$RC" -eq 0 ]
check "timeline: each selected file added once, in time order" \
  cmp -s <(grep -o '[^ ]* addded to list' "$WORK/range.log" | sed 's/ addded to list//; s#//*#/#g') \
  <(cut -d' ' -f1 "$WORK/selected" | sed 's#//*#/#g')
check "timeline: peer saw what editcap keeps of those files" \
  same_frames "$WORK/peer-range.pcap" "$WORK/range-want.pcap"
exit $fail
