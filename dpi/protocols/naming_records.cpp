// The flow-record blocks of the naming dissectors: what a DNS, TFTP or
// NAT-PMP flow left in its state.
#include <arpa/inet.h>

#include <cstdio>

#include "naming.h"

using namespace lumo_naming;

// Each known protocol writes one block and returns true. Any other protocol writes nothing and
// returns false, so the caller can try another family.
bool lumo_naming_serialize(lumo_flow_struct *flow, lumo_serializer *s, uint16_t protocol) {
  switch (protocol) {
    case P_DNS: {
      const lumo_dns_flow_state &d = flow->protocols.dns;
      lumo_serialize_start_of_block(s, "dns");
      lumo_serialize_string_uint32(s, "num_queries", d.num_queries);
      lumo_serialize_string_uint32(s, "num_answers", d.num_answers);
      lumo_serialize_string_uint32(s, "reply_code", d.reply_code);
      lumo_serialize_string_uint32(s, "query_type", d.query_type);
      lumo_serialize_string_uint32(s, "rsp_type", d.rsp_type);
      lumo_serialize_start_of_list(s, "rsp_addr");
      // rsp_addr_count is capped at LUMO_DNS_MAX_ADDRS, so the address arrays are never indexed
      // past that bound whatever the count holds.
      const uint8_t n = d.rsp_addr_count < LUMO_DNS_MAX_ADDRS ? d.rsp_addr_count : LUMO_DNS_MAX_ADDRS;
      for (uint8_t i = 0; i < n; i++) {
        char addr[INET6_ADDRSTRLEN] = "", text[INET6_ADDRSTRLEN + 16];
        inet_ntop(d.rsp_addr_is_v6[i] ? AF_INET6 : AF_INET, d.rsp_addr[i], addr, sizeof(addr));
        snprintf(text, sizeof(text), "%s,ttl=%u", addr, d.rsp_addr_ttl[i]);
        lumo_serialize_string_string(s, "addr", text);
      }
      lumo_serialize_end_of_list(s);
      lumo_serialize_end_of_block(s);
      return true;
    }
    case P_TFTP:
      lumo_serialize_start_of_block(s, "tftp");
      lumo_serialize_string_string(s, "filename", flow->protocols.tftp.filename);
      lumo_serialize_end_of_block(s);
      return true;
    case P_NATPMP: {
      const lumo_natpmp_flow_state &n = flow->protocols.natpmp;
      char addr[INET_ADDRSTRLEN] = "";
      // external_address holds the four bytes as copied from the packet by
      // natpmp_extra_dissection, so it is already in the network order inet_ntop expects.
      inet_ntop(AF_INET, &n.external_address, addr, sizeof(addr));
      lumo_serialize_start_of_block(s, "natpmp");
      lumo_serialize_string_uint32(s, "result", n.result);
      lumo_serialize_string_uint32(s, "internal_port", n.internal_port);
      lumo_serialize_string_uint32(s, "external_port", n.external_port);
      lumo_serialize_string_string(s, "external_address", addr);
      lumo_serialize_end_of_block(s);
      return true;
    }
    default:
      return false;
  }
}
