// HTTP/1.x over TCP: classifies HTTP, HTTP_Connect and HTTP_Proxy, keeps the
// latest transaction's metadata and raises the HTTP risks.
#include <arpa/inet.h>

#include <cctype>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "credentials.h"
#include "dissector.h"
#include "engine_links.h"
#include "http_requests.h"
#include "middleware.h"

using namespace lumo_dissect;

namespace {

// Update and service domains whose executables are expected.
const char *const kUpdateSuffixes[] = {".windowsupdate.com", ".microsoft.com", ".windows.com", ".office.net"};
const char kXiaomiHost[] = "data.mistat.xiaomi.com";
const char kSpeedTestHost[] = "speedtest.net";
const char *const kUpdatePaths[] = {"download.windowsupdate.com/", ".delivery.mp.microsoft.com/filestreamingservice/"};

const char *const kWindows[][2] = {
    {"Windows NT 5.0", "Windows 2000"},  {"Windows NT 5.1", "Windows XP"}, {"Windows NT 5.2", "Windows Server 2003"},
    {"Windows NT 6.0", "Windows Vista"}, {"Windows NT 6.1", "Windows 7"},  {"Windows NT 6.2", "Windows 8"},
    {"Windows NT 6.3", "Windows 8.1"},   {"Windows NT 10.0", "Windows 10"}, {"Windows NT 11.0", "Windows 11"}};

const uint32_t kTransactionRisks[] = {R_BINARY_APPLICATION_TRANSFER, R_HTTP_SUSPICIOUS_CONTENT, R_POSSIBLE_EXPLOIT,
                                      R_HTTP_SUSPICIOUS_USER_AGENT,  R_HTTP_CRAWLER_BOT,        R_NUMERIC_IP_HOST,
                                      R_URL_POSSIBLE_RCE_INJECTION,  R_HTTP_OBSOLETE_SERVER,    R_CLEAR_TEXT_CREDENTIALS,
                                      R_INVALID_CHARACTERS,          R_HTTP_SUSPICIOUS_HEADER,  R_ERROR_CODE_DETECTED,
                                      R_MALFORMED_PACKET};

// http_flags: the request's headers are still coming (no empty line yet);
// requests came from a side, and it is packet direction 1.
constexpr uint8_t kHeadersComing = 0x10, kRequester = 0x20, kRequesterDir1 = 0x40;
// The requesting side's packets with payload within which its requests are
// read for credentials.
constexpr uint16_t kRequestCap = 20;

int http_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);
void search_http(lumo_detection_module *m, lumo_flow_struct *flow);

char *dup_view(const PayloadView &v) { return v.empty() ? nullptr : lumo_strndup(v.chars(), v.size()); }

void release(char *&p) {
  lumo_free(p);
  p = nullptr;
}

uint8_t direction_state(const lumo_flow_struct *flow) { return flow->http.http_state & 7; }
void set_direction_state(lumo_flow_struct *flow, uint8_t s) {
  flow->http.http_state = static_cast<uint8_t>((flow->http.http_state & ~7) | (s & 7));
}
uint8_t transactions(const lumo_flow_struct *flow) { return (flow->http.http_state >> 3) & 3; }
void count_transaction(lumo_flow_struct *flow) {
  uint8_t t = transactions(flow);
  if (t < 2) flow->http.http_state = static_cast<uint8_t>((flow->http.http_state & ~0x18) | (t + 1) << 3);
}

uint16_t base_protocol(const lumo_flow_struct *flow) {
  if (flow->master_protocol) return flow->master_protocol;
  if (flow->app_protocol == P_HTTP_CONNECT || flow->app_protocol == P_HTTP_PROXY) return flow->app_protocol;
  return P_HTTP;
}

void set_subprotocol(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t id) {
  classify_with_category(m, flow, id, base_protocol(flow));
}

bool is_update_host(const char *host) {
  for (const char *s : kUpdateSuffixes)
    if (lumo_has_suffix(host, s) || !strcmp(host, s + 1)) return true;
  return false;
}

void attempt_text(const lumo_flow_struct *flow, const char *text, char (&out)[256]) {
  uint16_t code = flow->http.response_status_code;
  if (code >= 200 && code <= 299)
    lumo_snprintf(out, sizeof(out), "%s", text);
  else
    lumo_snprintf(out, sizeof(out), "%s (attempt)", text);
}

void set_binary_app_risk(lumo_detection_module *m, lumo_flow_struct *flow, const char *text) {
  if (!flow->host_name || is_update_host(flow->host_name)) return;
  char msg[256];
  attempt_text(flow, text, msg);
  lumo_set_risk(m, flow, R_BINARY_APPLICATION_TRANSFER, msg);
}

void set_binary_data_risk(lumo_detection_module *m, lumo_flow_struct *flow, const char *text) {
  char msg[256];
  attempt_text(flow, text, msg);
  lumo_set_risk(m, flow, R_BINARY_DATA_TRANSFER, msg);
}

uint16_t request_method_offset(lumo_detection_module *m) {
  PayloadView p = PayloadView::of_packet(m);
  if (p.empty() || !p.u8(0) || !strchr("CDGHLMOPRU", p.u8(0))) return 0;
  for (const char *method : kHttpMethods) {
    if (!p.starts_with_nocase(method)) continue;
    size_t off = strlen(method);
    const size_t limit = off + 2048;
    while (off < p.size() && off < limit && p.u8(off) == ' ') off++;
    size_t left = p.size() - off;
    PayloadView rest = p.sub(off, left < 7 ? left : 7);
    bool rtsp = true;
    for (size_t i = 0; i < rest.size(); i++)
      if (tolower(rest.u8(i)) != "rtsp://"[i]) rtsp = false;
    return rtsp ? 0 : static_cast<uint16_t>(off);
  }
  return 0;
}

