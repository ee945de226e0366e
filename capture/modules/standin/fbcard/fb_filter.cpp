/*
 * Turns filter text into an FbExpr tree and tests the tree against a parsed frame. Parser
 * tokenizes in its constructor, then descends through an or-list of and-lists of atoms, where
 * parentheses reopen a whole expression. Parsing keeps the first error and returns it through
 * parse(). match() walks the tree and passes down, from a conjunction that holds a vlan.id atom,
 * the right to read headers behind a tag.
 */
#include "fb_filter.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace standin {
namespace {

class Parser {
 public:
  explicit Parser(const std::string &t) : text_(t) { tokenize(); }

  std::unique_ptr<FbExpr> parse(std::string *why) {
    if (!error_.empty()) {
      *why = error_;
      return nullptr;
    }
    auto e = expr();
    // Text left after a complete expression, such as a stray ')', is an error.
    if (e && pos_ != toks_.size()) fail("unexpected '" + toks_[pos_] + "'");
    if (!error_.empty()) {
      *why = error_;
      return nullptr;
    }
    return e;
  }

 private:
  void tokenize() {
    size_t i = 0;
    while (i < text_.size()) {
      char c = text_[i];
      if (c == ' ' || c == '\t' || c == '\n') {
        i++;
      } else if (strchr("()=<>", c)) {
        toks_.emplace_back(1, c);
        i++;
      } else {
        size_t j = i;
        while (j < text_.size() && !strchr(" \t\n()=<>", text_[j])) j++;
        toks_.push_back(text_.substr(i, j - i));
        i = j;
      }
    }
    if (toks_.empty()) error_ = "empty filter";
  }

  void fail(const std::string &why) {
    if (error_.empty()) error_ = why;
  }
  const std::string &peek() const {
    // Past the last token the empty string is returned. It equals no joiner, parenthesis or
    // operator, so every loop stops there.
    static const std::string end;
    return pos_ < toks_.size() ? toks_[pos_] : end;
  }

  // Builds the or level over and-lists, and the and level over atoms. A single operand is returned
  // unwrapped, so a lone atom is not a conjunction and sets no has_vlan.
  std::unique_ptr<FbExpr> list(FbExpr::Kind kind, const char *joiner) {
    auto first = kind == FbExpr::kOr ? list(FbExpr::kAnd, "and") : atom();
    if (!first || peek() != joiner) return first;
    auto node = std::make_unique<FbExpr>();
    node->kind = kind;
    node->kids.push_back(std::move(first));
    while (error_.empty() && peek() == joiner) {
      pos_++;
      auto next = kind == FbExpr::kOr ? list(FbExpr::kAnd, "and") : atom();
      if (!next) return nullptr;
      node->kids.push_back(std::move(next));
    }
    if (kind == FbExpr::kAnd)
      for (auto &k : node->kids)
        if (k->kind == FbExpr::kAtom && k->field == FbExpr::kVlan) node->has_vlan = true;
    return node;
  }
  std::unique_ptr<FbExpr> expr() { return list(FbExpr::kOr, "or"); }

  std::unique_ptr<FbExpr> atom() {
    if (peek() == "(") {
      pos_++;
      auto e = expr();
      if (!e) return nullptr;
      if (peek() != ")") {
        fail("missing ')'");
        return nullptr;
      }
      pos_++;
      return e;
    }
    if (pos_ >= toks_.size()) {
      fail("unexpected end");
      return nullptr;
    }
    static const struct {
      const char *name;
      FbExpr::Field field;
    } fields[] = {{"vlan.id", FbExpr::kVlan},   {"ip.protocol", FbExpr::kProto}, {"ip.src", FbExpr::kIpSrc},
                  {"ip.dst", FbExpr::kIpDst},   {"ip6.src", FbExpr::kIp6Src},    {"ip6.dst", FbExpr::kIp6Dst},
                  {"tcp.src", FbExpr::kTcpSrc}, {"tcp.dst", FbExpr::kTcpDst},    {"udp.src", FbExpr::kUdpSrc},
                  {"udp.dst", FbExpr::kUdpDst}};
    auto a = std::make_unique<FbExpr>();
    const std::string &name = toks_[pos_++];
    bool known = false;
    for (const auto &f : fields)
      if (name == f.name) {
        a->field = f.field;
        known = true;
      }
    if (!known) {
      fail("unknown field '" + name + "'");
      return nullptr;
    }
    const std::string &op = peek();
    // A combined "<=" arrives as two tokens: "<" passes here, then "=" is rejected as the value.
    if (op != "=" && op != "<" && op != ">") {
      fail("expected an operator after " + name);
      return nullptr;
    }
    a->op = op[0];
    pos_++;
    if (pos_ >= toks_.size()) {
      fail("missing value after " + name);
      return nullptr;
    }
    const std::string &value = toks_[pos_++];
    if (!set_value(*a, value)) {
      fail("bad value '" + value + "' for " + name);
      return nullptr;
    }
    return a;
  }

