#!/bin/bash
# mirrik refuses at start, before it makes or links anything, an output
# timeline or output directory that is one of its input timelines, under
# any name (a trailing '/', a symbolic link): its own files would be read
# again and its disk limit would delete the input's.
set -u
BIN="${SUITE_BINARY_DIR:?}/tools/mirrik/mirrik"
SRC="${SUITE_SOURCE_DIR:?}"
source "$SRC/tests/lab/check.sh"
WORK=$(mktemp -d /tmp/mirrik_own.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/tl/2026/12/15/10/00" "$WORK/other"
ln -s "$WORK/tl" "$WORK/tl-link"
before=$(find "$WORK/tl" | sort)

# case | arguments | the line expected
while IFS='|' read -r what args want; do
  rc=0
  # shellcheck disable=SC2086
  timeout -k 5 30 "$BIN" -t "$WORK/tl" $args -u root >"$WORK/out" 2>&1 || rc=$?
  check "$what: status 255 (got $rc)" [ "$rc" = 255 ]
  check "$what: says so" grep -qF "$want" "$WORK/out"
  check "$what: the input timeline is left as it was" [ "$(find "$WORK/tl" | sort)" = "$before" ]
done <<EOF
-o the input timeline|-o $WORK/tl|The output timeline $WORK/tl is the input timeline $WORK/tl
-O the input timeline with a final /|-o $WORK/other -O $WORK/tl/|The output timeline $WORK/tl is the input timeline $WORK/tl
-O a link to the input timeline|-o $WORK/other -O $WORK/tl-link|is the input timeline $WORK/tl
-o the input timeline, -O elsewhere|-o $WORK/tl-link -O $WORK/other/tl|The output directory
EOF
[ "$fail" = 0 ] || cat "$WORK/out"
exit $fail
