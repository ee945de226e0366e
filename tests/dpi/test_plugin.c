/* A dissector plug-in for the tests: one dissector that claims every UDP
 * packet with payload, over IPv4 and IPv6, for a protocol that no built-in
 * dissector registers. TEST_PLUGIN_API is the interface revision it reports. */
#include "lumo.h"

#define TEST_PLUGIN_PROTOCOL 134

static void search(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_set_detected_protocol(m, flow, TEST_PLUGIN_PROTOCOL, 0, LUMO_CONFIDENCE_DPI);
}

static void register_dissectors(lumo_detection_module *m) {
  lumo_register_dissector("TestPlugin", m, search,
                          LUMO_SEL_IPV4_OR_IPV6 | LUMO_SEL_UDP | LUMO_SEL_PAYLOAD, 1, TEST_PLUGIN_PROTOCOL);
}

static const lumo_plugin_descriptor descriptor = {
    TEST_PLUGIN_API, 0, "test", "1.0", "suite tests", "claims UDP payloads", register_dissectors};

const lumo_plugin_descriptor *PluginEntryFctn(void) { return &descriptor; }
