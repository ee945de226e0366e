// Checks over the whole flow once it is classified or given up: one-sided
// traffic, refused connections, slow handshakes, probing, a known protocol off
// its ports or away from its addresses. They end inspection of the flow.
#include <arpa/inet.h>

#include <cstdio>
#include <initializer_list>

#include "lumo_private.h"

namespace {

// These are the standard TCP header flag bits.
constexpr uint8_t kSyn = 0x02, kRst = 0x04, kPsh = 0x08;

// Linear scan of the listed ids.
bool in(uint16_t id, std::initializer_list<uint16_t> ids) {
  for (uint16_t x : ids)
    if (x == id) return true;
  return false;
}

void check_unidirectional(lumo_detection_module *m, lumo_flow_struct *flow) {
  // Every packet of an IPv6 flow with equal ports has the same direction
  // bit: the server's address tells whether it answered.
  if ((flow->flow_flags & LUMO_FLOW_IPV6) && flow->client_port == flow->server_port) {
    if (!(flow->flow_flags & LUMO_FLOW_SERVER_SPOKE)) lumo_set_risk(m, flow, 46, "No server to client traffic");
    return;
  }
  // The initiator's slot in the per-direction counters. When the flag is set, slot 1 holds the
  // client's packets and slot 0 the server's.
  const uint8_t initiator = (flow->flow_flags & LUMO_FLOW_INITIATOR_DIRECTION) ? 1 : 0;
  if (flow->all_packets_by_direction[initiator] == 0)
    lumo_set_risk(m, flow, 46, "No client to server traffic");
  else if (flow->all_packets_by_direction[1 - initiator] == 0)
    lumo_set_risk(m, flow, 46, "No server to client traffic");
}

void check_tcp(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_flow_tcp_area &tcp = flow->l4.tcp;
  // Flags seen in each direction, indexed 0 and 1.
  const uint8_t f0 = tcp.tcp_flags_seen[0], f1 = tcp.tcp_flags_seen[1];
  const bool payload = flow->payload_packets > 0;
  const bool one_back = flow->all_packets_by_direction[1] == 1;
  const char *refused = nullptr;
  // The patterns are tried in order, and only the first match sets the text. Any refusal raises
  // risk 50 with that text and risk 55.
  if (!(f0 & kSyn) && (f1 & kRst) && one_back)
    refused = "Connection refused";
  else if ((f0 & kSyn) && (f1 & kRst) && !payload)
    refused = "Connection refused (server)";
  else if ((f0 & kSyn) && (f1 & kRst) && one_back)
    refused = "Connection refused";
  else if ((f0 & kSyn) && (f0 & kRst) && !(f1 & kRst) && !payload)
    refused = "Connection refused (client)";
  if (refused) {
    lumo_set_risk(m, flow, 50, refused);
    lumo_set_risk(m, flow, 55, "TCP probing attempt");
  }

  if (tcp.synack_time_ms) {
    char text[64];
    // Absolute gaps over 1500 ms are flagged. For example, a 2300 ms gap gives "2.3 sec".
    auto slow = [&](uint64_t a, uint64_t b, const char *fmt) {
      uint64_t d = a > b ? a - b : b - a;
      if (d <= 1500) return;
      snprintf(text, sizeof(text), fmt, static_cast<double>(d) / 1000.0);
      lumo_set_risk(m, flow, 57, text);
    };
    if (tcp.syn_time_ms) slow(tcp.synack_time_ms, tcp.syn_time_ms, "Slow TCP 3WH (SYN_ACK): %.1f sec");
    if (tcp.first_ack_time_ms) slow(tcp.first_ack_time_ms, tcp.synack_time_ms, "Slow TCP 3WH (ACK): %.1f sec");
  }

  // PSH was seen both ways, yet payload was counted on only one side, and the protocol came from
  // DPI.
  if ((f0 & kPsh) && (f1 & kPsh) &&
      (!flow->payload_packets_by_direction[0] || !flow->payload_packets_by_direction[1]) &&
      flow->confidence == LUMO_CONFIDENCE_DPI) {
    if (in(flow->app_protocol, {23, 29, 30, 51, 91}) && !(flow->host_name && flow->host_name[0]))
      lumo_set_risk(m, flow, 55, "TLS Probing");
    else if (flow->app_protocol == 92 && !lumo_ssh_banner_seen(flow))
      lumo_set_risk(m, flow, 55, "SSH Probing");
  }
}

bool port_in(const lumo_port_range *r, uint16_t port) {
  // At most five ranges are read; an entry with low = 0 ends the list.
  for (int i = 0; i < 5 && r[i].low; i++)
    if (port >= r[i].low && port <= r[i].high) return true;
  return false;
}

// True when a listed range has no rule attached.
bool any_builtin(const lumo_port_range *r) {
  for (int i = 0; i < 5 && r[i].low; i++)
    if (!r[i].rule) return true;
  return false;
}

void check_ports(lumo_detection_module *m, lumo_flow_struct *flow) {
  const uint16_t app = flow->app_protocol, master = flow->master_protocol;
  if (!app && !master) return;
  if (!lumo_risk_is_enabled(m, 5) || app == 78 || master == 78) return;
  if (app == 191 && flow->confidence == LUMO_CONFIDENCE_DPI_AGGRESSIVE) return;
  if (flow->l4_protocol != 6 && flow->l4_protocol != 17) return;
  if (master == 7 && app == 26) return;
  // The master protocol's ranges are the reference when a master is set.
  const uint16_t ref = master ? master : app;
  if (ref >= m->num_protocols || app >= m->num_protocols) return;
  const bool tcp = flow->l4_protocol == 6;
  const lumo_port_range *r = tcp ? m->protos[ref].tcp : m->protos[ref].udp;
  const lumo_port_range *a = tcp ? m->protos[app].tcp : m->protos[app].udp;
  // The ports are kept in network order and are converted here before range checks.
  const uint16_t client = ntohs(flow->client_port), server = ntohs(flow->server_port);
  const uint16_t l = lumo_port_tree_lookup(m, flow);
  bool raise;
  // When the port tree names the flow's own protocol or its master, no risk is raised.
  if (l == app || l == master) {
    raise = false;
  } else if (l) {
    // When another protocol owns the port, the risk is raised only if the server port lies outside
    // the reference ranges and those ranges include a built-in one.
    raise = !(master == 91 && in(l, {23, 29, 51})) && !port_in(r, server) && r[0].low && any_builtin(r);
  } else {
    // With no port-tree hit, the risk needs all four ports to fall outside both the reference and
    // app ranges.
    raise = r[0].low && !port_in(r, client) && !port_in(r, server) && !port_in(a, client) && !port_in(a, server) &&
            app != 175 && any_builtin(r);
  }
  if (!raise) return;
  char text[64];
  lumo_set_risk(m, flow, 5, lumo_expected_ports_text(r, text));
}

// Address protocols under which an app protocol raises no mismatch risk.
bool address_fits(uint16_t app, uint16_t ip) {
  // Example: app 140 with ip_guess 238 fits, while ip_guess 0 does not. Apps outside
  // mismatch_checked never reach here with effect.
  switch (app) {
    case 21:
    case 38:
    case 212:
    case 219:
      return in(ip, {21, 250, 276});
    case 250:
      return in(ip, {21, 276});
    case 119:
      return false;
    case 157:
    case 268:
    case 337:
      return ip == 119;
    case 122:
    case 123:
    case 124:
    case 126:
    case 136:
    case 228:
    case 473:
      return ip == 284;
    case 140:
      return in(ip, {238, 467});
    case 143:
    case 145:
    case 224:
    case 254:
    case 317:
      return in(ip, {140, 238, 467});
    case 238:
      return in(ip, {140, 467});
    case 265:
      return ip >= 458 && ip <= 465;
    default:
      return (app == 276 || (app >= 458 && app <= 465)) && ip != 0;
  }
}

// These are the same ids the switch in address_fits handles, plus 276 and 458..465.
bool mismatch_checked(uint16_t app) {
  return in(app, {21, 38, 212, 219, 250, 119, 157, 268, 337, 122, 123, 124, 126, 136, 228, 473, 140, 143, 145, 224,
                  254, 317, 238, 265, 276}) ||
         (app >= 458 && app <= 465);
}

void check_address(lumo_detection_module *m, lumo_flow_struct *flow) {
  const uint16_t app = flow->app_protocol;
  if (!app || app >= m->num_protocols || lumo_is_custom_protocol(m, app)) return;
  // This needs a loaded address list for the app, and an address guess that names a different
  // protocol.
  if (!(m->protos[app].flags & LUMO_PROTO_IP_LIST_LOADED) || flow->ip_guess == app) return;
  if (mismatch_checked(app) && !address_fits(app, flow->ip_guess))
    lumo_set_risk(m, flow, 21, "lumo protocol does not match the server IP address");
}

}  // namespace

