# shellcheck shell=bash disable=SC2034,SC2154
# What the DPI benchmark scripts share; sourced after `set -euo pipefail`
# and `build=...`. Rates need $pcap and $count (its packets) set.

# bench_work [PARENT]: $work, a private folder the tcpdump user can read,
# removed on exit.
bench_work() {
  work=$(mktemp -d ${1:+-p "$1"})
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
}

# keep_live TEST VAR DIR: runs a live DPI check that keeps its captures in
# DIR when the variable VAR names it.
keep_live() {
  env "$2=$3" SUITE_BINARY_DIR="$build" /usr/bin/python3 "$1" >/dev/null
}

# mixed_capture DIR COPIES: the captures in DIR copied COPIES times on
# distinct address pairs, plus flows of random first payloads
# (mix_captures.py); sets pcap and count.
mixed_capture() {
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/mix_captures.py" "$1" "$2"
  pcap="$1/mixed.pcap"
  count=$(cat "$1/count")
}

# live_mix TEST VAR COPIES: $work under $TMPDIR (or /var/tmp) holding the
# captures of the live DPI check TEST (kept through VAR), mixed as above.
live_mix() {
  bench_work "${TMPDIR:-/var/tmp}"
  keep_live "$1" "$2" "$work"
  mixed_capture "$work" "$3"
}

per_second() {  # command... -> packets per second of its wall time
  local s e
  s=$(date +%s%N)
  "$@" >"$work/out" 2>&1
  e=$(date +%s%N)
  echo $((count * 1000000000 / (e - s)))
}

per_second_cpu() {  # command... -> packets per second of its wall time, and of its CPU time (user + sys)
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null 2>&1
  read -r wall user sys <"$work/time"
  awk -v n="$count" -v w="$wall" -v u="$user" -v s="$sys" \
    'BEGIN { printf "%d pkt/s (CPU %d pkt/s)", n / (w > 0 ? w : 0.01), n / (u + s > 0 ? u + s : 0.01) }'
}

median() { tr ' ' '\n' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

library() {  # BENCH -> packets per second of $pcap through the library, in memory
  LUMO_BENCH_PCAP="$pcap" "$build/bench/$1" --benchmark_min_time=2 2>/dev/null |
    sed -n 's/.*items_per_second=\([0-9.]*\)\([kM]\)\/s.*/\1 \2/p' |
    awk '{ printf "%d\n", $1 * ($2 == "M" ? 1000000 : 1000) }'
}

# reader_turns RUNS RATE PROBE...: PROBE (default lumo_probe classify
# $pcap), tcpdump -r F -w FILE and tshark -r F -q in turns, RUNS times, each
# timed by RATE (per_second or per_second_cpu).
reader_turns() {
  local runs=$1 rate=$2 unit="" run
  shift 2
  [ $# -gt 0 ] || set -- "$build/tools/test/lumo_probe" classify "$pcap"
  [ "$rate" = per_second ] && unit=" pkt/s"
  for run in $(seq "$runs"); do
    echo "run $run: lumo_probe classify $($rate "$@")$unit," \
      "tcpdump -r F -w FILE $($rate tcpdump -Z root -r "$pcap" -w "$work/copy.pcap")$unit," \
      "tshark -r F -q $($rate tshark -r "$pcap" -q)$unit"
  done
}

# four_readers BENCH RUNS [INDENT]: the library (BENCH), lumo_probe
# classify, tcpdump -r F -w FILE and tshark -r F -q in turns, RUNS times;
# sets the medians b, l, c and s (packets per second).
four_readers() {
  local bench=$1 runs=$2 indent=${3:-} run lib=() lumo=() copy=() shark=()
  for run in $(seq "$runs"); do
    lib+=("$(library "$bench")")
    lumo+=("$(per_second "$build/tools/test/lumo_probe" classify "$pcap")")
    copy+=("$(per_second tcpdump -Z root -r "$pcap" -w "$work/copy.pcap")")
    shark+=("$(per_second tshark -r "$pcap" -q)")
    echo "${indent}run $run: library ${lib[-1]} pkt/s, lumo_probe classify ${lumo[-1]} pkt/s," \
      "tcpdump -r F -w FILE ${copy[-1]} pkt/s, tshark -r F -q ${shark[-1]} pkt/s"
  done
  b=$(echo "${lib[*]}" | median) l=$(echo "${lumo[*]}" | median)
  c=$(echo "${copy[*]}" | median) s=$(echo "${shark[*]}" | median)
}

flows_by_protocol() {  # LINES: the commonest protocols of lumo_probe's flows over $pcap
  echo "flows by protocol (last lumo_probe run):"
  "$build/tools/test/lumo_probe" classify "$pcap" | cut -f6 | sort | uniq -c | sort -rn | head -"$1"
}
