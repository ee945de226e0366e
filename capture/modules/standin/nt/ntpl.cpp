/*
 * Parses one line of a small filter language into an NtplStatement and tests the resulting
 * expression trees against captured frames. tokenize splits the text into tokens, then ntpl_parse
 * picks a path from the leading word: DefineMacro bodies go to parse_macro_body, Delete and Assign
 * are checked token by token, and the right-hand side of Assign goes to ExprParser, which builds
 * an NtplExpr tree where OR binds looser than AND, and AND looser than NOT and parentheses.
 * NtplExpr::match walks that tree once per frame, reading macro fields at offsets from the IP or
 * L4 header found through a FrameView, and ports() collects the port numbers the tree names. The
 * macro map given to ntpl_parse must already hold every macro the expression uses, or parsing
 * fails.
 */
#include "ntpl.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace standin {
namespace {

// One lexical token; for kString and kBracket the text excludes the delimiters, and kEnd tokens
// only pad the end of the vector.
struct Tok {
  enum Kind { kWord, kNumber, kString, kBracket, kSym, kEnd } kind;
  std::string text;
};

// Appends tokens to out and, on failure, sets why and returns false with out partly filled.
// Numbers are plain decimal digits, so "0x10" becomes the number "0" followed by the word "x10".
// Strings have no escapes, and a bracket ends at its first ']', so brackets cannot nest.
bool tokenize(const std::string &s, std::vector<Tok> *out, std::string *why) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (isspace((unsigned char)c)) {
      i++;
    } else if (isalpha((unsigned char)c) || c == '_') {
      size_t j = i;
      while (j < s.size() && (isalnum((unsigned char)s[j]) || s[j] == '_')) j++;
      out->push_back({Tok::kWord, s.substr(i, j - i)});
      i = j;
    } else if (isdigit((unsigned char)c)) {
      size_t j = i;
      while (j < s.size() && isdigit((unsigned char)s[j])) j++;
      out->push_back({Tok::kNumber, s.substr(i, j - i)});
      i = j;
    } else if (c == '"') {
      size_t j = s.find('"', i + 1);
      if (j == std::string::npos) {
        *why = "unterminated string";
        return false;
      }
      out->push_back({Tok::kString, s.substr(i + 1, j - i - 1)});
      i = j + 1;
    } else if (c == '[') {
      size_t j = s.find(']', i + 1);
      if (j == std::string::npos) {
        *why = "missing ']'";
        return false;
      }
      out->push_back({Tok::kBracket, s.substr(i + 1, j - i - 1)});
      i = j + 1;
    } else if (s.compare(i, 2, "==") == 0 || s.compare(i, 2, "..") == 0) {
      out->push_back({Tok::kSym, s.substr(i, 2)});
      i += 2;
    } else if (strchr("()=,;", c)) {
      out->push_back({Tok::kSym, std::string(1, c)});
      i++;
    } else {
      *why = std::string("unexpected character '") + c + "'";
      return false;
    }
  }
  // Enough end marks that a look-ahead never leaves the vector.
  for (int k = 0; k < 8; k++) out->push_back({Tok::kEnd, ""});
  return true;
}

// Accepts only unsigned decimal digits, with no sign or spaces, and at most ten of them; leading
// zeros are allowed, so "007" gives 7, while "300" with max 255 is rejected and leaves v
// untouched.
bool parse_number(const std::string &t, uint32_t max, uint32_t *v) {
  if (t.empty() || t.size() > 10 || strspn(t.c_str(), "0123456789") != t.size()) return false;
  unsigned long n = strtoul(t.c_str(), nullptr, 10);
  if (n > max) return false;
  *v = (uint32_t)n;
  return true;
}

