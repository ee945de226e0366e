// Payloads in a generic serialization format rather than a protocol of their
// own: protocol buffers and MessagePack (judged by how plausible the first
// fields look, over a few packets when needed) and framed simple binary
// encoding.
#include "middleware.h"
#include "protobuf.h"
#include "rtp.h"

using namespace lumo_dissect;
using namespace lumo_mw;

namespace {

void search_protobuf(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (text_after_lost_start(m, flow)) return exclude(m, flow, P_PROTOBUF);
  const PayloadView p = PayloadView::of_packet(m);
  const uint64_t len = p.size();
  uint32_t fields = 0, delimited = 0;
  const uint64_t end = lumo_protobuf_walk(p.data(), p.size(), &fields, &delimited);
  const uint16_t packets = flow->payload_packets;
  // The walk ended inside the packet, so the fields seen were all read, not cut off by its end.
  const bool whole = end <= len;
  // An end of 0 means no field could be read at all.
  if (end == 0) return exclude(m, flow, P_PROTOBUF);
  if (fields < 8) {
    // In the first three packets a short but whole walk with at least one field waits for more;
    // anything else is excluded.
    if (packets < 4) {
      if (whole && fields > 0) return;
    } else {
      // From the fourth packet two fields classify, and a single whole field waits only up to
      // packet 8.
      if (fields > 1) return classify(m, flow, P_PROTOBUF);
      if (whole && fields == 1 && packets <= 8) return;
    }
  } else if (delimited > 0) {
    // Eight or more fields with a length-delimited one classify at once unless this is the first
    // packet of a UDP flow that RTP has already counted; that packet only waits when whole.
    if (packets >= 2 || m->packet.tcp_header || !lumo_rtp_counted(flow)) return classify(m, flow, P_PROTOBUF);
    if (whole) return;
  } else {
    // Eight or more fields without a length-delimited one classify only after the third packet.
    if (packets > 3) return classify(m, flow, P_PROTOBUF);
    if (whole) return;
  }
  exclude(m, flow, P_PROTOBUF);
}

// One MessagePack element: its size, and whether it is simple (a small
// scalar) or content (a string, bin or ext with bytes in it).
struct Element {
  // size is header plus body bytes and is set even when the body runs past the packet; simple and
  // content are summed by the caller to judge the packet.
  enum Kind { OK, INVALID, TRUNCATED } kind = OK;
  uint64_t size = 0;
  bool simple = false;
  bool content = false;
};

// Printable ASCII, tab through carriage return, or any byte from 0x80 up; an empty view passes.
bool text_bytes(const PayloadView &s) {
  for (size_t i = 0; i < s.size(); i++) {
    const uint8_t c = s.u8(i);
    if (!((c >= 0x20 && c <= 0x7e) || (c >= 0x09 && c <= 0x0d) || c >= 0x80)) return false;
  }
  return true;
}

// Reads the element at off; header bytes that are not there make it invalid,
// announced bytes that are not there truncated.
Element msgpack_element(const PayloadView &p, size_t off) {
  Element e;
  const size_t left = p.size() - off;
  const uint8_t t = p.u8(off);
  auto header_fits = [&](size_t n) {
    if (n > left) e.kind = Element::INVALID;
    return n <= left;
  };
  // A body past the packet makes the element truncated, not invalid; only strings have their bytes
  // checked as text.
  auto with_body = [&](uint64_t header, uint64_t body, bool text) {
    e.size = header + body;
    if (e.size > left) {
      e.kind = Element::TRUNCATED;
      return;
    }
    if (text && !text_bytes(p.sub(off + header, body))) e.kind = Element::INVALID;
  };
  // A fixed-size element that does not fit is invalid, never truncated.
  auto fixed = [&](uint64_t n) {
    e.size = n;
    header_fits(n);
  };
  const bool str = t >= 0xd9 && t <= 0xdb, bin = t >= 0xc4 && t <= 0xc6, ext = t >= 0xc7 && t <= 0xc9;
  if (str || bin || ext) {
    // A length of 1, 2 or 4 bytes after the type (and ext's own type byte).
    const unsigned width = 1u << (t - (str ? 0xd9 : bin ? 0xc4 : 0xc7));
    // ext8 (0xc7) has a 1 + 1 + 1 = 3-byte header.
    const size_t header = 1 + width + (ext ? 1 : 0);
    if (!header_fits(header)) return e;
    const uint64_t n = width == 1 ? p.u8(off + 1) : width == 2 ? p.be16(off + 1) : p.be32(off + 1);
    // These limits reject any 4-byte length whose header plus length would reach 2^32: 5 +
    // 0xfffffffb and 6 + 0xfffffffa.
    if (width == 4 && ((str && n >= 0xfffffffbu) || (ext && n >= 0xfffffffau))) {
      e.kind = Element::INVALID;
      return e;
    }
    // Every bin or ext counts as content, but a string only when it has bytes.
    e.content = !str || n > 0;
    with_body(header, n, str);
    return e;
  }
  // Positive and negative fixints, nil, false and true are one-byte scalars.
  if (t <= 0x7f || t >= 0xe0 || t == 0xc0 || t == 0xc2 || t == 0xc3) {
    e.size = 1;
    e.simple = true;
  } else if (t <= 0x9f) {
    e.size = 1;
  } else if (t <= 0xbf) {
    const uint64_t n = t & 0x1f;
    e.simple = n == 0;
    e.content = n > 0;
    with_body(1, n, true);
  } else {
    switch (t) {
      case 0xdc:
      case 0xde:
        fixed(3);
        break;
      case 0xdd:
      case 0xdf:
        fixed(5);
        break;
      case 0xcc:
      case 0xd0:
        fixed(2);
        break;
      case 0xcd:
      case 0xd1:
      case 0xd4:
        fixed(3);
        break;
      case 0xce:
      case 0xd2:
        fixed(5);
        break;
      case 0xd5:
        fixed(4);
        break;
      case 0xd6:
        fixed(6);
        break;
      case 0xd7:
        fixed(10);
        break;
      case 0xd8:
        fixed(18);
        break;
      case 0xcb:
      case 0xcf:
      case 0xd3:
        fixed(9);
        break;
      default:  // 0xc1 and float32
        e.kind = Element::INVALID;
        break;
    }
  }
  return e;
}

void msgpack_classify(lumo_detection_module *m, lumo_flow_struct *flow) { classify_keep_master(m, flow, P_MSGPACK); }

// The last word when the structure alone did not settle it.
void msgpack_late_check(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t elements, uint32_t simple,
                        uint32_t content) {
  // Any content element classifies; on TCP so does a packet in which fewer than a quarter of the
  // elements are simple, e.g. 3 of 13 (12 < 13). Otherwise the flow waits through packet 3 and is
  // excluded from the fourth.
  if (content > 0 || (4u * simple < elements && m->packet.tcp_header)) return msgpack_classify(m, flow);
  if (flow->payload_packets < 4) return;
  exclude(m, flow, P_MSGPACK);
}

}  // namespace

