// Test harness for the filter library: parse a filter and show its tree, rule
// list, rule blocks or adapter texts, or match header records read from
// standard input (one per line, key=value words) and print 1 or 0 for each.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "tressel.h"

namespace {

// Prints the usage text to out and returns status, so callers can return it as the exit code: -h
// gets stdout and 0, errors get stderr and 2.
int usage(FILE *out = stderr, int status = 2) {
  fprintf(out,
          "usage: tressel_cli [switches] parse|rules|blocks|fb|ntpl|match FILTER\n"
          "switches: --no-mac --ipv6-low32 --no-l4 --no-l7 --no-inner --l7 NAME=ID\n"
          "match reads records from stdin, words: dev if smac dmac vlan vlan2 l7 l7app\n"
          "  and per layer (prefix i for the inner one): eth ver l4 src dst sport dport\n");
  return status;
}

// Holds the single mapping given by --l7 NAME=ID. l7_lookup returns the id only for that exact
// name and -1 for any other.
std::string g_l7_name;
int g_l7_id = -1;
int l7_lookup(const char *name) { return g_l7_name == name ? g_l7_id : -1; }

// Appends the tree in prefix form: "!" before a negated node, "(and L R)" or "(or L R)" for inner
// nodes, and for a leaf its qualifiers in braces followed only by fields that are nonzero or
// flagged as defined.
void print_node(const tressel_node *n, std::string &out) {
  if (!n) {
    out += "null";
    return;
  }
  if (n->not_rule) out += "!";
  if (n->type == TRESSEL_NODE_EMPTY) {
    out += "empty";
    return;
  }
  if (n->type == TRESSEL_NODE_AND || n->type == TRESSEL_NODE_OR) {
    out += n->type == TRESSEL_NODE_AND ? "(and " : "(or ";
    print_node(n->l, out);
    out += " ";
    print_node(n->r, out);
    out += ")";
    return;
  }
  char buf[256];
  const tressel_qualifiers q = n->qualifiers;
  snprintf(buf, sizeof buf, "{h%u p%u d%u k%u", q.header, q.protocol, q.direction, q.address);
  out += buf;
  if (n->ip || n->mask) {
    char a[16], m[16];
    snprintf(buf, sizeof buf, " ip=%s/%s", tressel_ipv4_to_string(ntohl(n->ip), a, sizeof a),
             tressel_ipv4_to_string(ntohl(n->mask), m, sizeof m));
    out += buf;
  }
  static const uint8_t zero[16] = {0};
  // The one zero array serves both the 16-byte IPv6 compares and the 6-byte MAC compare, so an
  // all-zero address together with an all-zero mask prints nothing.
  if (memcmp(n->ip6, zero, 16) || memcmp(n->ip6_mask, zero, 16)) {
    char a[INET6_ADDRSTRLEN], m[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, n->ip6, a, sizeof a);
    inet_ntop(AF_INET6, n->ip6_mask, m, sizeof m);
    out += std::string(" ip6=") + a + "/" + m;
  }
  if (memcmp(n->mac, zero, 6)) {
    char m[18];
    out += std::string(" mac=") + tressel_mac_to_string(n->mac, m);
  }
  // Ports are held in network order; a port_low stored as htons(80) with an equal high prints "
  // port=80-80".
  if (n->port_low || n->port_high) {
    snprintf(buf, sizeof buf, " port=%u-%u", ntohs(n->port_low), ntohs(n->port_high));
    out += buf;
  }
  if (n->protocol) {
    snprintf(buf, sizeof buf, " proto=0x%x", n->protocol);
    out += buf;
  }
  if (n->vlan_id_defined) out += " vlan=" + std::to_string(n->vlan_id);
  if (n->mpls_label_defined) out += " mpls=" + std::to_string(n->mpls_label);
  // Device, interface and l7 ids are printed only when the address qualifier names their own kind.
  if (q.address == TRESSEL_KIND_L7PROTO) out += " l7=" + std::to_string(n->l7protocol);
  if (q.address == TRESSEL_KIND_DEVICE) out += " device=" + std::to_string(n->device_id);
  if (q.address == TRESSEL_KIND_INTERFACE) out += " interface=" + std::to_string(n->interface_id);
  if (q.address == TRESSEL_KIND_BYTE_MATCH) {
    snprintf(buf, sizeof buf, " byte=%u[%u]&0x%x op%u 0x%x", n->byte_match_protocol, n->byte_match_offset,
             n->byte_match_mask, n->byte_match_relop, n->byte_match_value);
    out += buf;
  }
  // A custom key with no value prints as " field=key=".
  if (n->custom_key) out += std::string(" field=") + n->custom_key + "=" + (n->custom_value ? n->custom_value : "");
  out += "}";
}

// Version 6 reads 16 bytes from each pointer; any other version reads 4.
std::string addr_text(int version, const uint8_t *a, const uint8_t *m) {
  char x[INET6_ADDRSTRLEN], y[INET6_ADDRSTRLEN];
  int af = version == 6 ? AF_INET6 : AF_INET;
  inet_ntop(af, a, x, sizeof x);
  inet_ntop(af, m, y, sizeof y);
  return std::string(x) + "/" + y;
}

// Prints "rule" followed by one word for each set field, or "rule any" when none is set. Byte
// matches are walked as a linked list.
void print_rule(const tressel_rule *r) {
  std::ostringstream o;
  static const uint8_t zero[16] = {0};
  if (r->not_rule) o << " not";
  if (r->bidirectional) o << " both";
  if (r->l4_proto) o << " l4=" << int(r->l4_proto);
  if (r->ip_version) o << " ipv" << int(r->ip_version);
  if (r->gtp) o << " gtp";
  if (r->vlan) o << " vlan=" << r->vlan_id;
  if (r->mpls) o << " mpls=" << r->mpls_label;
  char m[18];
  if (memcmp(r->src_mac, zero, 6)) o << " smac=" << tressel_mac_to_string(r->src_mac, m);
  if (memcmp(r->dst_mac, zero, 6)) o << " dmac=" << tressel_mac_to_string(r->dst_mac, m);
  // Both IP versions use the v6 storage, but for IPv4 only the first 4 bytes are compared. A zero
  // address suppresses its mask too.
  int n = r->ip_version == 6 ? 16 : 4;
  if (r->ip_version && memcmp(r->src_ip.v6, zero, n))
    o << " src=" << addr_text(r->ip_version, r->src_ip.v6, r->src_ip_mask.v6);
  if (r->ip_version && memcmp(r->dst_ip.v6, zero, n))
    o << " dst=" << addr_text(r->ip_version, r->dst_ip.v6, r->dst_ip_mask.v6);
  // A range is printed only when its low end is nonzero, so a range starting at 0 prints nothing.
  if (r->src_port_low) o << " sport=" << ntohs(r->src_port_low) << "-" << ntohs(r->src_port_high);
  if (r->dst_port_low) o << " dport=" << ntohs(r->dst_port_low) << "-" << ntohs(r->dst_port_high);
  for (const tressel_byte_match *b = r->byte_match; b; b = b->next)
    o << " byte=" << b->protocol << "[" << b->offset << "]&" << int(b->mask) << " op" << int(b->relop) << " "
      << int(b->value);
  std::string s = o.str();
  printf("rule%s\n", s.empty() ? " any" : s.c_str());
}

// Expects six colon-separated hex groups; each is cut to a byte, so "1ff" stores 0xff.
bool parse_mac(const char *s, uint8_t *out) {
  unsigned v[6];
  if (sscanf(s, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; i++) out[i] = (uint8_t)v[i];
  return true;
}

// Numbers are read with base 0, so "0x800", "2048" and "04000" all give 2048. An address
// containing a colon is taken as IPv6. Returns false for an unknown key or an address that does
// not parse.
bool set_layer(tressel_pkt_layer &l, const std::string &k, const std::string &v) {
  unsigned long n = strtoul(v.c_str(), nullptr, 0);
  if (k == "eth") l.eth_type = (uint16_t)n;
  else if (k == "ver") l.ip_version = (uint8_t)n;
  else if (k == "l4") l.l4_proto = (uint8_t)n;
  else if (k == "sport") l.src_port = htons((uint16_t)n);
  else if (k == "dport") l.dst_port = htons((uint16_t)n);
  else if (k == "src" || k == "dst") {
    uint8_t *a = k == "src" ? l.src_ip.v6 : l.dst_ip.v6;
    bool v6 = v.find(':') != std::string::npos;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, v.c_str(), a) != 1) return false;
    if (!l.eth_type) l.eth_type = v6 ? 0x86DD : 0x0800;
    if (!l.ip_version) l.ip_version = v6 ? 6 : 4;
  } else {
    return false;
  }
  return true;
}

