// Flow records: what the engine knows of one flow (addresses, protocol pair,
// risks, fingerprints, host name, per-protocol metadata) written through a
// serializer as TLV, JSON or CSV. Only reads the flow and the module.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "credentials.h"
#include "lumo_private.h"
#include "naming.h"
#include "netservices.h"
#include "p2p_remote.h"
#include "media.h"
#include "voice.h"
#include "streaming.h"
#include "datastores.h"
#include "middleware.h"
#include "games.h"
#include "industrial.h"
#include "tunnels.h"

namespace {

constexpr uint16_t kTls = 91, kQuic = 188, kDtls = 30, kHttp = 7, kHttpConnect = 130, kHttpProxy = 131, kMdns = 8,
                   kIcmp = 81;

bool carries_host_name(uint16_t id) {
  switch (id) {
    case 3:    // SMTP
    case 5:    // DNS
    case 7:    // HTTP
    case 8:    // MDNS
    case 10:   // NetBIOS
    case 12:   // SSDP
    case 18:   // DHCP
    case 78:   // STUN
    case 130:  // HTTP_Connect
    case 131:  // HTTP_Proxy
    case 170:  // Whois-DAS
    case 171:  // SD-RTN
    case 287:  // Xiaomi
    case 298:  // collectd
      return true;
    default:
      return false;
  }
}

void put(lumo_serializer *s, const char *key, const char *value) { lumo_serialize_string_string(s, key, value ? value : ""); }
void put_if(lumo_serializer *s, const char *key, const char *value) {
  if (value) lumo_serialize_string_string(s, key, value);
}

void http_block(lumo_serializer *s, const lumo_flow_struct *flow) {
  const lumo_http_flow_state &h = flow->http;
  lumo_serialize_start_of_block(s, "http");
  if (h.url) {
    put(s, "url", h.url);
    lumo_serialize_string_uint32(s, "code", h.response_status_code);
    put(s, "content_type", h.content_type);
    put(s, "user_agent", flow->user_agent);
  }
  put_if(s, "request_content_type", h.request_content_type);
  put_if(s, "detected_os", h.detected_os);
  put_if(s, "nat_ip", h.nat_ip);
  // Each kept only while its knob is on (the password's is off by default).
  put_if(s, "username", h.username);
  put_if(s, "password", h.password);
  lumo_serialize_end_of_block(s);
}

// The standard IPv6 text, with a lone zero group shortened when the text has
// no "::" yet, so every address reads in its shortest form.
void ipv6_text(const uint8_t addr[16], char out[48]) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, addr, text, sizeof(text));
  const char *zero = strstr(text, ":0:");
  if (!strstr(text, "::") && zero) {
    const size_t head = static_cast<size_t>(zero - text);
    snprintf(out, 48, "%.*s::%s", static_cast<int>(head), text, zero + 3);
  } else {
    snprintf(out, 48, "%s", text);
  }
}

}  // namespace

