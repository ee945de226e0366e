// Flow-level hooks of the games and device, discovery and smart-home dissectors.
#include "games.h"

void lumo_games_release_flow(lumo_flow_struct *) {}

bool lumo_games_serialize(lumo_detection_module *, const lumo_flow_struct *, lumo_serializer *, uint16_t) {
  return false;
}
