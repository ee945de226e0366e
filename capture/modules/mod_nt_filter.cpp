// What the "nt" module programs into the adapter: NTPL statements on the
// ring's configuration stream (their ids kept for deletion), filters turned
// into NTPL assignments, and flow-offload records for flow-tuple rules,
// with the flows the adapter lets go read back.
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mod_nt.h"
#include "tressel.h"

namespace {

constexpr int kMaxRules = 63;

using vendor::rd16;
using vendor::rd32;
using vendor::rd64;

// Puts the plain port assignments in force in place of a filter's: the new
// ones first, so that the stream is never without an assignment.
void restore_plain(NtState *s) {
  std::vector<uint32_t> old;
  old.swap(s->ntpl_ids);
  nt_assign_ports(s);
  nt_delete_ids(s, old);
}

// The filter goes to software. A filter of the adapter left in force would
// keep filtering under it, so it gives way to plain assignments, but only
// when the core will be able to install its own filter (it compiles the
// text with libpcap): a text nobody can compile leaves everything as it is.
int to_software(orbix_ring *r, NtState *s, const char *text) {
  if (!s->filter_installed) return -1;
  struct bpf_program prog;
  if (orbix_compile_bpf(text, r->caplen, &prog) != 0) return -1;
  orbix_free_bpf(&prog);
  if (s->config) restore_plain(s);
  s->filter_installed = false;
  return -1;
}

// Every Assign statement of a rule list, one per rule variant and port.
// -4 for port ranges or more than 63 rules, -1 for a rule NTPL cannot say
// exactly; nothing is sent to the adapter here.
int render(NtState *s, const tressel_rule *rules, std::vector<std::string> &out) {
  int count = 0;
  for (const tressel_rule *r = rules; r; r = r->next) {
    if (r->src_port_low != r->src_port_high || r->dst_port_low != r->dst_port_high) return -4;
    if (++count > kMaxRules) return -4;
  }
  char buf[1024];
  for (const tressel_rule *r = rules; r; r = r->next)
    for (int i = 0; i < s->port_count; i++) {
      if (tressel_rule_to_ntpl((uint8_t)s->stream_id, (uint8_t)s->ports[i], nullptr, buf, sizeof buf, r, nullptr) < 0)
        return -1;
      for (const char *p = buf; *p;) {
        const char *nl = strchr(p, '\n');
        size_t n = nl ? (size_t)(nl - p) : strlen(p);
        out.emplace_back(p, n);
        p += n + (nl ? 1 : 0);
      }
    }
  return 0;
}

struct MacroRun {
  NtState *s;
  std::vector<uint32_t> *ids;
  bool failed;
};

void run_macro(void *user, const char *text) {
  auto *m = static_cast<MacroRun *>(user);
  if (!m->failed && orbix_mod_nt_ntpl(m->s, text, m->ids) < 0) m->failed = true;
}

// The eight macro definitions and then the statements; the ids of what was
// accepted go to *ids. 0, or -1 at the first refusal.
int rules_to_ntpl(NtState *s, const std::vector<std::string> &statements, std::vector<uint32_t> *ids) {
  MacroRun m = {s, ids, false};
  tressel_ntpl_macros(&m, run_macro);
  if (m.failed) return -1;
  for (const std::string &st : statements)
    if (orbix_mod_nt_ntpl(s, st.c_str(), ids) < 0) return -1;
  return 0;
}

}  // namespace

int orbix_mod_nt_ntpl(NtState *s, const char *text, std::vector<uint32_t> *ids) {
  uint8_t result[NT_NTPL_RESULT_SIZE] = {};
  int st = nt.NT_NTPL(s->config, text, result, 0);
  if (st == NT_SUCCESS) {
    uint32_t id = rd32(result + 4);
    if (id) (ids ? ids : &s->ntpl_ids)->push_back(id);
    return 0;
  }
  if (st == NT_STATUS_NTPL_NOT_FOUND) return st;
  char e[128];
  fprintf(stderr, "[NAPATECH] NT_NTPL() failed [%s][%s]\n", text, nt_explain(st, e, sizeof e));
  return -1;
}

void nt_delete_ids(NtState *s, std::vector<uint32_t> &ids) {
  for (uint32_t id : ids) {
    char text[32];
    snprintf(text, sizeof text, "Delete = %u", id);
    orbix_mod_nt_ntpl(s, text);
  }
  ids.clear();
}

