// Flow risks: the catalogue (data/risks.tsv), scores, and the operations on a
// flow's risk bitmap, its kept messages and its exceptions. Everything but the
// catalogue changes only the flow it is given.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "lumo_private.h"

namespace {

// One catalogue row, filled from risks.inc through LUMO_ROW. kRisks is indexed by id directly, so
// a row's position must equal its id, starting at 0.
struct RiskRow {
  unsigned id;
  const char *enum_name;
  const char *short_name;
  const char *description;
  // Index into kSeverityNames and kSeverityScores. Values above 5 score 0.
  unsigned severity;
  // Percent of the severity score charged to the client side; the rest goes to the server.
  unsigned client_share;
  unsigned group;
};

// Each line of risks.inc expands to one brace initialiser, so that file holds only LUMO_ROW(...)
// calls.
#define LUMO_ROW(id, enum_name, short_name, description, severity, share, group) \
  {id, enum_name, short_name, description, severity, share, group},
const RiskRow kRisks[] = {
#include "risks.inc"
};
#undef LUMO_ROW

// Guards the direct indexing by id: one row too few or too many fails the build.
static_assert(sizeof(kRisks) / sizeof(kRisks[0]) == LUMO_MAX_RISK + 1, "one row per risk id 0-60");

// Ids 0 to 61; 61 stands for no risk of the catalogue.
const lumo_risk_info *info_table() {
  // Function-local static, built on the first call. C++ runs that initialisation once, even when
  // threads reach it together.
  static const struct Table {
    lumo_risk_info rows[LUMO_RISK_NONE_ID + 1];
    Table() : rows() {
      // Each row is placed by its own id, not by its position in kRisks.
      for (const RiskRow &r : kRisks) rows[r.id] = {r.id, r.severity, r.client_share, r.group};
      // The extra entry lets lookups of the no-risk id succeed, with severity 0 and an even split.
      rows[LUMO_RISK_NONE_ID] = {LUMO_RISK_NONE_ID, 0, 50, 0};
    }
  } table;
  return table.rows;
}

const char *const kSeverityNames[] = {"Low", "Medium", "High", "Severe", "Critical", "Emergency"};
const uint16_t kSeverityScores[] = {10, 50, 100, 150, 200, 250};

// Risk ids are bit positions in the 64-bit flow bitmap. The callers here stop at LUMO_MAX_RISK.
constexpr uint64_t bit(uint32_t id) { return 1ULL << id; }
// Longest kept message text, not counting the terminator.
constexpr size_t kMaxMessage = 1023;

// Frees every kept message text and clears the slots. The bound on LUMO_MAX_RISK_INFOS keeps a bad
// count from running past the array.
void drop_messages(lumo_flow_struct *flow) {
  for (uint8_t i = 0; i < flow->risk_info_count && i < LUMO_MAX_RISK_INFOS; i++) {
    lumo_free(flow->risk_infos[i].text);
    flow->risk_infos[i] = {0, nullptr};
  }
  flow->risk_info_count = 0;
}

// Linear search of the kept messages. Returns the first entry for the id, or null.
lumo_risk_info_entry *kept_message(lumo_flow_struct *flow, uint32_t id) {
  for (uint8_t i = 0; i < flow->risk_info_count && i < LUMO_MAX_RISK_INFOS; i++)
    if (flow->risk_infos[i].id == id) return &flow->risk_infos[i];
  return nullptr;
}

// Callers check risk_info_count against LUMO_MAX_RISK_INFOS before calling; this only copies. If
// the copy fails, nothing is stored and the count stays.
void add_message(lumo_flow_struct *flow, uint32_t id, const char *message) {
  char *copy = lumo_strdup(message);
  if (!copy) return;
  flow->risk_infos[flow->risk_info_count++] = {id, copy};
}

// "kept;new", cut to 1023 characters.
void extend_message(lumo_risk_info_entry *e, const char *message) {
  // Example: a kept "a" (a = 1) and a new "bc" (b = 2) give n = 4 and "a;bc". With a long kept
  // text, n stops at 1023 and snprintf cuts off the tail. If the allocation fails, the old text
  // stays.
  size_t a = strlen(e->text), b = strlen(message);
  size_t n = std::min(a + 1 + b, kMaxMessage);
  char *joined = static_cast<char *>(lumo_malloc(n + 1));
  if (!joined) return;
  snprintf(joined, n + 1, "%s;%s", e->text, message);
  lumo_free(e->text);
  e->text = joined;
}

// Mask from the address risk-mask tree for one address, by best-prefix match. No tree, no tree for
// the family, or no match all give all ones, so the caller's AND changes nothing.
uint64_t address_mask(lumo_detection_module *m, const lumo_flow_struct *flow, const uint8_t *addr) {
  if (!m->ip_risk_mask) return ~0ULL;
  lumo_prefix p;
  lumo_patricia_tree *t;
  // The flow's family flag picks the tree and the address width. addr must hold 16 bytes for IPv6
  // flows and 4 otherwise.
  if (flow->flow_flags & LUMO_FLOW_IPV6) {
    t = m->ip_risk_mask->v6;
    lumo_fill_prefix_v6(&p, addr, 128, 128);
  } else {
    t = m->ip_risk_mask->v4;
    lumo_fill_prefix_v4(&p, addr, 32, 32);
  }
  lumo_patricia_node *n = t ? lumo_patricia_search_best(t, &p) : nullptr;
  return n ? n->value.u64 : ~0ULL;
}

}  // namespace

