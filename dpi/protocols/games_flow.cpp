// Flow-level hooks of the games and device, discovery and smart-home dissectors.
#include <arpa/inet.h>

#include "games.h"

using namespace lumo_games;

void lumo_games_release_flow(lumo_flow_struct *flow) {
  lumo_ssdp_strings *s = flow->games.ssdp;
  if (!s) return;
  for (char *&field : s->field) lumo_free(field);
  lumo_free(s);
  flow->games.ssdp = nullptr;
}

namespace {

void put(lumo_serializer *s, const char *key, const char *value) { lumo_serialize_string_string(s, key, value); }

// A fixed field of the protocol area, read no further than its size even
// when the area was never written by the dissector.
template <size_t N>
void put_field(lumo_serializer *s, const char *key, const char (&field)[N]) {
  char text[N];
  memcpy(text, field, N);
  text[N - 1] = '\0';
  put(s, key, text);
}

void ssdp_block(const lumo_flow_struct *flow, lumo_serializer *s) {
  // Record order; the boot id is kept but not written.
  static const struct {
    SsdpField field;
    const char *key;
  } kKeys[] = {{SSDP_METHOD, "METHOD"},   {SSDP_CACHE_CONTROL, "CACHE-CONTROL"},
               {SSDP_LOCATION, "LOCATION"}, {SSDP_NT, "NT"},
               {SSDP_NTS, "NTS"},         {SSDP_SERVER, "SERVER"},
               {SSDP_USN, "USN"},         {SSDP_SECURELOCATION, "SECURELOCATION.UPNP.ORG"},
               {SSDP_MAN, "MAN"},         {SSDP_MX, "MX"},
               {SSDP_ST, "ST"},           {SSDP_USER_AGENT, "USER_AGENT"}};
  lumo_serialize_start_of_block(s, "ssdp");
  if (const lumo_ssdp_strings *k = flow->games.ssdp)
    for (const auto &e : kKeys)
      if (k->field[e.field]) put(s, e.key, k->field[e.field]);
  lumo_serialize_end_of_block(s);
}

void mikrotik_block(const lumo_mikrotik_meta &k, lumo_serializer *s) {
  char text[INET6_ADDRSTRLEN];
  lumo_serialize_start_of_block(s, "mikrotik");
  snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", k.mac_address[0], k.mac_address[1], k.mac_address[2],
           k.mac_address[3], k.mac_address[4], k.mac_address[5]);
  put(s, "mac_address", text);
  if (k.identity[0]) put_field(s, "identity", k.identity);
  if (k.version[0]) put_field(s, "version", k.version);
  if (k.software_id[0]) put_field(s, "software_id", k.software_id);
  if (k.board[0]) put_field(s, "board", k.board);
  if (k.iface_name[0]) put_field(s, "iface_name", k.iface_name);
  if (k.ipv4_addr) {
    const uint32_t a = htonl(k.ipv4_addr);
    put(s, "ipv4_addr", inet_ntop(AF_INET, &a, text, sizeof(text)));
  }
  static const uint8_t zero[8] = {};
  if (memcmp(k.ipv6_addr, zero, sizeof(zero)) != 0) put(s, "ipv6_addr", inet_ntop(AF_INET6, k.ipv6_addr, text, sizeof(text)));
  if (k.uptime) lumo_serialize_string_uint32(s, "uptime", k.uptime);
  lumo_serialize_end_of_block(s);
}

}  // namespace

bool lumo_games_serialize(lumo_detection_module *, const lumo_flow_struct *flow, lumo_serializer *s, uint16_t proto) {
  const lumo_games_flow_meta &meta = flow->protocols.games_meta;
  switch (proto) {
    case P_SSDP:
      ssdp_block(flow, s);
      return true;
    case lumo_dissect::P_UBNTAC2:
      lumo_serialize_start_of_block(s, "ubntac2");
      put_field(s, "version", meta.u.ubntac2.version);
      lumo_serialize_end_of_block(s);
      return true;
    case P_TIVOCONNECT:
      lumo_serialize_start_of_block(s, "tivoconnect");
      put_field(s, "identity_uuid", meta.u.tivoconnect.identity_uuid);
      put_field(s, "machine", meta.u.tivoconnect.machine);
      put_field(s, "platform", meta.u.tivoconnect.platform);
      put_field(s, "services", meta.u.tivoconnect.services);
      lumo_serialize_end_of_block(s);
      return true;
    case P_MIKROTIK:
      mikrotik_block(meta.u.mikrotik, s);
      return true;
    default:
      return false;
  }
}
