// TLS over TCP and DTLS over UDP: record reassembly, the walk over records and
// handshake messages, block recording, the end of dissection and the
// hand-overs from other dissectors.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "dissector.h"
#include "engine_links.h"
#include "media.h"

using namespace lumo_dissect;

namespace {

// The largest record TLS allows (2^14 plus the expansion of compression and
// protection); anything longer is not TLS.
constexpr uint32_t kMaxRecord = 16384 + 2048;
// A direction never buffers more than this while records stay unconsumed.
constexpr uint32_t kMaxBuffered = 131072;

const lumo_config &cfg(const lumo_detection_module *m) { return m->cfg; }

// Frees the data block, the spare block and the record itself, then nulls the caller's pointer, so
// later tests of flow->tls_reassembly[d] see the direction as unbuffered.
void free_buffer(lumo_tls_reassembly *&r) {
  if (!r) return;
  lumo_free(r->data);
  lumo_free(r->spare);
  lumo_free(r);
  r = nullptr;
}

// Both directions lose their buffers and their expected TCP sequence numbers; with next_seq_known
// cleared, the next segment in each direction is taken whatever its sequence number.
void free_buffers(lumo_flow_struct *flow) {
  free_buffer(flow->tls_reassembly[0]);
  free_buffer(flow->tls_reassembly[1]);
  flow->tls.next_seq[0] = flow->tls.next_seq[1] = 0;
  flow->tls.next_seq_known = 0;
}

// Appends to the direction's buffer, made on first use and grown
// geometrically: it starts at the size asked for (hint, the length of the
// record being waited for, when larger), so a buffer exists only for flows
// whose records really span packets. -1 on allocation failure or when the
// direction holds too much.
int buffer_keep(lumo_tls_reassembly *&r, const uint8_t *data, uint32_t length, uint32_t hint = 0) {
  if (!r) {
    r = static_cast<lumo_tls_reassembly *>(lumo_calloc(1, sizeof(lumo_tls_reassembly)));
    if (!r) return -1;
  }
  // The cap is tested only when the buffer must grow: held bytes plus new ones above 131072 fail.
  // Growth starts from the current size (256 at first) and doubles until it reaches the larger of
  // held+new and hint; e.g. 300 new bytes with hint 1000 go 256, 512, 1024.
  if (r->size - r->used < length) {
    if (r->used + length > kMaxBuffered) return -1;
    uint32_t size = r->size ? r->size : 256;
    const uint32_t want = r->used + length > hint ? r->used + length : hint;
    while (size < want) size *= 2;
    auto *grown = static_cast<uint8_t *>(lumo_realloc(r->data, size));
    if (!grown) return -1;
    r->data = grown;
    r->size = size;
  }
  // A zero-length append copies nothing, so a buffer just created may still have no data block.
  if (length) memcpy(r->data + r->used, data, length);
  r->used += length;
  return 0;
}

// DTLS handshake fragments, taken only at the expected offset.
int buffer_append(lumo_tls_reassembly *&r, const uint8_t *data, uint32_t length, uint32_t seq) {
  // next_seq 0 means no fragment is expected yet, so any offset is taken; a mismatch returns 0
  // like success without storing anything.
  if (r && r->next_seq != 0 && r->next_seq != seq) return 0;  // out of order: dropped
  if (buffer_keep(r, data, length) < 0) return -1;
  // next_seq becomes the offset just past the stored bytes, where the next fragment must start.
  r->next_seq = seq + length;
  return 0;
}

// Drops the first n bytes and shifts the rest to the front; n must not exceed used, and the walks
// pass only positions inside the held data.
void consume(lumo_tls_reassembly *r, uint32_t n) {
  memmove(r->data, r->data + n, r->used - n);
  r->used -= n;
}

// The configured block count clamped to 0..255; zero or negative turns block recording off, which
// also changes how stop_test decides.
uint32_t max_blocks(const lumo_detection_module *m) {
  int k = cfg(m).tls_max_num_blocks_to_analyze;
  return k > 0 ? static_cast<uint32_t>(k > 255 ? 255 : k) : 0;
}

// One entry per call, TCP only, in an array of k entries allocated on first use; once k are held
// further calls do nothing. Length is capped at 32767 and negated for packets of direction 1, so
// 40000 bytes from that side is stored as -32767. time is the gap in milliseconds since the
// previous block, capped at 65535 and 0 for the first.
void record_block(lumo_detection_module *m, lumo_flow_struct *flow, uint8_t content, uint8_t handshake,
                  uint32_t length) {
  const uint32_t k = max_blocks(m);
  if (!m->packet.tcp_header || k == 0) return;
  lumo_tls_flow_state &t = flow->tls;
  if (!t.blocks) {
    t.blocks = lumo_malloc(k * sizeof(lumo_tls_block));
    if (!t.blocks) return;
  }
  if (t.num_blocks >= k) return;
  auto *b = static_cast<lumo_tls_block *>(t.blocks) + t.num_blocks++;
  b->type = lumo_tls_block_type_index(content, handshake);
  int32_t len = static_cast<int32_t>(length > 32767 ? 32767 : length);
  b->length = static_cast<int16_t>(packet_direction(m) ? -len : len);
  b->flags = 1;
  uint64_t now = m->packet.time_ms;
  uint64_t gap = t.last_block_time ? now - t.last_block_time : 0;
  b->time = static_cast<uint16_t>(gap > 65535 ? 65535 : gap);
  t.last_block_time = now;
}

// Side 1 takes the packet's destination (the server for a client hello) and side 0 its source (the
// server for a server hello), the same server-end key parse_x509 stores. Only with
// subclassification on, no master protocol yet and a cache present; a hit classifies with cache
// confidence and clears the numeric-IP-host risk.
void cert_cache_lookup(lumo_detection_module *m, lumo_flow_struct *flow, int side) {
  lumo_lru_cache *cache = m->lru[LUMO_LRU_TLS_CERT];
  if (!cfg(m).tls_subclassification || flow->master_protocol || !cache) return;
  uint16_t id;
  if (!lumo_lru_cache_find(cache, lumo_tls_cert_cache_key(m, side), &id, 0, lumo_flow_time_sec(flow))) return;
  classify_with_category(m, flow, id, lumo_tls_protocol_by_port(m, flow), LUMO_CONFIDENCE_DPI_CACHE);
  lumo_check_anydesk_risk(m, flow, id);
  lumo_unset_risk(m, flow, R_NUMERIC_IP_HOST);
}

// Dispatches on the handshake type at payload[0] (1 client hello, 2 server hello, 11 certificate),
// the payload already pointed at one message. In hello_state, 0x01 marks the client hello, 0x08
// the server hello and 0x02 holds the client's packet direction; tls_flags bit 0x01 is what lets
// stop_test and final_checks end the dissection.
void process_handshake(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_tls_flow_state &t = flow->tls;
  const int d = packet_direction(m);
  const bool dtls = lumo_tls_dtls_mode(m, flow);
  switch (m->packet.payload_length ? m->packet.payload[0] : 0) {
    case 1: {
      const lumo_flow_tcp_area &tcp = flow->l4.tcp;
      // Slow-request risk, set once, for a TCP client hello arriving over 3000 ms after the first
      // ACK; a first ACK at 1000 ms and a hello at 5500 ms report 4.5 sec.
      if (flow->l4_protocol == 6 && tcp.first_ack_time_ms && m->packet.time_ms > tcp.first_ack_time_ms + 3000 &&
          !lumo_flow_risk_is_set(flow, R_SLOW_DOS))
        set_risk_fmt(m, flow, R_SLOW_DOS, 64, "Slow TLS Request: %.1f sec",
                     static_cast<double>(m->packet.time_ms - tcp.first_ack_time_ms) / 1000.0);
      // The direction bit is cleared first and set to this packet's direction, since the client
      // sent this message.
      t.hello_state = static_cast<uint8_t>((t.hello_state & ~0x02) | 0x01 | d << 1);
      lumo_tls_process_hello(m, flow, 0);
      lumo_tls_mark_detected(m, flow);
      cert_cache_lookup(m, flow, 1);
      break;
    }
    case 2:
      // Here the client is the other direction, hence !d.
      t.hello_state = static_cast<uint8_t>((t.hello_state & ~0x02) | 0x08 | (!d) << 1);
      lumo_tls_process_hello(m, flow, 0);
      lumo_tls_mark_detected(m, flow);
      // After lumo_tls_process_hello has run, a t.version of 0xFEFC in DTLS, or above 0x0303 in
      // TLS, sets bit 0x01 at once.
      if ((dtls && t.version == 0xFEFC) || (!dtls && t.version > 0x0303))
        t.tls_flags |= 0x01;
      cert_cache_lookup(m, flow, 0);
      break;
    case 11:
      // A certificate counts only after either hello; it is parsed only when it comes from the
      // direction opposite the client's, but bit 0x01 is set either way.
      if (t.hello_state & 0x09) {
        if (d != ((t.hello_state >> 1) & 1)) lumo_tls_process_certificate(m, flow);
        t.tls_flags |= 0x01;
      }
      break;
    default:
      break;
  }
}

// True when any metadata option is on; stop_test then keeps a classified flow in dissection
// instead of ending it.
bool metadata_knobs_on(const lumo_detection_module *m) {
  const lumo_config &c = cfg(m);
  return c.tls_alpn_negotiated || c.tls_cipher || c.tls_sha1_fingerprint || c.tls_cert_server_names ||
         c.tls_cert_validity || c.tls_cert_issuer || c.tls_cert_subject || c.tls_browser || c.tls_ja3s_fingerprint;
}

// Each end of dissection passes here: the JA4 rules run and the extra-dissection callback is
// removed; 0 tells the caller to stop.
int finish(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_tls_check_ja4(m, flow);
  flow->extra_dissection = nullptr;
  return 0;
}

// The overrides need bit 0x01 and both hellos (0x09), otherwise the flow just finishes. Ookla
// needs bit 0 of its option, server port 8080 and a cache hit; PowerShell needs server port 5986
// and no advertised ALPN; both need exactly TLS with no master protocol.
int final_checks(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_tls_flow_state &t = flow->tls;
  if (!(t.tls_flags & 1) || (t.hello_state & 0x09) != 0x09) return finish(m, flow);
  const bool exactly_tls = flow->app_protocol == P_TLS && flow->master_protocol == 0;
  const uint16_t server_port = ntohs(flow->server_port);
  if ((cfg(m).ookla_aggressiveness & 1) && exactly_tls && server_port == 8080 && lumo_ookla_cache_lookup(m, flow)) {
    lumo_set_detected_protocol(m, flow, P_OOKLA, P_TLS, LUMO_CONFIDENCE_DPI_AGGRESSIVE);
    return finish(m, flow);
  }
  if (cfg(m).powershell_aggressiveness && exactly_tls && server_port == 5986 && !t.advertised_alpns &&
      !lumo_flow_ip_proto_usable(flow)) {
    lumo_set_detected_protocol(m, flow, P_POWERSHELL, P_TLS, LUMO_CONFIDENCE_DPI_AGGRESSIVE);
    return finish(m, flow);
  }
  if ((cfg(m).tls_heuristics & 0x02) && !(t.tls_flags & 0x08) && !lumo_flow_ip_proto_usable(flow)) {
    lumo_tls_obfuscation_heuristic_start(m, flow);
    return 1;
  }
  return finish(m, flow);
}

// 1 keeps the flow in extra dissection; otherwise the result of final_checks or finish is
// returned. With block recording on nothing else matters: the flow stays until exactly k blocks
// are held, a count record_block never exceeds.
int stop_test(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_tls_flow_state &t = flow->tls;
  if (uint32_t k = max_blocks(m)) return t.num_blocks != k ? 1 : final_checks(m, flow);
  // appdata_seen is set per direction by change-cipher-spec and application-data records.
  const bool a = t.tls_flags & 1, c = t.hello_state & 1, s = t.hello_state & 8;
  const int client = (t.hello_state >> 1) & 1;
  const bool both = t.appdata_seen[0] && t.appdata_seen[1];
  if ((a && c) || (a && both)) return final_checks(m, flow);
  // Without bit 0x01, data in both directions, or a client hello plus data from the server's
  // direction, ends the flow without the overrides of final_checks.
  if (!a && (both || (c && t.appdata_seen[!client]))) return finish(m, flow);
  // Bit 0x20 is the flag the TCP walk keeps for alerts other than two-byte warnings.
  if ((s && t.appdata_seen[client]) || (t.tls_flags & 0x20)) return final_checks(m, flow);
  // From here a flow with no master protocol, or with any metadata option on, waits; with
  // heuristics off it goes to final_checks, otherwise it waits only while the IP protocol is not
  // usable.
  if (!flow->master_protocol) return 1;
  if (metadata_knobs_on(m)) return 1;
  if (cfg(m).tls_heuristics == 0) return final_checks(m, flow);
  if (!lumo_flow_ip_proto_usable(flow)) return 1;
  return final_checks(m, flow);
}

// Points the packet payload at a message for the hello and certificate
// parsers and puts it back afterwards.
struct PayloadSwap {
  lumo_packet_struct &pkt;
  const uint8_t *payload;
  uint16_t length;
  // The length field is 16 bits, so longer messages are cut to 65535; the destructor restores the
  // packet's own payload, so each swap is scoped to one parser call.
  PayloadSwap(lumo_packet_struct &p, const uint8_t *data, uint32_t n)
      : pkt(p), payload(p.payload), length(p.payload_length) {
    pkt.payload = data;
    pkt.payload_length = static_cast<uint16_t>(n > 65535 ? 65535 : n);
  }
  ~PayloadSwap() {
    pkt.payload = payload;
    pkt.payload_length = length;
  }
};

// Records are read straight from the packet while nothing is pending; only
// the start of a record that continues in a later segment is copied.
int tcp_record_walk(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_packet_struct &pkt = m->packet;
  // Empty or retransmitted segments return 1 and change no state.
  if (!pkt.tcp_header) return 0;
  if (!pkt.payload_length || pkt.is_retransmission) return 1;
  lumo_tls_flow_state &t = flow->tls;
  const int d = packet_direction(m);
  const bool from_client = lumo_packet_from_client(m, flow);
  // The sequence number is bytes 4 to 7 of the TCP header.
  const uint32_t seq = PayloadView(pkt.tcp_header, 20).be32(4);
  // Segments are taken in order only: one that does not start where the
  // last one ended is dropped.
  if ((t.next_seq_known & (1u << d)) && t.next_seq[d] != seq) return stop_test(m, flow);
  // The first segment of a direction only sets the expected number; later ones must match it.
  t.next_seq[d] = seq + pkt.payload_length;
  t.next_seq_known |= static_cast<uint8_t>(1u << d);
  // With bytes pending, the segment is appended and the walk reads the buffer from its start; a
  // failed append ends with 0 and keeps what was held.
  lumo_tls_reassembly *buf = flow->tls_reassembly[d];
  const bool buffered = buf && buf->used;
  if (buffered && buffer_keep(flow->tls_reassembly[d], pkt.payload, pkt.payload_length) < 0) return 0;
  // buf->data is read only after the append, which may have moved it.
  buf = flow->tls_reassembly[d];
  const uint8_t *data = buffered ? buf->data : pkt.payload;
  const uint32_t avail = buffered ? buf->used : pkt.payload_length;
  uint32_t pos = 0;

  // A record header is 5 bytes: type, two version bytes, two length bytes.
  while (avail - pos > 4) {
    PayloadView rec(data + pos, avail - pos);
    const uint8_t content = rec.u8(0);
    // A type outside 20..26, a major version other than 3 or a length over kMaxRecord (18433, say)
    // means the data is not TLS, and the flow finishes.
    if (content < 20 || content > 26 || rec.u8(1) != 3) return finish(m, flow);
    const uint32_t len = rec.be16(3);
    if (len > kMaxRecord) return finish(m, flow);
    const uint32_t total = len + 5;
    // A record that does not fit stops the walk with pos at its start, for the code after the loop
    // to keep.
    if (avail - pos < total) break;
    // last: this record ends the data exactly, the only case in which alerts and application data
    // mark the flow detected.
    const bool last = avail - pos == total;

    if (content == 22) {
      // Only a body of at least 4 bytes, one message header, is walked.
      if (total > 8) {
        for (uint32_t off = 5;;) {
          // After this side's change-cipher-spec the contents are protected, so the whole record
          // becomes one block with handshake type 0 and is not parsed.
          const bool ccs_seen = from_client ? (t.tls_flags & 0x02) : (t.tls_flags & 0x04);
          if (ccs_seen) {
            record_block(m, flow, 22, 0, len);
            break;
          }
          const uint32_t msg = rec.be24(off + 1);
          // The 24-bit length's high byte must be 0 and the message must fit the record: at off 5
          // a 100-byte message needs a total of at least 109. Otherwise the record is dropped from
          // the buffer and the flow finishes.
          if (msg > total || rec.u8(off + 1) != 0 || off + 4 + msg > total) {
            if (buffered) consume(buf, pos + total);
            return finish(m, flow);
          }
          record_block(m, flow, 22, rec.u8(off), msg);
          {
            // The parser sees the message with its 4-byte header.
            PayloadSwap swap(pkt, rec.data() + off, msg + 4);
            process_handshake(m, flow);
          }
          // The hand-over callers may have freed the buffers.
          if (buffered && !flow->tls_reassembly[d]) return 0;
          // The by-port guess is taken only while none is set.
          if (!flow->port_guess) flow->port_guess = lumo_tls_protocol_by_port(m, flow);
          off += 4 + msg;
          // Fewer than 4 bytes left cannot hold another header and are ignored.
          if (total - off < 4) break;
        }
      }
    } else {
      record_block(m, flow, content, 0, len);
      // A one-byte change-cipher-spec sets 0x02 for the client or 0x04 for the server, so later
      // handshake records from that side are recorded unparsed.
      if (content == 20 && len == 1) {
        t.tls_flags |= from_client ? 0x02 : 0x04;
        lumo_tls_mark_detected(m, flow);
        t.appdata_seen[d] = 1;
        // Without block recording nothing after the change-cipher-spec is walked in this call.
        if (max_blocks(m) == 0) {
          // This record stays for the next walk, as the stop test may.
          if (!buffered && buffer_keep(flow->tls_reassembly[d], data + pos, avail - pos) < 0) return 0;
          if (buffered) consume(buf, pos);
          return stop_test(m, flow);
        }
      } else if (content == 21) {
        // Every alert sets 0x20; a two-byte alert at level 2 adds the fatal-alert risk, and one at
        // level 1 clears the flag again.
        t.tls_flags |= 0x20;
        if (len == 2) {
          if (rec.u8(5) == 2) lumo_set_risk(m, flow, R_TLS_FATAL_ALERT, "Found fatal TLS alert");
          else if (rec.u8(5) == 1) t.tls_flags &= ~0x20;
        }
        if (last) lumo_tls_mark_detected(m, flow);
      } else if (content == 23) {
        // Application data of up to 16383 bytes is enough to take the port guess; data seen from
        // both directions sets bit 0x01.
        if (len <= 16383 && !flow->port_guess) flow->port_guess = lumo_tls_protocol_by_port(m, flow);
        if (last) lumo_tls_mark_detected(m, flow);
        t.appdata_seen[d] = 1;
        if (t.appdata_seen[!d]) t.tls_flags |= 0x01;
      }
    }
    pos += total;
  }
  // Buffered: the walked records are dropped, leaving any partial one at the front.
  if (buffered) {
    consume(buf, pos);
  } else if (pos < avail) {
    // A record continues in the next segment: room for all of it at once.
    const PayloadView rest(data + pos, avail - pos);
    // The hint is the partial record's full length when its header is complete: 1000 bytes of a
    // 5005-byte record grow the buffer 256, 512 and on to 8192 in one call. With under 5 bytes the
    // hint is 0 and only those bytes fit.
    const uint32_t record = rest.size() >= 5 ? rest.be16(3) + 5u : 0;
    if (buffer_keep(flow->tls_reassembly[d], data + pos, avail - pos, record) < 0) return 0;
  }
  return stop_test(m, flow);
}

// Walks DTLS records with 13-byte headers; 1 keeps the flow in dissection and 0 ends it, and
// unlike the TCP walk it does not call finish.
int dtls_record_walk(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_packet_struct &pkt = m->packet;
  lumo_tls_flow_state &t = flow->tls;
  const uint32_t n = pkt.payload_length;
  // An empty payload waits until bit 0x01 is set; 13 bytes or fewer hold no record body and end
  // the walk.
  if (n == 0) return (t.tls_flags & 1) ? 0 : 1;
  if (n <= 13) return 0;
  const uint8_t *base = pkt.payload;
  const PayloadView p(base, n);
  const int d = packet_direction(m);
  uint32_t off = 0;
  uint16_t rlen;
  // Records are walked while lumo_dtls_record_header_ok accepts one; the body starts after the
  // 13-byte header.
  while (off < n && lumo_dtls_record_header_ok(base + off, n - off, &rlen)) {
    const uint8_t content = p.u8(off);
    const PayloadView body = p.sub(off + 13, rlen);
    if (content == 22) {
      if (rlen > 24) {
        // g is the whole handshake message: its 24-bit length at body byte 1 plus the 12-byte DTLS
        // handshake header. A record of exactly g bytes is one unfragmented message; a longer one
        // ends the walk.
        const uint32_t g = body.be24(1) + 12;
        if (rlen == g) {
          PayloadSwap swap(pkt, body.data(), rlen);
          process_handshake(m, flow);
        } else if (rlen > g) {
          return 0;
        } else {
          // A fragment: offset at body byte 6, length at byte 9; the record must hold the 12-byte
          // header plus the fragment.
          const uint32_t frag_off = body.be24(6), frag_len = body.be24(9);
          if (rlen < frag_len + 12) return 0;
          lumo_tls_reassembly *&r = flow->tls_reassembly[d];
          // Fragments are only taken in order, starting at offset 0.
          if (frag_off == 0) {
            // A message starts again: the buffer is reused.
            if (r) r->used = r->next_seq = 0;
            // The buffer holds the header and first fragment, and next_seq becomes rlen: a
            // 1012-byte record carrying 1000 bytes sets 1012, which a fragment at offset 1000
            // matches as 1000 + 12.
            if (buffer_append(r, body.data(), rlen, 0) < 0) return 0;
          } else if (r && r->used && r->next_seq == frag_off + 12) {
            // Only the fragment's own bytes are added, past its header; a fragment at any other
            // offset is ignored.
            if (buffer_append(r, body.data() + 12, frag_len, frag_off + 12) < 0) return 0;
          }
          // Once next_seq reaches g the message is whole and parsed from the buffer, which is then
          // emptied for the next message if the parse left it in place.
          if (r && r->used && r->next_seq == g) {
            {
              PayloadSwap swap(pkt, r->data, g);
              process_handshake(m, flow);
            }
            if (flow->tls_reassembly[d]) flow->tls_reassembly[d]->used = flow->tls_reassembly[d]->next_seq = 0;
          }
        }
      }
    } else if (content == 20) {
      // A change-cipher-spec sets bit 0x01 and ends the walk, as does an application-data record
      // (type 23, the only one left), which also classifies the flow as DTLS.
      t.tls_flags |= 1;
      return 0;
    } else if (content == 21) {
      // Only a two-byte alert at level 2 is reported as fatal.
      if (rlen == 2 && body.u8(0) == 2) lumo_set_risk(m, flow, R_TLS_FATAL_ALERT, "Found fatal TLS alert");
    } else {
      classify_with_category(m, flow, P_DTLS, 0);
      t.tls_flags |= 1;
      return 0;
    }
    // Next record: header plus body.
    off += 13u + rlen;
  }
  // Bytes that do not form a valid record end the walk; a fully walked payload waits until bit
  // 0x01.
  if (off < n) return 0;
  return (t.tls_flags & 1) ? 0 : 1;
}

// An active heuristic takes every packet; otherwise the record walk runs and any nonzero result
// keeps the flow waiting.
void search_tls_internal(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_tls_flow_state &t = flow->tls;
  if (t.heuristic_state) {
    tls_obfuscated_heur_search_again(m, flow);
    return;
  }
  int r = lumo_tls_dtls_mode(m, flow) ? dtls_record_walk(m, flow) : tcp_record_walk(m, flow);
  if (r) return;
  // A walk result of 0 starts the heuristic (heuristic bit 0x01, no STUN hand-over, no switch
  // 0x08, UDP or past the TCP handshake, IP protocol not usable) or else excludes TLS; a failed
  // allocation also falls to the exclusion.
  if ((cfg(m).tls_heuristics & 1) && !lumo_stun_dtls_handover(flow) && !(t.tls_flags & 0x08) &&
      (flow->l4_protocol == 17 || lumo_flow_past_tcp_handshake(flow)) && !lumo_flow_ip_proto_usable(flow)) {
    t.heuristic_state = lumo_tls_heuristic_alloc();
    if (t.heuristic_state) {
      tls_obfuscated_heur_search_again(m, flow);
      return;
    }
  }
  exclude(m, flow, P_TLS);
}

void search_tls_wrapper(lumo_detection_module *m, lumo_flow_struct *flow) { search_tls_internal(m, flow); }

}  // namespace

