// Test harness: classifies the flows of a capture file and prints, one JSON
// object a line, what the web dissectors stored for each flow, so that
// scripts can compare it with tshark. Not installed.
//
//   web_dump FILE.pcap [PROTO,PARAM,VALUE]...
#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lumo_private.h"

namespace {

std::string quote(const char *s) {
  if (!s) return "null";
  std::string out = "\"";
  for (const char *p = s; *p; p++) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7e) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string addr(const lumo_flow_struct *f, const uint8_t *a) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop((f->flow_flags & LUMO_FLOW_IPV6) ? AF_INET6 : AF_INET, a, buf, sizeof(buf)) ? buf : "?";
}

// Returns where the IP header starts in a frame, or -1 for unhandled link types and frames. For
// Ethernet it steps past 802.1Q and 802.1ad tags, 4 bytes each, from the EtherType at offset 12:
// one tag before IPv4 goes 12, 16, then returns 18.
long ip_offset(int dlt, const uint8_t *f, uint32_t n) {
  switch (dlt) {
    case DLT_EN10MB: {
      uint32_t at = 12;
      while (at + 2 <= n) {
        uint16_t type = static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
        if (type == 0x8100 || type == 0x88a8) {
          at += 4;
          continue;
        }
        return (type == 0x0800 || type == 0x86dd) ? at + 2 : -1;
      }
      return -1;
    }
    case DLT_LINUX_SLL: return n >= 16 ? 16 : -1;
    case DLT_LINUX_SLL2: return n >= 20 ? 20 : -1;
    case DLT_RAW: return 0;
    default: return -1;
  }
}

