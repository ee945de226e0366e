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
