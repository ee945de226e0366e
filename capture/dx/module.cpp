// The "dx" capture module: a device text that names an interface the kernel
// module knows opens an adapter ring; any other text names a cluster queue
// as "<cluster id>@<queue id>" and opens a queue ring.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dx_internal.h"
#include "kring_sys.h"
#include "orbix_internal.h"

extern "C" int orbix_mod_dx_open_queue(orbix_ring *ring);
extern "C" int orbix_mod_dx_open_device(orbix_ring *ring);

extern "C" int orbix_mod_dx_open(orbix_ring *ring) {
  std::string name = ring->device_name ? ring->device_name : "";
  std::string iface = name.substr(0, name.find('@'));
  if (!iface.empty() && iface.find('/') == std::string::npos &&
      access(orbix_kr_device_info_path(iface.c_str()).c_str(), F_OK) == 0) {
    return orbix_mod_dx_open_device(ring);
  }
  return orbix_mod_dx_open_queue(ring);
}
