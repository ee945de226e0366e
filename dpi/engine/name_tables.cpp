// Fixed code-to-text tables for output and logs: IP protocols, tunnels, RTP
// payload types, IKEv2 transforms and a flow's protocol stack.
#include <cstdio>
#include <cstring>

#include "lumo_private.h"

namespace {

// One row of a lookup table. find scans rows linearly, so a table need not be sorted (kEvs is not)
// and needs no end marker.
struct Name {
  uint32_t code;
  const char *text;
};

// Checks every row of the array, whose size the template deduces, and returns the text of the
// first row whose code matches. If no row matches it returns otherwise, which may be null as in
// lumo_ip_protocol_name.
template <size_t N>
const char *find(const Name (&table)[N], uint32_t code, const char *otherwise) {
  for (const Name &n : table)
    if (n.code == code) return n.text;
  return otherwise;
}

// Only these protocol numbers get a name; lumo_ip_protocol_name prints any other number in
// decimal.
const Name kIpProtocols[] = {{1, "ICMP"}, {2, "IGMP"},   {4, "IPIP"},   {6, "TCP"},  {8, "EGP"},
                             {17, "UDP"}, {47, "GRE"},   {50, "ESP"},   {51, "AH"},  {58, "ICMPV6"},
                             {89, "OSPF"}, {103, "PIM"}, {112, "VRRP"}, {113, "PGM"}, {132, "SCTP"}};

// Static RTP payload types only. Types 126 and 127 never reach this table, because
// lumo_rtp_payload_name sends them to kEvs.
const Name kRtp[] = {{0, "ITU-T G.711 PCMU"},
                     {1, "USA Federal Standard FS-1016"},
                     {2, "ITU-T G.721"},
                     {3, "GSM 06.10"},
                     {4, "ITU-T G.723"},
                     {5, "DVI4 8000 samples/s"},
                     {6, "DVI4 16000 samples/s"},
                     {8, "ITU-T G.711 PCMA"},
                     {9, "ITU-T G.722"},
                     {10, "16-bit uncompressed audio, stereo"},
                     {11, "16-bit uncompressed audio, monaural"},
                     {12, "Qualcomm Code Excited Linear Predictive coding"},
                     {13, "Comfort noise"},
                     {14, "MPEG-I/II Audio"},
                     {15, "ITU-T G.728"},
                     {16, "DVI4 11025 samples/s"},
                     {17, "DVI4 22050 samples/s"},
                     {18, "ITU-T G.729"},
                     {19, "Comfort noise (old)"},
                     {25, "Sun CellB video encoding"},
                     {26, "JPEG-compressed video"},
                     {28, "'nv' program"},
                     {31, "ITU-T H.261"},
                     {32, "MPEG-I/II Video"},
                     {33, "MPEG-II transport streams"},
                     {34, "ITU-T H.263"},
                     {98, "AMR-WB"},
                     {118, "AMR"}};

// EVS header codes and compact-format payload sizes in bits.
const Name kEvs[] = {{0, "AMR-WB IO 6.6 kbps"},    {1, "AMR-WB IO 8.85 kbps"},   {2, "AMR-WB IO 12.65 kbps"},
                     {3, "AMR-WB IO 14.24 kbps"},  {4, "AMR-WB IO 15.85 kbps"},  {5, "AMR-WB IO 18.25 kbps"},
                     {6, "AMR-WB IO 19.85 kbps"},  {7, "AMR-WB IO 23.05 kbps"},  {8, "AMR-WB IO 23.85 kbps"},
                     {9, "AMR-WB IO 2.0 kbps SID"}, {33, "SWB 9.6 kbps"},        {34, "SWB 13.2 kbps"},
                     {35, "SWB 16.4 kbps"},        {36, "SWB 24.4 kbps"},        {37, "SWB 32 kbps"},
                     {38, "SWB 48 kbps"},          {39, "SWB 64 kbps"},          {40, "SWB 96 kbps"},
                     {41, "SWB 128 kbps"},         {48, "EVS Primary SID 2.4"},  {136, "EVS AMR-WB IO 6.6"},
                     {184, "EVS AMR-WB IO 8.85"},  {256, "EVS AMR-WB IO 12.65"}, {288, "EVS AMR-WB IO 14.25"},
                     {320, "EVS AMR-WB IO 15.85"}, {368, "EVS AMR-WB IO 18.25"}, {400, "EVS AMR-WB IO 19.85"},
                     {464, "EVS AMR-WB IO 23.05"}, {480, "EVS AMR-WB IO 23.85"}, {144, "EVS Primary 7.2"},
                     {160, "EVS Primary 8.0"},     {192, "EVS Primary 9.6"},     {264, "EVS Primary 13.2"},
                     {328, "EVS Primary 16.4"},    {488, "EVS Primary 24.4"},    {640, "EVS Primary 32.0"},
                     {960, "EVS Primary 48.0"},    {1280, "EVS Primary 64.0"},   {1920, "EVS Primary 96.0"},
                     {2560, "EVS Primary 128.0"}};

// Codes absent from this table and the three below, such as encryption id 10, fall back to
// "UNKNOWN" in the accessors.
const Name kIkeEncryption[] = {{1, "DES_IV64"},   {2, "DES"},       {3, "3DES"},       {4, "RC5"},
                               {5, "IDEA"},       {6, "CAST"},      {7, "BLOWFISH"},   {8, "3IDEA"},
                               {9, "DES_IV32"},   {11, "NULL"},     {12, "AES_CBC"},   {13, "AES_CTR"},
                               {14, "AES_CCM_8"}, {15, "AES_CCM_12"}, {16, "AES_CCM_16"}, {18, "AES_GCM_8"},
                               {19, "AES_GCM_12"}, {20, "AES_GCM_16"}, {23, "CAMELLIA_CBC"},
                               {28, "CHACHA20_POLY1305"}};
const Name kIkePrf[] = {{1, "HMAC_MD5"},      {2, "HMAC_SHA1"},     {3, "HMAC_TIGER"},    {4, "AES128_XCBC"},
                        {5, "HMAC_SHA2_256"}, {6, "HMAC_SHA2_384"}, {7, "HMAC_SHA2_512"}, {8, "AES128_CMAC"}};
// Integrity id 0 has a row, so it yields "NONE" rather than "UNKNOWN"; kIkeDh does the same for
// group 0.
const Name kIkeIntegrity[] = {{0, "NONE"},           {1, "HMAC_MD5_96"},        {2, "HMAC_SHA1_96"},
                              {3, "DES_MAC"},        {4, "KPDK_MD5"},           {5, "AES_XCBC_96"},
                              {6, "HMAC_MD5_128"},   {7, "HMAC_SHA1_160"},      {8, "AES_CMAC_96"},
                              {9, "AES_128_GMAC"},   {10, "AES_192_GMAC"},      {11, "AES_256_GMAC"},
                              {12, "HMAC_SHA2_256_128"}, {13, "HMAC_SHA2_384_192"}, {14, "HMAC_SHA2_512_256"}};
const Name kIkeDh[] = {{0, "NONE"},           {1, "MODP_768"},       {2, "MODP_1024"},      {5, "MODP_1536"},
                       {14, "MODP_2048"},     {15, "MODP_3072"},     {16, "MODP_4096"},     {17, "MODP_6144"},
                       {18, "MODP_8192"},     {19, "ECP_256"},       {20, "ECP_384"},       {21, "ECP_521"},
                       {22, "MODP_1024_160"}, {23, "MODP_2048_224"}, {24, "MODP_2048_256"}, {25, "ECP_192"},
                       {26, "ECP_224"},       {28, "BRAINPOOL_P256"}, {29, "BRAINPOOL_P384"},
                       {30, "BRAINPOOL_P512"}, {31, "CURVE25519"},   {32, "CURVE448"}};

}  // namespace