// "Data[DynOffset=X;Offset=N;DataType=T]"
bool parse_macro_body(const std::string &body, NtplMacro *m, std::string *why) {
  // The body is ';'-separated key=value pairs inside Data[...], in any order; a repeated key
  // overwrites the earlier value. A DynOffset or DataType value that matches no table entry is not
  // rejected here but leaves its have_ flag false, so the check after the loop fails.
  if (body.rfind("Data[", 0) != 0 || body.back() != ']') {
    *why = "macro body is not Data[...]";
    return false;
  }
  std::string inner = body.substr(5, body.size() - 6);
  bool have_base = false, have_type = false;
  size_t start = 0;
  // Using <= means one more field is read after the last ';', so a trailing ';' yields an empty
  // field with no '=' and fails; "Data[]" fails the same way.
  while (start <= inner.size()) {
    size_t end = inner.find(';', start);
    if (end == std::string::npos) end = inner.size();
    std::string kv = inner.substr(start, end - start);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) {
      *why = "bad macro field '" + kv + "'";
      return false;
    }
    std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "DynOffset") {
      static const std::pair<const char *, NtplMacro::Base> bases[] = {{"DynOffIPv4Frame", NtplMacro::kIPv4},
                                                                      {"DynOffIPv6Frame", NtplMacro::kIPv6},
                                                                      {"DynOffTCPFrame", NtplMacro::kTcp},
                                                                      {"DynOffUDPFrame", NtplMacro::kUdp}};
      for (const auto &b : bases)
        if (v == b.first) {
          m->base = b.second;
          have_base = true;
        }
    } else if (k == "Offset") {
      if (!parse_number(v, 1024, &m->offset)) {
        *why = "bad macro offset '" + v + "'";
        return false;
      }
    } else if (k == "DataType") {
      static const std::pair<const char *, NtplMacro::Type> types[] = {{"ByteStr1", NtplMacro::kBytes1},
                                                                      {"ByteStr2", NtplMacro::kBytes2},
                                                                      {"ByteStr4", NtplMacro::kBytes4},
                                                                      {"IPv4Addr", NtplMacro::kAddr4},
                                                                      {"IPv6Addr", NtplMacro::kAddr6}};
      for (const auto &t : types)
        if (v == t.first) {
          m->type = t.second;
          have_type = true;
        }
    } else {
      *why = "unknown macro field '" + k + "'";
      return false;
    }
    // After the last field, end equals inner.size(), so start passes the size and the loop ends.
    start = end + 1;
  }
  if (!have_base || !have_type) {
    *why = "macro needs a known DynOffset and DataType";
    return false;
  }
  return true;
}

// Recursive-descent parser over the token vector, starting at pos. It holds references to the
// tokens and the macro map, so both must outlive it. fail keeps only the first error message, and
// every production returns nullptr once an error is recorded.
class ExprParser {
 public:
  ExprParser(const std::vector<Tok> &t, size_t pos, const std::map<std::string, NtplMacro> &m)
      : t_(t), pos_(pos), macros_(m) {}

  // After the top-level OR list, any token other than kEnd is an error, for example a stray ')' at
  // the end.
  std::unique_ptr<NtplExpr> parse(std::string *why) {
    auto e = list(NtplExpr::kOr);
    if (e && t_[pos_].kind != Tok::kEnd) fail("unexpected '" + t_[pos_].text + "'");
    if (!err_.empty()) {
      *why = err_;
      return nullptr;
    }
    return e;
  }

 private:
  bool is_word(const char *w) const { return t_[pos_].kind == Tok::kWord && t_[pos_].text == w; }
  bool is_sym(const char *s) const { return t_[pos_].kind == Tok::kSym && t_[pos_].text == s; }
  void fail(const std::string &w) {
    if (err_.empty()) err_ = w;
  }

  // For kOr, each child is an AND list; for kAnd, each child is a unary. A list with a single
  // member is returned as that member, with no wrapper node. An AND node gets has_vlan when any
  // direct child is an Encapsulation == VLAN test, and match then passes vlan_group as true to all
  // its children.
  std::unique_ptr<NtplExpr> list(NtplExpr::Kind kind) {
    const char *joiner = kind == NtplExpr::kOr ? "OR" : "AND";
    auto first = kind == NtplExpr::kOr ? list(NtplExpr::kAnd) : unary();
    if (!first || !is_word(joiner)) return first;
    auto node = std::make_unique<NtplExpr>();
    node->kind = kind;
    node->kids.push_back(std::move(first));
    // The loop also stops once err_ is set, even if the next token is the joiner.
    while (err_.empty() && is_word(joiner)) {
      pos_++;
      auto next = kind == NtplExpr::kOr ? list(NtplExpr::kAnd) : unary();
      if (!next) return nullptr;
      node->kids.push_back(std::move(next));
    }
    if (kind == NtplExpr::kAnd)
      for (auto &k : node->kids)
        if (k->kind == NtplExpr::kVlan) node->has_vlan = true;
    return node;
  }

