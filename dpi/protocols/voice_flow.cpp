// Flow-level hooks of the messaging, voice, video and conferencing dissectors.
#include "voice.h"

using namespace lumo_voice;

namespace {

// Only what was allocated goes back: a flow without SIP parties frees nothing.
void release_text(char *&text) {
  if (!text) return;
  lumo_free(text);
  text = nullptr;
}

}  // namespace

// release_text nulls each pointer after freeing it, so a second release of the same flow finds
// null and frees nothing.
void lumo_voice_release_flow(lumo_flow_struct *flow) {
  release_text(flow->voice.sip_from);
  release_text(flow->voice.sip_to);
}

// meta.u holds one protocol's values and is read according to proto. SIP parties are written only
// when allocated, and each IMSI only when its first character is nonzero. Any other id returns
// false.
bool lumo_voice_serialize(lumo_detection_module *, const lumo_flow_struct *flow, lumo_serializer *s, uint16_t proto) {
  const lumo_voice_flow_meta &meta = flow->protocols.voice_meta;
  switch (proto) {
    case P_DISCORD:
      lumo_serialize_start_of_block(s, "discord");
      lumo_serialize_string_string(s, "client_ip", meta.u.discord_client_ip);
      lumo_serialize_end_of_block(s);
      return true;
    case P_SIP:
      lumo_serialize_start_of_block(s, "sip");
      if (flow->voice.sip_from) lumo_serialize_string_string(s, "from", flow->voice.sip_from);
      if (meta.u.sip.from_imsi[0]) lumo_serialize_string_string(s, "from_imsi", meta.u.sip.from_imsi);
      if (flow->voice.sip_to) lumo_serialize_string_string(s, "to", flow->voice.sip_to);
      if (meta.u.sip.to_imsi[0]) lumo_serialize_string_string(s, "to_imsi", meta.u.sip.to_imsi);
      lumo_serialize_end_of_block(s);
      return true;
    default:
      return false;
  }
}
