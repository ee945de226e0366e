// STUN and TURN over UDP and TCP, and what rides beside them on one
// five-tuple: the call service a message names (by attribute, realm or
// software, or by the endpoint cache), DTLS handed to the TLS record layer,
// TURN channel data and SRTP/RTCP.
#include <arpa/inet.h>

#include <algorithm>

#include "media.h"
#include "rtp.h"

using namespace lumo_dissect;
using namespace lumo_media;

namespace {

// The cookie sits at bytes 4..7 of messages that carry it, and its upper 16 bits also XOR the port
// in encoded address attributes. The two flag bits live in flow->media.stun.flags.
constexpr uint32_t kCookie = 0x2112A442;
constexpr uint8_t kDtlsHandover = 0x01, kTurnSeen = 0x04;

// True for ids that name a service riding on STUN. Zero, the transport-level ids and plain
// Telegram do not count, so Telegram has to become Telegram VoIP before it counts as a service.
bool is_subprotocol(uint16_t id) {
  return id != 0 && id != P_DTLS && id != P_STUN && id != P_RTP && id != P_RTCP && id != P_TELEGRAM && id != P_SRTP;
}
bool is_rtp_family(uint16_t id) { return id == P_RTP || id == P_RTCP; }

uint64_t endpoint_key(bool v6, const uint8_t *address, uint16_t port_host) {
  if (v6) return lumo_quick_hash(address, 16) << 16 | port_host;
  const PayloadView a(address, 4);
  return static_cast<uint64_t>(a.be32(0)) << 32 | port_host;
}

// Key of the flow's initiator (side 0) or responder (side 1).
uint64_t flow_endpoint_key(const lumo_flow_struct *flow, int side) {
  // Flow ports are kept in network order, hence the conversion before keying.
  const bool v6 = flow->flow_flags & LUMO_FLOW_IPV6;
  return side == 0 ? endpoint_key(v6, flow->client_address, ntohs(flow->client_port))
                   : endpoint_key(v6, flow->server_address, ntohs(flow->server_port));
}

void cache_store(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t id) {
  // Without the STUN cache nothing is stored. Otherwise both endpoints get the id, so a later flow
  // sharing either endpoint can inherit it through set_protocol.
  lumo_lru_cache *c = m->lru[LUMO_LRU_STUN];
  if (!c) return;
  lumo_lru_cache_add(c, flow_endpoint_key(flow, 0), id, lumo_flow_time_sec(flow));
  lumo_lru_cache_add(c, flow_endpoint_key(flow, 1), id, lumo_flow_time_sec(flow));
}

// The payload the TLS search and the STUN parser read is the packet's; a
// nested message is presented to them as if it were the packet.
class PayloadScope {
 public:
  // Saves the packet's payload pointer and length, then points them at v; the length is cut to 16
  // bits to fit the packet field.
  PayloadScope(lumo_detection_module *m, const PayloadView &v)
      : pkt_(m->packet), data_(pkt_.payload), length_(pkt_.payload_length) {
    pkt_.payload = v.data();
    pkt_.payload_length = static_cast<uint16_t>(v.size());
  }
  // The destructor puts the saved values back on every path out of the scope. Copying is deleted
  // so that the restore cannot happen twice.
  ~PayloadScope() {
    pkt_.payload = data_;
    pkt_.payload_length = length_;
  }
  PayloadScope(const PayloadScope &) = delete;
  PayloadScope &operator=(const PayloadScope &) = delete;

