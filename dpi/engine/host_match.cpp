// The engine's use of the automaton: host-name patterns with their payload,
// the host match rule, value patterns, and the walks over the host patterns.
#include <cstdio>
#include <cstring>

#include "lumo_private.h"

// States: 0 start, 1 after a leading dot, 2 in a label, 3 after a dot.
uint32_t lumo_host_pattern_level(const char *s) {
  // Returns the number of dot-separated labels, or 0 for an empty string, a lone dot, an empty
  // label, or a '-' right after a dot. "example.com" gives 2, ".example.com" also 2 (the leading
  // dot adds no label), "example." gives 1, "a..b" gives 0.
  int state = 0;
  uint32_t labels = 1;
  if (!*s) return 0;
  for (; *s; s++) {
    char c = *s;
    switch (state) {
      case 0:
        state = c == '.' ? 1 : 2;
        break;
      case 1:
        if (c == '.' || c == '-') return 0;
        state = 2;
        break;
      case 2:
        if (c == '.') state = 3;
        break;
      case 3:
        if (c == '.' || c == '-') return 0;
        state = 2;
        labels++;
        break;
    }
  }
  return (state == 2 || state == 3) ? labels : 0;
}

namespace {

// The searches refuse an automaton that is still open.
bool refuse_open(lumo_ac_automata *ac, int line) {
  // Returns false once the automaton is finalised; otherwise it prints the caller's __LINE__ and
  // the caller fails.
  if (!lumo_ac_automata_is_open(ac)) return false;
  printf("[%s:%d] [LUMO] Internal error: please call lumo_finalize_initialization()\n", "lumo_main", line);
  return true;
}

bool make_text(lumo_ac_text *t, const char *text, uint32_t length) {
  // The length is kept in 16 bits, so 0 and anything above 65535 are refused rather than
  // truncated.
  if (!text || length == 0 || length > 0xffff) return false;
  memset(t, 0, sizeof(*t));
  t->text = text;
  t->length = static_cast<uint16_t>(length);
  return true;
}

void set_outs(const lumo_ac_rep &rep, uint16_t *id, uint32_t *category, uint32_t *breed) {
  // The protocol number is narrowed to 16 bits; only non-null outputs are written.
  if (id) *id = static_cast<uint16_t>(rep.number);
  if (category) *category = rep.category;
  if (breed) *breed = rep.breed;
}

lumo_ac_automata *automaton_of(lumo_detection_module *m, int kind) {
  // Kinds 0 to 4 map to the module's five automata; any other kind gives null, and
  // lumo_get_automa_stats checks the range before calling.
  switch (kind) {
    case 0:
      return m->host_automa;
    case 1:
      return m->risky_domain_automa;
    case 2:
      return m->tls_cert_automa;
    case 3:
      return m->host_risk_mask_automa;
    case 4:
      return m->alpn_automa;
    default:
      return nullptr;
  }
}

// names gathers the walked patterns keyed by their text; categories selects the category instead
// of the protocol number as each value; failed is set false and not read in this file.
struct WalkState {
  lumo_str_hash *names;
  bool categories;
  bool failed;
};

}  // namespace

