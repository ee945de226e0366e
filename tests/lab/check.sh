# The expectation helper of the shell tests. Source it, then
#
#   check "what is expected" CMD...   prints "ok   what" when CMD succeeds,
#                                     else "FAIL what" and sets fail=1
#
# and end the test with `exit $fail`.
fail=0
check() {
  local what="$1"; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fail=1; fi
}

#   TIME_SCALE                        how many times longer than on a quiet
#                                     machine things may take here: the
#                                     load average per CPU (at least 1), or
#                                     SUITE_TIME_SCALE (scripts/test) when
#                                     larger (tests/lab/timescale.py). Limits
#                                     that stand for no event are scaled by
#                                     it: scaled SECS
TIME_SCALE=$(/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/timescale.py")
scaled() { echo $(($1 * TIME_SCALE)); }

#   for_others DIR FILE               prints the path of a copy of FILE in
#                                     DIR (made 755) that every user may
#                                     read and run: what another user runs
#                                     cannot come from the checkout, which
#                                     may lie in a home of mode 700
for_others() {
  mkdir -p -m 755 "$1" && cp "$2" "$1/" && chmod a+rX "$1/${2##*/}" && echo "$1/${2##*/}"
}

#   wait_until SECS CMD...            runs CMD until it succeeds; fails once
#                                     SECS (scaled) have passed. The deadline
#                                     is in time, not tries, so a loaded
#                                     machine only makes it slower, never
#                                     wrong.
wait_until() {
  local end=$((SECONDS + $1 * TIME_SCALE)); shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.05
  done
}

#   packets_in_files DIR              prints how many packets the pcap files
#                                     under DIR hold together (capinfos)
packets_in_files() {
  local n=0 f c
  for f in $(find "$1" -name '*.pcap' -type f 2>/dev/null); do
    c=$(capinfos -c -M -T -r "$f" 2>/dev/null | awk -F'\t' 'NF > 1 {print $2; exit}')
    n=$((n + ${c:-0}))
  done
  echo $n
}

#   stovik_totals LOG                 reads the recorder's last totals from its
#                                     log: TOTAL (the "Total stats" text, empty
#                                     when missing), RCVD, DROPPED, NOT_STORED
#                                     (no buffer) and WRITE_LOST (0 when absent)
stovik_totals() {
  TOTAL=$(grep -o 'Total stats: [0-9]* pkts rcvd/[0-9]* pkts filtered/[0-9]* pkts dropped' "$1" | tail -1)
  RCVD=$(echo "$TOTAL" | sed -n 's/Total stats: \([0-9]*\) pkts rcvd.*/\1/p')
  DROPPED=$(echo "$TOTAL" | sed -n 's/.*filtered\/\([0-9]*\) pkts dropped/\1/p')
  NOT_STORED=$(grep -o 'Not stored: [0-9]*' "$1" | tail -1 | grep -o '[0-9]*$')
  WRITE_LOST=$(grep -o '[0-9]* pkts lost by failed writes' "$1" | tail -1 | grep -o '^[0-9]*')
  NOT_STORED=${NOT_STORED:-0} WRITE_LOST=${WRITE_LOST:-0}
}