 private:
  lumo_packet_struct &pkt_;
  const uint8_t *data_;
  uint16_t length_;
};

// Google's STUN servers.
bool google_stun_address(const lumo_flow_struct *flow, const uint8_t *a) {
  // IPv6 compares the first 8 bytes with two fixed prefixes; IPv4 compares the first three octets
  // with two fixed ranges.
  if (flow->flow_flags & LUMO_FLOW_IPV6) {
    static const uint8_t p1[8] = {0x20, 0x01, 0x48, 0x60, 0x48, 0x64, 0x00, 0x05};
    static const uint8_t p2[8] = {0x20, 0x01, 0x48, 0x60, 0x48, 0x64, 0x00, 0x06};
    return memcmp(a, p1, 8) == 0 || memcmp(a, p2, 8) == 0;
  }
  return (a[0] == 74 && a[1] == 125 && a[2] == 250) || (a[0] == 142 && a[1] == 250 && a[2] == 82);
}

bool stun_port_range(uint16_t port_net) {
  // The port arrives in network order.
  const uint16_t p = ntohs(port_net);
  return (p >= 19302 && p <= 19309) || p == 3478;
}

bool whatsapp_type(uint16_t type) { return (type >= 0x0800 && type <= 0x0802) || type == 0x0804 || type == 0x0805; }

// A message without the cookie must use one of these types.
bool classic_type(uint16_t type) {
  static constexpr uint16_t kTypes[] = {0x0001, 0x0101, 0x0111, 0x0002, 0x0102, 0x0112, 0x0003, 0x0103,
                                        0x0004, 0x0104, 0x0006, 0x0106, 0x0113, 0x0114, 0x0115, 0x0116};
  for (uint16_t t : kTypes)
    if (t == type) return true;
  return false;
}

// Rounds up to a multiple of 4, as attribute values are padded: 5 becomes 8, and 8 stays 8.
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

// A plain or XOR-encoded address attribute; false when its family and
// length do not agree.
bool parse_address(const PayloadView &value, const PayloadView &header, bool xored, lumo_stun_address &out) {
  // Family 1 needs an 8-byte value and family 2 a 20-byte value; the address starts at byte 4
  // either way. A flags value of 1 marks IPv6 for later keying.
  const uint8_t family = value.u8(1);
  lumo_stun_address a{};
  if (family == 1 && value.size() == 8) {
    memcpy(a.address, value.data() + 4, 4);
  } else if (family == 2 && value.size() == 20) {
    memcpy(a.address, value.data() + 4, 16);
    a.flags = 1;
  } else {
    return false;
  }
  a.port = value.be16(2);
  // For IPv4 only the cookie's four bytes are applied to the address. An encoded port of 0x2A42
  // decodes to 0x0B50 with the cookie's top half 0x2112.
  if (xored) {
    a.port ^= static_cast<uint16_t>(kCookie >> 16);
    // Cookie, then the transaction id: bytes 4..19 of the message header.
    for (size_t i = 0; i < (a.flags ? 16u : 4u); i++) a.address[i] ^= header.u8(4 + i);
  }
  out = a;
  return true;
}

void store_address(lumo_flow_struct *flow, int which, const lumo_stun_address &a) {
  // The flow state keeps the first address of each kind, with port 0 meaning none yet. The
  // per-packet record, when monitoring has allocated one, always takes the latest address.
  lumo_stun_address &first = flow->media.stun.addresses[which];
  if (first.port == 0) first = a;
  if (flow->stun_packet) static_cast<lumo_stun_address *>(flow->stun_packet)[which] = a;
}

int keep_dissecting(lumo_detection_module *m, lumo_flow_struct *flow);
void set_protocol(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t a, uint16_t master, uint32_t category);
void dissect_view(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &v, int depth);

// The REALM's sub-classification.
void realm(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &v, uint16_t &candidate,
           uint32_t &category) {
  // Only the first non-empty realm becomes the host name. A name containing '?' is dropped, which
  // leaves room for a later realm.
  if (!flow->host_name && !v.empty()) {
    lumo_flow_set_host_name(flow, v.chars(), v.size(),
                            LUMO_HOSTNAME_LOWER | LUMO_HOSTNAME_PRINTABLE | LUMO_HOSTNAME_TRIM);
    if (flow->host_name && strchr(flow->host_name, '?')) {
      lumo_free(flow->host_name);
      flow->host_name = nullptr;
    }
  }
  // The first matching substring wins, so the order sets the precedence. The adult-content match
  // changes only the category, and the Cloudflare relay counts as Signal only when the client is
  // in the Signal cache.
  if (v.contains("google.com"))
    candidate = P_GOOGLE_CALL;
  else if (v.contains("signal.org") || v.contains("whispersystems.org"))
    candidate = P_SIGNAL_VOIP;
  else if (v.contains("facebook"))
    candidate = P_FACEBOOK_VOIP;
  else if (v.contains("phncdn.com"))
    category = kCategoryAdultContent;
  else if (v.contains("telegram"))
    candidate = P_TELEGRAM_VOIP;
  else if (v.contains("viber"))
    candidate = P_VIBER_VOIP;
  else if (v.contains("turn.cloudflare.com") && lumo_signal_cache_contains(m, flow))
    candidate = P_SIGNAL_VOIP;
}

// Parses one message. depth 0 is the packet itself; a DATA attribute opens
// one nested level and no more, so a message that nests itself cannot run
// the stack down.
int parse_view(lumo_detection_module *m, lumo_flow_struct *flow, PayloadView p, int depth, uint16_t &candidate,
               uint32_t &category) {
  // Returns -1 when the bytes are not STUN, 0 when they look like STUN but give no verdict, and 1
  // when accepted. On 1, candidate and category are set if a service was spotted.
  if (p.size() < 20) return -1;
  // A text line starting with RSP/ and with " STUN_" at byte 7 is accepted without further
  // reading.
  if (p.starts_with("RSP/") && p.eq_at(7, " STUN_")) return 1;
  const bool tcp = m->packet.tcp_header != nullptr;
  // Over TCP, a 2-byte length prefix is stripped when it equals the size of the rest. A 22-byte
  // segment starting 0x0014 leaves a 20-byte message.
  if (tcp && p.be16(0) + 2u == p.size()) p = p.sub(2);
  // A 12-byte wrapper starting 0xFF 0x10 is also removed when the length at byte 2 counts
  // everything after the first 4 bytes.
  if (p.size() >= 32 && p.u8(0) == 0xff && p.u8(1) == 0x10 && p.be16(2) + 4u == p.size()) p = p.sub(12);
  if (p.size() < 20) return -1;
  const bool cookie = p.be32(4) == kCookie;
  // Over TCP, a message without the cookie is taken only when it is 20 or 21 bytes long.
  if (tcp && !cookie && p.size() > 21) return -1;

  const uint16_t type = p.be16(0), length = p.be16(2);
  // The header's length must count every byte after the 20-byte header, and type 0 is rejected.
  if (length + 20u != p.size() || type == 0) return -1;
  if (cookie) {
    // With the cookie, these types name a WhatsApp call at once, and the attributes are not read.
    if (whatsapp_type(type)) {
      candidate = P_WHATSAPP_CALL;
      return 1;
    }
  } else {
    // Without the cookie, a WhatsApp type is inconclusive. The attribute lengths must also land
    // exactly at the message end, or the verdict is 0.
    if (whatsapp_type(type)) return 0;
    if (!classic_type(type)) return -1;
    size_t off = 20;
    while (off + 4 <= p.size()) off += 4 + padded(p.be16(off + 2));
    if (off != p.size()) return 0;
  }

  lumo_stun_flow_state &st = flow->media.stun;
  // The per-packet address record is allocated once per flow, and only when STUN monitoring is on.
  if (!flow->stun_packet && lumo_is_monitoring_enabled(m, P_STUN) > 0)
    flow->stun_packet = lumo_calloc(LUMO_STUN_ADDRESSES, sizeof(lumo_stun_address));

  // Drops the class bits 4 and 8 from the type to leave the method. 0x0113 and 0x0003 both give 3,
  // which counts as TURN like any method from 3 to 12.
  const uint16_t method = (type & 0x000f) | ((type & 0x00e0) >> 1) | ((type & 0x3e00) >> 2);
  if (method >= 3 && method <= 12) st.flags |= kTurnSeen;
  // A flow on port 10000 that has reached 5 payload packets with no TURN method and no named
  // service yet is guessed to be Signal.
  if (flow->payload_packets >= 5 && !(st.flags & kTurnSeen) && !is_subprotocol(flow->app_protocol) &&
      (port_is(m, 10000)))
    candidate = P_SIGNAL_VOIP;
  // A flow already called Telegram becomes Telegram VoIP.
  if (flow->app_protocol == P_TELEGRAM) candidate = P_TELEGRAM_VOIP;

  const lumo_config &cfg = m->cfg;
  const PayloadView header = p.sub(0, 20);
  // Attributes are walked by their padded lengths. One whose stated length runs past the message
  // stops the walk, keeping whatever was found before it.
  for (size_t off = 20; off + 4 <= p.size(); off += 4 + padded(p.be16(off + 2))) {
    const uint16_t atype = p.be16(off);
    PayloadView v;
    if (!p.exact(off + 4, p.be16(off + 2), v)) break;
    lumo_stun_address a;
    switch (atype) {
      case 0x0001:
        // Each address kind is parsed only when the configuration asks for it.
        if (cfg.stun_mapped_address && parse_address(v, header, false, a)) store_address(flow, LUMO_STUN_MAPPED, a);
        break;
      case 0x0020:
        if (cfg.stun_mapped_address && parse_address(v, header, true, a)) store_address(flow, LUMO_STUN_MAPPED, a);
        break;
      case 0x0012:
        if (cfg.stun_peer_address && parse_address(v, header, true, a)) {
          store_address(flow, LUMO_STUN_PEER, a);
          // Once the flow is named over a master, the decoded peer endpoint is cached under that
          // name, so a flow to the peer inherits it.
          if (flow->master_protocol && is_subprotocol(flow->app_protocol) && m->lru[LUMO_LRU_STUN])
            lumo_lru_cache_add(m->lru[LUMO_LRU_STUN], endpoint_key(a.flags & 1, a.address, a.port),
                               flow->app_protocol, lumo_flow_time_sec(flow));
        }
        break;
      case 0x0016:
        if (cfg.stun_relayed_address && parse_address(v, header, true, a)) store_address(flow, LUMO_STUN_RELAYED, a);
        break;
      case 0x802B:
        if (cfg.stun_response_origin && parse_address(v, header, false, a))
          store_address(flow, LUMO_STUN_RESPONSE_ORIGIN, a);
        break;
      case 0x802C:
        if (cfg.stun_other_address && parse_address(v, header, false, a)) store_address(flow, LUMO_STUN_OTHER, a);
        break;
      case 0x0013:
        if (depth == 0) dissect_view(m, flow, v, depth + 1);
        break;
      case 0x0014:
        realm(m, flow, v, candidate, category);
        break;
      case 0x8022:
        if (v.contains("Cisco-Spark"))
          candidate = P_WEBEX;
        else if (v.contains("discord-sfu"))
          candidate = P_DISCORD_CALL;
        break;
      // These attributes end the parse on the spot, so later attributes are not read.
      case 0x0101:
      case 0x0103:
        candidate = P_ZOOM;
        return 1;
      case 0x4000:
      case 0x4001:
      case 0x4002:
      case 0x4003:
      case 0x4004:
      case 0x4007:
        candidate = P_WHATSAPP_CALL;
        break;
      case 0x8006:
      case 0x8036:
      case 0x8054:
      case 0x8055:
      case 0x8070:
      case 0x8095:
      case 0x0800:
      case 0x3802:
      case 0x24DF:
        candidate = P_TEAMS_CALL;
        break;
      case 0xFF03:
        candidate = P_GOOGLE_CALL;
        break;
      default:
        break;
    }
  }
  // Any message that passed the header checks is accepted, even if no attribute was recognized.
  return 1;
}

void set_protocol(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t a, uint16_t master, uint32_t category) {
  // A flow in monitoring keeps its classification.
  if (flow->state == LUMO_FLOW_MONITORING) return;
  // Without a candidate, a flow with a STUN port to or from one of the listed addresses is taken
  // as a Google call.
  if (a == 0 && (stun_port_range(flow->client_port) || stun_port_range(flow->server_port)) &&
      (google_stun_address(flow, flow->client_address) || google_stun_address(flow, flow->server_address)))
    a = P_GOOGLE_CALL;

  // A named service is cached for both endpoints, and an RTP or RTCP master is raised to SRTP.
  if (is_subprotocol(a)) {
    if (is_rtp_family(master)) master = P_SRTP;
    cache_store(m, flow, a);
    classify(m, flow, a, master);
  } else {
    uint16_t hit = 0;
    // Otherwise the cache is consulted, client side first. A hit is classified with cache
    // confidence and stored again, which refreshes both endpoints.
    if (lumo_lru_cache *c = m->lru[LUMO_LRU_STUN]) {
      const uint32_t now = lumo_flow_time_sec(flow);
      for (int side : {0, 1}) {
        uint16_t v = 0;
        if (lumo_lru_cache_find(c, flow_endpoint_key(flow, side), &v, 0, now) && is_subprotocol(v)) {
          hit = v;
          break;
        }
      }
    }
    if (hit) {
      classify(m, flow, hit, is_rtp_family(master) || is_rtp_family(a) ? P_SRTP : master, LUMO_CONFIDENCE_DPI_CACHE);
      cache_store(m, flow, hit);
    } else if (is_rtp_family(master)) {
      if (a)
        classify(m, flow, a, P_SRTP);
      else
        classify(m, flow, P_RTP, P_STUN);
    } else if (!flow->app_protocol || category) {
      classify(m, flow, a, master);
    }
  }
  if (category) flow->category = category;
  if (flow->extra_dissection) {
    // The pair packs the app in the upper 16 bits and the master in the lower 16, so app 5 over
    // master 7 looks up 0x00050007. A category found by parsing is kept.
    const uint32_t pair = static_cast<uint32_t>(flow->app_protocol) << 16 | flow->master_protocol;
    if (!category) flow->category = lumo_get_proto_category(m, pair);
    flow->breed = lumo_get_proto_breed(m, pair);
  }
  // Turns extra dissection on with the per-packet callback; this does nothing when it is already
  // on.
  lumo_stun_set_extra_dissection(m, flow, 1);
  lumo_teams_call_media_type(flow);
}

void parse_and_set(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &v, int depth) {
  uint16_t candidate = 0;
  uint32_t category = 0;
  if (parse_view(m, flow, v, depth, candidate, category) != 1) return;
  const uint16_t app = flow->app_protocol;
  // With a master already set, a message without a candidate cannot undo a named service. Without
  // a master, an unnamed or Telegram flow gets STUN as master, and any other app becomes the
  // master.
  if (flow->master_protocol) {
    if (candidate != app && !(is_subprotocol(app) && candidate == 0))
      set_protocol(m, flow, candidate, flow->master_protocol, category);
  } else if (candidate != app) {
    set_protocol(m, flow, candidate, app == 0 || app == P_TELEGRAM ? P_STUN : app, category);
  }
}

// A DTLS record on the flow goes to the TLS record layer. While STUN hands
// the flow over, the flow carries no protocol, so TLS can name what it finds;
// STUN's own pair comes back unless TLS found a call's DTLS.
void dtls(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &v) {
  lumo_stun_flow_state &st = flow->media.stun;
  // TLS reads the packet payload, so the scope presents v as the packet until this function
  // returns.
  PayloadScope scope(m, v);
  // Once the flow has been handed over, later records go straight to TLS, and the flow is left as
  // TLS leaves it.
  if (st.flags & kDtlsHandover) {
    lumo_tls_reset_and_search(m, flow, 0);
    return;
  }
  const uint16_t app = flow->app_protocol, master = flow->master_protocol;
  // The classification is saved and cleared so that TLS can set its own. The budget gains 10
  // calls, capped at 255, to cover the handshake.
  const uint32_t confidence = flow->confidence, category = flow->category, breed = flow->breed;
  lumo_flow_clear_classification(flow);
  st.flags |= kDtlsHandover;
  flow->extra_dissection_budget = static_cast<uint16_t>(std::min(flow->extra_dissection_budget + 10, 255));
  lumo_tls_reset_and_search(m, flow, 1);
  // If TLS names DTLS on a flow STUN had named, that service goes over the old master, or over
  // STUN when there was none; RTP is raised to SRTP.
  if (flow->app_protocol == P_DTLS && app != P_STUN && app != 0) {
    set_protocol(m, flow, app == P_RTP ? P_SRTP : app, master ? master : P_STUN, 0);
    return;
  }
  // The flow stays what STUN made it: TLS only read the handshake (its
  // records keep going to TLS) or found nothing.
  const bool found = flow->app_protocol != 0;
  flow->app_protocol = app;
  flow->master_protocol = master;
  flow->confidence = confidence;
  flow->category = category;
  flow->breed = breed;
  // Only when TLS found nothing is the handover undone and the 10 extra calls taken back, floored
  // at 0. A budget of 20 becomes 30 for the search and then 20 again.
  if (!found) {
    st.flags &= static_cast<uint8_t>(~kDtlsHandover);
    flow->extra_dissection_budget = static_cast<uint16_t>(std::max(flow->extra_dissection_budget - 10, 0));
  }
}

void media(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &v) {
  // Only RTP goes on; RTCP and anything else are ignored.
  if (lumo_is_rtp_or_rtcp(m, v.data(), static_cast<uint32_t>(v.size()), nullptr) != LUMO_IS_RTP) return;
  const uint16_t app = flow->app_protocol, master = flow->master_protocol;
  // The payload type is the low 7 bits of byte 1.
  lumo_rtp_media_type(flow, v.u8(1) & 0x7f, app);
  // An RTP-family or SRTP-mastered flow only has RTCP promoted to RTP. An unmastered STUN or
  // Telegram flow becomes RTP over it; any other unmastered flow becomes SRTP over its app, or
  // over STUN when it has none. Under any master but DTLS, the app moves over SRTP.
  if (is_rtp_family(app) || master == P_SRTP) {
    if (app == P_RTCP) classify(m, flow, P_RTP, master);
  } else if (!master) {
    set_protocol(m, flow, app == P_STUN || app == P_TELEGRAM ? P_RTP : P_SRTP, app ? app : P_STUN, 0);
  } else if (master != P_DTLS) {
    set_protocol(m, flow, app, P_SRTP, 0);
  }
}

// What shares the five-tuple with STUN, told by the first byte.
void dissect_view(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &v, int depth) {
  // The first byte picks the protocol: 0..3 is STUN, 20..63 DTLS, 64..79 TURN channel data and
  // 128..191 RTP or RTCP. On a WhatsApp call, that service's own message types are also sent to
  // the STUN parser.
  if (v.size() <= 1) return;
  const uint8_t b0 = v.u8(0);
  if (b0 <= 3 || (flow->app_protocol == P_WHATSAPP_CALL && whatsapp_type(v.be16(0)))) {
    parse_and_set(m, flow, v, depth);
  } else if (b0 >= 20 && b0 <= 63) {
    // DTLS is searched only when configured, with a valid record header, while TLS flag bit 1 is
    // unset, and outside monitoring.
    if (m->cfg.stun_tls_dissection && lumo_dtls_record_header_ok(v.data(), static_cast<uint32_t>(v.size()), nullptr) &&
        !(flow->tls.tls_flags & 1) && flow->state != LUMO_FLOW_MONITORING)
      dtls(m, flow, v);
  } else if (b0 >= 64 && b0 <= 79) {
    // Channel data only counts after a TURN method was seen. Its 4-byte header carries the inner
    // length at byte 2, and nesting stops at depth 1.
    if ((flow->media.stun.flags & kTurnSeen) && v.size() > 3 && depth == 0)
      dissect_view(m, flow, v.sub(4, v.be16(2)), depth + 1);
  } else if (b0 >= 128 && b0 <= 191) {
    media(m, flow, v);
  } else if (b0 >= 192 && flow->app_protocol == P_TEAMS_CALL && depth == 0) {
    // On Teams calls, the same 12-byte wrapper as in parse_view can enclose other traffic.
    if (v.u8(0) == 0xff && v.u8(1) == 0x10 && v.be16(2) + 4u == v.size()) dissect_view(m, flow, v.sub(12), depth + 1);
  }
}

int stun_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  // Callback run on each later packet of a STUN flow.
  dissect_view(m, flow, PayloadView::of_packet(m), 0);
  return keep_dissecting(m, flow);
}