extern "C" {

LUMO_API int lumo_host_match_callback(lumo_ac_text *match, lumo_ac_text *txt, lumo_ac_rep *out) {
  (void)match;
  // position is the end offset of the current match, so d = position - length is where the pattern
  // starts in the text. Only the first 32 patterns at the node are tested because match_map is a
  // 32-bit mask.
  const uint32_t position = txt->position;
  int count = txt->node_pattern_count < 32 ? txt->node_pattern_count : 32;
  for (int k = 0; k < count; k++) {
    if (!(txt->match_map & (1u << k))) continue;
    const lumo_ac_pattern *p = &txt->patterns[k];
    int64_t d = static_cast<int64_t>(position) - p->length;
    bool candidate;
    if (d < 0) continue;
    // The pattern spans the whole text: an exact hit, taken whatever its level, and the only case
    // that returns 1.
    if (d == 0 && position == txt->length) {
      txt->chosen = p;
      if (out) *out = p->rep;
      return 1;
    }
    // The pattern is a prefix of a longer text: accepted only if it ends in '-' or '.', so "cdn-"
    // matches in "cdn-x.net" but "cdn" does not.
    if (d == 0) {
      char last = p->text[p->length - 1];
      candidate = last == '-' || last == '.';
    } else if (p->text[0] == '-') {
      candidate = true;
    } else if (p->text[0] == '.') {
      candidate = false;
    } else {
      candidate = txt->text[d - 1] == '.';
    }
    // Among candidates the highest level wins; on equal levels the first one found stays.
    if (candidate && (!txt->chosen || txt->chosen->rep.level < p->rep.level)) {
      txt->chosen = p;
      if (out) *out = p->rep;
    }
  }
  return 0;
}

LUMO_API lumo_ac_automata *lumo_new_automa(void) { return lumo_ac_automata_new(nullptr); }
LUMO_API lumo_ac_automata *lumo_new_host_automa(void) { return lumo_ac_automata_new(lumo_host_match_callback); }
LUMO_API int lumo_finalize_automa(lumo_ac_automata *ac) { return lumo_ac_automata_finalize(ac); }
LUMO_API void lumo_free_automa(lumo_ac_automata *ac) { lumo_ac_automata_release(ac, 1); }

LUMO_API int lumo_string_to_automa(lumo_ac_automata *ac, const char *pattern, uint16_t protocol_id,
                                   uint32_t category, uint32_t breed, uint32_t level) {
  // Returns 0 on success, -2 for a missing automaton, an empty or overlong pattern or a rejected
  // add, and -1 when the copy fails or add reports 5.
  if (!ac || !pattern || !*pattern) return -2;
  size_t len = strlen(pattern);
  if (len > LUMO_AC_MAX_PATTERN) return -2;
  char *copy = lumo_strdup(pattern);
  if (!copy) return -1;
  lumo_ac_pattern p{};
  p.text = copy;
  p.length = static_cast<uint16_t>(len);
  p.rep.number = protocol_id;
  p.rep.category = static_cast<uint16_t>(category);
  p.rep.breed = static_cast<uint16_t>(breed);
  // A non-zero level given by the caller wins; 0 means the label count, e.g. 2 for "example.com".
  p.rep.level = static_cast<uint16_t>(level ? level : lumo_host_pattern_level(pattern));
  char last = pattern[len - 1];
  // AT_END is set unless the pattern ends in '.' or '-', the two endings the prefix rule of
  // lumo_host_match_callback accepts.
  if (last != '.' && last != '-') p.rep.position |= LUMO_AC_AT_END;
  if (strchr(pattern, '.')) p.rep.position |= LUMO_AC_HAS_DOT;
  // Only an add returning 0 keeps the copy; every other code frees it, and 1 is still reported as
  // success.
  int rc = lumo_ac_automata_add(ac, &p);
  if (rc == 0) return 0;
  lumo_free(copy);
  if (rc == 1) return 0;
  return rc == 5 ? -1 : -2;
}

LUMO_API int lumo_add_string_value_to_automa(lumo_ac_automata *ac, const char *text, uint32_t value) {
  if (!ac || !text) return -1;
  lumo_ac_pattern p{};
  p.text = text;
  // strnlen caps the length at one past LUMO_AC_MAX_PATTERN. The return codes map differently from
  // lumo_string_to_automa: an add result of 1 becomes -2 here.
  p.length = static_cast<uint16_t>(strnlen(text, LUMO_AC_MAX_PATTERN + 1));
  p.rep.number = value;
  int rc = lumo_ac_automata_add(ac, &p);
  return rc == 0 ? 0 : rc == 1 ? -2 : -1;
}

LUMO_API int lumo_add_string_to_automa(lumo_ac_automata *ac, const char *text) {
  return lumo_add_string_value_to_automa(ac, text, 1);
}

LUMO_API int lumo_match_string_subprotocol(lumo_ac_automata *ac, const char *text, uint32_t length,
                                           uint16_t *protocol_id, uint32_t *category, uint32_t *breed) {
  lumo_ac_rep rep{};
  // Outputs are zeroed before any check, so every failure path leaves them at 0.
  set_outs(rep, protocol_id, category, breed);
  lumo_ac_text t;
  if (!ac || !make_text(&t, text, length)) return -2;
  if (refuse_open(ac, __LINE__)) return -1;
  int rc = lumo_ac_automata_search(ac, &t, &rep);
  // Results: -2 bad arguments, -1 open automaton or search error, 0 no match, 1 match.
  if (rc != 1) return rc < 0 ? -1 : 0;
  set_outs(rep, protocol_id, category, breed);
  return 1;
}

LUMO_API int lumo_match_string_protocol_id(lumo_ac_automata *ac, const char *text, uint32_t length,
                                           uint16_t *protocol_id, uint32_t *category, uint32_t *breed) {
  uint16_t id = 0;
  int rc = lumo_match_string_subprotocol(ac, text, length, &id, category, breed);
  if (protocol_id) *protocol_id = id;
  if (rc < 0) return rc;
  // Inverted convention: 0 when matched with a non-zero id, -1 for no match or an id of 0, and
  // negative errors pass through. The id is written even on failure.
  return (rc == 1 && id != 0) ? 0 : -1;
}

LUMO_API int lumo_match_string(lumo_ac_automata *ac, const char *text) {
  lumo_ac_text t;
  // strnlen stops at 0x10000, so a longer string reaches make_text with 65536 and is refused with
  // -2.
  if (!ac || !text || !make_text(&t, text, static_cast<uint32_t>(strnlen(text, 0x10000)))) return -2;
  if (refuse_open(ac, __LINE__)) return -1;
  lumo_ac_rep rep{};
  // Returns the matched value, so a pattern added with value 0 looks the same as no match.
  return lumo_ac_automata_search(ac, &t, &rep) == 1 ? static_cast<int>(rep.number) : 0;
}

LUMO_API int lumo_match_string_value(lumo_ac_automata *ac, const char *text, uint32_t length, uint32_t *value) {
  lumo_ac_text t;
  if (!ac || !make_text(&t, text, length)) return -2;
  if (refuse_open(ac, __LINE__)) return -1;
  lumo_ac_rep rep{};
  // No match also gives -1, the same code as an open automaton.
  if (lumo_ac_automata_search(ac, &t, &rep) != 1) return -1;
  if (value) *value = rep.number;
  return 0;
}

LUMO_API int lumo_automa_stats(const lumo_ac_automata *ac, lumo_lookup_stats *out) {
  if (!ac || !out) return -1;
  lumo_ac_automata_get_stats(ac, out);
  return 0;
}

LUMO_API int lumo_get_automa_stats(lumo_detection_module *m, int kind, lumo_lookup_stats *out) {
  if (!m || !out || kind < 0 || kind > 4) return -1;
  lumo_ac_automata_get_stats(automaton_of(m, kind), out);
  return 0;
}

}  // extern "C"