// Starts from a zeroed record. A word without "=" or with an unknown key fails the whole line.
// Values are cut to the field width, so vlan=65537 stores 1.
bool parse_record(const std::string &line, tressel_pkt_info &p) {
  memset(&p, 0, sizeof p);
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    std::string k = word.substr(0, eq), v = word.substr(eq + 1);
    unsigned long n = strtoul(v.c_str(), nullptr, 0);
    if (k == "dev") p.device_id = (uint16_t)n;
    else if (k == "if") p.interface_id = (uint16_t)n;
    else if (k == "vlan") p.vlan_id = (uint16_t)n;
    else if (k == "vlan2") p.vlan_id_2 = (uint16_t)n;
    else if (k == "l7") p.master_l7_proto = (uint16_t)n;
    else if (k == "l7app") p.app_l7_proto = (uint16_t)n;
    else if (k == "smac") { if (!parse_mac(v.c_str(), p.src_mac)) return false; }
    else if (k == "dmac") { if (!parse_mac(v.c_str(), p.dst_mac)) return false; }
    else if (k.size() > 1 && k[0] == 'i' && set_layer(p.inner, k.substr(1), v)) {}
    else if (!set_layer(p.outer, k, v)) return false;
  }
  return true;
}

// Line callback for the NTPL calls; its context argument is ignored.
void print_line(void *, const char *text) { printf("%s\n", text); }

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) return usage(stdout, 0);
  int i = 1;
  // Switches must come before the command. Each one changes a matching setting through the
  // library, passing a null first argument.
  for (; i < argc && !strncmp(argv[i], "--", 2); i++) {
    std::string s = argv[i];
    if (s == "--no-mac") tressel_set_mac_match(nullptr, 0);
    else if (s == "--ipv6-low32") tressel_set_ipv6_low32_match(nullptr, 1);
    else if (s == "--no-l4") tressel_set_l4proto_match(nullptr, 0);
    else if (s == "--no-l7") tressel_set_l7proto_match(nullptr, 0);
    else if (s == "--no-inner") tressel_set_inner_match(nullptr, 0);
    else if (s == "--l7" && i + 1 < argc) {
      std::string a = argv[++i];
      size_t eq = a.find('=');
      if (eq == std::string::npos) return usage();
      g_l7_name = a.substr(0, eq);
      g_l7_id = atoi(a.c_str() + eq + 1);
    } else return usage();
  }
  if (argc - i != 2) return usage();
  std::string cmd = argv[i];
  // The lookup callback is passed only when --l7 gave a non-empty name, so any unknown command is
  // reported only after the filter has parsed.
  tressel_tree *tree = tressel_parse(argv[i + 1], g_l7_name.empty() ? nullptr : l7_lookup);
  if (!tree) {
    char msg[2048];
    // Fills msg and returns the error count, which selects "error" or "errors".
    int n = tressel_last_error(msg, sizeof msg);
    fprintf(stderr, "invalid filter (%d error%s): %s\n", n, n == 1 ? "" : "s", msg);
    return 1;
  }
  int rc = 0;
  if (cmd == "parse") {
    std::string out;
    print_node(tree->root, out);
    printf("%s\n", out.c_str());
  } else if (cmd == "rules" || cmd == "fb" || cmd == "ntpl") {
    tressel_rule *rules = tressel_generate_rules(tree);
    if (!rules) {
      fprintf(stderr, "filter does not fit rules\n");
      rc = 1;
    } else if (cmd == "rules") {
      for (tressel_rule *r = rules; r; r = r->next) print_rule(r);
    } else if (cmd == "fb") {
      char buf[4096];
      if (tressel_rules_to_fiberblaze(rules, buf, sizeof buf)) {
        printf("%s\n", buf);
      } else {
        perror("fiberblaze text");
        rc = 1;
      }
    } else {
      // Macros are printed first, then each rule in turn; the loop stops at the first rule that
      // fails, with status 1.
      tressel_ntpl_macros(nullptr, print_line);
      char buf[4096];
      for (tressel_rule *r = rules; r && !rc; r = r->next) {
        if (tressel_rule_to_ntpl(1, 0, nullptr, buf, sizeof buf, r, print_line) < 0) {
          perror("ntpl text");
          rc = 1;
        }
      }
    }
    tressel_rules_free(rules);
  } else if (cmd == "blocks") {
    tressel_rule_blocks *blocks = tressel_generate_optimized_rules(tree);
    if (!blocks) {
      fprintf(stderr, "filter does not fit rule blocks\n");
      rc = 1;
    }
    int k = 0;
    // Blocks are numbered from 0, and each is followed by its rules.
    for (tressel_rule_blocks *b = blocks; b; b = b->next) {
      printf("block %d\n", k++);
      for (tressel_rule *r = b->rules; r; r = r->next) print_rule(r);
    }
    tressel_rule_blocks_free(blocks);
  } else if (cmd == "match") {
    std::string line;
    // Prints one line, 1 or 0, per input line. The first bad record stops reading with status 1,
    // after the earlier results have already been printed.
    while (std::getline(std::cin, line)) {
      tressel_pkt_info p;
      if (!parse_record(line, p)) {
        fprintf(stderr, "bad record: %s\n", line.c_str());
        rc = 1;
        break;
      }
      printf("%d\n", tressel_match(tree, &p) ? 1 : 0);
    }
  } else {
    rc = usage();
  }
  // Reached on every path once parsing succeeded, including an unknown command.
  tressel_free(tree);
  return rc;
}