// The relay framing of Telegram calls: a 24-byte header whose bytes 16..25
// are not a run of 0xFF, the length at 22.
int stun_extra_dissection_relay(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // More than 28 bytes keeps the checked run and the length field readable. An inner message whose
  // length does not match exactly is ignored.
  if (p.size() > 28) {
    bool all_ff = true;
    for (size_t i = 16; i <= 25; i++) all_ff = all_ff && p.u8(i) == 0xff;
    PayloadView inner;
    if (!all_ff && p.exact(24, p.be16(22), inner)) dissect_view(m, flow, inner, 0);
  }
  return keep_dissecting(m, flow);
}

int keep_dissecting(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  // On Telegram VoIP, a packet of 700 bytes or more that does not start with type 22 and one of
  // two versions sets the multimedia value 2.
  if (flow->app_protocol == P_TELEGRAM_VOIP && p.size() >= 700 &&
      !(p.u8(0) == 22 && (p.be16(1) == 0xfeff || p.be16(1) == 0xfefd)))
    flow->multimedia_flow_types |= 2;
  // Returns 1 to keep dissecting and 0 to stop.
  if (flow->state == LUMO_FLOW_MONITORING) return 1;
  const bool monitoring = lumo_is_monitoring_enabled(m, P_STUN) > 0;
  // With monitoring on, the last call of the budget switches the flow to monitoring instead of
  // ending it.
  if (monitoring && flow->extra_dissection && flow->extra_dissection_calls + 1 == flow->extra_dissection_budget) {
    flow->state = LUMO_FLOW_MONITORING;
    return 1;
  }
  const uint16_t app = flow->app_protocol, master = flow->master_protocol;
  // Dissection goes on until a service is named.
  if (!is_subprotocol(app)) return 1;
  if (monitoring && master != P_SRTP && master != P_DTLS) return 1;

  const lumo_config &cfg = m->cfg;
  const lumo_stun_address *a = flow->media.stun.addresses;
  // Zoom, and WhatsApp over SRTP, are not held back for the peer or other addresses; Telegram VoIP
  // waits only for the peer.
  const bool lenient = app == P_ZOOM || (app == P_WHATSAPP_CALL && master == P_SRTP);
  bool missing;
  if (app == P_TELEGRAM_VOIP) {
    missing = cfg.stun_peer_address && !a[LUMO_STUN_PEER].port;
  } else {
    missing = (cfg.stun_mapped_address && !a[LUMO_STUN_MAPPED].port) ||
              (cfg.stun_relayed_address && !a[LUMO_STUN_RELAYED].port) ||
              (cfg.stun_response_origin && !a[LUMO_STUN_RESPONSE_ORIGIN].port);
    if (!lenient)
      missing = missing || (cfg.stun_peer_address && !a[LUMO_STUN_PEER].port) ||
                (cfg.stun_other_address && !a[LUMO_STUN_OTHER].port);
  }
  // Any address the configuration wants but the flow lacks keeps dissection going. Once all are
  // present, monitoring takes over if it is on; otherwise dissection ends.
  if (missing) return 1;
  if (monitoring) {
    flow->state = LUMO_FLOW_MONITORING;
    return 1;
  }
  return 0;
}