namespace {

void walk_host_patterns(lumo_detection_module *m, void (*fn)(const char *, uint32_t, void *), void *user,
                        bool categories) {
  if (!m || !m->host_automa || !fn) return;
  WalkState st{nullptr, categories, false};
  if (lumo_str_hash_init(&st.names) != 0) return;
  // The first pass stores each pattern's text with its protocol number or category in the hash;
  // the second pass reports from the hash, not from the automaton.
  lumo_ac_automata_for_each_pattern(
      m->host_automa,
      [](const lumo_ac_pattern *p, void *u) {
        auto *s = static_cast<WalkState *>(u);
        uint64_t v = s->categories ? p->rep.category : p->rep.number;
        lumo_str_hash_add(&s->names, p->text, p->length, v, nullptr);
      },
      &st);
  // Call carries the user's callback and context through the void pointer, since the lambda must
  // not capture to convert to a function pointer.
  struct Call {
    void (*fn)(const char *, uint32_t, void *);
    void *user;
  } call{fn, user};
  lumo_walk_list(
      st.names,
      [](const char *key, uint64_t value, void *u) {
        auto *c = static_cast<Call *>(u);
        // The stored 64-bit value is narrowed back to 32 bits for the callback.
        c->fn(key, static_cast<uint32_t>(value), c->user);
      },
      &call);
  lumo_str_hash_free(&st.names);
}

}  // namespace

extern "C" {

LUMO_API void lumo_walk_host_protocols(lumo_detection_module *m, void (*fn)(const char *, uint32_t, void *),
                                       void *user) {
  walk_host_patterns(m, fn, user, false);
}

LUMO_API void lumo_walk_host_categories(lumo_detection_module *m, void (*fn)(const char *, uint32_t, void *),
                                        void *user) {
  walk_host_patterns(m, fn, user, true);
}

}  // extern "C"
