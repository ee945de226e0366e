# What a live recorder has taken of the traffic a test sent, for the tests
# that stop it and then balance its totals. Source after tests/lab/check.sh;
# the recorder runs with ORBIX_RUN_DIR set, so that its statistics text (the
# ring's, rewritten once a second) is found below it.
#
#   stats_figure PID NAME          last published "NAME:" figure of recorder
#                                  PID (empty before the first publication)
#   stats_republished PID          waits until PID publishes its text once
#                                  more (or has ended); false after 60 s
#   witness_start NS IFC OUT       tcpdump on IFC, a second tap beside the
#                                  recorder's, writing the frame heads to OUT
#   witness_wait OUT N SECS        waits until OUT holds N frames: every frame
#                                  up to the Nth has then passed all the
#                                  device's taps; false after SECS
#   witness_stop OUT

stats_figure() {
  cat "$ORBIX_RUN_DIR"/stats/"$1"-* 2>/dev/null | awk -v k="$2:" '$1 == k {v = $2} END {print v}'
}

stats_republished() {
  local pid=$1 before
  before=$(stats_figure "$pid" Duration)
  # Duration is shown to the millisecond: it moves at every publication.
  changed() { ! kill -0 "$pid" 2>/dev/null || [ "$(stats_figure "$pid" Duration)" != "$before" ]; }
  wait_until 60 changed
}

declare -A WITNESS_PID=()
witness_start() {
  local ns=$1 ifc=$2 out=$3
  # The ring holds every head of a run (20,000 frames): a busy machine that
  # leaves tcpdump no time to read still loses none.
  ip netns exec "$ns" tcpdump -n -U --immediate-mode -s 64 -B 32768 -i "$ifc" -w "$out" 2>"$out.log" &
  WITNESS_PID[$out]=$!
  wait_until 90 grep -q "listening on" "$out.log" 2>/dev/null
}

witness_count() { capinfos -c -M "$1" 2>/dev/null | awk '/Number of packets/ {print $NF}'; }

witness_wait() {
  local out=$1 want=$2
  has_all() { [ "$(witness_count "$out")" -ge "$want" ] 2>/dev/null; }
  wait_until "$3" has_all
}

witness_stop() {
  kill -INT "${WITNESS_PID[$1]}" 2>/dev/null
  wait "${WITNESS_PID[$1]}" 2>/dev/null
  unset "WITNESS_PID[$1]"
}
