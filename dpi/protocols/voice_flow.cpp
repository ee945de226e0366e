// Flow-level hooks of the messaging, voice, video and conferencing dissectors.
#include "voice.h"

void lumo_voice_release_flow(lumo_flow_struct *) {}

bool lumo_voice_serialize(lumo_detection_module *, const lumo_flow_struct *, lumo_serializer *, uint16_t) {
  return false;
}
