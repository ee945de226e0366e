/* A stand-in for the DPI library with one fault, for the flow table's
 * binding checks: built once without its SHA-256 entry point and once
 * reporting the interface revision before the one the table accepts. The
 * table must refuse both before calling anything but the revision. */
#include <stdint.h>

#define ENTRY(name) \
  int name(void) { return 0; }

ENTRY(lumo_init_detection_module)
ENTRY(lumo_guess_undetected_protocol_v4)
ENTRY(lumo_detection_get_sizeof_lumo_flow_struct)
ENTRY(lumo_guess_undetected_protocol)
ENTRY(lumo_free_flow)
ENTRY(lumo_set_config)
ENTRY(lumo_detection_giveup)
ENTRY(lumo_network_ptree_match)
ENTRY(lumo_get_num_protocols)
ENTRY(lumo_get_proto_by_id)
ENTRY(lumo_protocol2name)
ENTRY(lumo_exit_detection_module)
ENTRY(lumo_get_proto_by_name)
ENTRY(lumo_load_hostname_category)
ENTRY(lumo_enable_loaded_categories)
ENTRY(lumo_load_protocols_file)
ENTRY(lumo_detection_process_packet)
ENTRY(lumo_load_categories_file)
ENTRY(lumo_finalize_initialization)
ENTRY(lumo_init_serializer)
ENTRY(lumo_reset_serializer)
ENTRY(lumo_term_serializer)
ENTRY(lumo_serializer_get_buffer)
ENTRY(lumo_serialize_end_of_record)
ENTRY(lumo_serialize_uint32_uint32)
ENTRY(lumo_serialize_uint32_uint64)
ENTRY(lumo_serialize_uint32_string)
ENTRY(lumo_serialize_string_uint32)
ENTRY(lumo_serialize_string_uint64)
ENTRY(lumo_serialize_string_string)
ENTRY(lumo_serialize_start_of_block)
ENTRY(lumo_serialize_end_of_block)
ENTRY(lumo_category_get_name)
#ifndef FAKE_NO_SHA256
ENTRY(lumo_sha256)
#endif

uint32_t lumo_get_api_version(void) { return FAKE_API; }
const char *lumo_revision(void) { return "6.0.9-fake"; }