// Unlike lumo_risk_description, id 0 and unknown ids give an empty string rather than a number.
const char *lumo_risk_description_text(unsigned int id) {
  return (id >= 1 && id <= LUMO_MAX_RISK) ? kRisks[id].description : "";
}

// Id 0 is accepted here and returns row 0's short name.
const char *lumo_risk_short_name(unsigned int id) { return id <= LUMO_MAX_RISK ? kRisks[id].short_name : ""; }

extern "C" {

LUMO_API const char *lumo_risk_enum_name(uint32_t id) {
  return id <= LUMO_MAX_RISK ? kRisks[id].enum_name : "Unknown risk";
}

// Linear, case-sensitive match over the catalogue. A null text or no match gives
// LUMO_RISK_NONE_ID.
LUMO_API uint32_t lumo_risk_from_enum_name(const char *text) {
  if (text)
    for (const RiskRow &r : kRisks)
      if (!strcmp(r.enum_name, text)) return r.id;
  return LUMO_RISK_NONE_ID;
}

// Unknown ids come back as their decimal number in a per-thread buffer. The next call from the
// same thread overwrites it.
LUMO_API const char *lumo_risk_description(uint32_t id) {
  if (id >= 1 && id <= LUMO_MAX_RISK) return kRisks[id].description;
  // Per thread: modules of several threads ask at once.
  static thread_local char text[16];
  snprintf(text, sizeof(text), "%d", static_cast<int>(id));
  return text;
}

LUMO_API const char *lumo_severity_name(uint32_t severity) {
  return severity < sizeof(kSeverityNames) / sizeof(kSeverityNames[0]) ? kSeverityNames[severity] : "";
}

// There is no range check, so id must be at most LUMO_RISK_NONE_ID.
LUMO_API const lumo_risk_info *lumo_risk_info_get(uint32_t id) { return &info_table()[id]; }

// Sums over every set bit up to LUMO_MAX_RISK. Example: one risk of severity 2 (score 100) with
// client_share 30 adds 30 to client and 70 to server. Because of integer division, the server side
// takes any remainder. Either out pointer may be null.
LUMO_API uint16_t lumo_risk_to_score(uint64_t risk, uint16_t *client_score, uint16_t *server_score) {
  uint32_t total = 0, client = 0, server = 0;
  for (uint32_t i = 0; i <= LUMO_MAX_RISK; i++) {
    if (!(risk & bit(i))) continue;
    const lumo_risk_info &r = info_table()[i];
    uint32_t s = r.severity <= 5 ? kSeverityScores[r.severity] : 0;
    uint32_t c = s * r.client_share / 100;
    total += s;
    client += c;
    server += s - c;
  }
  if (client_score) *client_score = static_cast<uint16_t>(client);
  if (server_score) *server_score = static_cast<uint16_t>(server);
  return static_cast<uint16_t>(total);
}

// An empty bitmap writes no block at all.
LUMO_API void lumo_serialize_risk_score(lumo_serializer *s, uint64_t risk) {
  if (!s || !risk) return;
  uint16_t client, server;
  uint16_t total = lumo_risk_to_score(risk, &client, &server);
  lumo_serialize_start_of_block(s, "risk_score");
  lumo_serialize_string_uint32(s, "total", total);
  lumo_serialize_string_uint32(s, "client", client);
  lumo_serialize_string_uint32(s, "server", server);
  lumo_serialize_end_of_block(s);
}

// One line per catalogue id from 1, each scored as if that risk were the flow's only one.
LUMO_API void lumo_dump_risks(FILE *out) {
  if (!out) return;
  fprintf(out, "%3s %-46s %-44s %-8s %s %-8s %-8s\n", "Id", "Code", "Risk", "Severity", "Score", "CliScore",
          "SrvScore");
  for (uint32_t id = 1; id <= LUMO_MAX_RISK; id++) {
    uint16_t client, server;
    uint16_t total = lumo_risk_to_score(bit(id), &client, &server);
    fprintf(out, "%3d %-46s %-44s %-8s %-8u %-8u %-8u\n", static_cast<int>(id), kRisks[id].enum_name,
            kRisks[id].description, lumo_severity_name(kRisks[id].severity), total, client, server);
  }
}

// Tests the module's enable bitmask. A null module counts as disabled.
LUMO_API int lumo_risk_is_enabled(lumo_detection_module *m, uint32_t id) {
  return m && id <= 0xffff && lumo_bitmask_test(&m->cfg.risk_enable, static_cast<uint16_t>(id));
}

LUMO_API int lumo_risk_info_is_enabled(lumo_detection_module *m, uint32_t id) {
  return m && id <= 0xffff && lumo_bitmask_test(&m->cfg.risk_info_enable, static_cast<uint16_t>(id));
}

// The enabled check happens only here; lumo_set_flow_risk sets the bit even for disabled risks.
LUMO_API void lumo_set_risk(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t id, const char *message) {
  if (flow && lumo_risk_is_enabled(m, id)) lumo_set_flow_risk(m, flow, id, message);
}

// Sets the bit and keeps message text for it. If the bit was already set, the new message is
// handled one of three ways. It is dropped when an existing one for the id already contains it,
// appended with ';' otherwise, or stored in a new slot if the id has no entry and slots remain.
LUMO_API void lumo_set_flow_risk(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t id, const char *message) {
  if (!flow || id > LUMO_MAX_RISK) return;
  // Messages are kept only when the module enables them for this id, so a null module keeps none.
  bool messages = message && lumo_risk_info_is_enabled(m, id);
  if (flow->risk & bit(id)) {
    if (!messages) return;
    if (lumo_risk_info_entry *e = kept_message(flow, id)) {
      // The entropy message describes the first payload; later ones are noise.
      if (id == 35 || !strcmp(e->text, message) || strstr(e->text, message)) return;
      // Reached only when the kept text neither equals nor contains the new one; strstr alone
      // already covers equality.
      extend_message(e, message);
      return;
    }
    if (flow->risk_info_count >= LUMO_MAX_RISK_INFOS) return;
    add_message(flow, id, message);
    return;
  }
  // Once host exceptions have run (flag 0x2), new risks pass through the exception mask, so an
  // excepted risk stays off.
  if (flow->risk_flags & 0x2)
    flow->risk |= bit(id) & flow->risk_exception_mask;
  else
    flow->risk |= bit(id);
  // A risk the exceptions masked keeps no message either.
  if (!(flow->risk & bit(id))) return;
  if (!messages || flow->risk_info_count >= LUMO_MAX_RISK_INFOS) return;
  add_message(flow, id, message);
}

// Clears the bit. Kept messages for the id are removed only when messages are enabled for it;
// otherwise they remain.
LUMO_API void lumo_unset_risk(lumo_detection_module *m, lumo_flow_struct *flow, uint32_t id) {
  if (!flow || id > LUMO_MAX_RISK || !(flow->risk & bit(id))) return;
  flow->risk &= ~bit(id);
  if (!lumo_risk_info_is_enabled(m, id)) return;
  // Removes every entry with the id, not just the first. After a removal i stays put, since the
  // next entry has moved into slot i, and the freed last slot is cleared.
  for (uint8_t i = 0; i < flow->risk_info_count;) {
    if (flow->risk_infos[i].id != id) {
      i++;
      continue;
    }
    lumo_free(flow->risk_infos[i].text);
    memmove(&flow->risk_infos[i], &flow->risk_infos[i + 1],
            (flow->risk_info_count - i - 1) * sizeof(flow->risk_infos[0]));
    flow->risk_info_count--;
    flow->risk_infos[flow->risk_info_count] = {0, nullptr};
  }
}

LUMO_API int lumo_flow_risk_is_set(const lumo_flow_struct *flow, uint32_t id) {
  return flow && id <= LUMO_MAX_RISK && (flow->risk & bit(id)) != 0;
}

// Returns null for no flow, no buffer, zero size, no kept messages or an empty result. Otherwise
// returns buffer, holding the messages ordered by risk id.
LUMO_API char *lumo_flow_risk_infos_text(const lumo_flow_struct *flow, char *buffer, uint32_t size, int as_json) {
  if (!flow || !buffer || !size || !flow->risk_info_count) return nullptr;
  const lumo_risk_info_entry *sorted[LUMO_MAX_RISK_INFOS];
  uint8_t n = std::min<uint8_t>(flow->risk_info_count, LUMO_MAX_RISK_INFOS);
  // Insertion keeps equal ids in their order and, unlike stable_sort,
  // asks the heap for no buffer on a handful of entries.
  for (uint8_t i = 0; i < n; i++) {
    const lumo_risk_info_entry *e = &flow->risk_infos[i];
    uint8_t j = i;
    // Larger ids shift right; an equal id stops the shift, so equal ids keep the order they were
    // kept in.
    for (; j > 0 && sorted[j - 1]->id > e->id; j--) sorted[j] = sorted[j - 1];
    sorted[j] = e;
  }

  if (as_json) {
    lumo_serializer s;
    if (lumo_init_serializer(&s, LUMO_FORMAT_JSON) != 0) return nullptr;
    // Each message is written under its numeric id as key. The serializer output is copied into
    // buffer, truncated to size - 1 characters.
    for (uint8_t i = 0; i < n; i++) lumo_serialize_uint32_string(&s, sorted[i]->id, sorted[i]->text);
    lumo_serialize_end_of_record(&s);
    uint32_t len = 0;
    const char *text = lumo_serializer_get_buffer(&s, &len);
    snprintf(buffer, size, "%.*s", static_cast<int>(len), text ? text : "");
    lumo_term_serializer(&s);
    return buffer;
  }
  // Example: kept ids 5 "a" and 2 "b" with size 16 give "b;a".
  size_t used = 0;
  buffer[0] = '\0';
  // Copied by hand: a formatted print per message was seen on every flow.
  for (uint8_t i = 0; i < n && used + 1 < size; i++) {
    // A null message reads as printf showed it.
    for (const char *part : {used ? ";" : "", sorted[i]->text ? sorted[i]->text : "(null)"}) {
      // room leaves a byte for the terminator. Once the buffer is full, every later part copies
      // nothing and the outer loop ends.
      const size_t len = strlen(part), room = size - 1 - used;
      memcpy(buffer + used, part, std::min(len, room));
      used += std::min(len, room);
    }
    buffer[used] = '\0';
  }
  return buffer[0] ? buffer : nullptr;
}

// risk_flags bit 0x2 marks the host-name pass as done and bit 0x1 the address pass, so each runs
// once per flow. The mask restarts at all ones only before either has run.
LUMO_API void lumo_apply_risk_exceptions(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!m || !flow || !flow->risk) return;
  if (!(flow->risk_flags & 0x3)) flow->risk_exception_mask = ~0ULL;
  // The host pass waits for a non-empty host name, so a flow without one stays eligible on a later
  // call.
  if (!(flow->risk_flags & 0x2) && flow->host_name && flow->host_name[0]) {
    lumo_risk_exception_host_match(m, flow, flow->host_name);
    // When the host match has cleared the whole mask, every risk will go, so all kept messages are
    // freed now.
    if (!flow->risk_exception_mask) drop_messages(flow);
    flow->risk_flags |= 0x2;
  }
  if (!(flow->risk_flags & 0x1)) {
    // Both endpoints narrow the mask, so a risk survives only if neither address excepts it.
    flow->risk_exception_mask &= address_mask(m, flow, flow->client_address);
    flow->risk_exception_mask &= address_mask(m, flow, flow->server_address);
    flow->risk_flags |= 0x1;
  }
  // Risks already set are cleared by the mask here; lumo_set_flow_risk applies it to later risks.
  flow->risk &= flow->risk_exception_mask;
}

