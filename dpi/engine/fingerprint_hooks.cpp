// Calls the engine makes into dissectors: the SSH banners are the SSH
// dissector's.
#include "lumo_private.h"

bool lumo_ssh_banner_seen(const lumo_flow_struct *flow) {
  return flow->ssh.client_signature[0] || flow->ssh.server_signature[0];
}
