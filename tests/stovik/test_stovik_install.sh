#!/bin/bash
# The install rules: every program lands in PREFIX/bin and runs from there
# without the build tree, the libraries' public headers compile on their own,
# and the DPI library sits in PREFIX/lib under the name the flow table loads.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
source "$SRC/tests/lab/check.sh"
PROGRAMS="stovik pkzextract replik mirrik pkzindex pkzdecompress pkzmanage twinsieve spikewatch ramgauge cardstat"
for p in recorder/stovik tools/pkzextract/pkzextract dpi/liblumo.so.6.1.0; do
  [ -e "$BIN/$p" ] || { echo "no $BIN/$p: build first"; exit 1; }
done
TMP=$(mktemp -d /tmp/stovik_install_$$_XXXX)
trap 'rm -rf "$TMP"' EXIT
P="$TMP/prefix"

cmake --install "$BIN" --prefix "$P" >"$TMP/install.log" 2>&1
rc=$?
check "cmake --install: status 0 (got $rc)" [ "$rc" -eq 0 ]
[ $rc -eq 0 ] || { tail -n 5 "$TMP/install.log"; exit 1; }

for prog in $PROGRAMS; do
  exe="$P/bin/$prog"
  check "$prog installed" [ -x "$exe" ]
  [ -x "$exe" ] || continue
  check "$prog: every shared library found" bash -c "! env -u LD_LIBRARY_PATH ldd '$exe' | grep -q 'not found'"
  # Runs: whatever its answer to -h, the loader starts it.
  env -u LD_LIBRARY_PATH timeout 20 "$exe" -h >"$TMP/out" 2>&1 </dev/null
  rc=$?
  check "$prog -h runs from the install (status $rc)" bash -c "[ $rc -ne 127 ] && [ $rc -ne 124 ] && ! grep -q 'error while loading' '$TMP/out'"
done
for prog in stovik mirrik replik; do
  "$P/bin/$prog" -h >"$TMP/out" 2>&1
  rc=$?
  check "installed $prog -h: status 0 and its usage" bash -c "[ $rc -eq 0 ] && grep -q '^Welcome to $prog v\.' '$TMP/out'"
done

check "liblumo where the flow table looks for it, below the prefix" [ -f "$P/lib/liblumo.so.6.1.0" ]
check "nothing test-only installed" bash -c "! ls '$P/bin' | grep -qE 'orbixdx|orbixcap|orbixhx|lumo_probe|_test$'"

# The public headers, on their own, from C and C++; the DPI library links
# and answers from the install.
cat >"$TMP/use.c" <<'EOF'
#include <tressel.h>
#include <pkz.h>
#include <orbix.h>
#include <orbix_dx.h>
#include <lumo/lumo.h>
#include <stdio.h>
int main(void) { printf("%u\n", (unsigned)lumo_get_api_version()); return 0; }
EOF
cp "$TMP/use.c" "$TMP/use.cpp"
for cc in "cc -x c" "c++ -x c++"; do
  ext=c; [ "${cc%% *}" = "c++" ] && ext=cpp
  $cc -I"$P/include" "$TMP/use.$ext" -o "$TMP/use_$ext" -L"$P/lib" -llumo -Wl,-rpath,"$P/lib" 2>"$TMP/cc.log"
  rc=$?
  check "headers compile and liblumo links ($cc)" [ "$rc" -eq 0 ]
  [ $rc -eq 0 ] || { head -n 5 "$TMP/cc.log"; continue; }
  check "the installed liblumo answers ($cc)" bash -c "[ \"\$('$TMP/use_$ext')\" = 14832 ]"
done
exit $fail
