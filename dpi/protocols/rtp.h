// What the RTP unit shares with the dissectors that meet RTP inside their own
// flows (STUN, QUIC, the call and messenger dissectors): the RTP/RTCP test,
// the payload-type and media-kind tables, and the one place that reads the
// marks other dissectors leave for RTP.
#pragma once

#include "dissector.h"

enum : int { LUMO_NOT_RTP = 0, LUMO_IS_RTP = 1, LUMO_IS_RTCP = 2 };

// 1 RTP (its sequence number in *seq when seq is given), 2 RTCP, 0 neither.
// Never reads past length.
LUMO_HIDDEN int lumo_is_rtp_or_rtcp(lumo_detection_module *m, const uint8_t *payload, uint32_t length,
                                    uint16_t *seq);
// Static types 0..34 and the dynamic range 96..127.
LUMO_HIDDEN bool lumo_rtp_payload_type_known(uint8_t type);
// Adds the audio/video bits that payload type means for the service (an app
// id, 0 when none) to flow->multimedia_flow_types.
LUMO_HIDDEN void lumo_rtp_media_type(lumo_flow_struct *flow, uint8_t payload_type, uint16_t service);
// True while the LINE call or EpicGames dissector is working on a UDP flow,
// so RTP must not classify it yet.
LUMO_HIDDEN bool lumo_rtp_peer_holds_flow(const lumo_flow_struct *flow);
// True once the RTP dissector has counted RTP or RTCP packets on the flow
// (it runs before the dissectors that ask).
LUMO_HIDDEN bool lumo_rtp_counted(const lumo_flow_struct *flow);
