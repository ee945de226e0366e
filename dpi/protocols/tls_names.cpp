// Names of TLS codes and HTTP methods, TLS block records and the protocol of a
// TLS-family flow.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dissector.h"
#include "media.h"

namespace {

struct Name {
  uint16_t id;
  const char *name;
};

const Name kCiphers[] = {
#include "tls_cipher_names.inc"
};

// Scans linearly and returns the first row whose id matches, so with duplicate ids the earlier row
// wins; it returns nullptr when nothing matches. The uint32_t id is compared with a uint16_t
// field, so ids above 0xffff never match.
const char *find(const Name *table, size_t n, uint32_t id) {
  for (size_t i = 0; i < n; i++)
    if (table[i].id == id) return table[i].name;
  return nullptr;
}
// Takes N from the array type, so callers pass a table without its length.
template <size_t N>
const char *find(const Name (&table)[N], uint32_t id) {
  return find(table, N, id);
}

// Formats the low 16 bits as "0X" and four upper-case hex digits into the caller's 8-byte buffer.
// For example 0x1301 gives "0X1301" (seven characters plus the NUL) and 0x12345 gives "0X2345". A
// null buffer gives an empty literal instead.
const char *hex_form(char *buffer, uint32_t code) {
  if (!buffer) return "";
  lumo_snprintf(buffer, 8, "0X%04X", code & 0xffff);
  return buffer;
}

// This is looser than lumo_is_grease_value: it only needs the low nibble of each byte to be 0xA.
// For example 0x1a2a passes here but fails there, because its two bytes differ.
bool grease_pattern(uint16_t v) { return (v & 0x0f0f) == 0x0a0a; }

// Indexed by the top nibble of a GREASE cipher: 0x3a3a gives index 3.
const char *const kGreaseCipher[16] = {
    "TLS_CIPHER_GREASE_RESERVED_0", "TLS_CIPHER_GREASE_RESERVED_1", "TLS_CIPHER_GREASE_RESERVED_2",
    "TLS_CIPHER_GREASE_RESERVED_3", "TLS_CIPHER_GREASE_RESERVED_4", "TLS_CIPHER_GREASE_RESERVED_5",
    "TLS_CIPHER_GREASE_RESERVED_6", "TLS_CIPHER_GREASE_RESERVED_7", "TLS_CIPHER_GREASE_RESERVED_8",
    "TLS_CIPHER_GREASE_RESERVED_9", "TLS_CIPHER_GREASE_RESERVED_A", "TLS_CIPHER_GREASE_RESERVED_B",
    "TLS_CIPHER_GREASE_RESERVED_C", "TLS_CIPHER_GREASE_RESERVED_D", "TLS_CIPHER_GREASE_RESERVED_E",
    "TLS_CIPHER_GREASE_RESERVED_F"};

// The position is the method code that lumo_http_method_parse returns (2 is GET, 19 is PROPPATCH),
// so the order must stay in step with that parser; 0 is the fallback.
const char *const kMethods[] = {"Unknown HTTP method", "OPTIONS", "GET", "HEAD", "PATCH", "POST", "PUT",
                                "DELETE", "TRACE", "CONNECT", "RPC_CONNECT", "RPC_IN_DATA", "RPC_OUT_DATA",
                                "MKCOL", "MOVE", "COPY", "LOCK", "UNLOCK", "PROPFIND", "PROPPATCH"};

// find takes the first match, so 0xFF01 is named here before lumo_tls_extension_name reaches its
// PrivateUse ranges.
const Name kExtensions[] = {
    {0, "server_name"},
    {1, "max_fragment_length"},
    {2, "client_certificate_url"},
    {3, "trusted_ca_keys"},
    {4, "truncated_hmac"},
    {5, "status_request"},
    {6, "user_mapping"},
    {7, "client_authz"},
    {8, "server_authz"},
    {9, "cert_type"},
    {10, "supported_groups"},
    {11, "ec_point_formats"},
    {12, "srp"},
    {13, "signature_algorithms"},
    {14, "use_srtp"},
    {15, "heartbeat"},
    {16, "application_layer_protocol_negotiation"},
    {17, "status_request_v2"},
    {18, "signed_certificate_timestamp"},
    {19, "client_certificate_type"},
    {20, "server_certificate_type"},
    {21, "padding"},
    {22, "encrypt_then_mac"},
    {23, "extended_master_secret"},
    {24, "token_binding"},
    {25, "cached_info"},
    {26, "tls_lts"},
    {27, "compress_certificate"},
    {28, "record_size_limit"},
    {29, "pwd_protect"},
    {30, "pwd_clear"},
    {31, "password_salt"},
    {32, "ticket_pinning"},
    {33, "tls_cert_with_extern_psk"},
    {34, "delegated_credential"},
    {35, "session_ticket"},
    {36, "TLMSP"},
    {37, "TLMSP_proxying"},
    {38, "TLMSP_delegate"},
    {39, "supported_ekt_ciphers"},
    {40, "Reserved"},
    {41, "pre_shared_key"},
    {42, "early_data"},
    {43, "supported_versions"},
    {44, "cookie"},
    {45, "psk_key_exchange_modes"},
    {46, "Reserved"},
    {47, "certificate_authorities"},
    {48, "oid_filters"},
    {49, "post_handshake_auth"},
    {50, "signature_algorithms_cert"},
    {51, "key_share"},
    {52, "transparency_info"},
    {53, "connection_id (deprecated)"},
    {54, "connection_id"},
    {55, "external_id_hash"},
    {56, "external_session_id"},
    {57, "quic_transport_parameters"},
    {58, "ticket_request"},
    {59, "dnssec_chain"},
    {60, "sequence_number_encryption_algorithms"},
    {61, "rrc"},
    {62, "tls_flags"},
    {0xFD00, "ech_outer_extensions"},
    {0xFE0D, "encrypted_client_hello"},
    {0xFF01, "renegotiation_info"},
};

// Shared by lumo_tls_group_name and lumo_tls_curve_name; ids 1 to 42 run without gaps, which the
// curve lookup relies on.
const Name kGroups[] = {
    {1, "sect163k1"},
    {2, "sect163r1"},
    {3, "sect163r2"},
    {4, "sect193r1"},
    {5, "sect193r2"},
    {6, "sect233k1"},
    {7, "sect233r1"},
    {8, "sect239k1"},
    {9, "sect283k1"},
    {10, "sect283r1"},
    {11, "sect409k1"},
    {12, "sect409r1"},
    {13, "sect571k1"},
    {14, "sect571r1"},
    {15, "secp160k1"},
    {16, "secp160r1"},
    {17, "secp160r2"},
    {18, "secp192k1"},
    {19, "secp192r1"},
    {20, "secp224k1"},
    {21, "secp224r1"},
    {22, "secp256k1"},
    {23, "secp256r1"},
    {24, "secp384r1"},
    {25, "secp521r1"},
    {26, "brainpoolP256r1"},
    {27, "brainpoolP384r1"},
    {28, "brainpoolP512r1"},
    {29, "x25519"},
    {30, "x448"},
    {31, "brainpoolP256r1tls13"},
    {32, "brainpoolP384r1tls13"},
    {33, "brainpoolP512r1tls13"},
    {34, "x25519kyber768"},
    {35, "secp256r1kyber768"},
    {36, "x25519kyber1024"},
    {37, "secp256r1kyber1024"},
    {38, "secp384r1kyber768"},
    {39, "secp384r1kyber1024"},
    {40, "secp521r1kyber1024"},
    {41, "x448kyber768"},
    {42, "x448kyber1024"},
    {256, "ffdhe2048"},
    {257, "ffdhe3072"},
    {258, "ffdhe4096"},
    {259, "ffdhe6144"},
    {260, "ffdhe8192"},
    {0xFF01, "arbitrary_explicit_prime_curves"},
    {0xFF02, "arbitrary_explicit_char2_curves"},
};

// Key-exchange groups: id, name, post-quantum compliant.
struct Group {
  uint16_t id;
  const char *name;
  // Returned as is by lumo_tls_group_is_pqc: 1 for compliant, 0 otherwise.
  uint8_t pqc;
};
// Entry i names id kPqFirst + i, so 0x11EC is "X25519MLKEM768"; inserting a name shifts every
// later id.
const char *const kPqNames[] = {
    "SecP256r1MLKEM768", "X25519MLKEM768", "SecP384r1MLKEM1024", "X25519MLKEM1024", "P256MLKEM1024",
    "X448MLKEM768", "P384MLKEM768", "X448MLKEM1024", "P384MLKEM1024", "P521MLKEM1024", "MLKEM512", "MLKEM768",
    "MLKEM1024", "X25519NTRUHPS2048509", "P256NTRUHPS2048509", "X25519NTRUHPS2048677", "P256NTRUHPS2048677",
    "X448NTRUHPS2048677", "P384NTRUHPS2048677", "X25519NTRULPR653", "P256NTRULPR653", "X25519NTRULPR761",
    "P256NTRULPR761", "X448NTRULPR761", "P384NTRULPR761", "P521NTRULPR761", "X25519LightSaber",
    "P256LightSaber", "X25519Saber", "P256Saber", "X448Saber", "P384Saber", "X25519Frodo640SHAKE",
    "P256Frodo640SHAKE", "X25519Frodo976SHAKE", "P256Frodo976SHAKE", "X448Frodo976SHAKE", "P384Frodo976SHAKE",
    "X25519Frodo1344SHAKE", "P256Frodo1344SHAKE", "P384Frodo1344SHAKE", "P521Frodo1344SHAKE", "X25519BIKE1L1",
    "P256BIKE1L1", "X25519BIKE1L3", "P256BIKE1L3", "X448BIKE1L3", "P384BIKE1L3", "X25519HQCL1", "P256HQCL1",
    "X25519HQCL3", "P256HQCL3", "X448HQCL3", "P384HQCL3", "X25519SIKEp434", "P256SIKEp434", "X25519SIKEp503",
    "P256SIKEp503", "X25519SIKEp610", "P256SIKEp610", "X448SIKEp610", "P384SIKEp610", "X25519SIKEp751",
    "P256SIKEp751", "P384SIKEp751", "P521SIKEp751", "X25519ClassicMcEliece348864",
    "P256ClassicMcEliece348864", "X25519ClassicMcEliece460896", "P256ClassicMcEliece460896",
    "X448ClassicMcEliece460896", "P384ClassicMcEliece460896", "X25519ClassicMcEliece6688128",
    "P256ClassicMcEliece6688128", "P384ClassicMcEliece6688128", "P521ClassicMcEliece6688128"};
constexpr uint16_t kPqFirst = 0x11EB;
constexpr uint16_t kPqCount = sizeof(kPqNames) / sizeof(kPqNames[0]);
// Ties the table length to the last id: 0x1236 - 0x11EB + 1 = 76 names. Adding or dropping a name
// fails the build until this bound changes.
static_assert(kPqFirst + kPqCount - 1 == 0x1236, "post-quantum ids run to 0x1236");

// The key-exchange rows outside the post-quantum run, in table order.
const Group kKeyExchange[] = {
    {23, "secp256r1", 0},          {24, "secp384r1", 0},          {25, "secp521r1", 0},
    {29, "x25519", 0},             {30, "x448", 0},               {256, "ffdhe2048", 0},
    {257, "ffdhe3072", 0},         {258, "ffdhe4096", 0},         {259, "ffdhe6144", 0},
    {260, "ffdhe8192", 0},         {34, "x25519kyber768", 0},     {35, "secp256r1kyber768", 0},
    {36, "x25519kyber1024", 0},    {37, "secp256r1kyber1024", 0}, {38, "secp384r1kyber768", 0},
    {39, "secp384r1kyber1024", 0}, {40, "secp521r1kyber1024", 0}, {41, "x448kyber768", 0},
    {42, "x448kyber1024", 0},      {26, "brainpoolP256r1", 0},    {27, "brainpoolP384r1", 0},
    {28, "brainpoolP512r1", 0},
};

// An id in the post-quantum run gets a row built in the caller's scratch, and only 0x11EB to
// 0x11ED are marked compliant: 0x11EC gives pqc 1, while 0x11EE gives 0. Any other id is looked up
// in kKeyExchange, and unknown ids give nullptr. A scratch-based result is valid only while
// scratch lives, but its name points at a static string.
const Group *key_exchange(uint16_t id, Group &scratch) {
  if (id >= kPqFirst && id < kPqFirst + kPqCount) {
    scratch = {id, kPqNames[id - kPqFirst], static_cast<uint8_t>(id <= 0x11ED)};
    return &scratch;
  }
  for (const Group &g : kKeyExchange)
    if (g.id == id) return &g;
  return nullptr;
}

const Name kSignatures[] = {
    {0x0200, "anonymous_sha1"},       {0x0201, "rsa_pkcs1_sha1"},       {0x0202, "dsa_sha1"},
    {0x0203, "ecdsa_sha1"},           {0x0300, "anonymous_sha224"},     {0x0400, "anonymous_sha256"},
    {0x0401, "rsa_pkcs1_sha256"},     {0x0402, "dsa_sha256"},           {0x0403, "ecdsa_sha256"},
    {0x0500, "anonymous_sha384"},     {0x0501, "rsa_pkcs1_sha384"},     {0x0502, "dsa_sha384"},
    {0x0503, "ecdsa_sha384"},         {0x0600, "anonymous_sha512"},     {0x0601, "rsa_pkcs1_sha512"},
    {0x0602, "dsa_sha512"},           {0x0603, "ecdsa_sha512"},         {0x0804, "rsa_pss_sha256"},
    {0x0805, "rsa_pss_sha384"},       {0x0806, "rsa_pss_sha512"},       {0x0807, "ed25519"},
    {0x0808, "ed448"},                {0x0809, "rsa_pss_rsae_sha256"},  {0x080A, "rsa_pss_rsae_sha384"},
    {0x080B, "rsa_pss_rsae_sha512"},  {0x080C, "rsa_pss_pss_sha256"},   {0x080D, "rsa_pss_pss_sha384"},
    {0x080E, "rsa_pss_pss_sha512"},   {0x080F, "ecdsa_branchy"},        {0xEE01, "gostr34102012_256"},
    {0xEE02, "gostr34102012_512"},    {0xEE03, "sm2sig_sm3"},
};

// Entry i names version 0x7F00 + i; its 31 entries cover 0x7F00 through 0x7F1E.
const char *const kDrafts[] = {
    "TLS 1.3 (draft-00)", "TLS 1.3 (draft-01)", "TLS 1.3 (draft-02)", "TLS 1.3 (draft-03)", "TLS 1.3 (draft-04)",
    "TLS 1.3 (draft-05)", "TLS 1.3 (draft-06)", "TLS 1.3 (draft-07)", "TLS 1.3 (draft-08)", "TLS 1.3 (draft-09)",
    "TLS 1.3 (draft-10)", "TLS 1.3 (draft-11)", "TLS 1.3 (draft-12)", "TLS 1.3 (draft-13)", "TLS 1.3 (draft-14)",
    "TLS 1.3 (draft-15)", "TLS 1.3 (draft-16)", "TLS 1.3 (draft-17)", "TLS 1.3 (draft-18)", "TLS 1.3 (draft-19)",
    "TLS 1.3 (draft-20)", "TLS 1.3 (draft-21)", "TLS 1.3 (draft-22)", "TLS 1.3 (draft-23)", "TLS 1.3 (draft-24)",
    "TLS 1.3 (draft-25)", "TLS 1.3 (draft-26)", "TLS 1.3 (draft-27)", "TLS 1.3 (draft-28)", "TLS 1.3 (draft-29)",
    "TLS 1.3 (draft-30)"};

const Name kSupportedVersions[] = {
    {0x0200, "SSL 2.0"}, {0x0300, "SSL 3.0"},  {0x0301, "TLS 1.0"},  {0x0302, "TLS 1.1"},  {0x0303, "TLS 1.2"},
    {0x0304, "TLS 1.3"}, {0xFEFF, "DTLS 1.0"}, {0xFEFD, "DTLS 1.2"}, {0xFEFC, "DTLS 1.3"}, {0x0001, "QUIC v1"},
};

struct BlockType {
  const char *long_name;
  const char *short_name;
};
// The row index is what lumo_tls_block_type_index returns. Each short name is the content type, or
// "content:handshake" for handshakes, for example "22:11".
const BlockType kBlockTypes[17] = {
    {"Unknown", "0"},
    {"ChangeCipher", "20"},
    {"Alert", "21"},
    {"Handshake:EncHandshakeMsg", "22:0"},
    {"Handshake:ClientHello", "22:1"},
    {"Handshake:ServerHello", "22:2"},
    {"Handshake:NewSessTicket", "22:4"},
    {"Handshake:EncryptedExtn", "22:8"},
    {"Handshake:Certificate", "22:11"},
    {"Handshake:ServerKeyExch", "22:12"},
    {"Handshake:CertRequest", "22:13"},
    {"Handshake:ServerHelloDone", "22:14"},
    {"Handshake:CertVerify", "22:15"},
    {"Handshake:ClientKeyExch", "22:16"},
    {"Handshake:Finished", "22:20"},
    {"AppData", "23"},
    {"Heartbeat", "24"},
};

// Returns the value 0 to 15 of a hex digit in either case, and -1 for any other byte, which the
// hex decoder treats as a failure.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

// The lookup runs in order: the included table, then a GREASE name picked by the top nibble
// (0x0a0a not in the table gives RESERVED_0), then the hex form. The <= 0xffff guard keeps wider
// values from being cut to 16 bits and then matched as GREASE.
LUMO_API const char *lumo_tls_cipher_name(uint32_t cipher, char buffer[8]) {
  if (const char *n = find(kCiphers, cipher)) return n;
  if (cipher <= 0xffff && lumo_is_grease_value(static_cast<uint16_t>(cipher))) return kGreaseCipher[(cipher >> 12) & 0xf];
  return hex_form(buffer, cipher);
}

// unknown is cleared first and set to 1 only on the formatted fallback: 0x1234 gives "TLS (1234)"
// and unknown = 1, which lumo_serialize_tls uses to skip the whole block. A null buffer or a size
// below 2 gives nullptr. Known names are cut to size - 1 characters: with size 4, "TLSv1.3"
// becomes "TLS".
LUMO_API char *lumo_tls_version_name(char *buffer, uint32_t size, uint16_t version, uint8_t *unknown) {
  if (unknown) *unknown = 0;
  if (!buffer || size < 2) return nullptr;
  const char *name = nullptr;
  switch (version) {
    case 0x0300: name = "SSLv3"; break;
    case 0x0301: name = "TLSv1"; break;
    case 0x0302: name = "TLSv1.1"; break;
    case 0x0303: name = "TLSv1.2"; break;
    case 0x0304: name = "TLSv1.3"; break;
    case 0xFB1A: name = "TLSv1.3 (Fizz)"; break;
    case 0xFEFF: name = "DTLSv1.0"; break;
    case 0xFEFD: name = "DTLSv1.2"; break;
    case 0xFEFC: name = "DTLSv1.3"; break;
    default:
      if (version >= 0x7F00 && version <= 0x7FFF)
        name = "TLSv1.3 (draft)";
      else if (lumo_is_grease_value(version))
        name = "GREASE";
  }
  if (!name) {
    lumo_snprintf(buffer, size, "TLS (%04X)", version);
    if (unknown) *unknown = 1;
    return buffer;
  }
  // A known name is copied as "%s" would print it, without the formatter:
  // a hello names each of its supported versions.
  const size_t n = std::min<size_t>(strlen(name), size - 1);
  memcpy(buffer, name, n);
  buffer[n] = '\0';
  return buffer;
}

// Any code past the last name maps to "Unknown HTTP method".
LUMO_API const char *lumo_http_method_name(uint32_t method) {
  return method < sizeof(kMethods) / sizeof(kMethods[0]) ? kMethods[method] : kMethods[0];
}

// Mostly decides from the first byte and does not check the rest, so any text of three or more
// bytes starting with 'G' gives 2. Length separates COPY (4) from CONNECT, and the second byte
// separates MOVE from MKCOL and the PATCH/POST/PUT group. Texts of two bytes or fewer, and null
// text, give 0.
LUMO_API uint32_t lumo_http_method_parse(const char *text, uint16_t length) {
  if (!text || length <= 2) return 0;
  // Requires the prefix to fit in length before comparing; otherwise the answer is false.
  auto starts = [&](const char *p) { return length >= strlen(p) && strncmp(text, p, strlen(p)) == 0; };
  switch (text[0]) {
    case 'C': return length == 4 ? 15 : 9;
    case 'D': return 7;
    case 'G': return 2;
    case 'H': return 3;
    case 'L': return 16;
    case 'O': return 1;
    case 'T': return 8;
    case 'U': return 17;
    case 'M': return text[1] == 'O' ? 14 : 13;
    case 'P':
      if (text[1] == 'A') return 4;
      if (text[1] == 'O') return 5;
      if (text[1] == 'U') return 6;
      // PROPFIND and PROPPATCH share "PROP", so the fifth byte decides and at least five bytes are
      // needed.
      if (text[1] == 'R' && length >= 5) return starts("PROPF") ? 18 : starts("PROPP") ? 19 : 0;
      return 0;
    case 'R':
      // The shortest RPC name, "RPC_CONNECT", has 11 bytes.
      if (length <= 10) return 0;
      if (starts("RPC_CONNECT")) return 10;
      if (starts("RPC_IN_DATA")) return 11;
      if (starts("RPC_OUT_DATA")) return 12;
      return 0;
    default:
      return 0;
  }
}

// Returns 2 for three listed codes, 1 for thirteen others, and 0 for any code not listed.
LUMO_API int lumo_tls_cipher_security(uint32_t cipher) {
  switch (cipher) {
    case 0x0004:
    case 0x0005:
    case 0xC011:
      return 2;
    case 0x0007:
    case 0x000A:
    case 0x0016:
    case 0x002F:
    case 0x0035:
    case 0x003C:
    case 0x003D:
    case 0x0041:
    case 0x0084:
    case 0x0096:
    case 0x009C:
    case 0x009D:
    case 0xC012:
      return 1;
    default:
      return 0;
  }
}

// The first rule that applies wins. Null arguments give P_TLS; a master protocol or an app
// protocol already set on the flow is returned as is; a missing TCP header or a STUN-to-DTLS
// handover gives P_DTLS; the mail ports come next, and P_TLS is the fallback.
LUMO_API uint16_t lumo_tls_protocol_by_port(lumo_detection_module *m, const lumo_flow_struct *flow) {
  using namespace lumo_dissect;
  if (!m || !flow) return P_TLS;
  if (flow->master_protocol) return flow->master_protocol;
  if (flow->app_protocol) return flow->app_protocol;
  if (!m->packet.tcp_header || lumo_stun_dtls_handover(flow)) return P_DTLS;
  // The mail STARTTLS flags come with those dissectors; until then only
  // ports tell.
  if (port_is(m, 465) || port_is(m, 587)) return P_SMTPS;
  if (port_is(m, 993)) return P_IMAPS;
  if (port_is(m, 995)) return P_POPS;
  return P_TLS;
}

// The handshake type is read only when the content type is 22. For example (22, 11) gives 8,
// "Handshake:Certificate". Unlisted pairs give 0, "Unknown".
LUMO_API uint8_t lumo_tls_block_type_index(uint8_t content_type, uint8_t handshake_type) {
  switch (content_type) {
    case 20: return 1;
    case 21: return 2;
    case 23: return 15;
    case 24: return 16;
    case 22:
      switch (handshake_type) {
        case 0: return 3;
        case 1: return 4;
        case 2: return 5;
        case 4: return 6;
        case 8: return 7;
        case 11: return 8;
        case 12: return 9;
        case 13: return 10;
        case 14: return 11;
        case 15: return 12;
        case 16: return 13;
        case 20: return 14;
        default: return 0;
      }
    default:
      return 0;
  }
}

LUMO_API const char *lumo_tls_block_type_name(uint8_t index, int short_name) {
  // Indexes past the 17 rows fold to row 0 instead of reading past the table.
  if (index > 16) index = 0;
  return short_name ? kBlockTypes[index].short_name : kBlockTypes[index].long_name;
}

// Each block becomes 3 bytes and 6 hex characters. The first byte is flag bit 0 shifted to bit 7
// over the low 7 bits of the type; then comes the length, high byte first. For example type 4,
// flag 1, length 517 gives "840205". At most 170 blocks are accepted (1021 bytes allocated). A
// count of 0 gives an empty string; the caller owns the buffer.
LUMO_API char *lumo_tls_blocks_to_hex(const lumo_tls_block *blocks, uint32_t count) {
  if (!blocks || count > 170) return nullptr;
  char *out = static_cast<char *>(lumo_malloc(count * 6 + 1));
  if (!out) return nullptr;
  for (uint32_t i = 0; i < count; i++) {
    const lumo_tls_block &b = blocks[i];
    uint8_t first = static_cast<uint8_t>((b.flags & 1) << 7 | (b.type & 0x7f));
    uint16_t len = static_cast<uint16_t>(b.length);
    // Size 7 allows six characters plus a NUL, which the next block overwrites; the last NUL is
    // written after the loop.
    snprintf(out + i * 6, 7, "%02x%02x%02x", first, len >> 8, len & 0xff);
  }
  out[count * 6] = 0;
  return out;
}

// Undoes lumo_tls_blocks_to_hex. The hex must have an even length and decode to 3 to 765 bytes in
// whole blocks, so at most 255 blocks, which fits the uint8_t count. Any non-hex digit gives
// nullptr with count left at 0. "840205" gives type 4, flag 1, length 517. Lengths above 0x7fff
// come back negative through the int16_t cast.
LUMO_API lumo_tls_block *lumo_tls_blocks_from_hex(const char *hex, uint32_t length, uint8_t *count) {
  if (count) *count = 0;
  if (!hex || length % 2) return nullptr;
  uint32_t bytes = length / 2;
  if (bytes < 1 || bytes > 767 || bytes % 3) return nullptr;
  uint8_t raw[767];
  for (uint32_t i = 0; i < bytes; i++) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    raw[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  uint32_t n = bytes / 3;
  auto *out = static_cast<lumo_tls_block *>(lumo_calloc(n, sizeof(lumo_tls_block)));
  if (!out) return nullptr;
  for (uint32_t i = 0; i < n; i++) {
    out[i].type = raw[3 * i] & 0x7f;
    out[i].flags = raw[3 * i] >> 7;
    out[i].length = static_cast<int16_t>(raw[3 * i + 1] << 8 | raw[3 * i + 2]);
  }
  if (count) *count = static_cast<uint8_t>(n);
  return out;
}

// A type mismatch anywhere, or a length mismatch in either of the first two blocks, gives the
// sentinel 999999. Otherwise the result is the sum of squared length differences: lengths
// (517,100,300) against (517,100,310) give 100. Null input or a zero count gives 0.
LUMO_API float lumo_tls_blocks_distance(const lumo_tls_block *a, const lumo_tls_block *b, uint8_t count) {
  if (!a || !b || count == 0) return 0;
  float sum = 0;
  for (uint8_t i = 0; i < count; i++) {
    if (a[i].type != b[i].type || (i < 2 && a[i].length != b[i].length)) return 999999.0f;
    float d = static_cast<float>(a[i].length) - static_cast<float>(b[i].length);
    sum += d * d;
  }
  return sum;
}

// GREASE is tested first, then the table, then the private ranges: 0xFF00 or 0xFF02 and above give
// "PrivateUse", so 0xFFFF does, while 0xFF01 has already been named. Anything else, such as
// 0x1234, gives "0X1234".
LUMO_API const char *lumo_tls_extension_name(uint16_t type, char buffer[8]) {
  if (lumo_is_grease_value(type)) return "(GREASE)";
  if (const char *n = find(kExtensions, type)) return n;
  if (type == 0xFF00 || type >= 0xFF02) return "PrivateUse";
  return hex_form(buffer, type);
}

LUMO_API const char *lumo_tls_group_name(uint16_t group, char buffer[8]) {
  if (lumo_is_grease_value(group)) return "(GREASE)";
  // These reserved ranges are tested before the table, so no table row from 43 to 63 or from 261
  // to 511 can be returned.
  if ((group >= 43 && group <= 63) || (group >= 261 && group <= 511)) return "(Reserved)";
  if (group >= 0xFE00 && group <= 0xFEFF) return "(Experimental/Private Use)";
  if (const char *n = find(kGroups, group)) return n;
  return hex_form(buffer, group);
}

LUMO_API const char *lumo_tls_curve_name(uint16_t group, char buffer[8]) {
  // Every id in this test has a row in kGroups, so find never gives nullptr here. ffdhe ids 256 to
  // 260 fall through to the hex form.
  if ((group >= 1 && group <= 42) || group == 0xFF01 || group == 0xFF02) return find(kGroups, group);
  if (group >= 43 && group <= 63) return "(Reserved)";
  if (lumo_is_grease_value(group)) return "(GREASE)";
  return hex_form(buffer, group);
}

// Uses the looser grease_pattern and resolves names through key_exchange instead of kGroups, so
// sect curves such as id 1 come back as "0X0001". Returning g->name after scratch goes out of
// scope works because the name is a static string.
LUMO_API const char *lumo_tls_key_share_name(uint16_t group, char buffer[8]) {
  if (grease_pattern(group)) return "(GREASE)";
  if ((group >= 43 && group <= 63) || (group >= 261 && group <= 511)) return "(Reserved)";
  if (group >= 0xFE00 && group <= 0xFEFF) return "(Experimental/Private Use)";
  Group scratch;
  if (const Group *g = key_exchange(group, scratch)) return g->name;
  return hex_form(buffer, group);
}

// Unknown ids give -1: 29 gives 0, 0x11EB gives 1, 0x11F0 gives 0 and 1 gives -1.
LUMO_API int lumo_tls_group_is_pqc(uint16_t group) {
  Group scratch;
  const Group *g = key_exchange(group, scratch);
  return g ? g->pqc : -1;
}

// The table is tried before the GREASE and private-range tests, so a listed id is always named
// from the table.
LUMO_API const char *lumo_tls_signature_name(uint16_t scheme, char buffer[8]) {
  if (const char *n = find(kSignatures, scheme)) return n;
  if (lumo_is_grease_value(scheme)) return "(GREASE)";
  if (scheme >= 0xFE00 && scheme <= 0xFEFF) return "(Experimental/Private Use)";
  return hex_form(buffer, scheme);
}

LUMO_API const char *lumo_tls_supported_version_name(uint16_t version, char buffer[8]) {
  if (grease_pattern(version)) return "(GREASE)";
  // Maps 0x7F00 to 0x7F1E onto the 31 draft names: 0x7F17 gives "TLS 1.3 (draft-23)". 0x7F1F falls
  // through to the hex form.
  if (version >= 0x7F00 && version <= 0x7F1E) return kDrafts[version - 0x7F00];
  if (const char *n = find(kSupportedVersions, version)) return n;
  return hex_form(buffer, version);
}

// Both bytes must be equal and end in nibble A, which gives 16 values from 0x0a0a to 0xfafa:
// 0x2a2a passes, 0x2a3a does not.
LUMO_API int lumo_is_grease_value(uint16_t value) {
  return (value >> 8) == (value & 0xff) && (value & 0x0f) == 0x0a;
}

}  // extern "C"
