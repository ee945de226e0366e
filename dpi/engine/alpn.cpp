// The application-protocol names (ALPN) common on the Internet
// (data/alpns.txt): a client hello that offers anything else is unusual.
#include <cstring>

#include "lumo_private.h"

namespace {

#define LUMO_ROW(text) text,
const char *const kCommonAlpns[] = {
#include "alpns.inc"
};
#undef LUMO_ROW

}  // namespace

extern "C" {

LUMO_API void lumo_init_common_alpns(lumo_detection_module *m) {
  if (!m || !m->alpn_automa) return;
  for (const char *text : kCommonAlpns) {
    char *copy = lumo_strdup(text);
    if (!copy) continue;
    lumo_ac_pattern p{};
    p.text = copy;
    p.length = static_cast<uint16_t>(strlen(copy));
    if (lumo_ac_automata_add(m->alpn_automa, &p) != 0) lumo_free(copy);
  }
}

LUMO_API int lumo_is_common_alpn(lumo_detection_module *m, const char *text, uint32_t length) {
  if (!m || !m->alpn_automa || !text || !length || length > 0xffff) return 0;
  if (lumo_ac_automata_is_open(m->alpn_automa)) return 0;
  lumo_ac_text t{};
  t.text = text;
  t.length = static_cast<uint16_t>(length);
  lumo_ac_rep rep{};
  return lumo_ac_automata_search(m->alpn_automa, &t, &rep) == 1 ? 1 : 0;
}

}  // extern "C"
