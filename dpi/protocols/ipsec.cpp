// IPsec key exchange (IKEv1 and IKEv2 over UDP 500 and 4500). An IKEv2
// IKE_SA_INIT exchange is read for the initiator's and the responder's
// proposal; the flow stays under extra dissection until both are known.
#include "tunnels.h"

using namespace lumo_tunnels;

namespace {

constexpr uint8_t kIkeV1 = 0x10, kIkeV2 = 0x20;
constexpr uint8_t kIkeSaInit = 34;
constexpr uint8_t kPayloadSa = 33;
constexpr uint8_t kFlagInitiator = 0x08;

using Meta = decltype(lumo_tunnels_flow_meta::ipsec);

bool record_filled(const lumo_ipsec_sa_record &r) { return r.protocol_id != 0; }
bool both_filled(const Meta &meta) { return record_filled(meta.sa[0]) && record_filled(meta.sa[1]); }

// One transform of a proposal; attributes of the short form (bit 15 of the
// type) are 4 bytes, the others 4 plus their own length, all inside t.
void read_transform(const PayloadView &t, lumo_ipsec_sa_record &r, uint8_t &seen) {
  const uint8_t type = t.u8(4);
  const uint16_t id = t.be16(6);
  uint16_t key_bits = 0;
  for (size_t at = 8; t.has(at, 4);) {
    const uint16_t attribute = t.be16(at);
    if (attribute & 0x8000) {
      if ((attribute & 0x7fff) == 14) key_bits = t.be16(at + 2);
      at += 4;
    } else {
      at += 4 + static_cast<size_t>(t.be16(at + 2));
    }
  }
  const uint8_t bit = static_cast<uint8_t>(type < 8 ? 1u << type : 0);
  switch (type) {
    case 1:
      if (seen & bit) break;
      r.encryption = id;
      r.key_bits = key_bits;
      break;
    case 2:
      if (!(seen & bit)) r.prf = id;
      break;
    case 3:
      if (!(seen & bit)) r.integrity = id;
      break;
    case 4:
      if (!(seen & bit)) r.dh_group = id;
      break;
    case 5:
      r.esn = static_cast<uint8_t>(id);
      break;
    default:
      break;
  }
  seen |= bit;
}

// The proposals of one SA payload (sa starts at the payload's own header).
// Each proposal is bounded by the payload and each transform by its
// proposal; a length that leaves them ends the walk.
void read_sa_payload(const PayloadView &sa, bool initiator, Meta &meta) {
  lumo_ipsec_sa_record &r = meta.sa[initiator ? 0 : 1];
  for (size_t at = 4; sa.has(at, 8) && !both_filled(meta);) {
    const size_t length = sa.be16(at + 2);
    if (length < 8 || !sa.has(at, length)) return;
    const PayloadView proposal = sa.sub(at, length);
    r = lumo_ipsec_sa_record{};
    r.protocol_id = proposal.u8(5);
    r.num_transforms = proposal.u8(7);
    uint8_t seen = 0;
    size_t t = 8 + proposal.u8(6);
    for (uint8_t i = 0; i < r.num_transforms && proposal.has(t, 8); i++) {
      const size_t tl = proposal.be16(t + 2);
      if (tl < 8 || !proposal.has(t, tl)) break;
      read_transform(proposal.sub(t, tl), r, seen);
      t += tl;
    }
    at += length;
  }
}

void read_sa_init(const PayloadView &ike, uint8_t next, bool initiator, Meta &meta) {
  for (size_t at = 28; next != 0 && ike.has(at, 4) && !both_filled(meta);) {
    const size_t length = ike.be16(at + 2);
    if (length < 4 || !ike.has(at, length)) return;
    if (next == kPayloadSa) read_sa_payload(ike.sub(at, length), initiator, meta);
    next = ike.u8(at);
    at += length;
  }
}

bool header_ok(uint8_t version, uint8_t next, uint8_t exchange, uint8_t flags) {
  if (version == kIkeV2)
    return (next == 0 || (next >= 33 && next <= 48)) && ((exchange >= 34 && exchange <= 37) || exchange >= 240) &&
           !(flags & 0xc7);
  return (next < 14 || next > 127) && (exchange < 6 || exchange > 30) && flags < 8;
}

enum class Ike { NOT_IKE, IKE, SUSPICIOUS };

// Reads the packet's IKE header and, for an IKEv2 IKE_SA_INIT, its
// proposals into meta.
Ike parse_ike(lumo_detection_module *m, const PayloadView &p, Meta &meta) {
  if (p.size() < 28) return Ike::NOT_IKE;
  const size_t o = p.be32(0) == 0 ? 4 : 0;
  if (o && p.size() <= 31) return Ike::NOT_IKE;
  const PayloadView ike = p.sub(o);
  const uint8_t next = ike.u8(16), version = ike.u8(17), exchange = ike.u8(18), flags = ike.u8(19);
  if (ike.be32(24) != ike.size() || (version != kIkeV1 && version != kIkeV2)) return Ike::NOT_IKE;
  if (!header_ok(version, next, exchange, flags)) {
    if (!port_is(m, 500) && !port_is(m, 4500)) return Ike::NOT_IKE;
    return Ike::SUSPICIOUS;
  }
  if (version == kIkeV2 && exchange == kIkeSaInit) {
    meta.ike_version = kIkeV2;
    meta.exchange_type = exchange;
    read_sa_init(ike, next, (flags & kFlagInitiator) != 0, meta);
  }
  return Ike::IKE;
}

Meta current_meta(const lumo_flow_struct *flow) {
  return flow->tunnels.meta_owner == META_IPSEC ? flow->protocols.tunnels_meta.ipsec : Meta{};
}

void store_meta(lumo_flow_struct *flow, const Meta &meta) {
  if (flow->tunnels.meta_owner != META_IPSEC) {
    memset(&flow->protocols.tunnels_meta, 0, sizeof(flow->protocols.tunnels_meta));
    flow->tunnels.meta_owner = META_IPSEC;
  }
  flow->protocols.tunnels_meta.ipsec = meta;
}

int ipsec_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  Meta meta = current_meta(flow);
  if (parse_ike(m, PayloadView::of_packet(m), meta) == Ike::IKE) store_meta(flow, meta);
  if (!both_filled(meta)) return 1;
  flow->extra_dissection = nullptr;
  return 0;
}

void search_ipsec(lumo_detection_module *m, lumo_flow_struct *flow) {
  Meta meta = current_meta(flow);
  const Ike verdict = parse_ike(m, PayloadView::of_packet(m), meta);
  if (verdict == Ike::NOT_IKE) return exclude(m, flow, P_IPSEC);
  classify(m, flow, P_IPSEC);
  store_meta(flow, meta);
  if (verdict == Ike::SUSPICIOUS) lumo_set_risk(m, flow, R_MALFORMED_PACKET, "Invalid IPSec/ISAKMP Header");
  if (!both_filled(meta)) hand_over(flow, ipsec_extra_dissection, 6);
}

}  // namespace

void lumo_ipsec_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("IPSec", m, search_ipsec, kUdp, 1, P_IPSEC);
}
