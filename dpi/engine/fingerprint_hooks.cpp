// Calls the engine makes into the TLS, STUN and SSH dissectors. Until those
// units exist they have nothing to give: no TLS state for the flow
// fingerprint, no STUN packet record (so nothing to clear), no SSH banner and
// no HTTP request state.
#include "lumo_private.h"

bool lumo_flow_fp_inputs_of(const lumo_flow_struct *, lumo_flow_fp_inputs *) { return false; }

void lumo_stun_packet_reset(void *) {}

bool lumo_ssh_banner_seen(const lumo_flow_struct *) { return false; }

bool lumo_http_awaiting_response(const lumo_flow_struct *) { return false; }

void lumo_http_note_crlf(lumo_flow_struct *) {}