  // Digits only, so signs and spaces fail. At most 10 digits keeps strtoul within range before the
  // bound is checked.
  static bool number(const std::string &s, uint32_t max, uint32_t *out) {
    if (s.empty() || s.size() > 10 || strspn(s.c_str(), "0123456789") != s.size()) return false;
    unsigned long v = strtoul(s.c_str(), nullptr, 10);
    if (v > max) return false;
    *out = (uint32_t)v;
    return true;
  }

  // Numeric fields accept any operator. Addresses accept only '=' and an optional /len no wider
  // than the address, and default to full width.
  static bool set_value(FbExpr &a, const std::string &v) {
    switch (a.field) {
      case FbExpr::kVlan: return number(v, 4095, &a.number);
      case FbExpr::kProto: return number(v, 255, &a.number);
      case FbExpr::kTcpSrc:
      case FbExpr::kTcpDst:
      case FbExpr::kUdpSrc:
      case FbExpr::kUdpDst: return number(v, 65535, &a.number);
      default: break;
    }
    if (a.op != '=') return false;
    const bool v6 = a.field == FbExpr::kIp6Src || a.field == FbExpr::kIp6Dst;
    std::string addr = v;
    uint32_t len = v6 ? 128 : 32;
    size_t slash = v.find('/');
    if (slash != std::string::npos) {
      addr = v.substr(0, slash);
      if (!number(v.substr(slash + 1), v6 ? 128 : 32, &len)) return false;
    }
    a.prefix = len;
    if (!v6) return inet_pton(AF_INET, addr.c_str(), a.addr) == 1;
    // Sixteen two-digit hex bytes joined by ':'.
    if (addr.size() != 47) return false;
    for (int i = 0; i < 16; i++) {
      const char *p = addr.c_str() + 3 * i;
      if (!isxdigit((unsigned char)p[0]) || !isxdigit((unsigned char)p[1]) || (i < 15 && p[2] != ':')) return false;
      a.addr[i] = (uint8_t)strtoul(std::string(p, 2).c_str(), nullptr, 16);
    }
    return true;
  }

  std::string text_;
  std::vector<std::string> toks_;
  size_t pos_ = 0;
  std::string error_;
};

// Any operator other than '=' and '<' compares as '>'.
bool compare(uint32_t a, char op, uint32_t b) { return op == '=' ? a == b : op == '<' ? a < b : a > b; }

}  // namespace

// For "vlan.id=10 and tcp.dst=80", a frame tagged 10 that carries TCP to port 80 matches: has_vlan
// passes true down, ip(true) yields the headers behind the tag, and both atoms hold. Without the
// vlan.id atom, ip(false) is null for a tagged frame and the match fails.
bool FbExpr::match(const FrameView &v, bool vlan_group) const {
  switch (kind) {
    case kOr:
      for (const auto &k : kids)
        if (k->match(v, vlan_group)) return true;
      return false;
    case kAnd:
      for (const auto &k : kids)
        if (!k->match(v, vlan_group || has_vlan)) return false;
      return true;
    case kAtom:
      break;
  }
  // vlan.id never matches an untagged frame, whatever the operator.
  if (field == kVlan) return v.tagged && compare(v.vid, op, number);
  const IpView *ip = v.ip(vlan_group);
  // A tagged frame outside a VLAN conjunction, or a frame without an IP header, fails every
  // remaining field.
  if (!ip) return false;
  switch (field) {
    case kProto: return compare(ip->proto, op, number);
    case kIpSrc: return ip->version == 4 && prefix_equal(ip->src, addr, prefix);
    case kIpDst: return ip->version == 4 && prefix_equal(ip->dst, addr, prefix);
    case kIp6Src: return ip->version == 6 && prefix_equal(ip->src, addr, prefix);
    case kIp6Dst: return ip->version == 6 && prefix_equal(ip->dst, addr, prefix);
    // Ports are compared only for TCP (6) or UDP (17), and only when they were readable, which a
    // later fragment's were not.
    case kTcpSrc: return ip->proto == 6 && ip->ports && compare(ip->sport, op, number);
    case kTcpDst: return ip->proto == 6 && ip->ports && compare(ip->dport, op, number);
    case kUdpSrc: return ip->proto == 17 && ip->ports && compare(ip->sport, op, number);
    case kUdpDst: return ip->proto == 17 && ip->ports && compare(ip->dport, op, number);
    default: return false;
  }
}

std::unique_ptr<FbExpr> fb_parse_filter(const std::string &text, std::string *why) {
  Parser p(text);
  return p.parse(why);
}

}  // namespace standin
