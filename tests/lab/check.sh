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

#   wait_until SECS CMD...            runs CMD until it succeeds; fails once
#                                     SECS have passed. The deadline is in
#                                     time, not tries, so a loaded machine
#                                     only makes it slower, never wrong.
wait_until() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.05
  done
}
