#!/bin/bash
# The recorder's input follows the rule its outputs follow for links, also
# where the kernel's protected_symlinks is off: a user's (uid 4242) symbolic
# link in a sticky, world-writable directory, leading to a capture only root
# may read, is not followed by a recorder run as root, whether it is the
# input's last name or a directory on its way, whatever the spelling and the
# user the recorder drops to, also as a member of a device list or as a
# daemon's input: status 255, said, nothing recorded, root's capture
# untouched. Root's own link there is followed.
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
cp -p "$TMP/vict/secret.pcap" "$TMP/secret.copy"
numbered_pcap "$TMP/plain.pcap" 300 1800000000
mkdir -m 1777 "$TMP/sticky"
as_they ln -s "$TMP/vict/secret.pcap" "$TMP/sticky/f"
as_they ln -s ../vict/secret.pcap "$TMP/sticky/rel"
as_they ln -s "$TMP/vict" "$TMP/sticky/dir"
ln -s "$TMP/vict/secret.pcap" "$TMP/sticky/roots"

# name | expected status | records recorded | line that must be there | arguments
while IFS='|' read -r name status records line args; do
  rm -rf "$TMP/s"
  eval "set -- ${args//\$T/\"\$TMP\"}"
  timeout 60 "$STOVIK" "$@" -o "$TMP/s" -I >"$TMP/log" 2>&1
  rc=$?
  stored=$(packets_in_files "$TMP/s")
  check "$name: exit status $status (got $rc)" [ "$rc" -eq "$status" ]
  check "$name: says \"$line\"" grep -qF -- "$line" "$TMP/log"
  check "$name: $records records recorded (got $stored)" [ "$stored" -eq "$records" ]
  check "$name: root's capture unchanged" cmp -s "$TMP/vict/secret.pcap" "$TMP/secret.copy"
  [ $fail -eq 0 ] || { tail -n 15 "$TMP/log"; exit 1; }
done <<EOF
pcap: through the user's link, as root|255|0|Refusing input pcap:$TMP/sticky/f: it is reached through another user's symbolic link in a sticky directory|-u root -i pcap:\$T/sticky/f
plain name through the user's link, dropping root|255|0|Refusing input $TMP/sticky/f: it is reached through another user's symbolic link|-i \$T/sticky/f
the user's relative link|255|0|Refusing input $TMP/sticky/rel: it is reached through another user's|-u root -i \$T/sticky/rel
the user's link as a directory on the way|255|0|Refusing input pcap:$TMP/sticky/dir/secret.pcap: it is reached through another user's|-u root -i pcap:\$T/sticky/dir/secret.pcap
root's own link|0|2000|Total stats: 2000 pkts rcvd|-u root -i pcap:\$T/sticky/roots
the user's link, as a daemon|255|0|Refusing input $TMP/sticky/f: it is reached through another user's symbolic link|--daemon -u root -i \$T/sticky/f -P \$T/d.pid
the user's link in a device list|255|0|Refusing input pcap:$TMP/sticky/f: it is reached through another user's symbolic link in a sticky directory|--ts-lsb-interf-encoding -u root -i pcap:\$T/plain.pcap,pcap:\$T/sticky/f
the user's link first in a device list, dropping root|255|0|Refusing input pcap:$TMP/sticky/rel: it is reached through another user's|--ts-lsb-interf-encoding -i pcap:\$T/sticky/rel,pcap:\$T/plain.pcap
a plain member and root's own link in a device list|0|2300|Total stats: 2300 pkts rcvd|--ts-lsb-interf-encoding -u root -i pcap:\$T/plain.pcap,pcap:\$T/sticky/roots
EOF

# A set-id start reads the recordings of a device list with its caller's
# rights: root's capture, which the caller cannot read, is not recorded.
if "$PY" -c 'import os, sys; sys.exit(os.statvfs(sys.argv[1]).f_flag & os.ST_NOSUID)' "$TMP"; then
  cp "$STOVIK" "$TMP/setid" && chmod 4755 "$TMP/setid"
  mkdir -m 700 "$TMP/theirs" && chown $THEY:$THEY "$TMP/theirs"
  as_they timeout 60 "$TMP/setid" --ts-lsb-interf-encoding -u root \
    -i "pcap:$TMP/plain.pcap,pcap:$TMP/vict/secret.pcap" -o "$TMP/theirs" -I >"$TMP/log" 2>&1
  rc=$?
  stored=$(packets_in_files "$TMP/theirs")
  check "set-id start, root's capture in a device list: fails (got $rc)" [ "$rc" -ne 0 ]
  check "set-id start: says the caller may not read it" \
    grep -qF "Unable to read pcap:$TMP/vict/secret.pcap: Permission denied" "$TMP/log"
  check "set-id start: nothing recorded (got $stored)" [ "$stored" -eq 0 ]
  [ $fail -eq 0 ] || tail -n 15 "$TMP/log"
else
  echo "note: $TMP is on a nosuid file system: no set-id start tried"
fi
exit $fail
