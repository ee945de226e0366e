// The messaging, voice, video and conferencing dissectors: their ids, init functions and the hooks the engine
// calls for every flow.
#pragma once

#include "dissector.h"

namespace lumo_voice {

enum : uint16_t {
  P_BFCP = 32,
  P_RTSP = 50,
  P_IQIYI = 54,
  P_DISCORD = 58,
  P_IRC = 65,
  P_JABBER = 67,
  P_MGCP = 94,
  P_IAX = 95,
  P_SIP = 100,
  P_TRUPHONE = 101,
  P_H323 = 158,
  P_NOE = 160,
  P_TEAMSPEAK = 162,
  P_CISCO_SKINNY = 164,
  P_SD_RTN = 171,
  P_MEGACO = 181,
  P_ZOOM = 189,
  P_KAKAOTALK_VOICE = 194,
  P_IMO = 216,
  P_AMAZON_VIDEO = 240,
  P_LINE = 315,
  P_LINE_CALL = 316,
  P_SRTP = 338,
  P_MUMBLE = 387,
  P_DINGTALK = 431,
};

// Bits of flow->multimedia_flow_types.
enum : uint8_t { kAudio = 1, kVideo = 2, kScreenSharing = 4 };

using lumo_dissect::kTcp;
using lumo_dissect::kTcpOrUdp;
using lumo_dissect::kUdp;

}  // namespace lumo_voice

// What these dissectors own in a flow, released whatever it became.
LUMO_HIDDEN void lumo_voice_release_flow(lumo_flow_struct *flow);
// Writes the flow's metadata when proto is one of these dissectors'; false
// when it is not theirs.
LUMO_HIDDEN bool lumo_voice_serialize(lumo_detection_module *m, const lumo_flow_struct *flow, lumo_serializer *s,
                                  uint16_t proto);

// Chat, presence and calling.
LUMO_HIDDEN void lumo_amazon_video_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_bfcp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_dingtalk_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_discord_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_h323_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_iax_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_imo_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_iqiyi_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_irc_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_jabber_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_kakaotalk_voice_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_line_dissector_init(lumo_detection_module *m);

// Telephony signalling and conferencing.
LUMO_HIDDEN void lumo_megaco_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_mgcp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_mumble_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_noe_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_rtsp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_sd_rtn_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_sip_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_skinny_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_teamspeak_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_zoom_dissector_init(lumo_detection_module *m);

// SIP's From/To extraction, run once on the classifying packet.
LUMO_HIDDEN void lumo_sip_extract_metadata(lumo_detection_module *m, lumo_flow_struct *flow);
// The digits of an IMSI in a SIP address ("<sip:" then 14 or 15 digits then
// "@"), or null; *length gets their count. Reads at most length bytes of text.
LUMO_HIDDEN const char *lumo_sip_imsi(const char *text, size_t text_length, size_t *length);
// The Zoom media encapsulation test: 1 when data carries a known media kind
// (and sets its multimedia bit), 0 otherwise.
LUMO_HIDDEN int lumo_zoom_media_type(lumo_detection_module *m, lumo_flow_struct *flow, const uint8_t *data,
                                     uint32_t length);
LUMO_HIDDEN int lumo_zoom_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);