// DTLS over UDP, or records STUN hands over from its own flow (also over TCP).
bool lumo_tls_dtls_mode(lumo_detection_module *m, lumo_flow_struct *flow) {
  return m->packet.udp_header != nullptr || lumo_stun_dtls_handover(flow);
}

// destination_side picks bytes 2-3 of the L4 header and the IPv4 destination at 16 (IPv6 at 24),
// else the source port and the address at 12 (IPv6 at 8). IPv4 keys hold the address in the high
// 32 bits and the port in the low 16, both in network order as copied; IPv6 hashes the address and
// shifts it by 16; with no IP header the key is the port alone.
uint64_t lumo_tls_cert_cache_key(lumo_detection_module *m, int destination_side) {
  const lumo_packet_struct &pkt = m->packet;
  const uint8_t *l4 = pkt.tcp_header ? pkt.tcp_header : pkt.udp_header;
  uint16_t port = 0;
  if (l4) memcpy(&port, l4 + (destination_side ? 2 : 0), 2);
  if (pkt.ipv4_header) {
    uint32_t addr;
    memcpy(&addr, pkt.ipv4_header + (destination_side ? 16 : 12), 4);
    return static_cast<uint64_t>(addr) << 32 | port;
  }
  if (pkt.ipv6_header) return lumo_quick_hash(pkt.ipv6_header + (destination_side ? 24 : 8), 16) << 16 | port;
  return port;
}