void reset_flow_state(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_http_flow_state &h = flow->http;
  h.method = 0;
  h.request_version = 0;
  h.response_status_code = 0;
  for (char **p : {&h.url, &h.content_type, &h.request_content_type, &h.server, &h.referer, &h.host,
                   &h.detected_os, &h.nat_ip, &h.filename, &flow->user_agent})
    release(*p);
  // The credentials of the first request that carried them stand.
  const bool credentials = request_credentials_read(flow);
  if (!credentials) {
    release(h.username);
    release(h.password);
  }
  for (uint32_t r : kTransactionRisks)
    if (r != R_CLEAR_TEXT_CREDENTIALS || !credentials) lumo_unset_risk(m, flow, r);
}

// The operating system a browser names in its User-Agent comment.
void detect_os(lumo_flow_struct *flow, const PayloadView &ua) {
  if (flow->http.detected_os || ua.size() <= 7) return;
  char buf[256];
  size_t n = ua.size() < 255 ? ua.size() : 255;
  memcpy(buf, ua.data(), n);
  buf[n] = 0;
  if (strncmp(buf, "Mozilla", 7) != 0) return;
  char *open = strchr(buf, '(');
  if (!open) return;
  char *close = strchr(open, ')');
  if (close) *close = 0;
  char *save = nullptr;
  char *token = strtok_r(open + 1, ";", &save);
  auto next = [&]() {
    token = strtok_r(nullptr, ";", &save);
    if (token && *token == ' ') token++;
  };
  if (!token) return;
  if (!strcmp(token, "X11") || !strcmp(token, "compatible") || !strcmp(token, "Linux") || !strcmp(token, "Macintosh")) {
    next();
    if (token && (!strcmp(token, "U") || !strncmp(token, "MSIE", 4))) next();
    if (token && !strncmp(token, "Update", 6)) next();
    if (token && !strncmp(token, "AOL", 3)) next();
  }
  if (!token) return;
  const char *os = token;
  for (const auto &w : kWindows)
    if (!strcmp(token, w[0])) os = w[1];
  flow->http.detected_os = lumo_strdup(os);
}

void check_user_agent(lumo_detection_module *m, lumo_flow_struct *flow, const char *ua) {
  size_t n = strlen(ua);
  bool suspicious = false;
  if (n > 12) {
    size_t upper = 0;
    bool letters = true;
    const lumo_class_map is;
    for (size_t i = 0; i < n; i++) {
      if (!is.alpha(static_cast<unsigned char>(ua[i]))) letters = false;
      if (is.upper(static_cast<unsigned char>(ua[i]))) upper++;
    }
    if (letters && static_cast<float>(upper) / static_cast<float>(n) >= 0.2f) suspicious = true;
  }
  if (!strncmp(ua, "<?", 2) || strchr(ua, '$')) suspicious = true;
  for (const char *s = strstr(ua, "://"); s; s = strstr(s + 1, "://"))
    if (s != ua && s[-1] != 'p' && s[-1] != 's') suspicious = true;
  if (suspicious) set_risk_info_joined(m, flow, R_HTTP_SUSPICIOUS_USER_AGENT, 64, {"UA ", text_piece(ua)});
  if (!strncmp(ua, "jndi:ldap://", 12)) {
    lumo_set_risk(m, flow, R_POSSIBLE_EXPLOIT, "Suspicious Log4J");
  } else if (n < 4 || n > 256 || !strncmp(ua, "test", 4) || strchr(ua, '{') || strchr(ua, '}')) {
    lumo_set_risk(m, flow, R_HTTP_SUSPICIOUS_USER_AGENT, "Suspicious Log4J");
  } else if (strstr(ua, "+http:") || strstr(ua, " http:") || lumo_strncasestr(ua, "Crawler", n) ||
             lumo_strncasestr(ua, "Bot", n)) {
    set_risk_info_joined(m, flow, R_HTTP_CRAWLER_BOT, 64, {"UA ", text_piece(ua)});
  }
}

void check_server(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &server) {
  if (server.size() <= 7) return;
  const char *kind = server.starts_with_nocase("Apache/") ? "Apache" : server.starts_with_nocase("nginx/") ? "nginx" : nullptr;
  if (kind) {
    size_t off = kind[0] == 'A' ? 7 : 6;
    char version[16];
    size_t n = 0;
    while (n < 15 && off + n < server.size() && (isdigit(server.u8(off + n)) || server.u8(off + n) == '.')) {
      version[n] = static_cast<char>(server.u8(off + n));
      n++;
    }
    version[n] = 0;
    unsigned a, b, c;
    if (sscanf(version, "%u.%u.%u", &a, &b, &c) == 3) {
      unsigned long v = a * 1000000ul + b * 1000ul + c;
      if (kind[0] == 'A' && v <= 2003999)
        set_risk_info(m, flow, R_HTTP_OBSOLETE_SERVER, 64, "Obsolete Apache server %s", version);
      else if (kind[0] == 'n' && v <= 1021999)
        set_risk_info(m, flow, R_HTTP_OBSOLETE_SERVER, 64, "Obsolete nginx server %s", version);
    }
  }
  for (size_t i = 0; i < server.size(); i++)
    if (server.u8(i) < 0x20 || server.u8(i) > 0x7e) {
      set_risk_fmt(m, flow, R_HTTP_SUSPICIOUS_HEADER, 64, "Suspicious Agent [%.*s]", static_cast<int>(server.size()),
                   server.chars());
      break;
    }
}

// Whether the packet comes from the side that sends requests: the client,
// or the side a request came from (a capture that starts inside a
// connection may take the server for its client).
bool from_requester(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (lumo_packet_from_client(m, flow)) return true;
  const uint8_t f = flow->http.http_flags;
  return (f & kRequester) && ((f & kRequesterDir1) != 0) == (packet_direction(m) == 1);
}