void lumo_search_msgpack(lumo_detection_module *m, lumo_flow_struct *flow) {
  constexpr uint32_t kMaxElements = 32;
  const PayloadView p = PayloadView::of_packet(m);
  const size_t len = p.size();
  const uint16_t packets = flow->payload_packets;
  uint32_t elements = 0, simple = 0, content = 0;
  size_t off = 0;
  // At most 32 elements are read per packet.
  while (off < len && elements < kMaxElements) {
    const Element e = msgpack_element(p, off);
    if (e.kind != Element::OK) {
      const size_t remaining = len - off;
      // At a bad element the packet is rejected when half or more of the elements so far are
      // simple or a quarter or more of the payload is unread: with 100 bytes, stopping at offset
      // 80 leaves 20, and 80 < 100 goes on to the late check.
      if (2u * simple >= elements || 4u * remaining >= len) return exclude(m, flow, P_MSGPACK);
      return msgpack_late_check(m, flow, elements, simple, content);
    }
    elements++;
    simple += e.simple;
    content += e.content;
    off += static_cast<size_t>(e.size);
  }
  // A packet read exactly to its end: mostly simple or empty waits through packet 3 and is then
  // excluded; otherwise the first packet goes to the late check and later ones classify.
  if (off == len) {
    if (2u * simple >= elements || len == 0) {
      if (packets < 4) return;
      return exclude(m, flow, P_MSGPACK);
    }
    if (packets < 2) return msgpack_late_check(m, flow, elements, simple, content);
    return msgpack_classify(m, flow);
  }
  // The 32-element cap was hit with bytes left over.
  const size_t remaining = len - off;
  if (simple > 15 || 4u * remaining >= len) return exclude(m, flow, P_MSGPACK);
  msgpack_late_check(m, flow, elements, simple, content);
}

namespace {

void search_sbe(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  const uint64_t len = p.size();
  if (len < 14) return exclude(m, flow, P_SBE);
  // Bytes 4-5 hold the marker in one of two orders, which picks the byte order of the block length
  // at offset 6; the message length at 0 is always read big-endian.
  const bool little = p.u8(4) == 0xeb && p.u8(5) == 0x50;
  const bool big = p.u8(4) == 0x50 && p.u8(5) == 0xeb;
  if (!little && !big) return exclude(m, flow, P_SBE);
  const uint64_t message = p.be32(0);
  // On UDP the message length must equal the payload; on TCP it may exceed it but not be smaller.
  if (m->packet.tcp_header ? message < len : message != len) return exclude(m, flow, P_SBE);
  const uint64_t block = little ? p.le16(6) : p.be16(6);
  if (block + 14 > len) return exclude(m, flow, P_SBE);
  classify_keep_master(m, flow, P_SBE);
}

}  // namespace

void lumo_protobuf_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("Protobuf", m, search_protobuf, kTcpOrUdp, 1, P_PROTOBUF);
}
void lumo_msgpack_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("MessagePack", m, lumo_search_msgpack, kTcpOrUdp, 1, P_MSGPACK);
}
void lumo_sbe_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("SimpleBinaryEncoding", m, search_sbe, kTcpOrUdp, 1, P_SBE);
}
