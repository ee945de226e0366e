// Calls the engine makes into the TCP and flow fingerprints and into the STUN
// and SSH dissectors. Until those units exist they have nothing to compute:
// no fingerprint, no built-in fingerprint table, no STUN packet record (so
// nothing to clear) and no SSH banner.
#include "lumo_private.h"

void lumo_compute_tcp_fingerprint(lumo_detection_module *, lumo_flow_struct *) {}

const char *lumo_compute_flow_fingerprint(lumo_detection_module *, lumo_flow_struct *) { return nullptr; }

int lumo_load_default_tcp_fingerprints(lumo_detection_module *) { return 0; }

void lumo_stun_packet_reset(void *) {}

bool lumo_ssh_banner_seen(const lumo_flow_struct *) { return false; }
