// Host name and user agent kept in the flow record.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "lumo_private.h"

namespace {

// A ':' followed by a decimal port of at most 65535 and nothing else.
bool is_port_suffix(const char *colon) {
  const char *p = colon + 1;
  if (!*p) return false;
  unsigned long v = 0;
  for (; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
    if (v > 65535) return false;
  }
  return true;
}

void strip_port(char *name) {
  char *colon = strrchr(name, ':');
  if (!colon) return;
  bool bracketed = name[0] == '[' && colon > name && colon[-1] == ']';
  if (!bracketed) {
    uint8_t addr[16];
    if (inet_pton(AF_INET6, name, addr) == 1) return;  // an IPv6 address keeps its last group
  }
  if (is_port_suffix(colon)) *colon = '\0';
}

}  // namespace

extern "C" {

LUMO_API char *lumo_flow_set_host_name(lumo_flow_struct *flow, const char *text, size_t length, int flags) {
  if (!flow || !text || !length || !text[0]) return nullptr;
  lumo_free(flow->host_name);
  char *name = flow->host_name = lumo_strndup(text, length);
  if (!name) return nullptr;
  size_t n = strlen(name);
  if (flags & LUMO_HOSTNAME_LOWER) {
    const lumo_lower_map lower;
    for (size_t i = 0; i < n; i++) name[i] = static_cast<char>(lower(static_cast<unsigned char>(name[i])));
  }
  if (flags & LUMO_HOSTNAME_PRINTABLE)
    for (size_t i = 0; i < n; i++) {
      auto c = static_cast<unsigned char>(name[i]);
      if (c == '\t')
        name[i] = ' ';
      else if (c < 0x20 || c > 0x7e)
        name[i] = '?';
    }
  if (flags & LUMO_HOSTNAME_STRIP_PORT) strip_port(name);
  if (flags & LUMO_HOSTNAME_TRIM) {
    n = strlen(name);
    while (n && name[n - 1] == ' ') name[--n] = '\0';
  }
  return name;
}

LUMO_API char *lumo_flow_set_user_agent(lumo_flow_struct *flow, const char *text, size_t length) {
  if (!flow || !text || !length || flow->user_agent) return nullptr;
  flow->user_agent = lumo_strndup(text, length);
  return flow->user_agent;
}

}  // extern "C"