// Whether whole lines hold the empty line that ends a request's headers.
bool ends_headers(const PayloadView &lines) { return lines.starts_with("\r\n") || lines.contains("\n\r\n"); }

void check_content_type_response(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &ct,
                                 const PayloadView &disposition) {
  lumo_http_flow_state &h = flow->http;
  if (m->cfg.http_resp_content_type) h.content_type = dup_view(ct);
  bool skip_rest = false;
  if (ct.size() > 12) {
    PayloadView t = ct.sub(12);
    // t must be a prefix of the table entry.
    auto prefix_of = [&](const char *entry) { return t.size() <= strlen(entry) && lumo_strncasecmp(t.chars(), entry, t.size()) == 0; };
    if (prefix_of("mpeg")) {
      flow->category = 17;
      skip_rest = true;
    } else if (flow->app_protocol != P_WINDOWS_UPDATE && t.size() > 3) {
      static const char *const kBinary[] = {"octet-stream", "x-tar", "x-zip", "x-bzip", "bz", "bz2"};
      static const char *const kExec[] = {"x-msdownload", "x-dosexec", "java-vm", "exe", "vnd.ms-cab-compressed",
                                          "vnd.microsoft.portable-executable"};
      char sub[64];
      lumo_snprintf(sub, sizeof(sub), "%.*s", static_cast<int>(t.size()), t.chars());
      bool hit = false;
      for (const char *e : kBinary)
        if (e[0] == tolower(t.u8(0)) && prefix_of(e)) {
          flow->category = 7;
          char msg[64];
          lumo_snprintf(msg, sizeof(msg), "Found binary mime %s", sub);
          set_binary_data_risk(m, flow, msg);
          hit = true;
          break;
        }
      if (!hit)
        for (const char *e : kExec)
          if (e[0] == tolower(t.u8(0)) && prefix_of(e)) {
            flow->category = 7;
            char msg[64];
            lumo_snprintf(msg, sizeof(msg), "Found mime exe %s", sub);
            set_binary_app_risk(m, flow, msg);
          }
    }
  }
  if (skip_rest) return;
  if (disposition.size() > 21 && !h.filename && disposition.starts_with("attachment; filename")) {
    PayloadView name = disposition.sub(21);
    if (name.size() >= 2 && name.u8(0) == '"' && name.u8(name.size() - 1) == '"') name = name.sub(1, name.size() - 2);
    if (!name.empty()) h.filename = dup_view(name);
    if (name.size() > 3) {
      PayloadView ext = name.sub(name.size() - 3);
      bool found = false;
      for (const char *e : {"exe", "msi", "cab"})
        if (ext.starts_with_nocase(e)) {
          flow->category = 7;
          char msg[64];
          lumo_snprintf(msg, sizeof(msg), "Found file extn %s", e);
          set_binary_app_risk(m, flow, msg);
          found = true;
        }
      if (!found) {
        char msg[256];
        lumo_snprintf(msg, sizeof(msg), "File download %s", h.filename ? h.filename : "");
        set_binary_data_risk(m, flow, msg);
      }
    }
  }
  if (ct.starts_with_nocase("audio") || ct.starts_with_nocase("video")) flow->category = 1;
}

void subclassify(lumo_detection_module *m, lumo_flow_struct *flow, bool had_host_line) {
  const lumo_packet_struct &pkt = m->packet;
  lumo_http_flow_state &h = flow->http;
  PayloadView server = view_of(pkt.server_line), ct = view_of(pkt.content_line);
  if (server.size() > 7) {
    if (server.starts_with("Ombrel ")) set_subprotocol(m, flow, P_KORVANE);
    if (server.starts_with("Icecast")) {
      set_subprotocol(m, flow, P_ICECAST);
      lumo_unset_risk(m, flow, R_KNOWN_PROTOCOL_ON_NON_STANDARD_PORT);
    }
  }
  if (ct.size() > 17 && ct.starts_with("application/ocsp-")) set_subprotocol(m, flow, P_OCSP);
  if (ct.size() > 28 && (ct.starts_with("application/vnd.apple.mpegurl") || ct.starts_with("application/x-mpegURL") ||
                         ct.starts_with("application/x-mpegurl")))
    set_subprotocol(m, flow, P_HLS);
  if (h.method >= 10 && h.method <= 12) set_subprotocol(m, flow, P_MS_RPCH);
  if (h.method >= 13 && h.method <= 19) set_subprotocol(m, flow, P_WEBDAV);

  auto done = [&]() { return flow->master_protocol != 0; };
  auto ookla = [&]() {
    set_subprotocol(m, flow, P_OOKLA);
    lumo_ookla_cache_insert(m, flow);
  };
  const char *url = h.url ? h.url : "";
  const char *ua = flow->user_agent ? flow->user_agent : "";
  if (!done() && had_host_line && flow->host_name)
    match_hostname(m, flow, base_protocol(flow), flow->host_name, strlen(flow->host_name));
  if (!done()) {
    PayloadView origin = view_of(pkt.origin_line);
    long sep = origin.find("://");
    if (sep >= 0) {
      PayloadView host = origin.sub(static_cast<size_t>(sep) + 3);
      long colon = host.find_byte(':');
      if (colon >= 0) host = host.sub(0, static_cast<size_t>(colon));
      if (!flow->host_name || strlen(flow->host_name) != host.size() ||
          memcmp(flow->host_name, host.data(), host.size()) != 0)
        match_host_subprotocol(m, flow, host.chars(), host.size(), base_protocol(flow));
    }
  }
  if (done()) return;
  if (strstr(url, ":8080/downloading?n=0.") || strstr(url, ":8080/upload?n=0.")) return ookla();
  if (strstr(url, "/wsman") || strstr(ua, "Microsoft WinRM Client") || strstr(ua, "Python PSRP Client"))
    return set_subprotocol(m, flow, P_POWERSHELL);
  if (strstr(url, kXiaomiHost)) return set_subprotocol(m, flow, P_XIAOMI);
  if (h.referer && strstr(h.referer, kSpeedTestHost)) return ookla();
  if (view_of(pkt.referer_line).contains(kSpeedTestHost)) return ookla();
  if ((strstr(url, kUpdatePaths[0]) || strstr(url, kUpdatePaths[1])) && strstr(ua, "Microsoft-Delivery-Optimization/") &&
      lumo_flow_risk_is_set(flow, R_NUMERIC_IP_HOST))
    return set_subprotocol(m, flow, P_WINDOWS_UPDATE);
  PayloadView p = PayloadView::of_packet(m);
  if (p.size() >= 23 && p.starts_with("<policy-file-request/>") && p.u8(22) == 0) return ookla();
  if (strstr(ua, "MSRPC")) return set_subprotocol(m, flow, P_MS_RPCH);
  if (strstr(ua, "Valve/Steam HTTP Client")) return set_subprotocol(m, flow, P_STEAM);
  if (strstr(ua, "AirControl Agent v1.0")) return set_subprotocol(m, flow, P_UBNTAC2);
  if (strstr(ua, "gtk-gnutella")) return set_subprotocol(m, flow, P_GNUTELLA);
}

