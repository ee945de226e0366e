// DCE/RPC: a connectionless header over UDP, a connection-oriented header
// over TCP. A TCP fragment that spans several segments is put together per
// direction (at most 65535 bytes, owned by the flow) and checked whole.
#include "datastores.h"

using namespace lumo_dissect;
using namespace lumo_datastores;

namespace {

constexpr size_t kMaxFragment = 65535;

// A whole connection-oriented PDU: version 5, a known packet type and a
// little-endian fragment length equal to what is there.
bool connection_oriented(const PayloadView &p) {
  return p.size() >= 64 && p.u8(0) == 5 && p.u8(2) <= 15 && p.le16(8) == p.size();
}

// The fragment length a connection-oriented header announces, in the byte
// order of its data representation; 0 when the header is not one or the
// length is too small to be usable.
size_t fragment_length(const PayloadView &p) {
  if (p.size() < 10 || p.u8(0) != 5 || p.u8(2) > 15 || p.u8(3) > 15) return 0;
  const size_t f = (p.u8(4) & 0x10) ? p.le16(8) : p.be16(8);
  return f > 15 ? f : 0;
}

// The first bytes of a fragment longer than this segment; as many of the
// header's fields are tested as the segment holds.
bool begins_fragment(const PayloadView &p) {
  const size_t len = p.size();
  if (len < 1 || p.u8(0) != 5) return false;
  if (len >= 3 && p.u8(2) > 15) return false;
  if (len >= 4 && p.u8(3) > 15) return false;
  if (len >= 10) {
    const size_t f = fragment_length(p);
    if (f == 0 || f <= len) return false;
  }
  return true;
}

bool connectionless(const PayloadView &p) {
  const size_t len = p.size();
  if (len < 80 || p.u8(0) != 4 || p.u8(1) > 10 || p.u8(3) > 3 || (p.u8(4) & ~0x11) != 0 || p.u8(5) > 3) return false;
  const size_t body = p.u8(4) == 0x10 ? p.le16(74) : p.be16(74);
  return body + 80 == len;
}

void drop(lumo_dcerpc_reassembly &r) {
  lumo_free(r.buffer);
  r = lumo_dcerpc_reassembly{};
}

// Appends the segment; false (record dropped) when the fragment would grow
// past 65535 bytes or memory runs out.
bool append(lumo_dcerpc_reassembly &r, const PayloadView &p) {
  if (p.size() > kMaxFragment - r.buffered) {
    drop(r);
    return false;
  }
  auto *grown = static_cast<uint8_t *>(lumo_realloc(r.buffer, r.buffered + p.size()));
  if (!grown) {
    drop(r);
    return false;
  }
  r.buffer = grown;
  memcpy(r.buffer + r.buffered, p.data(), p.size());
  r.buffered = static_cast<uint16_t>(r.buffered + p.size());
  return true;
}

void search_dcerpc(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  if (!m->packet.tcp_header) return match_or_exclude(m, flow, P_DCERPC, connectionless(p));
  if (connection_oriented(p)) return classify(m, flow, P_DCERPC);

  const uint8_t *tcp = m->packet.tcp_header;
  const uint32_t seq = static_cast<uint32_t>(tcp[4]) << 24 | static_cast<uint32_t>(tcp[5]) << 16 | tcp[6] << 8 | tcp[7];
  // A packet that ends the reassembly excludes, unless it is too short to
  // tell anything.
  auto give_up = [&] {
    if (len >= 2) exclude(m, flow, P_DCERPC);
  };

  lumo_dcerpc_reassembly *pair = flow->datastores.dcerpc;
  lumo_dcerpc_reassembly *r = pair ? &pair[packet_direction(m)] : nullptr;
  if (!r || !r->buffer) {
    if (len == 0) return;
    if (!begins_fragment(p)) return give_up();
    if (!pair) {
      pair = static_cast<lumo_dcerpc_reassembly *>(lumo_calloc(2, sizeof(lumo_dcerpc_reassembly)));
      if (!pair) return;
      flow->datastores.dcerpc = pair;
      r = &pair[packet_direction(m)];
    }
  } else if (seq != r->next_seq || len == 0) {
    return;  // out of order or empty: wait for the segment that follows
  }
  if (!append(*r, p)) return give_up();
  r->next_seq = seq + static_cast<uint32_t>(len);
  if (r->buffered < 10) return;
  const PayloadView buffered(r->buffer, r->buffered);
  const size_t f = fragment_length(buffered);
  if (f == 0) {
    drop(*r);
    return give_up();
  }
  if (r->buffered < f) return;
  const bool whole = connection_oriented(buffered.sub(0, f));
  drop(*r);
  if (whole) classify(m, flow, P_DCERPC);
}

}  // namespace

void lumo_dcerpc_release(lumo_flow_struct *flow) {
  lumo_dcerpc_reassembly *pair = flow->datastores.dcerpc;
  if (!pair) return;
  drop(pair[0]);
  drop(pair[1]);
  lumo_free(pair);
  flow->datastores.dcerpc = nullptr;
}

void lumo_dcerpc_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("DCERPC", m, search_dcerpc, kTcpOrUdp, 1, P_DCERPC);
}
