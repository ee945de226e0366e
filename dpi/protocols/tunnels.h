// The tunnels, VPNs, overlays and OpenVPN dissectors: their ids, init functions and the hooks the engine
// calls for every flow.
#pragma once

#include "dissector.h"

// What these dissectors own in a flow, released whatever it became.
LUMO_HIDDEN void lumo_tunnels_release_flow(lumo_flow_struct *flow);
// Writes the flow's metadata when proto is one of these dissectors'; false
// when it is not theirs.
LUMO_HIDDEN bool lumo_tunnels_serialize(lumo_detection_module *m, const lumo_flow_struct *flow, lumo_serializer *s,
                                  uint16_t proto);