bool ipv4_multicast_or_broadcast(const lumo_detection_module *m) {
  const uint8_t *ip = m->packet.ipv4_header;
  if (!ip) return false;
  const PayloadView h(ip, 20);
  const uint32_t dst = h.be32(16);
  return dst == 0xffffffffu || (dst >> 28) == 0xe;
}

void search_stun(lumo_detection_module *m, lumo_flow_struct *flow) {
  // Broadcast and multicast IPv4 packets rule STUN out at once.
  if (ipv4_multicast_or_broadcast(m)) return exclude(m, flow, P_STUN);
  uint16_t candidate = 0;
  uint32_t category = 0;
  if (lumo_stun_parse(m, flow, &candidate, &category) == 1) {
    const uint16_t app = flow->app_protocol;
    // The master is the existing one, else the app when it is set and not plain Telegram, else
    // STUN.
    const uint16_t master = flow->master_protocol ? flow->master_protocol
                                                  : (app && app != P_TELEGRAM ? app : P_STUN);
    return set_protocol(m, flow, candidate, master, category);
  }
  // A flow gets up to 5 payload packets before STUN is ruled out.
  if (flow->payload_packets > 5) exclude(m, flow, P_STUN);
}

}  // namespace

// Either out-pointer may be null; the packet is parsed at depth 0.
int lumo_stun_parse(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t *candidate, uint32_t *category) {
  uint16_t c = 0;
  uint32_t k = 0;
  const int r = parse_view(m, flow, PayloadView::of_packet(m), 0, c, k);
  if (candidate) *candidate = c;
  if (category) *category = k;
  return r;
}

