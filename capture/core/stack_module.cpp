// The "stack" module: the kernel ring module with the ring put into the
// kernel's stack mode.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kring_sys.h"
#include "orbix_internal.h"

namespace {

// A device known to some module's device list under this name, alone or
// after a module prefix and a colon; its system name, or empty.
std::string find_system_name(const char *device) {
  std::string wanted(device);
  wanted = wanted.substr(0, wanted.find('@'));
  std::string found;
  orbix_if *all = orbix_findalldevs();
  for (orbix_if *i = all; i; i = i->next) {
    const char *colon = strchr(i->name, ':');
    const char *bare = colon ? colon + 1 : i->name;
    if (wanted == bare && i->system_name && *i->system_name) {
      found = i->system_name;
      break;
    }
  }
  orbix_freealldevs(all);
  return found;
}

}  // namespace

extern "C" int orbix_stack_open(orbix_ring *r) {
  int rc = orbix_kring_open(r);
  if (rc < 0) {
    int err = errno;
    std::string sys = find_system_name(r->device_name);
    if (sys.empty()) {
      errno = err;
      return rc;
    }
    char *name = strndup(sys.c_str(), 23);
    if (!name) return -1;
    free(r->device_name);
    r->device_name = name;
    rc = orbix_kring_open(r);
    if (rc < 0) return rc;
  }
  int32_t zero = 0;
  if (orbix_kr_setsockopt(r->fd, KR_OPT_STACK_MODE, &zero, sizeof zero) != 0) {
    int err = errno;
    orbix_kring_close(r);
    errno = err;
    return -1;
  }
  if (r->ops.set_direction) r->ops.set_direction(r, ORBIX_DIRECTION_TX_ONLY);
  if (r->ops.set_socket_mode) r->ops.set_socket_mode(r, ORBIX_SEND_AND_RECV);
  r->ops.enable_rss_rehash = nullptr;
  r->ops.set_virtual_device = nullptr;
  r->ops.send_last_rx_packet = nullptr;
  r->ops.set_cluster = nullptr;
  r->ops.remove_from_cluster = nullptr;
  r->ops.set_master_id = nullptr;
  r->ops.set_master = nullptr;
  r->ops.add_hw_rule = nullptr;
  r->ops.remove_hw_rule = nullptr;
  return 0;
}
