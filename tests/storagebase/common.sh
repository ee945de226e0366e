# Shared set-up of the tests of the files programs write where other users
# reach. After `set -u`:
#
#   source "$(dirname "$0")/common.sh" NAME [mkmix.py options]
#
# gives what tests/stovik/common.sh gives, the tools IDX, DEC, PKZX and SPW,
# THEY (the other user, uid 4242), TMP searchable by everyone, and there the
# fixtures everyone may read: mix.pcap (mkmix.py with the options given),
# mix.pkz of it, and gaps.pcap (bursts for the burst logs).
source "$(dirname "${BASH_SOURCE[0]}")/../stovik/common.sh" "$1"
shift
IDX=$BIN/tools/pkzindex/pkzindex
DEC=$BIN/tools/pkzdecompress/pkzdecompress
HAR=$BIN/tools/pkzdecompress/pkz_compress_harness
PKZX=$BIN/tools/pkzextract/pkzextract
SPW=$BIN/tools/spikewatch/spikewatch
for b in "$IDX" "$DEC" "$HAR" "$PKZX" "$SPW"; do [ -x "$b" ] || { echo "no $b"; exit 1; }; done
THEY=4242
chmod 755 "$TMP"
"$PY" "$SRC/tests/fixtures/mkmix.py" "$TMP/mix.pcap" "$@" >/dev/null || { echo "no fixture"; exit 1; }
"$HAR" "$TMP/mix.pcap" "$TMP/mix.pkz" >/dev/null || { echo "no pkz fixture"; exit 1; }
"$PY" "$SRC/tests/spikewatch/bursts.py" gaps "$TMP/gaps.pcap" >/dev/null || { echo "no burst fixture"; exit 1; }
chmod 644 "$TMP"/*.pcap "$TMP/mix.pkz"