void lumo_stun_set_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow, int kind) {
  // Runs once per flow, and not at all when nothing is left to wait for. Kind 1 picks the STUN
  // callback and 0 the relay-framed one, with the call budget taken from the configuration.
  if (flow->extra_dissection || !keep_dissecting(m, flow)) return;
  hand_over(flow, kind ? stun_extra_dissection : stun_extra_dissection_relay,
            static_cast<uint16_t>(m->cfg.stun_max_packets_extra_dissection));
}

bool lumo_stun_dtls_handover(const lumo_flow_struct *flow) { return flow->media.stun.flags & kDtlsHandover; }

// Zeroes the per-packet address record; a null record is ignored.
void lumo_stun_packet_reset(void *record) {
  if (record) memset(record, 0, LUMO_STUN_ADDRESSES * sizeof(lumo_stun_address));
}

// Unlike the STUN cache key, this key has no port, so any flow from the same client host matches.
static uint64_t initiator_key(const lumo_flow_struct *flow) {
  if (flow->flow_flags & LUMO_FLOW_IPV6) return lumo_quick_hash(flow->client_address, 16);
  return PayloadView(flow->client_address, 4).be32(0);
}

void lumo_signal_cache_add(lumo_detection_module *m, lumo_flow_struct *flow) {
  // The stored value is 1; lookups only test whether the key is present.
  if (m->lru[LUMO_LRU_SIGNAL]) lumo_lru_cache_add(m->lru[LUMO_LRU_SIGNAL], initiator_key(flow), 1, lumo_flow_time_sec(flow));
}

bool lumo_signal_cache_contains(lumo_detection_module *m, lumo_flow_struct *flow) {
  uint16_t v;
  return m->lru[LUMO_LRU_SIGNAL] &&
         lumo_lru_cache_find(m->lru[LUMO_LRU_SIGNAL], initiator_key(flow), &v, 0, lumo_flow_time_sec(flow)) == 1;
}

void lumo_stun_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("STUN", m, search_stun, kTcpOrUdp, 1, P_STUN);
}
