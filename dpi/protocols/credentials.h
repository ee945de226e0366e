// The dissectors of the protocols that carry logins, keys and files: mail
// (IMAP, POP, SMTP), FTP control and data, SSH and Kerberos. Their ids, the
// entry points the registration table names and what they share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumo_private.h"

namespace lumo_dissect {

class PayloadView;

enum : uint16_t {
  P_FTP_CONTROL = 1,
  P_POP3 = 2,
  P_SMTP = 3,
  P_IMAP = 4,
  P_SSH = 92,
  P_KERBEROS = 111,
  P_FTP_DATA = 175,
  P_FTPS = 311,
};

enum : uint32_t {
  R_SSH_OBSOLETE_CLIENT = 18,
  R_SSH_OBSOLETE_SERVER = 19,
};

// The bit of the flow's imap_login that says the password, not the user, is
// being read.
constexpr uint8_t kImapLoginPassword = 8;

// The bit of the flow's ftp_flags that says a client's USER awaits its
// answer: until an FTP reply comes, it is no one's user.
constexpr uint8_t kFtpUserAsked = 128;

// Copies at most the field's room minus one of text into a zero-terminated
// field; the source is a slice, never read past its length.
void copy_field(char *field, size_t room, const char *text, size_t length);

// The packet's bytes as the line-reading dissectors read them: whole lines.
// A line is one only when its first byte is known to follow the last line's
// end (or the side's first byte after the SYN) with nothing lost between,
// and its last byte is its end: bytes after a break are passed over up to
// the next line end. A text line that the segment's end cuts is held back
// (up to 511 bytes) and read at the start of its side's next segment when
// that one starts where the cut one ended; else it is dropped. A longer
// line, or one holding bytes no text line holds, is read as it stands. A
// record the capture cut short ends in no line: its last line's start is
// left out, and the side's next segment starts a line. Empty when the
// segment only goes on with a held line or lies past a break. Made once
// per packet; valid until the next one.
PayloadView whole_lines(lumo_detection_module *m, lumo_flow_struct *flow);
// Whether whole_lines passed bytes over at the segment's start.
bool whole_lines_skipped(const lumo_detection_module *m);
// Whether the segment's first byte goes on with the line its side's last
// bytes ended inside (read by whole_lines).
bool whole_lines_goes_on(const lumo_detection_module *m);
// Frees the lines a flow holds.
void release_held_lines(lumo_credentials_flow_state &c);

}  // namespace lumo_dissect

LUMO_HIDDEN void lumo_mail_imap_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_mail_pop_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_mail_smtp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ssh_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_kerberos_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ftp_control_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ftp_data_dissector_init(lumo_detection_module *m);

// Frees what these dissectors own in a flow (flow.cpp calls it for every
// flow).
LUMO_HIDDEN void lumo_credentials_release_flow(lumo_flow_struct *flow);
// Writes the flow record's block of these protocols; 1 when proto has one.
LUMO_HIDDEN int lumo_credentials_serialize(lumo_detection_module *m, lumo_flow_struct *flow, lumo_serializer *s,
                                           uint16_t proto);
// The SSH flow's HASSHes and banners as fingerprints; 1 when written.
LUMO_HIDDEN int lumo_ssh_serialize_fingerprints(const lumo_flow_struct *flow, lumo_serializer *s);