extern "C" {

// A null buffer or zero size returns the buffer untouched. Otherwise snprintf writes either the
// table name or the decimal number, truncated to size and always NUL-terminated. For example, 6
// gives "TCP", 200 gives "200", and 200 with size 2 gives "2".
LUMO_API char *lumo_ip_protocol_name(uint16_t protocol, char *buffer, size_t size) {
  if (!buffer || !size) return buffer;
  const char *name = find(kIpProtocols, protocol, nullptr);
  if (name)
    snprintf(buffer, size, "%s", name);
  else
    snprintf(buffer, size, "%d", protocol);
  return buffer;
}

// The tunnel value indexes the seven names directly. Values from 7 upward return the empty text
// rather than reading past the array.
LUMO_API const char *lumo_tunnel_name(uint8_t tunnel) {
  static const char *const names[] = {"No-Tunnel", "GTP", "CAPWAP", "TZSP", "L2TP", "VXLAN", "GRE"};
  return tunnel < 7 ? names[tunnel] : "";
}

LUMO_API const char *lumo_rtp_payload_name(uint8_t payload_type, uint32_t evs) {
  // Payload types 126 and 127 are looked up by the evs code instead of the payload type. For
  // example, evs 264 gives "EVS Primary 13.2" and evs 5 gives "AMR-WB IO 18.25 kbps". An unlisted
  // evs falls back to "EVS 13.2", not "Unknown".
  if (payload_type == 126 || payload_type == 127) return find(kEvs, evs, "EVS 13.2");
  return find(kRtp, payload_type, "Unknown");
}

// The four IKE lookups share the upper-case "UNKNOWN" fallback, unlike the "Unknown" that RTP
// uses.
LUMO_API const char *lumo_ike_encryption_name(uint16_t id) { return find(kIkeEncryption, id, "UNKNOWN"); }
LUMO_API const char *lumo_ike_prf_name(uint16_t id) { return find(kIkePrf, id, "UNKNOWN"); }
LUMO_API const char *lumo_ike_integrity_name(uint16_t id) { return find(kIkeIntegrity, id, "UNKNOWN"); }
LUMO_API const char *lumo_ike_dh_group_name(uint16_t id) { return find(kIkeDh, id, "UNKNOWN"); }

LUMO_API char *lumo_protocol_stack_to_string(lumo_detection_module *m, const lumo_protocol_stack *stack,
                                             char *buffer, size_t size) {
  // Unlike lumo_ip_protocol_name, a null module, a null buffer or a zero size give null here, not
  // the buffer.
  if (!m || !buffer || !size) return nullptr;
  // The buffer is terminated first, so it reads as empty when even the first name does not fit.
  buffer[0] = '\0';
  if (!stack || stack->count == 0) {
    snprintf(buffer, size, "%s", "Unknown");
    return buffer;
  }
  size_t used = 0;
  // The count is clamped to the array size, so a count larger than LUMO_PROTOCOL_STACK_SIZE never
  // reads past protos.
  const uint16_t count = stack->count < LUMO_PROTOCOL_STACK_SIZE ? stack->count : LUMO_PROTOCOL_STACK_SIZE;
  for (uint16_t i = 0; i < count; i++) {
    const char *name = lumo_get_proto_name(m, stack->protos[i]);
    if (!name) name = "Unknown";
    const size_t need = strlen(name) + (used ? 1 : 0);
    // need covers the name plus a '.' separator when something is already written, and the +1
    // keeps room for the NUL. The loop stops at the first name that does not fit, so shorter names
    // after it are dropped too. For example, with size 8 and names "TLS" then "Google": used is 3,
    // need is 7, and 3 + 7 + 1 = 11 > 8, so the result is "TLS".
    if (used + need + 1 > size) break;  // whole names only
    if (used) buffer[used++] = '.';
    // The terminator is copied with each name, so the text is valid after every step even when the
    // loop breaks early.
    memcpy(buffer + used, name, strlen(name) + 1);
    used += strlen(name);
  }
  return buffer;
}

}  // extern "C"