void check_url(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &url, const PayloadView &host) {
  lumo_http_flow_state &h = flow->http;
  if (!host.empty() && isdigit(host.u8(0)) && host.size() <= 20) {
    char text[24];
    lumo_snprintf(text, sizeof(text), "%.*s", static_cast<int>(host.size()), host.chars());
    if (char *colon = strchr(text, ':')) *colon = 0;
    struct in_addr a;
    char back[INET_ADDRSTRLEN];
    if (inet_pton(AF_INET, text, &a) == 1 && !strcmp(lumo_ipv4_text(&a, back), text))
      set_risk_info_joined(m, flow, R_NUMERIC_IP_HOST, 128, {"Found host ", text_piece(text)});
  }
  size_t path_at = 0;
  if (flow->app_protocol == P_HTTP_CONNECT || url.starts_with("http://")) {
    h.url = dup_view(url);
  } else if (url.size() == host.size() && memcmp(url.data(), host.data(), url.size()) == 0) {
    h.url = dup_view(host);
    path_at = host.size();
  } else {
    size_t n = host.size() + url.size();
    h.url = static_cast<char *>(lumo_malloc(n + 1));
    if (h.url) {
      memcpy(h.url, host.data(), host.size());
      memcpy(h.url + host.size(), url.data(), url.size());
      h.url[n] = 0;
    }
    path_at = host.size();
  }
  if (!h.url) return;
  const char *path = h.url + (path_at <= strlen(h.url) ? path_at : 0);
  if (url.starts_with("http://")) {
    const char *slash = strchr(h.url + 7, '/');
    path = slash ? slash : "";
  }
  if (strstr(path, "<php>"))
    set_risk_fmt(m, flow, R_URL_POSSIBLE_RCE_INJECTION, 512, "PHP code in URL [%s]", h.url);
  else if (!strncmp(path, "/shell?", 7))
    set_risk_fmt(m, flow, R_URL_POSSIBLE_RCE_INJECTION, 512, "Possible WebShell detected [%s]", h.url);
  else if (!strncmp(path, "/.", 2))
    set_risk_fmt(m, flow, R_POSSIBLE_EXPLOIT, 512, "URL starting with dot [%s]", h.url);
  else if (!m->cfg.http_dga_url || !check_dga_url_path(m, flow, h.url))
    validate_url(m, flow, h.url);

  uint64_t v;
  if (m->url_rules && lumo_str_hash_find(m->url_rules, h.url, static_cast<unsigned>(strlen(h.url)), &v) == 0) {
    uint16_t base = flow->master_protocol ? flow->master_protocol : flow->app_protocol;
    lumo_set_detected_protocol(m, flow, static_cast<uint16_t>(v & 0xffff), base, LUMO_CONFIDENCE_CUSTOM_RULE);
    flow->category = static_cast<uint32_t>((v >> 16) & 0xffff);
    flow->breed = static_cast<uint32_t>((v >> 32) & 0xffff);
  }
}