LUMO_API void lumo_check_anydesk_risk(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t protocol_id) {
  if (protocol_id == 252) lumo_set_risk(m, flow, 30, "Found AnyDesk");
}

// Builds "Entropy: N.NNN (label?)", with the label chosen by the first threshold the value
// reaches. A null buffer or zero size writes nothing.
LUMO_API char *lumo_entropy_text(char *buffer, uint32_t size, float entropy) {
  if (!buffer || !size) return buffer;
  const char *label = entropy >= 7.312f   ? "Encrypted or Random"
                      : entropy >= 7.174f ? "Encrypted Executable"
                      : entropy >= 6.677f ? "Compressed Executable"
                      : entropy >= 4.941f ? "Executable"
                                          : "Unknown";
  // Written by hand for the usual range, where a formatted print per flow
  // showed: a float times 1000 is exact in a double, so rounding that to an
  // integer in the current mode gives the three decimals printf gives.
  const size_t label_len = strlen(label);
  // The fast path needs a single integer digit, so entropy in [0, 9). It also needs room for the
  // 16 fixed characters, the label, "?)" and the terminator, plus one spare byte.
  if (entropy >= 0.0f && entropy < 9.0f && size >= 16 + label_len + 4) {
    // Example: 7.5 gives milli 7500, so the text is "Entropy: 7.500 (Encrypted or Random?)".
    const long milli = lrint(static_cast<double>(entropy) * 1000.0);
    char *p = buffer;
    memcpy(p, "Entropy: ", 9);
    p += 9;
    *p++ = static_cast<char>('0' + milli / 1000);
    *p++ = '.';
    *p++ = static_cast<char>('0' + milli / 100 % 10);
    *p++ = static_cast<char>('0' + milli / 10 % 10);
    *p++ = static_cast<char>('0' + milli % 10);
    *p++ = ' ';
    *p++ = '(';
    memcpy(p, label, label_len);
    p += label_len;
    // The three bytes include the terminator.
    memcpy(p, "?)", 3);
    return buffer;
  }
  // Negative values, values of 9 and above, NaN and short buffers take this path, which truncates
  // to size.
  snprintf(buffer, size, "Entropy: %.3f (%s?)", entropy, label);
  return buffer;
}