// RDP flows are marked RDP over TLS and return at once; other unclassified flows take the protocol
// by port. The first call installs the extra-dissection callback with 4k+12 (TCP) or 4k+20 (DTLS)
// as its count, k being the raw option rather than max_blocks: k = 10 gives 52 or 60.
void lumo_tls_mark_detected(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->app_protocol == P_RDP) {
    lumo_set_detected_protocol(m, flow, P_RDP, P_TLS, LUMO_CONFIDENCE_DPI);
    return;
  }
  if (!flow->app_protocol) classify(m, flow, lumo_tls_protocol_by_port(m, flow));
  if (!flow->extra_dissection) {
    const uint16_t k = static_cast<uint16_t>(cfg(m).tls_max_num_blocks_to_analyze);
    if (m->packet.tcp_header)
      hand_over(flow, lumo_tls_tcp_extra_dissection, static_cast<uint16_t>(4 * k + 12));
    else
      hand_over(flow, lumo_dtls_extra_dissection, static_cast<uint16_t>(4 * k + 20));
  }
}

void lumo_tls_check_ja4(lumo_detection_module *m, lumo_flow_struct *flow) {
  const char *ja4 = flow->tls.ja4;
  // Only a full 36-character JA4 is matched. A 0 return from either lookup is taken as found: a
  // custom rule gives its objects and id to the block matcher, and a nonzero protocol is set with
  // the by-port master; a malicious entry sets the risk with the JA4 as text.
  if (strlen(ja4) != 36) return;
  uint64_t id = 0;
  lumo_str_hash_list *objects = nullptr;
  if (m->ja4_rules && lumo_str_hash_find_entry(m->ja4_rules, ja4, 36, &id, &objects) == 0) {
    uint16_t proto = match_tls_blocks_protocol(m, flow, objects, static_cast<uint16_t>(id));
    if (proto)
      lumo_set_detected_protocol(m, flow, proto, lumo_tls_protocol_by_port(m, flow), LUMO_CONFIDENCE_CUSTOM_RULE);
  }
  uint64_t v;
  if (m->malicious_ja4 && lumo_str_hash_find(m->malicious_ja4, ja4, 36, &v) == 0)
    lumo_set_risk(m, flow, R_MALICIOUS_FINGERPRINT, ja4);
}