void process_header_lines(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_packet_struct &pkt = m->packet;
  lumo_http_flow_state &h = flow->http;
  const lumo_config &cfg = m->cfg;
  PayloadView url = view_of(pkt.url_line), host = view_of(pkt.host_line);

  if (!h.url && !url.empty() && !host.empty()) check_url(m, flow, url, host);
  if (pkt.method_line.ptr) h.method = lumo_http_method_parse(reinterpret_cast<const char *>(pkt.method_line.ptr), pkt.method_line.len);
  check_server(m, flow, view_of(pkt.server_line));

  PayloadView ua = view_of(pkt.user_agent_line);
  if (!ua.empty()) {
    detect_os(flow, ua);
    if (const char *stored = lumo_flow_set_user_agent(flow, ua.chars(), ua.size())) {
      lumo_unset_risk(m, flow, R_HTTP_SUSPICIOUS_USER_AGENT);
      check_user_agent(m, flow, stored);
    }
  }
  if (!h.nat_ip) h.nat_ip = dup_view(view_of(pkt.forwarded_line));
  PayloadView upgrade = view_of(pkt.upgrade_line);
  if (h.response_status_code == 101 && upgrade.size() > 8 && upgrade.starts_with("websocket")) h.http_flags |= 0x01;
  if (!h.server && cfg.http_resp_server) h.server = dup_view(view_of(pkt.server_line));
  if (!h.referer && cfg.http_req_referer) h.referer = dup_view(view_of(pkt.referer_line));
  if (!host.empty() && !h.host && cfg.http_req_host) {
    long colon = host.find_byte(':');
    h.host = dup_view(colon >= 0 ? host.sub(0, static_cast<size_t>(colon)) : host);
    if (h.host && cfg.hostname_dns_check && !is_ip_address(h.host)) {
      const uint8_t *ip = pkt.ipv4_header ? pkt.ipv4_header + 16 : pkt.ipv6_header ? pkt.ipv6_header + 24 : nullptr;
      uint8_t addr[16] = {};
      if (ip) memcpy(addr, ip, pkt.ipv4_header ? 4 : 16);
      if (ip && !lumo_dns_filter_contains(m, addr, h.host)) lumo_set_risk(m, flow, R_UNRESOLVED_HOSTNAME, h.host);
    }
  }
  PayloadView ct = view_of(pkt.content_line);
  if (!h.response_status_code && !ct.empty() && !h.request_content_type) {
    if (cfg.http_req_content_type) h.request_content_type = dup_view(ct);
    if (ct.contains("x-www-form-urlencoded")) h.http_flags |= 0x08;
  }
  if (h.response_status_code && !h.content_type && !ct.empty())
    check_content_type_response(m, flow, ct, view_of(pkt.content_disposition_line));

  bool host_stored = false;
  if (!host.empty() && !flow->host_name) {
    if (const char *name = lumo_flow_set_host_name(flow, host.chars(), host.size(), 15)) {
      host_stored = true;
      // A trailing ":port" is not part of the name.
      PayloadView check = host;
      long colon = -1;
      for (size_t i = host.size(); i-- > 0;)
        if (host.u8(i) == ':') {
          colon = static_cast<long>(i);
          break;
        }
      if (colon >= 0) {
        size_t digits = host.size() - static_cast<size_t>(colon) - 1;
        bool number = digits >= 1 && digits <= 5;
        unsigned port = 0;
        for (size_t i = static_cast<size_t>(colon) + 1; number && i < host.size(); i++) {
          if (!isdigit(host.u8(i))) number = false;
          port = port * 10 + (host.u8(i) - '0');
        }
        if (number && port <= 65535) check = host.sub(0, static_cast<size_t>(colon));
      }
      if (!lumo_is_valid_hostname(check.chars(), check.size())) {
        set_risk_info_joined(m, flow, R_INVALID_CHARACTERS, 128, {"Invalid host ", text_piece(name)});
        set_risk_info_joined(m, flow, R_POSSIBLE_EXPLOIT, 512,
                             {"Suspicious hostname [", text_piece(host), "]: attack ?"});
      }
      if (pkt.ipv4_header) {
        struct in_addr a;
        if (inet_pton(AF_INET, name, &a) == 1 && memcmp(&a, pkt.ipv4_header + 16, 4) != 0) {
          char dst[INET_ADDRSTRLEN];
          lumo_ipv4_text(pkt.ipv4_header + 16, dst);
          set_risk_info_joined(m, flow, R_HTTP_SUSPICIOUS_HEADER, 256,
                               {"Expected ", text_piece(dst), ", found ", text_piece(name)});
        }
      }
      if (!cfg.http_subclassification) check_dga_name(m, flow, flow->host_name);
    }
  }
  if (cfg.http_subclassification) {
    subclassify(m, flow, host_stored);
    if (host_stored && flow->host_name) check_dga_name(m, flow, flow->host_name);
  }
  if (flow->confidence != LUMO_CONFIDENCE_CUSTOM_RULE && h.url &&
      (lumo_has_suffix(h.url, "/generate_204") || lumo_has_suffix(h.url, "/generate204")))
    flow->category = 30;
}

void process_request(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t o) {
  lumo_parse_packet_lines(m, flow);
  uint8_t &flags = flow->http.http_flags;
  flags = static_cast<uint8_t>((flags & ~kRequesterDir1) | kHeadersComing | kRequester |
                               (packet_direction(m) ? kRequesterDir1 : 0));
  lumo_packet_struct &pkt = m->packet;
  PayloadView p = PayloadView::of_packet(m);
  PayloadView line = view_of(pkt.lines[0]);
  uint16_t proto = P_HTTP;
  const size_t L = line.size();
  if (L > 0 && o + 8u < L && line.eq_at_nocase(L - 9, " HTTP/1.")) {
    pkt.method_line = {line.data(), static_cast<uint16_t>(o - 1)};
    pkt.url_line = {line.data() + o, static_cast<uint16_t>(L - o - 9)};
    flow->http.request_version = line.u8(L - 1) == '1';
    PayloadView url = view_of(pkt.url_line);
    if (url.size() >= 8 && url.starts_with_nocase("http://")) proto = P_HTTP_PROXY;
  }
  if (o == 8 && p.starts_with("CONNECT ")) proto = P_HTTP_CONNECT;
  if (!flow->master_protocol) {
    if (flow->app_protocol != proto) lumo_flow_clear_protocol_stack(flow);
    classify(m, flow, proto);
  }
  hand_over(flow, http_extra_dissection, 8);
  process_header_lines(m, flow);
  if (!flow->user_agent || !flow->user_agent[0])
    lumo_set_risk(m, flow, R_HTTP_SUSPICIOUS_USER_AGENT, "Empty or missing User-Agent");
}

