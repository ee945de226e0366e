// Flow-risk catalogue (data/risks.tsv).
#include "lumo_private.h"

namespace {

struct RiskRow {
  unsigned id;
  const char *enum_name;
  const char *short_name;
  const char *description;
  unsigned severity;
  unsigned client_share;
  unsigned group;
};

#define LUMO_ROW(id, enum_name, short_name, description, severity, share, group) \
  {id, enum_name, short_name, description, severity, share, group},
const RiskRow kRisks[] = {
#include "risks.inc"
};
#undef LUMO_ROW

static_assert(sizeof(kRisks) / sizeof(kRisks[0]) == LUMO_MAX_RISK + 1, "one row per risk id 0-60");

}  // namespace

const char *lumo_risk_description_text(unsigned int id) {
  return (id >= 1 && id <= LUMO_MAX_RISK) ? kRisks[id].description : "";
}

const char *lumo_risk_short_name(unsigned int id) { return id <= LUMO_MAX_RISK ? kRisks[id].short_name : ""; }
