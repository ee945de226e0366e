// The flow fingerprint: the SYN fingerprint, the TLS client fingerprint, the
// sizes of the first TLS blocks and (format 1) a server fingerprint hashed
// into one text, which fingerprint rules may map to a protocol.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lumo_private.h"

namespace {

// The first 16 bytes of the SHA-256 of the text, as 32 lower-case digits.
void digest_hex(const char *text, size_t length, char out[33]) {
  uint8_t d[32];
  lumo_sha256(reinterpret_cast<const uint8_t *>(text), length, d);
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; i++) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 15];
  }
  out[32] = 0;
}

char **fingerprint_slot(lumo_flow_struct *flow) {
  if (flow->l4_protocol == 6) return &flow->l4.tcp.flow_fingerprint;
  if (flow->l4_protocol == 17) return reinterpret_cast<char **>(&flow->l4.udp.owned[1]);
  return nullptr;
}

}  // namespace

extern "C" {

LUMO_API uint16_t lumo_match_tls_blocks_protocol(lumo_detection_module *m, lumo_flow_struct *flow,
                                                 const lumo_str_hash_list *rules, uint16_t protocol_id) {
  if (!m || !flow || flow->l4_protocol != 6) return protocol_id;
  const int wanted = m->cfg.tls_max_num_blocks_to_analyze;
  lumo_flow_fp_inputs in{};
  if (wanted <= 0 || wanted > 8 || !lumo_flow_fp_inputs_of(flow, &in) || in.num_blocks != static_cast<uint32_t>(wanted))
    return protocol_id;
  uint64_t best = UINT64_MAX;
  uint16_t chosen = protocol_id;
  for (const lumo_str_hash_list *r = rules; r; r = r->next) {
    const auto *rule = static_cast<const lumo_tls_block_rule *>(r->object);
    if (!rule || rule->count < in.num_blocks) continue;
    uint64_t distance = 0;
    for (uint32_t b = 0; b < in.num_blocks; b++) {
      const lumo_tls_block &x = in.blocks[b], &y = rule->blocks[b];
      if (x.type != y.type || (b < 2 && x.length != y.length)) {
        distance = 1000000;
        break;
      }
      const int64_t diff = static_cast<int64_t>(x.length) - y.length;
      distance += static_cast<uint64_t>(diff * diff);
    }
    if (distance < 4 && distance < best) {
      best = distance;
      chosen = rule->protocol_id;
      if (distance == 0) break;
    }
  }
  return chosen;
}

LUMO_API const char *lumo_compute_flow_fingerprint(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!m || !flow) return nullptr;
  char **slot = fingerprint_slot(flow);
  if (!slot) return nullptr;
  if (!m->cfg.lumo_fingerprint_enabled || *slot || !lumo_stack_has_tls_protocol(flow)) return *slot;

  lumo_flow_fp_inputs in{};
  const bool tls = lumo_flow_fp_inputs_of(flow, &in);
  const char *tcp_fp = flow->l4_protocol == 6 ? flow->l4.tcp.tcp_fingerprint : nullptr;
  const char *client = tls && in.client_fingerprint && *in.client_fingerprint ? in.client_fingerprint : nullptr;
  if (!tcp_fp && !client) return nullptr;
  const char *l4 = tcp_fp && !m->cfg.lumo_fingerprint_ignore_tcp_fp ? tcp_fp : "no_l4_fp";

  char blocks[33] = "";
  if (m->cfg.tls_max_num_blocks_to_analyze > 0 && flow->l4_protocol == 6 && tls && in.num_blocks) {
    char text[256];
    size_t used = 0;
    for (uint32_t b = 0; b < in.num_blocks && used < sizeof(text) - 1; b++) {
      int n = snprintf(text + used, sizeof(text) - used, "%s%u=%d", b ? "," : "", in.blocks[b].type,
                       in.blocks[b].length);
      if (n < 0) break;
      used += static_cast<size_t>(n);
    }
    if (used > sizeof(text) - 1) used = sizeof(text) - 1;
    digest_hex(text, used, blocks);
  }

  char server[41] = "no_app_fp_srv";
  if (m->cfg.lumo_fingerprint_format == 1 && tls) {
    size_t n = 0;
    if (in.cert_sha1)
      while (n < 20 && in.cert_sha1[n]) n++;
    if (n) {
      memcpy(server, in.cert_sha1, n);
      server[n] = '\0';
    } else if (in.ja3s && *in.ja3s) {
      snprintf(server, sizeof(server), "%s", in.ja3s);
    }
  }

  // "L4-CLIENTBLOCKS-SERVER", cut to 127 characters.
  char text[128];
  size_t len = 0;
  auto put = [&text, &len](const char *part) {
    const size_t n = std::min(strlen(part), sizeof(text) - 1 - len);
    memcpy(text + len, part, n);
    len += n;
  };
  put(l4);
  put("-");
  put(client ? client : "no_app_fp_cli");
  put(blocks);
  put("-");
  put(server);
  text[len] = 0;
  const size_t sni = strlen(l4) + 4;
  if (m->cfg.tls_lumofp_ignore_sni_extn && len > sni) text[sni] = '_';

  char fp[33];
  digest_hex(text, len, fp);
  *slot = lumo_strdup(fp);
  if (!*slot) return nullptr;

  uint64_t id;
  lumo_str_hash_list *rules = nullptr;
  if (m->fingerprint_rules && lumo_str_hash_find_entry(m->fingerprint_rules, fp, 32, &id, &rules) == 0) {
    uint16_t proto = lumo_match_tls_blocks_protocol(m, flow, rules, static_cast<uint16_t>(id));
    if (proto) {
      uint16_t master = in.tls_master ? in.tls_master : (flow->l4_protocol == 6 ? 91 : 30);
      lumo_set_detected_protocol(m, flow, proto, master, LUMO_CONFIDENCE_CUSTOM_RULE);
      const uint32_t pair = static_cast<uint32_t>(proto) << 16 | master;
      flow->category = lumo_get_proto_category(m, pair);
      flow->breed = lumo_get_proto_breed(m, pair);
    }
  }
  return *slot;
}

}  // extern "C"
