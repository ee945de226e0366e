// Calls the engine makes into the flow fingerprint and into the STUN and SSH
// dissectors. Until those units exist they have nothing to compute: no flow
// fingerprint, no STUN packet record (so nothing to clear), and no SSH banner.
#include "lumo_private.h"

const char *lumo_compute_flow_fingerprint(lumo_detection_module *, lumo_flow_struct *) { return nullptr; }

void lumo_stun_packet_reset(void *) {}

bool lumo_ssh_banner_seen(const lumo_flow_struct *) { return false; }
