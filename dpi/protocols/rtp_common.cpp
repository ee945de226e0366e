// The RTP helpers other dissectors call.
#include "rtp.h"

using lumo_dissect::PayloadView;

// An RTCP packet type of 192..213 masked to seven bits gives 64..85, outside both ranges here, so
// RTCP never passes the RTP branch of lumo_is_rtp_or_rtcp and reaches its own test instead.
bool lumo_rtp_payload_type_known(uint8_t type) { return type <= 34 || (type >= 96 && type <= 127); }

int lumo_is_rtp_or_rtcp(lumo_detection_module *, const uint8_t *payload, uint32_t length, uint16_t *seq) {
  const PayloadView p(payload, length);
  if (p.size() <= 1) return LUMO_NOT_RTP;
  const uint8_t b0 = p.u8(0), b1 = p.u8(1);
  // The top two bits are the version and must be 2; any first byte outside 0x80..0xbf fails both
  // the RTP and the RTCP test.
  if (b0 < 0x80 || b0 > 0xbf) return LUMO_NOT_RTP;
  if (p.size() >= 12 && lumo_rtp_payload_type_known(b1 & 0x7f)) {
    // Twelve fixed bytes plus four per CSRC counted in the low nibble: a first byte of 0x82 gives
    // 12 + 8 = 20.
    size_t header = 12 + 4u * (b0 & 0x0f);
    // The extension's length lies behind the CSRC list: only read it when
    // those bytes are there.
    if (b0 & 0x10) header = p.has(header, 4) ? header + 4 + 4u * p.be16(header + 2) : p.size() + 1;
    if (header <= p.size()) {
      if (seq) *seq = p.be16(2);
      return LUMO_IS_RTP;
    }
  }
  // The length field counts 32-bit words minus one, so a length of 1 needs 8 bytes; a longer
  // payload also passes, as a compound packet would.
  if (b1 >= 192 && b1 <= 213 && p.size() > 7 && p.size() >= 4u * p.be16(2) + 4) return LUMO_IS_RTCP;
  return LUMO_NOT_RTP;
}

void lumo_rtp_media_type(lumo_flow_struct *flow, uint8_t t, uint16_t service) {
  constexpr uint8_t kAudio = 1, kVideo = 2;
  struct Dynamic {
    uint16_t service;
    uint8_t type;
    uint8_t bits;
  };
  static constexpr Dynamic kDynamic[] = {
      {38, 103, kAudio},  {38, 104, kAudio},  {38, 106, kAudio},  {38, 111, kAudio},  {38, 112, kAudio},
      {38, 114, kAudio},  {38, 115, kAudio},  {38, 116, kAudio},  {38, 117, kAudio},  {38, 118, kAudio},
      {38, 121, kVideo},  {38, 122, kVideo},  {38, 123, kVideo},  {45, 120, kAudio},  {45, 97, kVideo},
      {45, 102, kVideo},  {268, 96, kAudio},  {268, 97, kAudio},  {268, 101, kAudio}, {268, 109, kAudio},
      {268, 127, kVideo}, {355, 111, kAudio}, {355, 106, kVideo}, {404, 111, kAudio}, {404, 96, kVideo},
      {404, 100, kVideo}, {269, 102, kAudio}, {269, 108, kVideo}, {269, 120, kVideo},
  };
  // Static audio and video types return at once; every other type gets bits only from the table
  // entries for this service, and a type with no entry sets nothing.
  if (t == 0 || (t >= 3 && t <= 18)) {
    flow->multimedia_flow_types |= kAudio;
    return;
  }
  if (t == 25 || t == 26 || t == 28 || t == 31 || t == 32 || t == 34) {
    flow->multimedia_flow_types |= kVideo;
    return;
  }
  // Every matching entry is OR-ed in; service 0 matches none.
  for (const Dynamic &d : kDynamic)
    if (d.service == service && d.type == t) flow->multimedia_flow_types |= d.bits;
}

// Only UDP flows can be held: LINE needs counts above 1 in both directions, EpicGames any nonzero
// mark.
bool lumo_rtp_peer_holds_flow(const lumo_flow_struct *flow) {
  if (flow->l4_protocol != 17) return false;
  const lumo_rtp_peer_marks &k = flow->rtp_marks;
  return (k.line_count[0] > 1 && k.line_count[1] > 1) || k.epicgames_mark != 0;
}

bool lumo_rtp_counted(const lumo_flow_struct *flow) {
  return flow->media.rtp.rtp_stage != 0 || flow->media.rtp.rtcp_stage != 0;
}