void process_response(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_parse_packet_lines(m, flow);
  lumo_http_flow_state &h = flow->http;
  h.http_flags &= static_cast<uint8_t>(~kHeadersComing);
  PayloadView p = PayloadView::of_packet(m);
  if (p.size() > 11) {
    unsigned code = 0;
    bool digits = true;
    for (size_t i = 9; i < 12; i++) {
      if (!isdigit(p.u8(i))) digits = false;
      code = code * 10 + static_cast<unsigned>(p.u8(i) - '0');
    }
    h.response_status_code = digits && code >= 100 && code <= 509 ? static_cast<uint16_t>(code) : 0;
    if (h.response_status_code >= 400) {
      // Three digits (400-509), written without a formatted print per answer.
      char text[] = "HTTP Error Code 000";
      const unsigned code3 = h.response_status_code;
      text[16] = static_cast<char>('0' + code3 / 100);
      text[17] = static_cast<char>('0' + code3 / 10 % 10);
      text[18] = static_cast<char>('0' + code3 % 10);
      lumo_set_risk(m, flow, R_ERROR_CODE_DETECTED, text);
      const char *path = h.url ? strchr(h.url, '/') : nullptr;
      if (path && ((h.method == 5 && !strncmp(path, "/wp-admin/", 10)) ||
                   (h.method == 2 && !strncmp(path, "/wp-content/uploads/", 20))))
        set_risk_fmt(m, flow, R_POSSIBLE_EXPLOIT, 128, "Possible Wordpress Exploit [%s]", path);
    }
  }
  process_header_lines(m, flow);
  long blank = p.find("\r\n\r\n");
  if (blank >= 0) {
    PayloadView ct = view_of(m->packet.content_line);
    PayloadView body = p.sub(static_cast<size_t>(blank) + 4);
    if (((h.http_flags & 0x08) || ct.contains("text/") || ct.contains("/json")) && p.size() - blank >= 8) {
      bool ok = body.starts_with("\x1f\x8b\x08") && body.has(3, 1) && body.u8(3) == 0;
      if (!ok) {
        ok = true;
        for (size_t i = 0; i < 4; i++) {
          uint8_t c = body.u8(i);
          if (!(c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7e))) ok = false;
        }
      }
      if (!ok)
        set_risk_info(m, flow, R_HTTP_SUSPICIOUS_CONTENT, 32, "Susp content %02X%02X%02X%02X", body.u8(0), body.u8(1),
                      body.u8(2), body.u8(3));
      if (m->cfg.compute_entropy && !(flow->flow_flags & LUMO_FLOW_ENTROPY_DONE))
        flow->entropy = lumo_shannon_entropy(body.data(), body.size());
    }
    if (lumo_flow_risk_is_set(flow, R_BINARY_APPLICATION_TRANSFER) && flow->user_agent &&
        !strncmp(flow->user_agent, "Java/", 5) && h.content_type && !strcmp(h.content_type, "application/java-vm"))
      lumo_set_risk(m, flow, R_POSSIBLE_EXPLOIT, "Suspicious Log4J");
  }
  if (!flow->user_agent || !flow->user_agent[0])
    lumo_set_risk(m, flow, R_HTTP_SUSPICIOUS_USER_AGENT, "Empty or missing User-Agent");
}

// Whether the client's segment is only a method or the start of one (what
// its URL is, an RTSP one or not, is still to come), alone or after the
// pieces of it its side's last segments held: the line reader holds it for
// the next segment.
bool method_cut(const lumo_detection_module *m, const RequestSegment &rs) {
  if (rs.method_pending) return true;
  const PayloadView p = PayloadView::of_packet(m);
  if (p.empty() || m->packet.payload_cut) return false;
  for (const char *method : kHttpMethods) {
    const size_t n = strlen(method);
    if (p.size() <= n && lumo_strncasecmp(p.chars(), method, p.size()) == 0) return true;
  }
  return false;
}

// Reads bytes held apart from the packet as a request: they stand in for
// the packet's while it is read. Whether they were one.
bool request_of(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &bytes) {
  lumo_packet_struct &pkt = m->packet;
  if (bytes.size() > 0xffff) return false;
  const uint8_t *payload = pkt.payload;
  const uint16_t length = pkt.payload_length;
  pkt.payload = bytes.data();
  pkt.payload_length = static_cast<uint16_t>(bytes.size());
  pkt.packet_flags &= static_cast<uint8_t>(~(LUMO_PACKET_LINES_PARSED | LUMO_PACKET_BLANK_LINE));
  const uint16_t o = request_method_offset(m);
  if (o) process_request(m, flow, o);
  // Whoever reads the packet's lines after this reads its own bytes.
  pkt.payload = payload;
  pkt.payload_length = length;
  pkt.packet_flags &= static_cast<uint8_t>(~(LUMO_PACKET_LINES_PARSED | LUMO_PACKET_BLANK_LINE));
  return o != 0;
}

// A request whose method a segment's end cut is read from the line
// reader's join of that segment's bytes and this one's. Whether one was
// read.
bool joined_request(lumo_detection_module *m, lumo_flow_struct *flow, int d) {
  const PayloadView lines = whole_lines(m, flow);
  if (lines.empty() || lines.data() == m->packet.payload || whole_lines_skipped(m)) return false;
  if (!request_of(m, flow, lines)) return false;
  set_direction_state(flow, static_cast<uint8_t>(d + 1));
  return true;
}

// Whether a segment of the requesting side that begins with a method begins
// a request: where its requests are followed, only where one is due.
bool starts_request(const RequestSegment &rs) {
  return rs.place == RequestPlace::kUnknown || rs.place == RequestPlace::kStart;
}

void first_packet(lumo_detection_module *m, lumo_flow_struct *flow, int d, const RequestSegment &rs) {
  if (uint16_t o = starts_request(rs) ? request_method_offset(m) : 0) {
    process_request(m, flow, o);
    set_direction_state(flow, static_cast<uint8_t>(d + 1));
    return;
  }
  if (from_requester(m, flow) &&
      (method_cut(m, rs) ||
       ((rs.place == RequestPlace::kUnknown || rs.in_request_line) && joined_request(m, flow, d))))
    return;
  // The rest of a request, or its body: no answer.
  if (rs.place == RequestPlace::kHeaders || rs.place == RequestPlace::kBody) return;
  PayloadView p = PayloadView::of_packet(m);
  if (p.size() < 7 || !p.starts_with_nocase("HTTP/1.")) {
    exclude(m, flow, P_HTTP);
    return;
  }
  if (!flow->master_protocol) {
    if (flow->app_protocol != P_HTTP) lumo_flow_clear_protocol_stack(flow);
    classify(m, flow, P_HTTP);
  }
  hand_over(flow, http_extra_dissection, 8);
  process_response(m, flow);
  set_direction_state(flow, static_cast<uint8_t>(d + 3));
}

