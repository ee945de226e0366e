// Until the engine's host-name, generated-name and URL checks and the JSON,
// MessagePack and Signal units exist, these links find nothing; base64 and
// address parsing are done here.
#include "engine_links.h"

#include <arpa/inet.h>

namespace lumo_dissect {

int match_hostname(lumo_detection_module *, lumo_flow_struct *, uint16_t, const char *, size_t) { return 0; }

int match_host_subprotocol(lumo_detection_module *, lumo_flow_struct *, const char *, size_t, uint16_t) { return 0; }

int check_dga_name(lumo_detection_module *, lumo_flow_struct *, const char *) { return 0; }

int check_dga_url_path(lumo_detection_module *, lumo_flow_struct *, const char *) { return 0; }

int validate_url(lumo_detection_module *, lumo_flow_struct *, const char *) { return 0; }

uint8_t *base64_decode(const uint8_t *text, size_t length, size_t *out_length) {
  auto value = [](uint8_t c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  *out_length = 0;
  uint8_t *out = static_cast<uint8_t *>(lumo_calloc(1, length / 4 * 3 + 4));
  if (!out) return nullptr;
  uint32_t acc = 0;
  int bits = 0, chars = 0, pad = 0;
  size_t n = 0;
  for (size_t i = 0; i < length; i++) {
    uint8_t c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    chars++;
    if (c == '=') {
      pad++;
      continue;
    }
    int v = value(c);
    if (v < 0 || pad) {
      lumo_free(out);
      return nullptr;
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  if (chars == 0 || chars % 4 || pad > 2) {
    lumo_free(out);
    return nullptr;
  }
  *out_length = n;
  return out;
}

bool is_ip_address(const char *text) {
  uint8_t addr[16];
  return inet_pton(AF_INET, text, addr) == 1 || inet_pton(AF_INET6, text, addr) == 1;
}

uint16_t match_tls_blocks_protocol(lumo_detection_module *, lumo_flow_struct *, void *, uint16_t id) { return id; }

void signal_cache_add(lumo_detection_module *, lumo_flow_struct *) {}

void search_json(lumo_detection_module *, lumo_flow_struct *) {}

void search_msgpack(lumo_detection_module *, lumo_flow_struct *) {}

bool rtp_payload_type_known(uint8_t type) { return type <= 34 || (type >= 96 && type <= 127); }

}  // namespace lumo_dissect
