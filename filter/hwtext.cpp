// Adapter filter texts from rule lists: Fiberblaze expressions and NTPL
// Assign statements. A rule is rendered only when the text says exactly what
// the rule says; otherwise the call fails so that the caller filters in
// software instead of loading a filter that drops or adds packets.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "tressel.h"

namespace {

using tressel::all_zero;

// Prefix length of a contiguous mask of n bytes; -1 when it is not one.
int prefix_length(const uint8_t *mask, int n) {
  // Counts the 0xff bytes first, then the leading one bits of the first byte that is not 0xff; for
  // example {ff,ff,f0,00} gives 16 + 4 = 20, and n of 0 gives 0.
  int bits = 0;
  int i = 0;
  while (i < n && mask[i] == 0xff) {
    bits += 8;
    i++;
  }
  if (i < n) {
    uint8_t m = mask[i];
    while (m & 0x80) {
      bits++;
      m = (uint8_t)(m << 1);
    }
    // Bits left over after shifting out the leading ones mean a zero came before a one: 0xf8
    // shifts down to 0 and is accepted, while 0xa0 stops at 0x40 and gives -1.
    if (m) return -1;
    // Every byte after the partial one must be zero for the mask to be a prefix.
    for (i++; i < n; i++)
      if (mask[i]) return -1;
  }
  return bits;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  // Output longer than 255 characters is cut to fit this buffer.
  char buf[256];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The address arrives in network order and is converted to host order because
// tressel_ipv4_to_string writes the most significant byte first.
std::string ipv4_text(uint32_t net_order) {
  char buf[16];
  return tressel_ipv4_to_string(ntohl(net_order), buf, sizeof buf);
}

std::string ipv6_text(const uint8_t *a) {
  // 48 bytes hold 16 hex pairs, 15 colons and the terminating NUL.
  char buf[48];
  tressel_ipv6_to_hex(a, buf, sizeof buf);
  return buf;
}

// One direction of a rule with its fields as they will be written.
struct View {
  uint8_t src_ip[16], dst_ip[16]; /* address AND mask */
  const uint8_t *src_mask, *dst_mask;
  uint16_t src_lo, src_hi, dst_lo, dst_hi; /* host order */
};

// Returns the rule seen from one direction: with swapped set, source and destination exchange
// addresses, masks and ports, so the reverse half of a bidirectional rule goes through the same
// writers. Addresses are stored already ANDed with their masks and ports are turned into host
// order, but the masks stay pointers into the rule, so a View is only usable while that rule
// lives.
View view_of(const tressel_rule *r, bool swapped) {
  View v;
  memset(&v, 0, sizeof v);
  const uint8_t *a_ip = r->src_ip.v6, *b_ip = r->dst_ip.v6;
  const uint8_t *a_m = r->src_ip_mask.v6, *b_m = r->dst_ip_mask.v6;
  uint16_t a_lo = ntohs(r->src_port_low), a_hi = ntohs(r->src_port_high);
  uint16_t b_lo = ntohs(r->dst_port_low), b_hi = ntohs(r->dst_port_high);
  if (swapped) {
    std::swap(a_ip, b_ip);
    std::swap(a_m, b_m);
    std::swap(a_lo, b_lo);
    std::swap(a_hi, b_hi);
  }
  for (int i = 0; i < 16; i++) {
    v.src_ip[i] = a_ip[i] & a_m[i];
    v.dst_ip[i] = b_ip[i] & b_m[i];
  }
  v.src_mask = a_m;
  v.dst_mask = b_m;
  v.src_lo = a_lo;
  v.src_hi = a_hi;
  v.dst_lo = b_lo;
  v.dst_hi = b_hi;
  return v;
}

// Checks shared by both languages; false (errno EOPNOTSUPP) when a field of
// the rule cannot be written.
bool renderable(const tressel_rule *r) {
  // Negation, GTP, MPLS, byte matches and MAC addresses have no term in either language, so any of
  // them makes the rule unwritable.
  if (r->not_rule || r->gtp || r->mpls || r->byte_match || !all_zero(r->src_mac, 6) ||
      !all_zero(r->dst_mac, 6))
    return false;
  bool has_ports = r->src_port_low || r->dst_port_low;
  // A port with no L4 protocol is written once for TCP and once for UDP. A port with any protocol
  // other than TCP or UDP cannot be written.
  if (has_ports && r->l4_proto != 0 && r->l4_proto != 6 && r->l4_proto != 17) return false;
  if (r->ip_version == 4) {
    bool any = false;
    if (r->src_ip.v4) {
      any = true;
      // The IPv4 mask is read as the first 4 bytes of the mask array and must be a prefix so that
      // it can be written as /len.
      if (prefix_length(r->src_ip_mask.v6, 4) < 0) return false;
    }
    if (r->dst_ip.v4) {
      any = true;
      if (prefix_length(r->dst_ip_mask.v6, 4) < 0) return false;
    }
    if (!any) return false;  // "is IPv4" alone has no term
  } else if (r->ip_version == 6) {
    bool any = false;
    if (!all_zero(r->src_ip.v6, 16)) {
      any = true;
      if (prefix_length(r->src_ip_mask.v6, 16) < 0) return false;
    }
    if (!all_zero(r->dst_ip.v6, 16)) {
      any = true;
      if (prefix_length(r->dst_ip_mask.v6, 16) < 0) return false;
    }
    if (!any) return false;
  }
  // A low port of 0 means that side has no port test, so its high bound is not checked.
  auto range_ok = [](uint16_t lo, uint16_t hi) { return !lo || lo <= hi; };
  return range_ok(ntohs(r->src_port_low), ntohs(r->src_port_high)) &&
         range_ok(ntohs(r->dst_port_low), ntohs(r->dst_port_high));
}

// The port words of the variants of a rule: one per L4 protocol it can be.
std::vector<const char *> port_protocols(const tressel_rule *r, const char *tcp, const char *udp) {
  // A fixed protocol gives one word. Ports without a protocol give both words, because each port
  // term names its protocol: for example dst port 53 with l4_proto 0 gives tcp and udp. Otherwise
  // the single empty word is never printed, since there are no ports.
  bool has_ports = r->src_port_low || r->dst_port_low;
  if (r->l4_proto == 6) return {tcp};
  if (r->l4_proto == 17) return {udp};
  if (has_ports) return {tcp, udp};
  return {""};
}

// False means the rule constrains nothing and so matches every packet.
bool has_terms(const tressel_rule *r) {
  return r->vlan_id || r->l4_proto || r->ip_version || r->src_port_low || r->dst_port_low;
}

std::string fb_port(const char *word, const char *side, uint16_t lo, uint16_t hi) {
  // Example: 1024–65535 gives "(tcp.src > 1023)" and 80–90 gives "> 79 and < 91". Callers pass lo
  // ≥ 1, so lo - 1 never goes below 0.
  if (lo == hi) return fmt("(%s.%s = %d)", word, side, lo);
  // Only strict comparisons exist, so the bounds move out by one to keep
  // both end ports in.
  if (hi == 65535) return fmt("(%s.%s > %d)", word, side, lo - 1);
  return fmt("(%s.%s > %d and %s.%s < %d)", word, side, lo - 1, word, side, hi + 1);
}

std::string fb_variant(const tressel_rule *r, const View &v, const char *word) {
  std::vector<std::string> terms;
  // parts counts the groups being ANDed: VLAN, protocol, each port, and the addresses as one
  // group. Two or more groups wrap the result in parentheses.
  int parts = 0;
  if (r->vlan_id) {
    terms.push_back(fmt("(vlan.id = %d)", r->vlan_id));
    parts++;
  }
  if (r->l4_proto) {
    terms.push_back(fmt("(ip.protocol = %d)", r->l4_proto));
    parts++;
  }
  if (r->ip_version == 4) {
    uint32_t s, d;
    memcpy(&s, v.src_ip, 4);
    memcpy(&d, v.dst_ip, 4);
    if (s || d) parts++;
    // The masks were checked by renderable, because a nonzero masked address implies a nonzero
    // rule address. The prefix length is therefore never -1 here.
    if (s) terms.push_back(fmt("(ip.src = %s/%d)", ipv4_text(s).c_str(), prefix_length(v.src_mask, 4)));
    if (d) terms.push_back(fmt("(ip.dst = %s/%d)", ipv4_text(d).c_str(), prefix_length(v.dst_mask, 4)));
  } else if (r->ip_version == 6) {
    bool s = !all_zero(v.src_ip, 16), d = !all_zero(v.dst_ip, 16);
    if (s || d) parts++;
    auto one = [&](const char *side, const uint8_t *a, const uint8_t *m) {
      int len = prefix_length(m, 16);
      // A full 128-bit mask is written as a bare address, without /128.
      if (len == 128) terms.push_back(fmt("(ip6.%s = %s)", side, ipv6_text(a).c_str()));
      else terms.push_back(fmt("(ip6.%s = %s/%d)", side, ipv6_text(a).c_str(), len));
    };
    if (s) one("src", v.src_ip, v.src_mask);
    if (d) one("dst", v.dst_ip, v.dst_mask);
  }
  if (v.src_lo) {
    terms.push_back(fb_port(word, "src", v.src_lo, v.src_hi));
    parts++;
  }
  if (v.dst_lo) {
    terms.push_back(fb_port(word, "dst", v.dst_lo, v.dst_hi));
    parts++;
  }
  std::string out;
  for (size_t i = 0; i < terms.size(); i++) {
    if (i) out += " and ";
    out += terms[i];
  }
  return parts >= 2 ? "(" + out + ")" : out;
}

// Whole expression of one rule; empty when the rule constrains nothing.
bool fb_rule(const tressel_rule *r, std::string &out) {
  // Builds one variant for each direction and port word, so up to 4 variants. Example: a
  // bidirectional rule for port 53 with no protocol gives tcp and udp for each direction, and
  // these are joined with " or ".
  if (!renderable(r)) {
    errno = EOPNOTSUPP;
    return false;
  }
  out.clear();
  if (!has_terms(r)) return true;
  std::vector<std::string> variants;
  for (int swapped = 0; swapped <= (r->bidirectional ? 1 : 0); swapped++)
    for (const char *word : port_protocols(r, "tcp", "udp"))
      variants.push_back(fb_variant(r, view_of(r, swapped), word));
  if (variants.size() == 1) {
    out = variants[0];
    return true;
  }
  out = "(";
  for (size_t i = 0; i < variants.size(); i++) {
    if (i) out += " or ";
    out += variants[i];
  }
  out += ")";
  return true;
}

bool put(char *buf, size_t capacity, size_t at, const std::string &s) {
  // Needs room for the text plus its NUL at offset at. On ENOSPC nothing is written and buf is
  // unchanged.
  if (at + s.size() + 1 > capacity) {
    errno = ENOSPC;
    return false;
  }
  memcpy(buf + at, s.c_str(), s.size() + 1);
  return true;
}

std::string ntpl_statement(uint8_t stream, uint8_t port, const tressel_rule *r, const View &v,
                           const char *word) {
  // Each statement starts with the stream and port test, and every term is appended with " AND ".
  std::string out = fmt("Assign[StreamId = %u] = Port == %u", stream, port);
  std::vector<std::string> terms;
  // The protocol term comes from l4_proto or, for a port-only rule, from the port word. The Tcp
  // variant of "port 80" therefore gets "(Layer4Protocol == TCP)".
  if (r->l4_proto == 6 || !strcmp(word, "Tcp")) terms.push_back("(Layer4Protocol == TCP)");
  else if (r->l4_proto == 17 || !strcmp(word, "Udp")) terms.push_back("(Layer4Protocol == UDP)");
  else if (r->l4_proto == 1) terms.push_back("(Layer4Protocol == ICMP)");
  else if (r->l4_proto) terms.push_back(fmt("(Layer4Protocol == %u)", r->l4_proto));
  if (r->ip_version == 4) {
    auto one = [&](const char *side, const uint8_t *a, const uint8_t *m) {
      uint32_t x;
      memcpy(&x, a, 4);
      if (!x) return;
      int len = prefix_length(m, 4);
      if (len == 32) terms.push_back(fmt("mIPv4%sAddr == [%s]", side, ipv4_text(x).c_str()));
      else terms.push_back(fmt("mIPv4%sAddr == [%s/%d]", side, ipv4_text(x).c_str(), len));
    };
    one("Src", v.src_ip, v.src_mask);
    one("Dest", v.dst_ip, v.dst_mask);
  } else if (r->ip_version == 6) {
    auto one = [&](const char *side, const uint8_t *a, const uint8_t *m) {
      if (all_zero(a, 16)) return;
      int len = prefix_length(m, 16);
      if (len == 128) terms.push_back(fmt("mIPv6%sAddr == [%s]", side, ipv6_text(a).c_str()));
      else terms.push_back(fmt("mIPv6%sAddr == [%s/%d]", side, ipv6_text(a).c_str(), len));
    };
    one("Src", v.src_ip, v.src_mask);
    one("Dest", v.dst_ip, v.dst_mask);
  }
  // Port terms use the m<Tcp|Udp><Src|Dest>Port macros from tressel_ntpl_macros, written as a
  // single value or as a lo..hi range.
  auto port_term = [&](const char *side, uint16_t lo, uint16_t hi) {
    if (!lo) return;
    if (lo == hi) terms.push_back(fmt("m%s%sPort == %u", word, side, lo));
    else terms.push_back(fmt("m%s%sPort == (%u..%u)", word, side, lo, hi));
  };
  port_term("Src", v.src_lo, v.src_hi);
  port_term("Dest", v.dst_lo, v.dst_hi);
  for (const auto &t : terms) out += " AND " + t;
  return out;
}

}  // namespace

extern "C" {

// Appends to the NUL-terminated text already in buf. No joiner is used for index 0 or below; style
// 1 uses " AND " and any other style uses " and ". A null term appends only the joiner. The result
// is -1 when buf has no terminator within capacity or when the output did not fit; in the second
// case snprintf has left a truncated tail.
int tressel_append_term(char *buf, size_t capacity, int term_index, int style, const char *term) {
  if (!buf || !capacity) return -1;
  size_t len = strnlen(buf, capacity);
  if (len >= capacity) return -1;
  const char *joiner = term_index <= 0 ? "" : style == 1 ? " AND " : " and ";
  int n = snprintf(buf + len, capacity - len, "%s%s", joiner, term ? term : "");
  return n < 0 || (size_t)n >= capacity - len ? -1 : 0;
}

char *tressel_ipv4_to_string(uint32_t addr, char *buf, size_t size) {
  if (!buf || size < 16) return nullptr;
  char *p = buf + size;
  *--p = 0;
  for (int i = 0; i < 4; i++) {
    unsigned byte = addr & 0xff;
    do {
      *--p = (char)('0' + byte % 10);
      byte /= 10;
    } while (byte);
    if (i < 3) *--p = '.';
    addr >>= 8;
  }
  return p;
}

// Writes upper-case hex pairs separated by colons, with no "::" shortening.
char *tressel_ipv6_to_hex(const uint8_t addr[16], char *buf, size_t size) {
  if (!buf || size < 48) return nullptr;
  char *p = buf;
  for (int i = 0; i < 16; i++) p += sprintf(p, i ? ":%02X" : "%02X", addr[i]);
  return buf;
}

// There is no size check: out must hold at least 18 bytes.
char *tressel_mac_to_string(const uint8_t mac[6], char *out) {
  sprintf(out, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return out;
}

// Appends to the existing text in buf. If buf is not terminated within capacity, len equals
// capacity and put fails with ENOSPC. A rule that constrains nothing appends nothing and returns
// 0.
int tressel_rule_to_fiberblaze(char *buf, size_t capacity, const tressel_rule *rule) {
  if (!buf || !capacity || !rule) {
    errno = EINVAL;
    return -1;
  }
  std::string text;
  if (!fb_rule(rule, text)) return -1;
  size_t len = strnlen(buf, capacity);
  return put(buf, capacity, len, text) ? 0 : -1;
}

// Overwrites buf from its start, and the first rule that cannot be written fails the whole list
// with fb_rule's errno. An empty list, like a match-all rule, yields an empty string.
char *tressel_rules_to_fiberblaze(const tressel_rule *list, char *buf, size_t size) {
  if (!buf || !size) {
    errno = EINVAL;
    return nullptr;
  }
  std::vector<std::string> rules;
  for (const tressel_rule *r = list; r; r = r->next) {
    std::string t;
    if (!fb_rule(r, t)) return nullptr;
    if (t.empty()) {
      // A rule that constrains nothing lets every packet through, and so
      // does the whole list.
      rules.clear();
      break;
    }
    rules.push_back(t);
  }
  std::string out;
  if (rules.size() == 1) {
    out = rules[0];
  } else if (rules.size() > 1) {
    out = "(";
    for (size_t i = 0; i < rules.size(); i++) {
      if (i) out += " or ";
      out += rules[i];
    }
    out += ")";
  }
  return put(buf, size, 0, out) ? buf : nullptr;
}

// Hands the macro definitions to fn one line at a time. ntpl_statement's port and address terms
// refer to these names.
void tressel_ntpl_macros(void *user, tressel_line_fn fn) {
  static const char *const kMacros[] = {
      "DefineMacro(\"mUdpSrcPort\",\"Data[DynOffset=DynOffUDPFrame;Offset=0;DataType=ByteStr2]\")",
      "DefineMacro(\"mUdpDestPort\",\"Data[DynOffset=DynOffUDPFrame;Offset=2;DataType=ByteStr2]\")",
      "DefineMacro(\"mTcpSrcPort\",\"Data[DynOffset=DynOffTCPFrame;Offset=0;DataType=ByteStr2]\")",
      "DefineMacro(\"mTcpDestPort\",\"Data[DynOffset=DynOffTCPFrame;Offset=2;DataType=ByteStr2]\")",
      "DefineMacro(\"mIPv4SrcAddr\",\"Data[DynOffset=DynOffIPv4Frame;Offset=12;DataType=IPv4Addr]\")",
      "DefineMacro(\"mIPv4DestAddr\",\"Data[DynOffset=DynOffIPv4Frame;Offset=16;DataType=IPv4Addr]\")",
      "DefineMacro(\"mIPv6SrcAddr\",\"Data[DynOffset=DynOffIPv6Frame;Offset=8;DataType=IPv6Addr]\")",
      "DefineMacro(\"mIPv6DestAddr\",\"Data[DynOffset=DynOffIPv6Frame;Offset=24;DataType=IPv6Addr]\")",
  };
  if (!fn) return;
  for (const char *m : kMacros) fn(user, m);
}

// Returns the number of statements written, from 1 to 4, or -1 with errno set. Because buf is
// emptied first, every failure leaves an empty string.
int tressel_rule_to_ntpl(uint8_t stream_id, uint8_t port, void *user, char *buf, size_t capacity,
                         const tressel_rule *rule, tressel_line_fn fn) {
  if (!buf || !capacity || !rule) {
    errno = EINVAL;
    return -1;
  }
  buf[0] = 0;
  // NTPL has no term here for a VLAN id, so a rule that needs one cannot be
  // loaded exactly; nor can an L4 protocol other than TCP, UDP and ICMP.
  if (!renderable(rule) || rule->vlan_id ||
      (rule->l4_proto && rule->l4_proto != 1 && rule->l4_proto != 6 && rule->l4_proto != 17)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // Build every statement before handing any over, so that a failure
  // leaves the adapter without half a rule.
  std::vector<std::string> statements;
  for (int swapped = 0; swapped <= (rule->bidirectional ? 1 : 0); swapped++)
    for (const char *word : port_protocols(rule, "Tcp", "Udp"))
      statements.push_back(ntpl_statement(stream_id, port, rule, view_of(rule, swapped), word));
  size_t need = 0;
  // Each statement is counted with one extra byte, for the newline between statements or the final
  // NUL. For example, statements of 40 and 42 bytes need 84 bytes.
  for (const auto &s : statements) need += s.size() + 1;
  if (need > capacity) {
    errno = ENOSPC;
    return -1;
  }
  size_t at = 0;
  for (size_t i = 0; i < statements.size(); i++) {
    if (i) buf[at++] = '\n';
    memcpy(buf + at, statements[i].c_str(), statements[i].size() + 1);
    // When fn is called, the statement ends in its own NUL. The next pass overwrites that NUL with
    // '\n', so fn must copy the text if it needs the statement on its own.
    if (fn) fn(user, buf + at);
    at += statements[i].size();
  }
  return (int)statements.size();
}

}  // extern "C"