// Decides from the flow's payload entropy whether risk 35 holds, then sets or clears it.
LUMO_API void lumo_check_payload_entropy(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (!m || !flow) return;
  const float e = flow->entropy;
  // Below the lowest label threshold, the risk is cleared.
  if (e < 4.941f) {
    lumo_unset_risk(m, flow, 35);
    return;
  }
  auto either = [flow](std::initializer_list<uint16_t> ids) {
    for (uint16_t id : ids)
      if (flow->app_protocol == id || flow->master_protocol == id) return true;
    return false;
  };
  // For these protocol ids, as app or master protocol, the flow is marked done and the risk
  // cleared.
  if (either({91, 188, 30})) {
    flow->flow_flags |= LUMO_FLOW_ENTROPY_DONE;
    lumo_unset_risk(m, flow, 35);
    return;
  }
  // The text is made only where it could be kept: once the flow holds an
  // entropy message, later ones are dropped unread.
  auto set = [&] {
    // Skips building the text when risk 35 is set and already has a message, since
    // lumo_set_flow_risk would drop the new one anyway.
    if ((flow->risk & bit(35)) && kept_message(flow, 35)) return;
    char text[64];
    lumo_entropy_text(text, sizeof(text), e);
    lumo_set_risk(m, flow, 35, text);
  };
  // Confidence values other than 5 and 6 set the risk at once. For those two, the risk is set if
  // any listed risk is already on the flow; otherwise the category decides.
  if (flow->confidence != 5 && flow->confidence != 6) {
    set();
    return;
  }
  for (uint32_t id : {53u, 54u, 4u, 40u, 25u, 23u, 17u}) {
    if (flow->risk & bit(id)) {
      set();
      return;
    }
  }
  // Categories 0, 4 and 5 set it, and 7 does only with protocol 7 as app or master protocol. Any
  // other category clears it.
  switch (flow->category) {
    case 0:
    case 4:
    case 5:
      set();
      break;
    case 7:
      if (either({7}))
        set();
      else
        lumo_unset_risk(m, flow, 35);
      break;
    default:
      lumo_unset_risk(m, flow, 35);
      break;
  }
}

}  // extern "C"
