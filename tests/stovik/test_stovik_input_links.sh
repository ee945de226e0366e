#!/bin/bash
# The recorder's input follows the rule its outputs follow for links, also
# where the kernel's protected_symlinks is off: a user's (uid 4242) symbolic
# link in a sticky, world-writable directory, leading to a capture only root
# may read, is not followed by a recorder run as root, whether it is the
# input's last name or a directory on its way, whatever the spelling and the
# user the recorder drops to: status 255, said, nothing recorded. Root's own
# link there is followed.
set -u
source "$(dirname "$0")/common.sh" stovik_input_links
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to record root's capture through another user's link"; exit 77; }
command -v setpriv > /dev/null || { echo "SKIP: needs setpriv"; exit 77; }
THEY=4242
as_they() { setpriv --reuid $THEY --regid $THEY --clear-groups "$@"; }

chmod 755 "$TMP"
mkdir -m 700 "$TMP/vict"
numbered_pcap "$TMP/vict/secret.pcap" 2000
chmod 600 "$TMP/vict/secret.pcap"
mkdir -m 1777 "$TMP/sticky"
as_they ln -s "$TMP/vict/secret.pcap" "$TMP/sticky/f"
as_they ln -s ../vict/secret.pcap "$TMP/sticky/rel"
as_they ln -s "$TMP/vict" "$TMP/sticky/dir"
ln -s "$TMP/vict/secret.pcap" "$TMP/sticky/roots"

# name | expected status | line that must be there | arguments
while IFS='|' read -r name status line args; do
  rm -rf "$TMP/s"
  eval "set -- ${args//\$T/\"\$TMP\"}"
  timeout 60 "$STOVIK" "$@" -o "$TMP/s" -I >"$TMP/log" 2>&1
  rc=$?
  stored=$(packets_in_files "$TMP/s")
  check "$name: exit status $status (got $rc)" [ "$rc" -eq "$status" ]
  check "$name: says \"$line\"" grep -qF -- "$line" "$TMP/log"
  if [ "$status" -eq 0 ]; then
    check "$name: root's 2000 records recorded (got $stored)" [ "$stored" -eq 2000 ]
  else
    check "$name: nothing recorded (got $stored)" [ "$stored" -eq 0 ]
  fi
  [ $fail -eq 0 ] || { tail -n 15 "$TMP/log"; exit 1; }
done <<EOF
pcap: through the user's link, as root|255|Refusing input pcap:$TMP/sticky/f: it is reached through another user's symbolic link in a sticky directory|-u root -i pcap:\$T/sticky/f
plain name through the user's link, dropping root|255|Refusing input $TMP/sticky/f: it is reached through another user's symbolic link|-i \$T/sticky/f
the user's relative link|255|Refusing input $TMP/sticky/rel: it is reached through another user's|-u root -i \$T/sticky/rel
the user's link as a directory on the way|255|Refusing input pcap:$TMP/sticky/dir/secret.pcap: it is reached through another user's|-u root -i pcap:\$T/sticky/dir/secret.pcap
root's own link|0|Total stats: 2000 pkts rcvd|-u root -i pcap:\$T/sticky/roots
EOF
exit $fail