// The flow's TLS state as the engine's flow fingerprint reads it: the client
// application fingerprint, the recorded blocks, the certificate digest (once
// computed) and JA3S. Called after classification, so the TLS-family
// protocol by port is the flow's own pair.
bool lumo_flow_fp_inputs_of(const lumo_flow_struct *flow, lumo_flow_fp_inputs *in) {
  if (!flow || !in) return false;
  const lumo_tls_flow_state &t = flow->tls;
  // Nothing to report without a hello or a recorded block; otherwise all fields start zeroed, and
  // the certificate digest is given only once bit 0x10 is set.
  if (!(t.hello_state & 0x09) && !t.num_blocks) return false;
  *in = {};
  in->client_fingerprint = t.client_app_fingerprint;
  if (t.blocks) {
    in->blocks = static_cast<const lumo_tls_block *>(t.blocks);
    in->num_blocks = t.num_blocks;
  }
  if (t.hello_state & 0x10) in->cert_sha1 = t.sha1_fingerprint;
  in->ja3s = t.ja3s;
  // The master protocol, or the application protocol when there is none.
  in->tls_master = flow->master_protocol ? flow->master_protocol : flow->app_protocol;
  return true;
}

void lumo_tls_dissector_init(lumo_detection_module *m) {
  // One search callback for both protocols: TCP or UDP, with payload, no retransmissions, IPv4 or
  // IPv6.
  lumo_register_dissector("(D)TLS", m, search_tls_wrapper,
                          LUMO_SEL_TCP_OR_UDP | LUMO_SEL_PAYLOAD | LUMO_SEL_NO_RETRANSMISSION | LUMO_SEL_IPV4_OR_IPV6, 2,
                          P_TLS, P_DTLS);
}