  // NOT takes a single unary, so "NOT a AND b" parses as (NOT a) AND b; a parenthesized expression
  // is returned as its inner tree.
  std::unique_ptr<NtplExpr> unary() {
    if (is_word("NOT")) {
      pos_++;
      auto inner = unary();
      if (!inner) return nullptr;
      auto n = std::make_unique<NtplExpr>();
      n->kind = NtplExpr::kNot;
      n->kids.push_back(std::move(inner));
      return n;
    }
    if (is_sym("(")) {
      pos_++;
      auto e = list(NtplExpr::kOr);
      if (!e) return nullptr;
      if (!is_sym(")")) {
        fail("missing ')'");
        return nullptr;
      }
      pos_++;
      return e;
    }
    return test();
  }

  bool expect_eq() {
    if (!is_sym("==")) {
      fail("expected '==' after " + t_[pos_ - 1].text);
      return false;
    }
    pos_++;
    return true;
  }

  // Each test is Name == value. Port takes a single number from 0 to 255, Layer4Protocol takes one
  // of four names or a number up to 255, Encapsulation only accepts VLAN, and any other name must
  // be a defined macro.
  std::unique_ptr<NtplExpr> test() {
    if (t_[pos_].kind != Tok::kWord) {
      fail("expected a test, found '" + t_[pos_].text + "'");
      return nullptr;
    }
    auto n = std::make_unique<NtplExpr>();
    const std::string name = t_[pos_++].text;
    if (!expect_eq()) return nullptr;
    // Reading the value token before checking its kind stays inside the vector because of the kEnd
    // padding.
    const Tok &v = t_[pos_];
    if (name == "Port") {
      n->kind = NtplExpr::kPort;
      if (v.kind != Tok::kNumber || !parse_number(v.text, 255, &n->lo)) return bad(name);
      n->hi = n->lo;
      pos_++;
      return n;
    }
    if (name == "Layer4Protocol") {
      n->kind = NtplExpr::kL4;
      static const std::pair<const char *, uint32_t> names[] = {{"TCP", 6}, {"UDP", 17}, {"ICMP", 1}, {"SCTP", 132}};
      bool ok = false;
      for (const auto &p : names)
        if (v.kind == Tok::kWord && v.text == p.first) {
          n->lo = p.second;
          ok = true;
        }
      if (!ok && !(v.kind == Tok::kNumber && parse_number(v.text, 255, &n->lo))) return bad(name);
      n->hi = n->lo;
      pos_++;
      return n;
    }
    if (name == "Encapsulation") {
      if (v.kind != Tok::kWord || v.text != "VLAN") return bad(name);
      n->kind = NtplExpr::kVlan;
      pos_++;
      return n;
    }
    auto m = macros_.find(name);
    if (m == macros_.end()) {
      fail("undefined macro '" + name + "'");
      return nullptr;
    }
    n->kind = NtplExpr::kMacro;
    n->macro = m->second;
    const bool addr_type = n->macro.type == NtplMacro::kAddr4 || n->macro.type == NtplMacro::kAddr6;
    if (addr_type) {
      if (v.kind != Tok::kBracket || !set_addr(*n, v.text)) return bad(name);
      pos_++;
      return n;
    }
    // The largest accepted value follows the field width: ByteStr2 allows up to 0xffff, so 70000
    // is rejected.
    const uint32_t max = n->macro.type == NtplMacro::kBytes1 ? 0xff : n->macro.type == NtplMacro::kBytes2 ? 0xffff
                                                                                                          : 0xffffffffu;
    if (v.kind == Tok::kNumber) {
      if (!parse_number(v.text, max, &n->lo)) return bad(name);
      n->hi = n->lo;
      pos_++;
      return n;
    }
    // (lo..hi)
    if (is_sym("(") && t_[pos_ + 1].kind == Tok::kNumber && t_[pos_ + 2].kind == Tok::kSym &&
        t_[pos_ + 2].text == ".." && t_[pos_ + 3].kind == Tok::kNumber && t_[pos_ + 4].kind == Tok::kSym &&
        t_[pos_ + 4].text == ")") {
      // A range must be exactly the five tokens ( lo .. hi ), and lo must not exceed hi; for
      // example (1024..65535) on a ByteStr2 macro gives lo 1024 and hi 65535.
      if (!parse_number(t_[pos_ + 1].text, max, &n->lo) || !parse_number(t_[pos_ + 3].text, max, &n->hi) ||
          n->lo > n->hi)
        return bad(name);
      pos_ += 5;
      return n;
    }
    return bad(name);
  }

