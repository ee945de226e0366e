// Flow-level hooks of the tunnels, VPNs, overlays and OpenVPN dissectors.
#include "tunnels.h"

#include "lumo_text.h"

using namespace lumo_tunnels;

namespace {

void ipsec_record(lumo_serializer *s, const char *type, const lumo_ipsec_sa_record &r) {
  lumo_serialize_string_string(s, "type", type);
  lumo_serialize_string_uint32(s, "protocol_id", r.protocol_id);
  lumo_serialize_string_uint32(s, "num_transforms", r.num_transforms);
  lumo_serialize_string_string(s, "encryption_algorithm", lumo_ike_encryption_name(r.encryption));
  lumo_serialize_string_uint32(s, "encryption_key_bits", r.key_bits);
  lumo_serialize_string_string(s, "pseudo_random_algorithm", lumo_ike_prf_name(r.prf));
  lumo_serialize_string_string(s, "integrity_algorithm", lumo_ike_integrity_name(r.integrity));
  lumo_serialize_string_string(s, "diffie_hellman_group", lumo_ike_dh_group_name(r.dh_group));
  lumo_serialize_string_uint32(s, "extended_sequence_numbers", r.esn);
  lumo_serialize_end_of_record(s);
}

// ike_version packs the major number in its high nibble and the minor in its low one, so 0x20 is
// written as "2.0"; eight bytes hold the longest result, "15.15", with its terminator.
void ipsec_block(lumo_serializer *s, const lumo_tunnels_flow_meta &meta) {
  char version[8];
  lumo_snprintf(version, sizeof(version), "%u.%u", meta.ipsec.ike_version >> 4, meta.ipsec.ike_version & 0x0f);
  lumo_serialize_start_of_block(s, "ipsec");
  lumo_serialize_string_string(s, "ike_version", version);
  // The proposals are written only when either SA has a nonzero protocol_id, and then both records
  // go out, request first. They are built in a separate JSON serializer and embedded verbatim. If
  // that serializer fails to start or returns no text, the block carries ike_version alone.
  if (meta.ipsec.sa[0].protocol_id || meta.ipsec.sa[1].protocol_id) {
    lumo_serializer json;
    if (lumo_init_serializer(&json, LUMO_FORMAT_JSON) == 0) {
      ipsec_record(&json, "request", meta.ipsec.sa[0]);
      ipsec_record(&json, "response", meta.ipsec.sa[1]);
      uint32_t length = 0;
      const char *text = lumo_serializer_get_buffer(&json, &length);
      if (text && length) lumo_serialize_string_verbatim(s, "proposals", text, length);
      lumo_term_serializer(&json);
    }
  }
  lumo_serialize_end_of_block(s);
}

}  // namespace

namespace lumo_tunnels {

// Trace with direction 1 first: its pair is kept and seen becomes 2. Later packets from direction
// 1 must repeat that pair exactly. The first packet from direction 0 must differ in both the word
// and the value, or the search breaks. Its pair is kept and seen becomes 3, and from then on the
// first packet that repeats its own direction's pair confirms. Confirmation therefore needs at
// least three packets.
PairStep repeated_pairs(uint8_t &seen, uint16_t (&word)[2], uint32_t (&value)[2], int dir, uint16_t w, uint32_t v) {
  if (seen == 0) {
    word[dir] = w;
    value[dir] = v;
    seen = static_cast<uint8_t>(dir + 1);
    return PairStep::WAIT;
  }
  if (seen != 3) {
    const int first = seen - 1;
    if (dir == first) return w == word[dir] && v == value[dir] ? PairStep::WAIT : PairStep::BROKEN;
    if (w == word[first] || v == value[first]) return PairStep::BROKEN;
    word[dir] = w;
    value[dir] = v;
    seen = 3;
    return PairStep::WAIT;
  }
  return w == word[dir] && v == value[dir] ? PairStep::CONFIRMED : PairStep::BROKEN;
}

// Example: with by_ip on and an in-range ip_guess whose category is kCategoryVpn, the result is
// (named, own). Otherwise a nonzero sub gives (sub, own) and a zero sub gives (own, 0). The
// protos_capacity test keeps the lookup inside the protos table.
void classify_vpn(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t own, bool by_ip, uint16_t sub,
                  uint32_t confidence) {
  const uint16_t named = flow->ip_guess;
  if (by_ip && named && named < m->protos_capacity && m->protos[named].category == kCategoryVpn)
    return lumo_set_detected_protocol(m, flow, named, own, confidence);
  lumo_set_detected_protocol(m, flow, sub ? sub : own, sub ? own : 0, confidence);
}

}  // namespace lumo_tunnels

// The dissectors of this family keep their values inside the flow; nothing
// of theirs lives outside it.
void lumo_tunnels_release_flow(lumo_flow_struct *) {}

bool lumo_tunnels_serialize(lumo_detection_module *, const lumo_flow_struct *flow, lumo_serializer *s,
                            uint16_t proto) {
  const lumo_tunnels_flow_meta &meta = flow->protocols.tunnels_meta;
  // The IPsec and SoftEther dissectors write the same meta, and meta_owner records which one
  // filled it. A flow reported under the other id therefore returns false rather than having its
  // bytes read as the wrong layout.
  const uint8_t owner = flow->tunnels.meta_owner;
  switch (proto) {
    case P_IPSEC:
      if (owner != META_IPSEC) return false;
      ipsec_block(s, meta);
      return true;
    case P_SOFTETHER:
      if (owner != META_SOFTETHER) return false;
      lumo_serialize_start_of_block(s, "softether");
      lumo_serialize_string_string(s, "client_ip", meta.softether.client_ip);
      lumo_serialize_string_string(s, "client_port", meta.softether.client_port);
      lumo_serialize_string_string(s, "hostname", meta.softether.hostname);
      lumo_serialize_string_string(s, "fqdn", meta.softether.fqdn);
      lumo_serialize_end_of_block(s);
      return true;
    default:
      return false;
  }
}
