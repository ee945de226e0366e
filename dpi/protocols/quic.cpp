// QUIC over UDP: the client Initial is decrypted with keys derived from its
// destination connection id, its CRYPTO frames are reassembled and the
// ClientHello goes to the TLS hello parser; gQUIC CHLO messages are read in
// clear. Without an Initial, 0-RTT, short-header and REJ packets tell.
#include <gcrypt.h>

#include <cstring>
#include <memory>

#include "dissector.h"
#include "engine_links.h"
#include "quic_crypto.h"
#include "rtp.h"

using namespace lumo_dissect;

namespace {

// kV1 and kV2 are compared against the version field read big-endian from the packet.
constexpr uint32_t kV1 = 0x00000001;
constexpr uint32_t kV2 = 0x6B3343CF;
// Size of the per-flow CRYPTO reassembly buffer. Any fragment whose offset plus length exceeds it
// is refused.
constexpr uint32_t kCryptoSize = 4096;
constexpr uint8_t kCryptoPending = 0x01;  // quic_flags: CRYPTO reassembly under way

// The Initial salts, in the order of Salt.
const uint8_t kSalts[][20] = {
    {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
     0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
    {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
     0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
    {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
     0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99},
    {0xc3, 0xee, 0xf7, 0x12, 0xc7, 0x2e, 0xbb, 0x5a, 0x11, 0xa7,
     0xd2, 0x43, 0x2b, 0xb4, 0x63, 0x65, 0xbe, 0xf9, 0xf5, 0x02},
    {0x7f, 0xbc, 0xdb, 0x0e, 0x7c, 0x66, 0xbb, 0xe9, 0x19, 0x3a,
     0x96, 0xcd, 0x21, 0x51, 0x9e, 0xbd, 0x7a, 0x02, 0x64, 0x4a},
    {0x50, 0x45, 0x74, 0xef, 0xd0, 0x66, 0xfe, 0x2f, 0x9d, 0x94,
     0x5c, 0xfc, 0xdb, 0xd3, 0xa7, 0xf0, 0xd3, 0xb5, 0x6b, 0x45},
    {0x7f, 0xf5, 0x79, 0xe5, 0xac, 0xd0, 0x72, 0x91, 0x55, 0x80,
     0x30, 0x4c, 0x43, 0xa2, 0x36, 0x7c, 0x60, 0x48, 0x83, 0x10},
    {0x7a, 0x4e, 0xde, 0xf4, 0xe7, 0xcc, 0xee, 0x5f, 0xa4, 0x50,
     0x6c, 0x19, 0x12, 0x4f, 0xc8, 0xcc, 0xda, 0x6e, 0x03, 0x3d},
};
// Indexes kSalts; the static_assert keeps the enum and the table the same length.
enum Salt { kSaltV1, kSaltV2, kSaltDraft29, kSaltDraft23, kSaltDraft22, kSaltQ050, kSaltT050, kSaltT051, kSaltCount };
static_assert(sizeof(kSalts) / sizeof(kSalts[0]) == kSaltCount);

bool is_q0(uint32_t v) { return (v >> 16) == 0x5130; }  // "Q0"
constexpr uint32_t kQ046 = 0x51303436, kQ050 = 0x51303530, kT050 = 0x54303530, kT051 = 0x54303531;

// The order of the tests matters because the draft ranges overlap. Draft 34 gets the V1 salt,
// draft 40 the V2 salt, draft 30 the draft-29 salt (it fails the first two tests) and draft 25 the
// draft-23 salt. Any version matched by no test falls back to kSaltV2.
Salt salt_of(uint32_t v) {
  if (v == kV1 || (quic_is_draft(v) && (v & 0xff) >= 33 && (v & 0xff) <= 34)) return kSaltV1;
  if (v == kV2 || (quic_is_draft(v) && (v & 0xff) >= 35)) return kSaltV2;
  if (quic_is_draft(v) && (v & 0xff) >= 29) return kSaltDraft29;
  if ((quic_is_draft(v) && (v & 0xff) >= 23) || v == 0xFACEB002 || v == 0xFACEB00E) return kSaltDraft23;
  if (quic_is_draft(v) || v == 0xFACEB001) return kSaltDraft22;
  if (v == kQ050) return kSaltQ050;
  if (v == kT050) return kSaltT050;
  if (v == kT051) return kSaltT051;
  return kSaltV2;
}

// Only the listed families use the "quic " labels. Every other version, kV2 and drafts above 34
// among them, gets the "quicv2 " labels.
bool v2_labels(uint32_t v) {
  if (v == kV1 || (quic_is_draft(v) && (v & 0xff) <= 34) || is_q0(v) || quic_is_t05(v) || quic_is_mvfst(v))
    return false;
  return true;
}

// IETF-style versions: IETF long-header layout and the TLS ClientHello.
bool ietf_style(uint32_t v) { return lumo_quic_is_ietf_version(v) || (is_q0(v) && lumo_quic_gquic_number(v) >= 50); }

// Reads a varint at off; false when its bytes are not all there.
bool varint_at(const PayloadView &p, size_t off, uint64_t &value, size_t &length) {
  if (!p.has(off, 1)) return false;
  // The first byte alone gives the varint's full length. Checking that byte first, then the whole
  // length, keeps lumo_quic_varint inside the payload.
  length = 1 + lumo_quic_varint_extra_len(p.u8(off));
  if (!p.has(off, length)) return false;
  lumo_quic_varint(p.data() + off, &value);
  return true;
}

bool is_initial(const PayloadView &p, uint32_t &version) {
  const uint8_t b0 = p.u8(0);
  const uint8_t type = (b0 >> 4) & 3;
  // A long header carries the version at bytes 1 to 4. A gQUIC public header with flag bits 0x09
  // set and 0x40 clear carries it at offset 9. Any other first byte cannot be an Initial.
  if (b0 & 0x80) {
    version = p.be32(1);
  } else if ((b0 & 0x09) == 0x09 && !(b0 & 0x40)) {
    version = p.be32(9);
  } else {
    return false;
  }
  bool initial = false;
  const int gq = lumo_quic_gquic_number(version);
  // Each version family has its own rule for which long-header type, taken from bits 4 and 5 of
  // byte 0, marks an Initial. Versions that no branch matches are rejected.
  if (version == kV1 || quic_is_draft(version) || quic_is_mvfst(version))
    initial = (b0 & 0x80) && type == 0;
  else if (quic_is_grease(version))
    initial = (b0 & 0x80) && (b0 & 0x40) && type == 0;
  else if (version == kV2)
    initial = (b0 & 0x80) && type == 1;
  else if (quic_is_t05(version) || (is_q0(version) && gq >= 50 && version != kQ050))
    initial = true;
  else if (version == kQ050)
    initial = type == 0;
  else if (version == kQ046)
    initial = (b0 & 0x03) == 0x03 && type == 0;
  else if (gq >= 1 && gq <= 43)
    initial = (b0 & 0x08) && type == 0;
  if (!initial) return false;
  if (ietf_style(version)) {
    // Both connection-id lengths must be at most 20. For example, a dcid length of 8 puts the scid
    // length byte at offset 14.
    const uint8_t dcid = p.u8(5);
    if (dcid > 20 || p.u8(6 + dcid) > 20) return false;
  }
  return true;
}

// The salts as HMAC keys, their padded blocks absorbed once per process.
const HmacSha256 &salt_key(Salt salt) {
  // A function-local static is built once, on first use, even with several threads. Each salt's
  // HMAC key is therefore prepared only once.
  static const struct Keys {
    HmacSha256 key[kSaltCount];
    Keys() {
      for (int i = 0; i < kSaltCount; i++) key[i] = HmacSha256(kSalts[i], 20);
    }
  } keys;
  return keys.key[salt];
}

// RFC 9001 5.2: HKDF-Extract with the version's salt, then the client
// secret, and from it (one HMAC key for the three) the key, IV and header
// protection key.
bool derive_keys(lumo_quic_flow_state &q, uint32_t version) {
  uint8_t initial[32], client[32];
  // HKDF-Extract is an HMAC keyed by the salt over the destination connection id stored from the
  // first Initial.
  salt_key(salt_of(version)).sign({{q.dcid, q.dcid_len}}, initial);
  if (!hkdf_expand_label(HmacSha256(initial, 32), "client in", client, 32)) return false;
  const bool v2 = v2_labels(version);
  const HmacSha256 secret(client, 32);
  // All three expansions reuse the one HMAC object built from the client secret.
  if (!hkdf_expand_label(secret, v2 ? "quicv2 key" : "quic key", q.key, 16) ||
      !hkdf_expand_label(secret, v2 ? "quicv2 iv" : "quic iv", q.iv, 12) ||
      !hkdf_expand_label(secret, v2 ? "quicv2 hp" : "quic hp", q.hp, 16))
    return false;
  // Later Initials of the flow skip derivation until accept_initial clears this flag on a new dcid
  // or version.
  q.keys_ready = 1;
  return true;
}

// The AES handles of a thread, opened on first use and kept: opening one
// costs more than decrypting an Initial. Keys and nonces are set per packet.
struct Cipher {
  gcry_cipher_hd_t h = nullptr;
  ~Cipher() {
    if (h) gcry_cipher_close(h);
  }
  // Opens the handle on the first call and keeps it. A failed open leaves h null and returns
  // false. The reset clears the state of the previous packet before new keys are set.
  bool ready(int mode) {
    if (!h && gcry_cipher_open(&h, GCRY_CIPHER_AES128, mode, 0)) h = nullptr;
    return h && !gcry_cipher_reset(h);
  }
};
// thread_local gives each thread its own pair of handles, closed by ~Cipher when the thread ends.
thread_local Cipher header_cipher, payload_cipher;

// The decrypted frames of an Initial (a new buffer, lumo_free), or null.
uint8_t *decrypt_initial(lumo_quic_flow_state &q, const PayloadView &p, uint32_t version, uint32_t &frames_length) {
  // Byte 5 is the dcid length and the dcid starts at 6; the scid length byte follows it. For
  // example, dcid 8 and scid 0 give off = 14, then 15.
  size_t off = 6 + p.u8(5);
  off += 1 + p.u8(off);
  uint64_t token_len, length;
  size_t n;
  if (!varint_at(p, off, token_len, n)) return nullptr;
  off += n;
  // Checking token_len against the payload size first keeps the cast to size_t from truncating it.
  if (token_len > p.size() || !p.has(off, static_cast<size_t>(token_len))) return nullptr;
  off += static_cast<size_t>(token_len);
  if (!varint_at(p, off, length, n)) return nullptr;
  off += n;
  const size_t pn_off = off;
  // The header-protection sample sits at pn_off + 4 and is 16 bytes long, so these 28 bytes cover
  // it. The announced length must also fit in the rest of the payload.
  if (!p.has(pn_off, 28) || length > p.size() - pn_off) return nullptr;
  if (!q.keys_ready && !derive_keys(q, version)) return nullptr;

  uint8_t mask[16];
  Cipher &ecb = header_cipher;
  // The mask is AES-ECB, under the hp key, of the 16-byte sample.
  if (!ecb.ready(GCRY_CIPHER_MODE_ECB) || gcry_cipher_setkey(ecb.h, q.hp, 16) ||
      gcry_cipher_encrypt(ecb.h, mask, 16, p.data() + pn_off + 4, 16))
    return nullptr;
  // The unprotected header; only a long token needs the heap.
  uint8_t small[256];
  std::unique_ptr<uint8_t[]> large;
  // The header is copied up to pn_off + 4 so it can be unmasked and used as associated data. Only
  // headers longer than 256 bytes, from a long token, are put on the heap.
  if (pn_off + 4 > sizeof(small)) large.reset(new uint8_t[pn_off + 4]);
  uint8_t *header = large ? large.get() : small;
  memcpy(header, p.data(), pn_off + 4);
  // A long header masks only the low four bits of byte 0. The packet-number length is the unmasked
  // low two bits plus one.
  header[0] ^= mask[0] & 0x0f;
  const uint32_t pn_len = (header[0] & 3) + 1u;
  uint64_t pn = 0;
  // Unmasks each packet-number byte and builds the number big-endian. For example, bytes 0x01 0x02
  // give pn = 0x0102.
  for (uint32_t i = 0; i < pn_len; i++) {
    header[pn_off + i] ^= mask[1 + i];
    pn = pn << 8 | header[pn_off + i];
  }
  // The length covers the packet number, the ciphertext and the 16-byte tag. The ciphertext must
  // be at least one byte.
  if (length <= pn_len + 16u) return nullptr;
  const uint32_t cipher_len = static_cast<uint32_t>(length) - pn_len - 16;
  const uint8_t *ciphertext = p.data() + pn_off + pn_len;
  uint8_t nonce[12];
  memcpy(nonce, q.iv, 12);
  // The nonce is the IV with its last eight bytes XORed with pn, written big-endian. For example,
  // pn = 2 changes only nonce[11].
  for (int i = 0; i < 8; i++) nonce[4 + i] ^= static_cast<uint8_t>(pn >> (56 - 8 * i));
  auto *out = static_cast<uint8_t *>(lumo_malloc(cipher_len ? cipher_len : 1));
  if (!out) return nullptr;
  memcpy(out, ciphertext, cipher_len);
  Cipher &gcm = payload_cipher;
  // The associated data is the unprotected header through the packet number, and the tag follows
  // the ciphertext. Any failure frees out and returns null.
  if (!gcm.ready(GCRY_CIPHER_MODE_GCM) || gcry_cipher_setkey(gcm.h, q.key, 16) ||
      gcry_cipher_setiv(gcm.h, nonce, 12) || gcry_cipher_authenticate(gcm.h, header, pn_off + pn_len) ||
      gcry_cipher_decrypt(gcm.h, out, cipher_len, nullptr, 0) ||
      gcry_cipher_checktag(gcm.h, ciphertext + cipher_len, 16)) {
    lumo_free(out);
    return nullptr;
  }
  frames_length = cipher_len;
  return out;
}

void free_crypto(lumo_quic_flow_state &q) {
  // Both pointers are reset to null so the next CRYPTO fragment allocates a fresh buffer.
  lumo_free(q.crypto_buffer);
  lumo_free(q.crypto_bitmap);
  q.crypto_buffer = nullptr;
  q.crypto_bitmap = nullptr;
}

// A complete ClientHello (CHLO for gQUIC) in the frames, or null.
PayloadView crypto_data(lumo_flow_struct *flow, const PayloadView &frames, uint32_t version) {
  lumo_quic_flow_state &q = flow->quic;
  size_t off = 0;
  while (off < frames.size() && frames.u8(off) == 0) off++;
  const int gq = lumo_quic_gquic_number(version);
  // Non-IETF layouts, and gQUIC up to 45, carry the CHLO in one frame. A first byte of 0x40 skips
  // 6 bytes and 0x60 skips 9. Type 0xA4 has two more bytes before the 16-bit length, which is
  // little-endian before version 39 and big-endian from 39.
  if (!ietf_style(version) || (gq && gq <= 45)) {
    if (frames.u8(off) == 0x40) off += 6;
    else if (frames.u8(off) == 0x60) off += 9;
    const uint8_t type = frames.u8(off);
    if (type != 0xA0 && type != 0xA4) return {};
    if (frames.u8(off + 1) != 1) return {};
    off += 2 + (type == 0xA4 ? 2 : 0);
    const uint16_t len = gq < 39 ? frames.le16(off) : frames.be16(off);
    PayloadView data;
    return frames.exact(off + 2, len, data) ? data : PayloadView{};
  }
  // T05x and Q050 use the same skips, then a frame of type 0x08 with a varint offset and a varint
  // length. The first fragment is returned without reassembly.
  if (quic_is_t05(version) || version == kQ050) {
    if (frames.u8(off) == 0x40) off += 6;
    else if (frames.u8(off) == 0x60) off += 9;
    if (frames.u8(off) != 0x08 || !frames.has(off, 18)) return {};
    uint64_t o, len;
    size_t n1, n2;
    if (!varint_at(frames, off + 1, o, n1) || !varint_at(frames, off + 1 + n1, len, n2)) return {};
    PayloadView data;
    if (len > frames.size() || !frames.exact(off + 1 + n1 + n2, static_cast<size_t>(len), data)) return {};
    return data;
  }
  // PADDING (0) and PING (1) are skipped. Any frame type other than CRYPTO (6) ends the walk.
  while (off < frames.size()) {
    const uint8_t type = frames.u8(off);
    if (type == 0 || type == 1) {
      off++;
      continue;
    }
    if (type != 6) break;
    uint64_t o, len;
    size_t n1, n2;
    if (!varint_at(frames, off + 1, o, n1) || !varint_at(frames, off + 1 + n1, len, n2)) break;
    off += 1 + n1 + n2;
    PayloadView data;
    // Bounding o, then len against kCryptoSize - o, keeps o + len within 4096 without overflow, so
    // the copy below stays inside the buffer.
    if (o > kCryptoSize || len > kCryptoSize - o || !frames.exact(off, static_cast<size_t>(len), data)) break;
    off += static_cast<size_t>(len);
    // A fragment at offset 0 whose 24-bit handshake length plus 4 equals its size is a whole
    // ClientHello and is returned without buffering.
    if (o == 0 && data.size() >= 4 && data.be24(1) + 4u == data.size()) return data;
    if (!q.crypto_buffer) {
      q.crypto_buffer = static_cast<uint8_t *>(lumo_malloc(kCryptoSize));
      q.crypto_bitmap = static_cast<uint8_t *>(lumo_calloc(1, kCryptoSize / 8));
      if (!q.crypto_buffer || !q.crypto_bitmap) {
        free_crypto(q);
        return {};
      }
      q.crypto_max = 0;
      q.quic_flags |= kCryptoPending;
    }
    memcpy(q.crypto_buffer + o, data.data(), data.size());
    // Marks each byte received. For example, fragments [0,1000) and [1000,1300) set bits 0 to 1299
    // and crypto_max becomes 1300.
    for (uint64_t i = o; i < o + len; i++) q.crypto_bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    if (o + len > q.crypto_max) q.crypto_max = static_cast<uint32_t>(o + len);
  }
  // The buffer is returned only when every byte below crypto_max has arrived and the handshake
  // length plus 4 equals crypto_max. Clearing the flag ends the reassembly, so the hello is
  // returned only once.
  if (q.crypto_buffer && (q.quic_flags & kCryptoPending) && q.crypto_max > 3) {
    for (uint32_t i = 0; i < q.crypto_max; i++)
      if (!(q.crypto_bitmap[i / 8] & (1u << (i % 8)))) return {};
    const PayloadView whole(q.crypto_buffer, q.crypto_max);
    if (whole.be24(1) + 4u == q.crypto_max) {
      q.quic_flags &= ~kCryptoPending;
      return whole;
    }
  }
  return {};
}

void process_client_hello(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &hello, uint32_t version) {
  lumo_packet_struct &pkt = m->packet;
  const uint8_t *saved = pkt.payload;
  const uint16_t saved_len = pkt.payload_length;
  // The TLS parser reads from the packet, so the payload is pointed at the hello for the call and
  // restored right after it.
  pkt.payload = hello.data();
  pkt.payload_length = static_cast<uint16_t>(hello.size());
  lumo_tls_process_hello(m, flow, version);
  flow->tls.hello_state |= 1;
  pkt.payload = saved;
  pkt.payload_length = saved_len;
  // Set after parsing, so it overrides whatever version the parser recorded.
  flow->tls.version = 0x0304;
  // An ALPN list starting with "doq" classifies the flow as DoH_DoT over QUIC.
  if (flow->tls.advertised_alpns && !strncmp(flow->tls.advertised_alpns, "doq", 3))
    lumo_set_detected_protocol(m, flow, P_DOH_DOT, P_QUIC, LUMO_CONFIDENCE_DPI);
}

void process_chlo(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &chlo) {
  if (chlo.size() <= 5 || !chlo.starts_with("CHLO")) return;
  // The 16-bit tag count is read little-endian at offset 4. The tag table starts at 8, with 8
  // bytes per tag: the tag, then its value's end offset. Values start right after the table, and
  // each runs from the previous end to its own. For example, with two tags, values start at 24,
  // and an SNI ending at 25 after a first end of 10 spans bytes 34 to 48.
  const uint16_t tags = chlo.le16(4);
  if (tags && chlo.size() > 16) {
    const size_t values = 8 + 8u * tags;
    uint32_t prev = 0;
    for (uint16_t i = 0; i < tags; i++) {
      const size_t at = 8 + 8u * i;
      if (!chlo.has(at, 8)) break;
      const uint32_t end = chlo.le32(at + 4);
      // Stops at an end offset smaller than the one before it, or at one past the payload.
      if (end < prev || !chlo.has(values, end)) break;
      if (chlo.eq_at(at, "SNI\0", 4)) {
        PayloadView name = chlo.sub(values + prev, end - prev);
        if (const char *stored = lumo_flow_set_host_name(flow, name.chars(), name.size(), 7)) {
          match_host_subprotocol(m, flow, stored, strlen(stored), P_QUIC);
          flow->tls.hello_state |= 1;
          check_dga_name(m, flow, stored);
          if (!lumo_is_valid_hostname(name.chars(), name.size())) {
            set_risk_info(m, flow, R_INVALID_CHARACTERS, 128, "Invalid host %s", stored);
            lumo_set_risk(m, flow, R_POSSIBLE_EXPLOIT, "Suspicious hostname: attack ?");
          }
        }
      }
      prev = end;
    }
  }
  // Raised whenever no host name is set after the walk, found here or earlier.
  if (!flow->host_name) lumo_set_risk(m, flow, R_TLS_MISSING_SNI, "SNI should be present all time: attack ?");
}

// Forward declarations: accept_initial hands over to the two hooks, and the hooks call search_quic
// again.
int quic_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);
int quic_vn_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);
void search_quic(lumo_detection_module *m, lumo_flow_struct *flow);

void accept_initial(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p, uint32_t version) {
  lumo_quic_flow_state &q = flow->quic;
  // An application protocol already set, other than QUIC, is kept.
  if (!flow->app_protocol || flow->app_protocol == P_QUIC) classify(m, flow, P_QUIC);
  q.quic_version = version;
  const int gq = lumo_quic_gquic_number(version);
  PayloadView frames;
  uint8_t *plain = nullptr;
  uint32_t plain_len = 0;
  if (quic_is_grease(version)) {
    // Grease versions are not decrypted; the hook waits for a version negotiation reply.
    hand_over(flow, quic_vn_extra_dissection, 4);
    return;
  }
  // gQUIC 24 to 43 is in clear, with frames at 27 (up to 33) or 26. Q046 needs byte 5 equal to
  // 0x50 and takes frames at 30.
  if (is_q0(version) && gq >= 24 && gq <= 43) {
    frames = p.sub(gq <= 33 ? 27 : 26);
  } else if (version == kQ046) {
    if (p.u8(5) != 0x50) return exclude(m, flow, P_QUIC);
    frames = p.sub(30);
  } else if ((is_q0(version) && version != kQ050) || (quic_is_draft(version) && (version & 0xff) < 23)) {
    return exclude(m, flow, P_QUIC);
  } else {
    // The first Initial's destination id keys every later one.
    if (!q.dcid_len) {
      const uint8_t n = p.u8(5);
      PayloadView dcid;
      if (!p.exact(6, n, dcid)) return exclude(m, flow, P_QUIC);
      memcpy(q.dcid, dcid.data(), n);
      q.dcid_len = n;
      q.keys_ready = 0;
    }
    // The salt and labels depend on the version, so keys derived for another version are
    // discarded.
    if (q.keys_ready && q.quic_version != version) q.keys_ready = 0;
    plain = decrypt_initial(q, p, version, plain_len);
    if (!plain) return exclude(m, flow, P_QUIC);
    frames = PayloadView(plain, plain_len);
  }
  const PayloadView hello = crypto_data(flow, frames, version);
  if (!hello.empty()) {
    if (ietf_style(version))
      process_client_hello(m, flow, hello, version);
    else
      process_chlo(m, flow, hello);
  }
  // Freed only here because hello may point into plain.
  lumo_free(plain);
  const bool snapchat = version == kV1 && flow->app_protocol == P_SNAPCHAT && flow->host_name &&
                        lumo_has_suffix(flow->host_name, ".sc-cdn.net");
  // Watching continues for a Q046 flow without SNI, a v1 Snapchat CDN host, or an unfinished
  // reassembly. Otherwise a flow with no hello is excluded.
  if ((version == kQ046 && !flow->host_name) || snapchat || (q.quic_flags & kCryptoPending))
    hand_over(flow, quic_extra_dissection, 24);
  else if (hello.empty())
    exclude(m, flow, P_QUIC);
}

void other_packet(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p) {
  lumo_quic_flow_state &q = flow->quic;
  // A non-Initial packet during reassembly ends the search.
  if (q.quic_flags & kCryptoPending) return exclude(m, flow, P_QUIC);
  const uint8_t b0 = p.u8(0);
  const uint8_t type = (b0 >> 4) & 3;
  if ((b0 & 0xC0) == 0xC0 && p.size() > 5) {
    const uint32_t v = p.be32(1);
    const bool zero_rtt =
        ((v == kV1 || quic_is_draft(v) || quic_is_mvfst(v) || quic_is_grease(v)) && type == 1) || (v == kV2 && type == 2);
    const uint8_t dcid = p.u8(5);
    // A 0-RTT long header with valid connection-id lengths sets flag 0x20. It classifies at once
    // only when the flow has more than two packets, and any later packet of the flow then
    // classifies.
    if (zero_rtt && dcid <= 20 && p.has(6 + dcid, 1) && p.u8(6 + dcid) <= 20 && p.has(7 + dcid, p.u8(6 + dcid))) {
      q.quic_flags |= 0x20;
      if (flow->all_packets > 2) {
        classify(m, flow, P_QUIC);
        q.quic_version = v;
      }
      return;
    }
  }
  if (q.quic_flags & 0x20) {
    classify(m, flow, P_QUIC);
    q.quic_version = 0;
    return;
  }
  if (b0 & 0x40 && !(b0 & 0x80)) {
    if (dest_port(m) == 443) {
      if (p.size() <= 8) return exclude(m, flow, P_QUIC);
      // Bits 3 and 4 count short-header packets toward 443 that repeat the dcid in bytes 1 to 8
      // while their last byte changes. The count is capped at 3. The third such packet classifies,
      // and any mismatch excludes.
      uint8_t count = (q.quic_flags >> 3) & 3;
      const uint8_t last = p.u8(p.size() - 1);
      if (count == 0) {
        memcpy(q.short_dcid, p.data() + 1, 8);
        count = 1;
      } else {
        if (memcmp(q.short_dcid, p.data() + 1, 8) != 0 || last == q.short_last) return exclude(m, flow, P_QUIC);
        count++;
      }
      q.short_last = last;
      q.quic_flags = static_cast<uint8_t>((q.quic_flags & ~0x18) | (count > 3 ? 3 : count) << 3);
      if (count >= 3) {
        classify(m, flow, P_QUIC);
        q.quic_version = 0;
        return;
      }
    } else if (source_port(m) != 443) {
      return exclude(m, flow, P_QUIC);
    }
    // Flows seen only from port 443 wait up to ten packets before exclusion.
    if (flow->all_packets > 10) exclude(m, flow, P_QUIC);
    return;
  }
  // A gQUIC REJ: byte 0 is 0x08 and "REJ" lies within bytes 22 to 34.
  if (dest_port(m) == 443 && p.size() >= 38 && b0 == 0x08 && p.sub(22, 13).contains("REJ")) {
    classify(m, flow, P_QUIC);
    q.quic_version = 0;
    return;
  }
  exclude(m, flow, P_QUIC);
}

void search_quic(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  uint32_t version = 0;
  // Client Initials carry at least 1200 bytes, so shorter packets are never treated as Initials.
  if (p.size() >= 1200 && is_initial(p, version)) return accept_initial(m, flow, p, version);
  other_packet(m, flow, p);
}

// Returns 1 to keep receiving packets and 0 once the hook is cleared. During reassembly it reruns
// search_quic until the pending flag clears.
int quic_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.empty()) return 1;
  lumo_quic_flow_state &q = flow->quic;
  if (q.quic_flags & kCryptoPending) {
    search_quic(m, flow);
    if (q.quic_flags & kCryptoPending) return 1;
    flow->extra_dissection = nullptr;
    return 0;
  }
  if (p.u8(0) & 0x40) return 1;
  flow->extra_dissection = nullptr;
  const uint8_t b0 = p.u8(0), b1 = p.u8(1);
  // The first packet without bit 0x40 ends the watch. An RTP or RTCP shape (first byte 0x80 to
  // 0xBF, second byte 200, 201 or a known payload type) marks a Snapchat call.
  if (b0 >= 0x80 && b0 <= 0xBF && p.size() > 1 &&
      (b1 == 200 || b1 == 201 || lumo_rtp_payload_type_known(static_cast<uint8_t>(b1 & 0x7f))))
    classify_with_category(m, flow, P_SNAPCHAT_CALL, P_QUIC);
  return 0;
}

int quic_vn_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  const PayloadView p = PayloadView::of_packet(m);
  if (p.empty()) return 1;
  lumo_quic_flow_state &q = flow->quic;
  if (q.quic_flags & 0x40) {
    flow->extra_dissection = nullptr;
    search_quic(m, flow);
    return 0;
  }
  // A long header with version 0 and valid connection-id lengths sets 0x40. The next packet clears
  // the hook and runs search_quic on it.
  if ((p.u8(0) & 0x80) && p.size() > 10 && p.be32(1) == 0 && p.u8(5) <= 20 && p.u8(6 + p.u8(5)) <= 20) {
    q.quic_flags |= 0x40;
    return 1;
  }
  flow->extra_dissection = nullptr;
  return 0;
}

}  // namespace

void lumo_quic_dissector_init(lumo_detection_module *m) {
  // Runs only for UDP packets with payload, over IPv4 or IPv6.
  lumo_register_dissector("QUIC", m, search_quic, LUMO_SEL_UDP | LUMO_SEL_PAYLOAD | LUMO_SEL_IPV4_OR_IPV6, 1, P_QUIC);
}