  std::unique_ptr<NtplExpr> bad(const std::string &name) {
    fail("bad value '" + t_[pos_].text + "' for " + name);
    return nullptr;
  }

  // Takes an optional "/len" suffix up to 32 or 128 bits; without one, the whole address is
  // compared. An IPv4 address fills only the first four bytes of n.addr.
  static bool set_addr(NtplExpr &n, const std::string &text) {
    const bool v6 = n.macro.type == NtplMacro::kAddr6;
    std::string a = text;
    uint32_t len = v6 ? 128 : 32;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
      a = text.substr(0, slash);
      if (!parse_number(text.substr(slash + 1), v6 ? 128 : 32, &len)) return false;
    }
    n.is_addr = true;
    n.prefix = len;
    if (!v6) return inet_pton(AF_INET, a.c_str(), n.addr) == 1;
    if (inet_pton(AF_INET6, a.c_str(), n.addr) == 1) return true;
    // Sixteen two-digit hex bytes joined by ':'.
    if (a.size() != 47) return false;
    for (int i = 0; i < 16; i++) {
      const char *p = a.c_str() + 3 * i;
      if (!isxdigit((unsigned char)p[0]) || !isxdigit((unsigned char)p[1]) || (i < 15 && p[2] != ':')) return false;
      n.addr[i] = (uint8_t)strtoul(std::string(p, 2).c_str(), nullptr, 16);
    }
    return true;
  }

  const std::vector<Tok> &t_;
  size_t pos_;
  const std::map<std::string, NtplMacro> &macros_;
  std::string err_;
};

}  // namespace

// OR returns true at the first matching child and AND returns false at the first failing child.
// The vlan_group flag passes unchanged through OR and NOT and becomes true below an AND node with
// has_vlan. Port ranges are inclusive. Only L4 and macro tests need the IP view.
bool NtplExpr::match(int port, const FrameView &v, const uint8_t *data, uint32_t caplen, bool vlan_group) const {
  switch (kind) {
    case kOr:
      for (const auto &k : kids)
        if (k->match(port, v, data, caplen, vlan_group)) return true;
      return false;
    case kAnd:
      for (const auto &k : kids)
        if (!k->match(port, v, data, caplen, vlan_group || has_vlan)) return false;
      return true;
    case kNot:
      return !kids[0]->match(port, v, data, caplen, vlan_group);
    case kPort:
      return (uint32_t)port >= lo && (uint32_t)port <= hi;
    case kVlan:
      return v.tagged;
    default:
      break;
  }
  const IpView *ip = v.ip(vlan_group);
  if (!ip) return false;
  if (kind == kL4) return ip->proto >= lo && ip->proto <= hi;
  uint32_t base;
  switch (macro.base) {
    case NtplMacro::kIPv4:
      if (ip->version != 4) return false;
      base = ip->l3;
      break;
    case NtplMacro::kIPv6:
      if (ip->version != 6) return false;
      base = ip->l3;
      break;
    case NtplMacro::kTcp:
      // The TCP and UDP bases also require the view's ports flag; the default case handles the UDP
      // base.
      if (ip->proto != 6 || !ip->ports) return false;
      base = ip->l4;
      break;
    default:
      if (ip->proto != 17 || !ip->ports) return false;
      base = ip->l4;
      break;
  }
  // Indexed by the macro.type enum value; the entries give 1, 2, 4, 4 and 16 bytes for the types
  // in the order the parser's DataType table lists them.
  static const uint32_t widths[] = {1, 2, 4, 4, 16};
  const uint32_t w = widths[macro.type];
  // The 64-bit sum keeps base plus offset from wrapping, and the field must lie wholly inside the
  // captured bytes: base 34, offset 2 and width 2 with caplen 37 gives 38 > 37, so there is no
  // match.
  const uint64_t at = (uint64_t)base + macro.offset;
  if (at + w > caplen) return false;
  const uint8_t *p = data + at;
  if (is_addr) return prefix_equal(p, addr, prefix);
  uint32_t val = 0;
  // Bytes are read big-endian: 0x01 then 0xBB gives 443.
  for (uint32_t i = 0; i < w; i++) val = val << 8 | p[i];
  return val >= lo && val <= hi;
}

