// Calls the engine makes into dissectors for what they cannot give yet:
// there is no STUN packet record (so nothing to clear); the SSH banners are
// the SSH dissector's.
#include "lumo_private.h"

void lumo_stun_packet_reset(void *) {}

bool lumo_ssh_banner_seen(const lumo_flow_struct *flow) {
  return flow->ssh.client_signature[0] || flow->ssh.server_signature[0];
}