// Empty ja3s, ja4, fingerprint and QUIC version fields print as null rather than "". Risks are the
// set ids from 1 to LUMO_MAX_RISK_ID joined by commas, and ports are held in network order, hence
// ntohs.
void print_flow(lumo_detection_module *m, const lumo_flow_struct *f) {
  char name[64];
  lumo_protocol2name(m, {f->master_protocol, f->app_protocol}, name, sizeof(name));
  std::string risks;
  for (uint32_t r = 1; r <= LUMO_MAX_RISK_ID; r++)
    if (lumo_flow_risk_is_set(f, r)) risks += (risks.empty() ? "" : ",") + std::to_string(r);
  char infos[2048];
  const char *info = lumo_flow_risk_infos_text(f, infos, sizeof(infos), 0);
  const lumo_http_flow_state &h = f->http;
  const lumo_tls_flow_state &t = f->tls;
  char sha1[41] = "";
  // The fingerprint is printed, as 40 upper-case hex digits, only when bit 0x10 of hello_state is
  // set; otherwise it is null.
  if (t.hello_state & 0x10)
    for (int i = 0; i < 20; i++) snprintf(sha1 + 2 * i, 3, "%02X", t.sha1_fingerprint[i]);
  char quic[32] = "";
  if (f->quic.quic_version) lumo_quic_version_to_string(quic, sizeof(quic), f->quic.quic_version);
  printf("{\"l4\": %u, \"client\": %s, \"client_port\": %u, \"server\": %s, \"server_port\": %u, \"proto\": %s, "
         "\"master\": %u, \"app\": %u, \"confidence\": %u, \"risks\": [%s], \"risk_info\": %s, \"host_name\": %s, "
         "\"http\": {\"url\": %s, \"method\": %u, \"status\": %u, \"user_agent\": %s, \"detected_os\": %s, "
         "\"username\": %s, \"server\": %s, \"content_type\": %s}, "
         "\"tls\": {\"version\": %u, \"cipher\": %u, \"ja3s\": %s, \"ja4\": %s, \"alpn\": %s, \"negotiated_alpn\": %s, "
         "\"sha1\": %s, \"issuer\": %s, \"subject\": %s, \"notbefore\": %u, \"notafter\": %u, \"server_names\": %s}, "
         "\"quic_version\": %s, \"error_code\": %u}\n",
         f->l4_protocol, quote(addr(f, f->client_address).c_str()).c_str(), ntohs(f->client_port),
         quote(addr(f, f->server_address).c_str()).c_str(), ntohs(f->server_port), quote(name).c_str(),
         f->master_protocol, f->app_protocol, f->confidence, risks.c_str(), quote(info).c_str(),
         quote(f->host_name).c_str(), quote(h.url).c_str(), h.method, h.response_status_code,
         quote(f->user_agent).c_str(), quote(h.detected_os).c_str(), quote(h.username).c_str(), quote(h.server).c_str(),
         quote(h.content_type).c_str(), t.version, t.cipher, quote(t.ja3s[0] ? t.ja3s : nullptr).c_str(),
         quote(t.ja4[0] ? t.ja4 : nullptr).c_str(), quote(t.advertised_alpns).c_str(),
         quote(t.negotiated_alpn).c_str(), quote(sha1[0] ? sha1 : nullptr).c_str(), quote(t.issuerDN).c_str(),
         quote(t.subjectDN).c_str(), t.notbefore, t.notafter, quote(t.server_names).c_str(),
         quote(quic[0] ? quic : nullptr).c_str(), lumo_flow_error_code(f));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: web_dump FILE.pcap [PROTO,PARAM,VALUE]...\n");
    return 2;
  }
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *pc = pcap_open_offline(argv[1], err);
  if (!pc) {
    fprintf(stderr, "web_dump: %s\n", err);
    return 1;
  }
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  // Each knob is split at its first two commas, so VALUE may itself hold commas; a missing comma
  // or a nonzero lumo_set_config result ends the run with 1. All knobs are set before
  // lumo_finalize_initialization.
  for (int i = 2; i < argc; i++) {
    std::string k = argv[i];
    size_t c1 = k.find(','), c2 = k.find(',', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos ||
        lumo_set_config(m, k.substr(0, c1).c_str(), k.substr(c1 + 1, c2 - c1 - 1).c_str(), k.substr(c2 + 1).c_str())) {
      fprintf(stderr, "web_dump: bad knob %s\n", argv[i]);
      return 1;
    }
  }
  if (lumo_finalize_initialization(m) != 0) return 1;
  const uint32_t size = lumo_detection_get_sizeof_lumo_flow_struct();
  std::map<std::string, size_t> index;
  std::vector<lumo_flow_struct *> flows;
  pcap_pkthdr *hdr;
  const u_char *data;
  const int dlt = pcap_datalink(pc);
  while (pcap_next_ex(pc, &hdr, &data) == 1) {
    long off = ip_offset(dlt, data, hdr->caplen);
    // Frames with fewer than 20 bytes past the link header are skipped, and the length passed on
    // is clamped to 65535 to fit uint16_t.
    if (off < 0 || hdr->caplen - off < 20) continue;
    const uint8_t *ip = data + off;
    uint16_t len = static_cast<uint16_t>(hdr->caplen - off > 65535 ? 65535 : hdr->caplen - off);
    const uint8_t *l4 = nullptr;
    uint16_t l4_len = 0;
    uint8_t proto = 0;
    // Four L4 bytes are needed because the first two and the next two are read as the source and
    // destination ports.
    if (lumo_find_l4_header(m, ip, len, &l4, &l4_len, &proto, 0) != 0 || l4_len < 4) continue;
    bool v6 = (ip[0] >> 4) == 6;
    // Source and destination sit at IPv4 offsets 12 and 16 or IPv6 offsets 8 and 24. Each endpoint
    // is address plus port and the smaller goes first, so both directions share a key; the leading
    // protocol byte keeps protocols apart.
    std::string a(reinterpret_cast<const char *>(ip + (v6 ? 8 : 12)), v6 ? 16 : 4);
    std::string b(reinterpret_cast<const char *>(ip + (v6 ? 24 : 16)), v6 ? 16 : 4);
    a.append(reinterpret_cast<const char *>(l4), 2);
    b.append(reinterpret_cast<const char *>(l4 + 2), 2);
    if (b < a) std::swap(a, b);
    std::string key = std::string(1, static_cast<char>(proto)) + a + "|" + b;
    // index maps a key to its slot in flows, so flows keep the order of their first packet; a new
    // flow gets a zeroed block of the size the library reports.
    auto [it, fresh] = index.emplace(key, flows.size());
    if (fresh) flows.push_back(static_cast<lumo_flow_struct *>(lumo_calloc(1, size)));
    // For example 5 s and 250000 µs give 5250 ms.
    uint64_t ms = static_cast<uint64_t>(hdr->ts.tv_sec) * 1000 + static_cast<uint64_t>(hdr->ts.tv_usec) / 1000;
    lumo_detection_process_packet(m, flows[it->second], ip, len, ms, nullptr);
  }
  pcap_close(pc);
  for (lumo_flow_struct *f : flows) {
    // Flows the library has not finished are given up on before printing, so what it guessed is
    // recorded too.
    if (f->state != LUMO_FLOW_FINISHED) lumo_detection_giveup(m, f);
    print_flow(m, f);
    lumo_free_flow(f);
  }
  lumo_exit_detection_module(m);
  return 0;
}