extern "C" {

// The callback installed by lumo_tls_mark_detected and lumo_tls_switch_extra_dissection: an
// allocated heuristic takes over, otherwise the walk's result is returned.
LUMO_API int lumo_tls_tcp_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!m || !flow) return 0;
  if (flow->tls.heuristic_state) return tls_obfuscated_heur_search_again(m, flow);
  return tcp_record_walk(m, flow);
}

LUMO_API int lumo_dtls_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!m || !flow) return 0;
  if (flow->tls.heuristic_state) return tls_obfuscated_heur_search_again(m, flow);
  return dtls_record_walk(m, flow);
}

// A record passes only with type 20..23, one of the four listed versions, a nonzero length and
// header plus body within remaining: with 50 bytes, length 37 passes and 38 fails. The length is
// written only on success.
LUMO_API int lumo_dtls_record_header_ok(const uint8_t *record, uint32_t remaining, uint16_t *record_length) {
  if (!record || remaining <= 13) return 0;
  const PayloadView r(record, remaining);
  const uint8_t content = r.u8(0);
  const uint16_t version = r.be16(1);
  if (content < 20 || content > 23) return 0;
  if (version != 0xFEFF && version != 0xFEFD && version != 0xFEFC && version != 0x0100) return 0;
  const uint16_t len = r.be16(11);
  if (len == 0 || static_cast<uint32_t>(len) + 12 >= remaining) return 0;
  if (record_length) *record_length = len;
  return 1;
}

// Buffers and expected sequence numbers go, 0x08 keeps both heuristics off from now on, and the
// callback is installed again whether or not one was set.
LUMO_API void lumo_tls_switch_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!m || !flow) return;
  free_buffers(flow);
  flow->tls.tls_flags |= 0x08;
  const uint16_t k = static_cast<uint16_t>(cfg(m).tls_max_num_blocks_to_analyze);
  if (m->packet.tcp_header)
    hand_over(flow, lumo_tls_tcp_extra_dissection, static_cast<uint16_t>(4 * k + 12));
  else
    hand_over(flow, lumo_dtls_extra_dissection, static_cast<uint16_t>(4 * k + 20));
}

// With reset, buffers, expected sequence numbers and the heuristic state are dropped before the
// normal search runs.
LUMO_API void lumo_tls_reset_and_search(lumo_detection_module *m, lumo_flow_struct *flow, int reset) {
  if (!m || !flow) return;
  if (reset) {
    free_buffers(flow);
    lumo_free(flow->tls.heuristic_state);
    flow->tls.heuristic_state = nullptr;
  }
  search_tls_internal(m, flow);
}

}  // extern "C"
