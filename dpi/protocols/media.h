// The STUN, RTP/RTCP and instant messengers dissectors: their ids, init functions and the hooks the engine
// calls for every flow.
#pragma once

#include "dissector.h"

// What these dissectors own in a flow, released whatever it became.
LUMO_HIDDEN void lumo_media_release_flow(lumo_flow_struct *flow);
// Writes the flow's metadata when proto is one of these dissectors'; false
// when it is not theirs.
LUMO_HIDDEN bool lumo_media_serialize(lumo_detection_module *m, const lumo_flow_struct *flow, lumo_serializer *s,
                                  uint16_t proto);

LUMO_HIDDEN void lumo_rtp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_stun_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_qq_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_telegram_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_viber_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_whatsapp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_threema_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_oicq_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_paltalk_dissector_init(lumo_detection_module *m);

// STUN entry points other dissectors use.
//
// Arms STUN's extra dissection on a classified flow (kind 1 plain STUN/TURN
// multiplexing, kind 0 the relay framing Telegram calls use) unless another
// callback is armed or STUN has nothing left to learn.
LUMO_HIDDEN void lumo_stun_set_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow, int kind);
// -1 not STUN, 0 undecided, 1 STUN; *candidate gets the call protocol the
// message names (0 none), *category a category to force (0 none).
LUMO_HIDDEN int lumo_stun_parse(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t *candidate,
                                uint32_t *category);
// True while STUN hands the flow's packets to the TLS record layer.
LUMO_HIDDEN bool lumo_stun_dtls_handover(const lumo_flow_struct *flow);
// The Signal cache: the flow's initiator talked to a Signal host.
LUMO_HIDDEN void lumo_signal_cache_add(lumo_detection_module *m, lumo_flow_struct *flow);
LUMO_HIDDEN bool lumo_signal_cache_contains(lumo_detection_module *m, lumo_flow_struct *flow);

namespace lumo_media {

constexpr uint16_t P_TEAMS_CALL = 38;
constexpr uint16_t P_WHATSAPP_CALL = 45;
constexpr uint16_t P_QQ = 48;
constexpr uint16_t P_STUN = 78;
constexpr uint16_t P_RTP = 87;
constexpr uint16_t P_WEBEX = 141;
constexpr uint16_t P_WHATSAPP = 142;
constexpr uint16_t P_VIBER = 144;
constexpr uint16_t P_RTCP = 165;
constexpr uint16_t P_TELEGRAM = 185;
constexpr uint16_t P_ZOOM = 189;
constexpr uint16_t P_FACEBOOK_VOIP = 268;
constexpr uint16_t P_SIGNAL_VOIP = 269;
constexpr uint16_t P_THREEMA = 305;
constexpr uint16_t P_OICQ = 335;
constexpr uint16_t P_SRTP = 338;
constexpr uint16_t P_TELEGRAM_VOIP = 355;
constexpr uint16_t P_GOOGLE_CALL = 404;
constexpr uint16_t P_VIBER_VOIP = 414;
constexpr uint16_t P_PALTALK = 432;
constexpr uint16_t P_DISCORD_CALL = 489;

constexpr uint32_t kCategoryAdultContent = 34;

using lumo_dissect::kTcp;
using lumo_dissect::kTcpOrUdp;
using lumo_dissect::kUdp;

}  // namespace lumo_media
