// The kernel ring module's device-list text ("eth1.100,eth2", "(a,b)",
// "eth1@0-3,7") and the interface helpers that work on device names.
#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orbix_internal.h"

namespace {

// Longest accepted interface name; 15 characters plus the terminator fill the 16-byte ifr_name
// that the helpers below copy into.
constexpr size_t kMaxName = 15;
constexpr unsigned kMaxChannel = 63;
constexpr unsigned kMaxVlan = 4095;

// Reads the digits starting at p and leaves p on the first non-digit or at end. It fails when no
// digit starts the run or when the value passes 1000000, so v * 10 never overflows.
bool parse_number(const char *&p, const char *end, unsigned long *out) {
  if (p == end || !isdigit((unsigned char)*p)) return false;
  unsigned long v = 0;
  while (p != end && isdigit((unsigned char)*p)) {
    v = v * 10 + (unsigned long)(*p - '0');
    if (v > 1000000) return false;
    p++;
  }
  *out = v;
  return true;
}

// Channel tokens "n" and "a-b" separated by ','. Strict: a channel above 63
// or a token that is not one of the two forms fails; a range whose end is
// below its start selects nothing.
bool parse_channels(const char *text, uint64_t *mask, bool strict) {
  *mask = 0;
  const char *p = text;
  while (*p) {
    const char *end = strchr(p, ',');
    if (!end) end = p + strlen(p);
    unsigned long a, b;
    const char *q = p;
    bool ok = parse_number(q, end, &a);
    b = a;
    // A '-' after the first number makes the token a range a-b; a lone number keeps b equal to a.
    if (ok && q != end && *q == '-') {
      q++;
      ok = parse_number(q, end, &b);
    }
    // The token must be used up, so '3x' or '1-2-3' fails; for '2-4', bits 2, 3 and 4 are set
    // (0x1C).
    ok = ok && q == end && a <= kMaxChannel && b <= kMaxChannel;
    // Without strict, a bad token is skipped and the rest still count, e.g. '1,x,3' gives 0xA.
    if (!ok && strict) return false;
    if (ok)
      for (unsigned long c = a; c <= b; c++) *mask |= 1ull << c;
    p = *end ? end + 1 : end;
  }
  return true;
}

}  // namespace