// Returns a bitmask of the port numbers below 64 named by any Port test anywhere in the tree,
// including tests under NOT. A tree with no Port test returns all bits set. Port numbers of 64 and
// above add no bit, so "Port == 3 OR Port == 70" gives only bit 3.
uint64_t NtplExpr::ports() const {
  uint64_t named = 0;
  bool any = false;
  auto walk = [&](const NtplExpr &e, auto &&self) -> void {
    if (e.kind == kPort) {
      any = true;
      for (uint32_t p = e.lo; p <= e.hi && p < 64; p++) named |= 1ull << p;
    }
    for (const auto &k : e.kids) self(*k, self);
  };
  walk(*this, walk);
  return any ? named : ~0ull;
}

// Fills out according to the statement kind and sets why on any failure. Checks at fixed token
// positions stay in range because tokenize adds kEnd padding.
bool ntpl_parse(const std::string &text, const std::map<std::string, NtplMacro> &macros, NtplStatement *out,
                std::string *why) {
  std::vector<Tok> t;
  if (!tokenize(text, &t, why)) return false;
  auto sym = [&](size_t i, const char *s) { return t[i].kind == Tok::kSym && t[i].text == s; };
  if (t[0].kind == Tok::kWord && t[0].text == "DefineMacro") {
    if (!sym(1, "(") || t[2].kind != Tok::kString || !sym(3, ",") || t[4].kind != Tok::kString || !sym(5, ")") ||
        t[6].kind != Tok::kEnd) {
      *why = "expected DefineMacro(\"name\",\"body\")";
      return false;
    }
    out->kind = NtplStatement::kDefine;
    out->macro_name = t[2].text;
    // The name must start with a letter, so "_x" is rejected here even though a test name token
    // may start with '_'.
    if (out->macro_name.empty() || !isalpha((unsigned char)out->macro_name[0])) {
      *why = "bad macro name";
      return false;
    }
    return parse_macro_body(t[4].text, &out->macro, why);
  }
  if (t[0].kind == Tok::kWord && t[0].text == "Delete") {
    // Accepts exactly Delete = Flows, Delete = All, or Delete = a number, with nothing after it.
    if (!sym(1, "=") || t[3].kind != Tok::kEnd) {
      *why = "expected Delete = <id>";
      return false;
    }
    if (t[2].kind == Tok::kWord && t[2].text == "Flows") {
      out->kind = NtplStatement::kDeleteFlows;
      return true;
    }
    if (t[2].kind == Tok::kWord && t[2].text == "All") {
      out->kind = NtplStatement::kDeleteAll;
      return true;
    }
    out->kind = NtplStatement::kDelete;
    if (t[2].kind != Tok::kNumber || !parse_number(t[2].text, 0xffffffffu, &out->delete_id)) {
      *why = "bad id '" + t[2].text + "'";
      return false;
    }
    return true;
  }
  if (t[0].kind == Tok::kWord && t[0].text == "Assign") {
    // The bracket holds "StreamId=N" or "StreamId = N" and nothing else.
    if (t[1].kind != Tok::kBracket) {
      *why = "expected Assign[StreamId=<id>]";
      return false;
    }
    std::string opt;
    // All whitespace is removed, so "StreamId = 3" becomes "StreamId=3"; the stream id must be
    // from 0 to 255.
    for (char c : t[1].text)
      if (!isspace((unsigned char)c)) opt += c;
    if (opt.rfind("StreamId=", 0) != 0 || !parse_number(opt.substr(9), 255, &out->stream_id)) {
      *why = "unsupported Assign option [" + t[1].text + "]";
      return false;
    }
    if (!sym(2, "=")) {
      *why = "expected '=' after Assign[...]";
      return false;
    }
    out->kind = NtplStatement::kAssign;
    // The expression starts at token 3, after Assign, its bracket and the '='.
    ExprParser p(t, 3, macros);
    out->expr = p.parse(why);
    return out->expr != nullptr;
  }
  *why = "unknown statement";
  return false;
}

}  // namespace standin