extern "C" {

LUMO_API const char *lumo_get_flow_host_name(const lumo_flow_struct *flow, lumo_proto_result result) {
  if (!flow) return nullptr;
  const uint16_t app = result.app_protocol, master = result.master_protocol;
  if (app == kTls || app == kQuic) {
    // The flag that the name came from the certificate is not kept yet: the
    // name counts only under a master that carries host names.
    return carries_host_name(master) ? flow->host_name : nullptr;
  }
  if (carries_host_name(app ? app : master)) return flow->host_name;
  return nullptr;
}

LUMO_API void lumo_serialize_confidence(lumo_serializer *s, uint32_t confidence) {
  if (!s || confidence == 0) return;
  const char *name = lumo_confidence_get_name(confidence);
  lumo_serialize_start_of_block(s, "confidence");
  lumo_serialize_uint32_string(s, confidence, name ? name : "");
  lumo_serialize_end_of_block(s);
}

LUMO_API void lumo_serialize_risks(lumo_serializer *s, uint64_t risk) {
  if (!s || !risk) return;
  lumo_serialize_start_of_block(s, "flow_risk");
  for (uint32_t i = 1; i <= LUMO_MAX_RISK; i++) {
    if (!(risk & (1ULL << i))) continue;
    const lumo_risk_info *info = lumo_risk_info_get(i);
    if (!info || info->id != i) continue;
    lumo_serialize_start_of_block_uint32(s, i);
    put(s, "risk", lumo_risk_description(i));
    put(s, "severity", lumo_severity_name(info->severity));
    lumo_serialize_risk_score(s, 1ULL << i);
    lumo_serialize_end_of_block(s);
  }
  lumo_serialize_end_of_block(s);
}

LUMO_API void lumo_serialize_protocol(lumo_detection_module *m, lumo_serializer *s, uint64_t risk,
                                      uint32_t confidence, lumo_proto_result result) {
  if (!m || !s) return;
  lumo_serialize_risks(s, risk);
  lumo_serialize_confidence(s, confidence);
  const lumo_protocol_pair pair{result.master_protocol, result.app_protocol};
  char buf[64];
  put(s, "proto", lumo_protocol2name(m, pair, buf, sizeof(buf)));
  put(s, "proto_id", lumo_protocol_pair_to_id_string(m, pair, buf, sizeof(buf)));
  put(s, "proto_by_ip", lumo_get_proto_name(m, result.protocol_by_ip));
  if (result.protocol_by_ip) lumo_serialize_string_uint32(s, "proto_by_ip_id", result.protocol_by_ip);
  lumo_serialize_string_uint32(s, "encrypted", lumo_is_encrypted_protocol(m, pair) ? 1 : 0);
  put(s, "breed", lumo_get_proto_breed_name(result.breed));
  lumo_serialize_string_uint32(s, "category_id", result.category);
  put(s, "category", lumo_category_get_name(m, result.category));
}

LUMO_API void lumo_serialize_name_list(lumo_serializer *s, const char *names, const char *list_name) {
  if (!s || !names) return;
  lumo_serialize_start_of_list(s, list_name ? list_name : "");
  const char *p = names;
  while (*p) {
    const char *comma = strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    if (!lumo_memmem(p, len, "ext-info-", 9)) {
      char *item = lumo_strndup(p, len);
      if (item) {
        lumo_serialize_string_string(s, "", item);
        lumo_free(item);
      }
    }
    if (!comma) break;
    p = comma + 1;
  }
  lumo_serialize_end_of_list(s);
}

// Each fingerprint lives in its dissector's area of the flow: DHCP, SSH
// (HASSH) or TLS and QUIC (JA4).
LUMO_API int lumo_serialize_fingerprints(lumo_detection_module *m, lumo_flow_struct *flow, lumo_serializer *s) {
  if (!m || !flow || !s) return 0;
  const uint16_t a = flow->app_protocol, b = flow->master_protocol;
  if (a == lumo_netsvc::P_DHCP || b == lumo_netsvc::P_DHCP) return lumo_netsvc_serialize_dhcp_fingerprint(flow, s) ? 1 : 0;
  if (a != kTls && a != kQuic && b != kTls && b != kQuic) return lumo_ssh_serialize_fingerprints(flow, s);
  const lumo_tls_flow_state &t = flow->tls;
  if (t.ja4_r)
    put(s, "JA4r", t.ja4_r);
  else if (!t.ja4[0])
    return 0;
  put(s, "JA4", t.ja4);
  if (flow->host_name) {
    put(s, "sni", flow->host_name);
    put(s, "sni_domain", lumo_get_host_domain(m, flow->host_name));
  }
  return 1;
}

LUMO_API int lumo_serialize_flow_metadata(lumo_detection_module *m, lumo_flow_struct *flow, lumo_serializer *s,
                                          lumo_proto_result result) {
  if (!flow) return -1;
  if (!m || !s) return 0;
  lumo_serialize_start_of_block(s, "lumo");
  lumo_serialize_protocol(m, s, flow->risk, flow->confidence, result);
  if (const char *host = lumo_get_flow_host_name(flow, result)) {
    put(s, "hostname", host);
    put(s, "domainame", lumo_get_host_domain(m, host));
  }
  if (flow->multimedia_flow_types) {
    char buf[64];
    put(s, "stream_content", lumo_media_types_text(buf, sizeof(buf), flow->multimedia_flow_types));
  }
  // The per-protocol blocks join here with their dissectors.
  const uint16_t proto = result.master_protocol ? result.master_protocol : result.app_protocol;
  switch (proto) {
    case kHttp:
    case kHttpConnect:
    case kHttpProxy:
      http_block(s, flow);
      break;
    case kDtls:
    case kTls:
      lumo_serialize_tls(m, s, flow);
      break;
    case kQuic: {
      char version[16];
      lumo_serialize_start_of_block(s, "quic");
      put(s, "quic_version", lumo_quic_version_to_string(version, sizeof(version), flow->quic.quic_version));
      lumo_serialize_tls(m, s, flow);
      lumo_serialize_end_of_block(s);
      break;
    }
    case kMdns:
      lumo_serialize_start_of_block(s, "mdns");
      lumo_serialize_end_of_block(s);
      break;
    case kIcmp:
      if (flow->entropy > 0) lumo_serialize_string_float(s, "entropy", flow->entropy, "%.6f");
      break;
    default:
      if (lumo_naming_serialize(flow, s, proto) || lumo_netsvc_serialize_metadata(flow, s, proto) ||
          lumo_credentials_serialize(m, flow, s, proto) || lumo_p2p_remote_serialize(flow, s, proto))
        break;
      if (lumo_media_serialize(m, flow, s, proto)) break;
      if (lumo_voice_serialize(m, flow, s, proto)) break;
      if (lumo_streaming_serialize(m, flow, s, proto)) break;
      if (lumo_datastores_serialize(m, flow, s, proto)) break;
      if (lumo_middleware_serialize(m, flow, s, proto)) break;
      if (lumo_games_serialize(m, flow, s, proto)) break;
      if (lumo_industrial_serialize(m, flow, s, proto)) break;
      if (lumo_tunnels_serialize(m, flow, s, proto)) break;
      break;
  }
  lumo_serialize_end_of_block(s);
  return 0;
}

LUMO_API int lumo_serialize_flow(lumo_detection_module *m, lumo_flow_struct *flow, uint8_t ip_version,
                                 uint8_t l4_protocol, uint16_t vlan_id, uint32_t src_v4, uint32_t dst_v4,
                                 const uint8_t src_v6[16], const uint8_t dst_v6[16], uint16_t src_port,
                                 uint16_t dst_port, lumo_proto_result result, lumo_serializer *s) {
  if (!s) return flow ? 0 : -1;
  char src[48] = "", dst[48] = "";
  if (ip_version == 4) {
    lumo_ipv4_text(&src_v4, src);
    lumo_ipv4_text(&dst_v4, dst);
  } else {
    static const uint8_t zero[16] = {};
    ipv6_text(src_v6 ? src_v6 : zero, src);
    ipv6_text(dst_v6 ? dst_v6 : zero, dst);
  }
  if (vlan_id) lumo_serialize_string_uint32(s, "vlan_id", vlan_id);
  put(s, "src_ip", src);
  put(s, "dest_ip", dst);
  if (src_port) lumo_serialize_string_uint32(s, "src_port", ntohs(src_port));
  if (dst_port) lumo_serialize_string_uint32(s, "dst_port", ntohs(dst_port));
  lumo_serialize_string_uint32(s, "ip", ip_version);
  if (flow && flow->l4_protocol == 6) {
    const lumo_flow_tcp_area &t = flow->l4.tcp;
    if (t.tcp_fingerprint) put(s, "tcp_fingerprint", t.tcp_fingerprint);
    if (t.tcp_fingerprint_raw) put(s, "tcp_fingerprint_raw", t.tcp_fingerprint_raw);
    if (t.tcp_fingerprint) {
      lumo_serialize_string_uint32(s, "tcp_mss", t.tcp_mss);
      lumo_serialize_string_uint32(s, "tcp_fastopen", t.tcp_fastopen);
    }
  }
  const char *fp = nullptr, *server_fp = flow ? flow->tls.server_app_fingerprint : nullptr;
  if (flow && flow->l4_protocol == 6) fp = flow->l4.tcp.flow_fingerprint;
  if (flow && flow->l4_protocol == 17) fp = static_cast<const char *>(flow->l4.udp.owned[1]);
  if (fp || server_fp) {
    lumo_serialize_start_of_block(s, "lumo_fingerprint");
    put_if(s, "client", fp);
    put_if(s, "server", server_fp);
    lumo_serialize_end_of_block(s);
  }
  char name[32];
  put(s, "proto", lumo_ip_protocol_name(l4_protocol, name, sizeof(name)));
  return lumo_serialize_flow_metadata(m, flow, s, result);
}

}  // extern "C"