extern "C" {

// Takes ownership of name: it is freed on every failure, otherwise the element owns it. Elements
// go on at the head, so the list ends up in reverse of the order added.
int orbix_device_list_add(orbix_device_list *list, char *name, uint16_t vlan_id) {
  if (!list || !name) {
    free(name);
    return -1;
  }
  auto *e = (orbix_device_elem *)calloc(1, sizeof(orbix_device_elem));
  if (!e) {
    free(name);
    return -1;
  }
  e->name = name;
  e->vlan_id = vlan_id;
  e->next = list->elems;
  list->elems = e;
  return 0;
}

// Frees each element's name, then the element, then the list itself; null does nothing.
void orbix_free_device_list(orbix_device_list *list) {
  if (!list) return;
  for (orbix_device_elem *e = list->elems; e;) {
    orbix_device_elem *next = e->next;
    free(e->name);
    free(e);
    e = next;
  }
  free(list);
}

uint64_t orbix_parse_channel_list(const char *text) {
  uint64_t mask = 0;
  if (text) parse_channels(text, &mask, false);
  return mask;
}

orbix_device_list *orbix_parse_device_list(const char *text) {
  if (!text) return nullptr;
  auto *list = (orbix_device_list *)calloc(1, sizeof(orbix_device_list));
  if (!list) return nullptr;
  // Every channel stays selected until an '@' suffix sets the mask.
  list->channel_mask = ~0ull;
  std::string name;
  unsigned vlan = 0;
  bool in_vlan = false;
  // Commits the name and VLAN gathered so far as one element and resets both for the next device.
  auto add = [&]() {
    char *copy = strdup(name.c_str());
    if (!copy || orbix_device_list_add(list, copy, (uint16_t)vlan) != 0) return false;
    name.clear();
    vlan = 0;
    in_vlan = false;
    return true;
  };
  auto fail = [&]() {
    orbix_free_device_list(list);
    return (orbix_device_list *)nullptr;
  };
  for (const char *p = text; *p; p++) {
    char c = *p;
    if (c == ',') {
      if (!add()) return fail();
    } else if (c == '@') {
      if (!name.empty() && !add()) return fail();
      if (!parse_channels(p + 1, &list->channel_mask, true)) return fail();
      return list;
    } else if (in_vlan) {
      if (!isdigit((unsigned char)c)) return fail();
      vlan = vlan * 10 + (unsigned)(c - '0');
      if (vlan > kMaxVlan) return fail();
    } else if (c == '(') {
      const char *close = strchr(p + 1, ')');
      if (!close) return fail();
      name.append(p + 1, (size_t)(close - p - 1));
      if (name.size() > kMaxName) return fail();
      p = close;
    } else if (c == '.') {
      in_vlan = true;
    } else {
      name.push_back(c);
      if (name.size() > kMaxName) return fail();
    }
  }
  if (!name.empty() && !add()) return fail();
  return list;
}

void orbix_print_device_list(const orbix_device_list *list, FILE *out) {
  if (!list || !out) return;
  if (list->channel_mask == ~0ull) {
    fputs("channel: any\n", out);
  } else {
    fputs("channel:", out);
    for (int i = 0; i < 64; i++)
      if (list->channel_mask & (1ull << i)) fprintf(out, " %d", i);
    fputc('\n', out);
  }
  fputs("elems:\n", out);
  int n = 0;
  for (const orbix_device_elem *e = list->elems; e; e = e->next, n++)
    fprintf(out, "  elem #%d, ifname: %s, vlan_id: %d\n", n, e->name, e->vlan_id);
}

void orbix_dump_device_list(const orbix_device_list *list) { orbix_print_device_list(list, stdout); }

// Anything up to a ':' is dropped, so 'dx:eth0' queries eth0. Returns 0 on any failure or when
// both speed halves are all ones; otherwise joins the halves, e.g. speed_hi 1 and speed 0x86A0
// give 100000.
uint32_t orbix_get_ethtool_link_speed(const char *device) {
  if (!device) return 0;
  const char *colon = strchr(device, ':');
  const char *dev = colon ? colon + 1 : device;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    fprintf(stderr, "Socket error [%s]\n", dev);
    return 0;
  }
  struct ethtool_cmd cmd = {};
  cmd.cmd = ETHTOOL_GSET;
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", dev);
  ifr.ifr_data = (char *)&cmd;
  int rc = ioctl(s, SIOCETHTOOL, &ifr);
  close(s);
  if (rc != 0) return 0;
  if (cmd.speed_hi == 0xFFFF && cmd.speed == 0xFFFF) return 0;
  return ((uint32_t)cmd.speed_hi << 16) | cmd.speed;
}

// Names are split on ';' or ',' and each is cut at its '@'. Returns -2 for null text, text over
// 255 characters or an unreadable interface, and -1 for a socket or set failure. Otherwise it
// returns 0x100 if the last interface handled was already promiscuous before the change, else 0.
int orbix_set_if_promisc(const char *devices, int on) {
  if (!devices || strlen(devices) > 255) return -2;
  char text[256];
  snprintf(text, sizeof text, "%s", devices);
  int result = 0;
  char *save = nullptr;
  for (char *tok = strtok_r(text, ";,", &save); tok; tok = strtok_r(nullptr, ";,", &save)) {
    if (char *at = strchr(tok, '@')) *at = 0;
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (s < 0) return -1;
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", tok);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
      close(s);
      return -2;
    }
    result = (ifr.ifr_flags & IFF_PROMISC) ? 0x100 : 0;
    if (on)
      ifr.ifr_flags |= IFF_PROMISC;
    else
      ifr.ifr_flags &= ~IFF_PROMISC;
    int rc = ioctl(s, SIOCSIFFLAGS, &ifr);
    close(s);
    if (rc != 0) return -1;
  }
  return result;
}

}  // extern "C"