void finish(lumo_detection_module *m, lumo_flow_struct *flow) {
  flow->extra_dissection = nullptr;
  const uint8_t *b = flow->body_start;
  const uint8_t c = flow->body_start_length;
  if (c >= 2 && b[0] == 'M' && b[1] == 'Z') set_binary_app_risk(m, flow, "Found DOS/Windows Exe");
  if (c == 3 && !memcmp(b, "#!/", 3)) set_binary_app_risk(m, flow, "Found Unix Script");
  if (c >= 4 && (!memcmp(b, "\x7f" "ELF", 4) || !memcmp(b, "\xcf\xfa\xed\xfe", 4)))
    set_binary_app_risk(m, flow, "Found Linux Exe");
  if (c >= 4 && !memcmp(b, "#!/", 3)) set_binary_app_risk(m, flow, "Found Unix Script");
  if (c == 8 && !memcmp(b, "dex\n035\0", 8)) set_binary_app_risk(m, flow, "Found Android Exe");
}

// Whether the segment holds bytes of its side seen before: all of them
// (the same again, or ones the receiver had acknowledged: its copy stands;
// before that, which copy it keeps is not known), or bytes the receiver
// had acknowledged. What their first copy gave stands: another copy, with
// other bytes or not, is not read again.
bool seen_before(const lumo_detection_module *m, const lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  if (!pkt.tcp_header) return false;
  if (pkt.tcp_order == LUMO_TCP_ORDER_SEEN || pkt.tcp_order == LUMO_TCP_ORDER_REPEAT) return true;
  // Only a segment that does not follow on may start in bytes already
  // acknowledged (one that does is new whatever an old connection left).
  if (pkt.tcp_order != LUMO_TCP_ORDER_GAP) return false;
  const lumo_flow_tcp_area &tcp = flow->l4.tcp;
  const int d = (pkt.packet_flags & LUMO_PACKET_DIRECTION) ? 1 : 0;
  const uint32_t seq = PayloadView(pkt.tcp_header, 20).be32(4);
  return (tcp.seq_known & (4u << d)) && static_cast<int32_t>(seq - tcp.acked[d]) < 0;
}

// The requesting side's packets with payload so far (the client's: only a
// connection seen from its SYN is followed).
uint16_t requests_sent(const lumo_flow_struct *flow) {
  return flow->payload_packets_by_direction[(flow->flow_flags & LUMO_FLOW_INITIATOR_DIRECTION) ? 1 : 0];
}

// A reset, or the requesting side's FIN: no request is to come.
bool last_packet(lumo_detection_module *m, lumo_flow_struct *flow) {
  const uint8_t flags = m->packet.tcp_header ? m->packet.tcp_header[13] : 0;
  return (flags & 0x04) || ((flags & 0x01) && from_requester(m, flow));
}

// The credentialed request's answer, the first of 200 or more (101 too),
// gives the flow its code (past the cap too: the request came within it).
int final_answer(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  flow->extra_dissection_calls = 0;
  if (last_packet(m, flow)) return 0;
  if (!pkt.payload_length || pkt.is_retransmission || from_requester(m, flow)) return 1;
  const PayloadView p = PayloadView::of_packet(m);
  if (p.size() < 13 || !p.starts_with_nocase("HTTP/1.") || p.u8(9) < '1' || p.u8(9) > '5' ||
      (p.u8(9) == '1' && (p.u8(10) != '0' || p.u8(11) != '1')))
    return 1;
  process_response(m, flow);
  return 0;
}

// After the end test passed: the later requests are read for credentials
// only, until the first that carries them, within the requesting side's
// first kRequestCap packets with payload (the answers' segments and bare
// acknowledgements count nothing). The flow's URL and other metadata then
// become that request's (read from its segment, or from its header lines
// kept where they came in more than one), and its code that of its final
// answer.
int follow_credentials(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_packet_struct &pkt = m->packet;
  const bool last = last_packet(m, flow);
  // Only the cap ends the following, not the packets of the budget.
  flow->extra_dissection_calls = 0;
  if (requests_sent(flow) > kRequestCap) return 0;
  if (!pkt.payload_length || pkt.is_retransmission) return last || !requests_followed(flow) ? 0 : 1;
  const RequestSegment rs = follow_requests(m, flow);
  if (request_credentials_read(flow)) {
    const PayloadView head = request_head(flow);
    const uint16_t o = head.empty() && rs.place == RequestPlace::kStart ? request_method_offset(m) : 0;
    if (head.empty() && !o) return 0;
    count_transaction(flow);
    reset_flow_state(m, flow);
    // The requesting side stays the one it was, whichever side's packet
    // this is.
    uint8_t &flags = flow->http.http_flags;
    const uint8_t side = flags & (kRequester | kRequesterDir1);
    if (o)
      process_request(m, flow, o);
    else
      request_of(m, flow, head);
    flags = static_cast<uint8_t>((flags & ~(kRequester | kRequesterDir1)) | side);
    flow->extra_dissection = final_answer;
    flow->extra_dissection_calls = 0;
    // The answer that showed a request read on trial was one is its own.
    if (!from_requester(m, flow)) return final_answer(m, flow);
    return last ? 0 : 1;
  }
  return last || !requests_followed(flow) ? 0 : 1;
}