int orbix_mod_nt_set_bpf(orbix_ring *r, const char *text) {
  NtState *s = nt_state(r);
  if (!s || !text) return -1;
  // A stream-form ring names no ports to steer: its filter runs in software.
  if (s->port_count == 0 || r->socket_mode == ORBIX_SEND_ONLY) return -1;
  tressel_tree *tree = tressel_parse(text, nullptr);
  if (!tree) return to_software(r, s, text);
  if (!tressel_check_hw_constraints(tree, 0)) {
    tressel_free(tree);
    return to_software(r, s, text);
  }
  tressel_rule *rules = tressel_generate_rules(tree);
  if (!rules) {
    tressel_free(tree);
    return -3;
  }
  // Every statement is made and checked before the adapter is touched, so a
  // refused filter leaves the assignments in force as they were.
  std::vector<std::string> statements;
  int rc = render(s, rules, statements);
  tressel_rules_free(rules);
  tressel_free(tree);
  if (rc == -1) return to_software(r, s, text);
  if (rc != 0) return rc;

  const bool had_plain = s->enabled && !s->filter_installed;
  const bool had_filter = s->filter_installed;
  s->filter_installed = true;
  if (!s->enabled && orbix_mod_nt_enable(r) != 0) {
    s->filter_installed = had_filter;
    return -1;
  }
  if (!s->config) {
    s->filter_installed = had_filter;
    return -1;
  }
  std::vector<uint32_t> fresh;
  if (rules_to_ntpl(s, statements, &fresh) != 0) {
    // The adapter refused a statement midway: what went in is taken out and
    // the stream gets its plain port assignments; the core filters instead.
    nt_delete_ids(s, fresh);
    if (!had_plain) restore_plain(s);
    s->filter_installed = false;
    return -1;
  }
  fresh.swap(s->ntpl_ids);
  nt_delete_ids(s, fresh);
  return 0;
}

extern "C" {

int orbix_mod_nt_flow_record(const orbix_hw_rule *rule, uint8_t auto_unlearn, uint32_t open_flags,
                             uint8_t rec[64]) {
  if (!rule || !rec) return -1;
  const uint8_t *b = rule->bytes;
  const uint32_t family = rd32(b), action = rd32(b + 8);
  const uint8_t version = b[82], proto = b[83];
  if (family != 4 || (action != 0 && action != 2 && action != 4) || (version != 4 && version != 6)) return -1;
  memset(rec, 0, 64);
  const uint16_t sport = rd16(b + 76), dport = rd16(b + 78);
  if (version == 4) {
    uint32_t a = rd32(b + 12), c = rd32(b + 28);
    uint16_t pa = sport, pc = dport;
    // The pair with the smaller address first, so that both directions of a
    // conversation give the same key.
    if (c < a) {
      std::swap(a, c);
      std::swap(pa, pc);
    }
    const uint32_t na = htonl(a), nc = htonl(c);
    const uint16_t npa = htons(pa), npc = htons(pc);
    memcpy(rec + 0, &na, 4);
    memcpy(rec + 4, &nc, 4);
    memcpy(rec + 8, &npa, 2);
    memcpy(rec + 10, &npc, 2);
  } else {
    const uint16_t nps = htons(sport), npd = htons(dport);
    memcpy(rec + 0, b + 12, 16);
    memcpy(rec + 16, b + 28, 16);
    memcpy(rec + 32, &nps, 2);
    memcpy(rec + 34, &npd, 2);
  }
  const uint64_t value = rd32(b + 86);
  memcpy(rec + 40, &value, 8);
  rec[53] = proto;
  rec[54] = version == 4 ? 1 : 2;
  rec[55] = action == 0 ? 3 : 4;
  uint16_t flags = 1u << 4;
  if (action != 4) flags |= 1u << 0;
  if (proto == 6 && auto_unlearn) flags |= 1u << 5;
  if (!(open_flags & ORBIX_FLAG_NT_CLEAR_FLOW_BIT8)) flags |= 1u << 8;
  memcpy(rec + 56, &flags, 2);
  return 0;
}

void orbix_mod_nt_flow_info_of(const uint8_t rec[56], orbix_nt_flow_info *out) {
  out->id = rd64(rec + 40);
  out->cause = rec[52];
  out->flags = rd32(rec + 48);
  out->packets_a = (uint32_t)rd64(rec + 0);
  out->packets_b = (uint32_t)rd64(rec + 16);
  out->octets_a = rd64(rec + 8);
  out->octets_b = rd64(rec + 24);
  const uint64_t ns = rd64(rec + 32);
  out->sec = (uint32_t)(ns / 1000000000ull);
  out->nsec = (uint32_t)(ns % 1000000000ull);
}

}  // extern "C"

int orbix_mod_nt_add_flow_rule(orbix_ring *r, orbix_hw_rule *rule) {
  NtState *s = nt_state(r);
  if (!s || !s->flow) return -1;
  uint8_t rec[NT_FLOW_RECORD_SIZE];
  if (orbix_mod_nt_flow_record(rule, s->auto_unlearn, r->open_flags, rec) != 0) return -1;
  if (nt.NT_FlowWrite(s->flow, rec, -1) == NT_SUCCESS) return 0;
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) fprintf(stderr, "[ORBIX][FM] Failure offloading flow (NT_FlowWrite)\n");
  return -1;
}

int orbix_mod_nt_read_flow_info(orbix_ring *r, void *info, uint8_t wait) {
  NtState *s = nt_state(r);
  if (!s || !s->flow || !info) return -1;
  while (!r->break_recv) {
    uint8_t rec[NT_FLOW_INFO_SIZE];
    int st = nt.NT_FlowRead(s->flow, rec, wait ? r->poll_duration : 0);
    if (st == NT_SUCCESS) {
      orbix_mod_nt_flow_info_of(rec, static_cast<orbix_nt_flow_info *>(info));
      return 1;
    }
    if (!nt_no_data(st)) return -1;
    if (!wait) return 0;
  }
  return 0;
}
