# "Every record once through the timeline", for any store and timeline.
# Sourced after tests/stovik/common.sh:
#
#   source "$SRC/tests/stovik/timeline_once.sh"
#   every_record_once TIMELINE STORE... [-- BEGIN END]
#
# compares what pkzextract returns over the whole timeline (every record
# from BEGIN to END, 10-digit epoch seconds; default 1000000000 to
# 4102444800) with what
# tcpdump reads in every stored file of the stores named (pkz through
# pkzdecompress), each record as a sorted block of tcpdump -x, so that a
# record missing or given twice shows as a difference. pkzextract must
# also end with status 0: a damaged link or index would be said with 1.
# On a difference it says how many records each side holds.
ONCE_PKZX="$BIN/tools/pkzextract/pkzextract"
ONCE_DEC="$BIN/tools/pkzdecompress/pkzdecompress"

# What tcpdump reads in every stored file below the directories named.
stored_records() { # dir...
  local f
  find "$@" -type f \( -name '*.pcap' -o -name '*.pkz' \) -print0 | while IFS= read -r -d '' f; do
    case "$f" in
      *.pkz) "$ONCE_DEC" -i "$f" -o - 2>/dev/null | tcpdump -nn -tt -x -r - 2>/dev/null ;;
      *) tcpdump -nn -tt -x -r "$f" 2>/dev/null ;;
    esac
  done | sorted_records
}

# What pkzextract returns through the timeline over [begin, end].
timeline_records() { # timeline begin end
  local out
  out=$(mktemp /tmp/once_XXXXXX.pcap)
  rm -f "$out"
  if ! "$ONCE_PKZX" -u root -t "$1" -b "$2" -e "$3" -o "$out" -v 0 >/dev/null 2>&1; then
    rm -f "$out"
    echo "pkzextract failed"
    return 1
  fi
  tcpdump -nn -tt -x -r "$out" 2>/dev/null | sorted_records
  rm -f "$out"
}

every_record_once() { # timeline store... [-- begin end]
  local tl=$1 begin=1000000000 end=4102444800 stores=() got want
  shift
  while [ $# -gt 0 ]; do
    [ "$1" = "--" ] && { begin=$2 end=$3; break; }
    stores+=("$1")
    shift
  done
  got=$(timeline_records "$tl" "$begin" "$end") || { echo "  $got through $tl"; return 1; }
  want=$(stored_records "${stores[@]}")
  [ "$got" = "$want" ] && return 0
  echo "  $(grep -c '^[0-9]' <<< "$got") records through $tl, $(grep -c '^[0-9]' <<< "$want") stored"
  return 1
}