// Whether the connection may still carry a request's credentials: it is not
// a tunnel or another protocol now, and none were read.
void keep_following(lumo_detection_module *m, lumo_flow_struct *flow) {
  const lumo_http_flow_state &h = flow->http;
  if (request_credentials_read(flow) || !(m->cfg.http_req_username || m->cfg.http_req_password) ||
      flow->app_protocol == P_HTTP_CONNECT || h.response_status_code == 101 || (h.http_flags & 0x01) ||
      requests_sent(flow) > kRequestCap || !requests_followed(flow))
    return;
  flow->extra_dissection = follow_credentials;
  flow->extra_dissection_calls = 0;
}

void search_http(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->payload_packets > 20) {
    exclude(m, flow, P_HTTP);
    return;
  }
  // The requests' lines are read as the line reader makes them, also those
  // of a segment read no further: it tells the next one where it stands.
  if (from_requester(m, flow)) whole_lines(m, flow);
  const RequestSegment rs = follow_requests(m, flow);
  if (seen_before(m, flow)) return;
  lumo_http_flow_state &h = flow->http;
  const int d = packet_direction(m);
  PayloadView p = PayloadView::of_packet(m);
  uint8_t s = direction_state(flow);
  if (s == 3 || s == 4) {
    if (s - d == 3) {
      if (p.size() >= 7 && p.starts_with_nocase("HTTP/1.")) {
        count_transaction(flow);
        reset_flow_state(m, flow);
        process_response(m, flow);
      } else {
        lumo_parse_packet_lines(m, flow);
        process_header_lines(m, flow);
      }
    } else {
      reset_flow_state(m, flow);
      set_direction_state(flow, 0);
      s = 0;
    }
  } else if (s == 1 || s == 2) {
    if (s - d == 1) {
      if (uint16_t o = starts_request(rs) ? request_method_offset(m) : 0) {
        count_transaction(flow);
        reset_flow_state(m, flow);
        process_request(m, flow, o);
      } else if (rs.place == RequestPlace::kUnknown || rs.place == RequestPlace::kHeaders) {
        // More of the request's header lines; a body is none.
        lumo_parse_packet_lines(m, flow);
        process_header_lines(m, flow);
      }
    } else if (p.size() >= 7 && p.starts_with_nocase("HTTP/1.")) {
      process_response(m, flow);
      set_direction_state(flow, 0);
    }
  }
  if (s == 0) {
    first_packet(m, flow, d, rs);
    if (is_excluded(m, flow, P_HTTP)) return;
  }
  // The flow is followed for the budget's packets after each answer too: a
  // request sent again after it (with credentials) falls within them. An
  // interim answer (100 Continue) is followed by the final one.
  const uint16_t code = h.response_status_code;
  const bool interim = code >= 100 && code < 200 && code != 101;
  if (rs.answer || interim) flow->extra_dissection_calls = 0;
  // A followed request's segments, its body's too, hold the budget.
  if (rs.place != RequestPlace::kUnknown) flow->extra_dissection_calls = 0;
  // A request whose headers are still coming holds the flow's budget of
  // packets where it was: a client writing them in pieces, each one
  // acknowledged, loses none of its lines to it.
  if ((h.http_flags & kHeadersComing) && from_requester(m, flow)) {
    const bool coming = rs.place != RequestPlace::kUnknown ? rs.headers_coming : !ends_headers(whole_lines(m, flow));
    if (coming)
      flow->extra_dissection_calls = 0;
    else
      h.http_flags &= static_cast<uint8_t>(~kHeadersComing);
  }

  bool host = flow->host_name != nullptr;
  bool status = code != 0 && !interim;
  bool done = m->cfg.http_parse_response ? host && status : host || status;
  if (!done && transactions(flow) == 2 &&
      (flow->payload_packets_by_direction[0] == 0 || flow->payload_packets_by_direction[1] == 0))
    done = true;
  if (done) {
    finish(m, flow);
    keep_following(m, flow);
  }
}

int http_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  // At the budget's last packet the later requests are still read for
  // credentials, within their own cap.
  const bool last_call = flow->extra_dissection_calls + 1 >= flow->extra_dissection_budget;
  const auto hand_on = [&] {
    if (last_call && flow->extra_dissection == http_extra_dissection) keep_following(m, flow);
    return 1;
  };
  if (!m->packet.payload_length || m->packet.is_retransmission) return hand_on();
  search_http(m, flow);
  if (flow->extra_dissection == follow_credentials) return 1;
  if (!flow->extra_dissection) {
    const lumo_http_flow_state &h = flow->http;
    if ((m->cfg.tls_heuristics & 0x04) && flow->host_name && h.response_status_code && (h.http_flags & 0x01)) {
      lumo_tls_obfuscation_heuristic_start(m, flow);
      return 1;
    }
    return 0;
  }
  if (!flow->master_protocol) lumo_search_json(m, flow);
  if (!flow->master_protocol) lumo_search_msgpack(m, flow);
  return hand_on();
}

}  // namespace

void lumo_http_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("HTTP", m, search_http, LUMO_SEL_TCP | LUMO_SEL_PAYLOAD | LUMO_SEL_NO_RETRANSMISSION |
                                                     LUMO_SEL_IPV4_OR_IPV6, 1, P_HTTP);
}

bool lumo_http_follows_requests(const lumo_flow_struct *flow) {
  return flow->extra_dissection == follow_credentials || flow->extra_dissection == final_answer;
}

bool lumo_http_awaiting_response(const lumo_flow_struct *flow) {
  uint8_t s = flow->http.http_state & 7;
  return (s == 1 || s == 2) && flow->http.response_status_code == 0;
}

void lumo_http_note_crlf(lumo_flow_struct *flow) { flow->http.http_flags |= 0x02; }