extern "C" {

LUMO_API void lumo_flow_post_checks(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!m || !flow) return;
  // Bit 0x1 records that these checks ran.
  flow->check_flags |= 0x1;

  bool skip_tcp_checks = false;
  // Multicast and broadcast destinations get no direction checks.
  if (!lumo_flow_dst_is_multicast_or_broadcast(flow)) {
    const uint16_t app = flow->app_protocol;
    if (in(app, {128, 129, 298})) {
      // flow exporters send one way by design
    } else if (flow->l4_protocol == 17 && in(app, {8, 17, 87, 430})) {
      // The fingerprint is skipped when the protocol was matched only by port or address.
      if (flow->confidence != LUMO_CONFIDENCE_MATCH_BY_PORT && flow->confidence != LUMO_CONFIDENCE_MATCH_BY_IP)
        lumo_compute_flow_fingerprint(m, flow);
      skip_tcp_checks = true;
    } else {
      check_unidirectional(m, flow);
    }
  }
  if (!skip_tcp_checks) {
    if (flow->l4_protocol == 6) check_tcp(m, flow);
    if (flow->confidence != LUMO_CONFIDENCE_MATCH_BY_PORT && flow->confidence != LUMO_CONFIDENCE_MATCH_BY_IP)
      lumo_compute_flow_fingerprint(m, flow);
  }
  check_ports(m, flow);
  check_address(m, flow);

  if (flow->state == LUMO_FLOW_FINISHED && lumo_diagnostic_allowed(m, LUMO_DIAG_ALREADY_CLASSIFIED))
    printf("Already classified!\n");
  // A flow in monitoring keeps its state.
  if (flow->state != LUMO_FLOW_MONITORING) flow->state = LUMO_FLOW_FINISHED;
}

}  // extern "C"
