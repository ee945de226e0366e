// The DHCP, NTP and SNMP blocks of a flow record.
#include "dissector.h"
#include "netservices.h"

using namespace lumo_netsvc;

namespace {

// The four timestamps share one 64-byte buffer; each text is serialized before the next call
// reuses it.
void ntp_header(lumo_serializer *s, uint32_t index, const lumo_ntp_header_meta &h) {
  char text[64];
  lumo_serialize_start_of_block_uint32(s, index);
  lumo_serialize_string_uint32(s, "leap_indicator", h.leap_indicator);
  lumo_serialize_string_uint32(s, "version", h.version);
  lumo_serialize_string_uint32(s, "mode", h.mode);
  lumo_serialize_string_uint32(s, "stratum", h.stratum);
  lumo_serialize_string_int32(s, "ppol", h.poll);
  lumo_serialize_string_int32(s, "precision", h.precision);
  lumo_serialize_string_float(s, "root_delay", h.root_delay, "%f");
  lumo_serialize_string_float(s, "root_dispersion", h.root_dispersion, "%f");
  lumo_serialize_string_string(s, "ref_id", h.ref_id);
  const struct {
    const char *key;
    uint64_t value;
  } times[] = {{"ref_time", h.ref_time}, {"org_time", h.org_time}, {"rec_time", h.rec_time}, {"trans_time", h.trans_time}};
  // Each 64-bit timestamp is turned into text by lumo_ntp_timestamp_text and written under its
  // key.
  for (const auto &t : times) lumo_serialize_string_string(s, t.key, lumo_ntp_timestamp_text(t.value, text, sizeof(text)));
  lumo_serialize_end_of_block(s);
}

}  // namespace

// Writes a block and returns true for NTP, SNMP and DHCP; any other id writes nothing and returns
// false.
bool lumo_netsvc_serialize_metadata(lumo_flow_struct *flow, lumo_serializer *s, uint16_t proto) {
  switch (proto) {
    case P_NTP:
      lumo_serialize_start_of_block(s, "ntp");
      // Both header slots are always written, numbered 0 and 1.
      ntp_header(s, 0, flow->protocols.ntp.header[0]);
      ntp_header(s, 1, flow->protocols.ntp.header[1]);
      lumo_serialize_end_of_block(s);
      return true;
    case P_SNMP:
      lumo_serialize_start_of_block(s, "snmp");
      lumo_serialize_string_uint32(s, "version", flow->protocols.snmp.version);
      lumo_serialize_string_uint32(s, "primitive", flow->protocols.snmp.primitive);
      lumo_serialize_string_uint32(s, "error_status", flow->protocols.snmp.error_status);
      lumo_serialize_end_of_block(s);
      return true;
    case P_DHCP:
      lumo_serialize_start_of_block(s, "dhcp");
      // The fingerprint and class fields are written even when empty, unlike in the fingerprint
      // items below.
      lumo_serialize_string_string(s, "fingerprint", flow->protocols.dhcp.fingerprint);
      lumo_serialize_string_string(s, "class_ident", flow->protocols.dhcp.class_ident);
      lumo_serialize_end_of_block(s);
      return true;
    default:
      return false;
  }
}

bool lumo_netsvc_serialize_dhcp_fingerprint(lumo_flow_struct *flow, lumo_serializer *s) {
  const lumo_dhcp_flow_meta &d = flow->protocols.dhcp;
  // An empty fingerprint suppresses the whole set, including the options text; the class
  // identifier is added only when it is non-empty.
  if (!d.fingerprint[0]) return false;
  lumo_serialize_string_string(s, "options", d.options);
  lumo_serialize_string_string(s, "fingerprint", d.fingerprint);
  if (d.class_ident[0]) lumo_serialize_string_string(s, "class_identifier", d.class_ident);
  return true;
}
