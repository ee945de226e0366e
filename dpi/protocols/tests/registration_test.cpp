// The dissectors register in the fixed built-in order under their table names.
#include <map>
#include <set>

#include "flow_runner.h"

using namespace lumo_test;

TEST(Registration, NamesFollowTheBuiltInTable) {
  WebModule mod;
  uint32_t row = 0;
  uint32_t registered = 0;
  for (uint32_t i = 0; const lumo_dissector_entry *d = lumo_get_dissector(mod.m, i); i++) {
    EXPECT_EQ(d->dissector_idx, i);
    while (row < lumo_num_builtin_dissectors &&
           (!lumo_builtin_dissectors[row].init || strncmp(lumo_builtin_dissectors[row].name, d->name, 15) != 0))
      row++;
    ASSERT_LT(row, lumo_num_builtin_dissectors) << d->name << " is not in the table, or out of order";
    row++;
    registered++;
  }
  uint32_t with_init = 0;
  for (uint32_t r = 0; r < lumo_num_builtin_dissectors; r++) with_init += lumo_builtin_dissectors[r].init != nullptr;
  EXPECT_EQ(registered, with_init);
  EXPECT_STREQ(lumo_get_dissector(mod.m, 0)->name, "HTTP");
  EXPECT_EQ(lumo_get_dissector(mod.m, 0)->selection_bitmask, 0xb2u);
}

// With every built-in dissector present the table is final: indices, names,
// selection masks, and each protocol id bound to exactly one dissector.
TEST(Registration, TheCompleteTable) {
  WebModule mod;
  std::map<uint32_t, int> masks;
  std::set<lumo_search_callback> callbacks;
  int tcp = 0, udp = 0, other = 0;
  uint32_t n = 0;
  for (; const lumo_dissector_entry *d = lumo_get_dissector(mod.m, n); n++) {
    ASSERT_LT(n, lumo_num_builtin_dissectors);
    char want[16];
    snprintf(want, sizeof(want), "%s", lumo_builtin_dissectors[n].name);
    EXPECT_STREQ(d->name, want);
    masks[d->selection_bitmask]++;
    const bool t = d->selection_bitmask & (LUMO_SEL_TCP | LUMO_SEL_TCP_OR_UDP);
    const bool u = d->selection_bitmask & (LUMO_SEL_UDP | LUMO_SEL_TCP_OR_UDP);
    tcp += t;
    udp += u;
    other += !t && !u;
    // A second registration of a bound id would hand this entry's callback
    // to another dissector: every entry keeps its own.
    EXPECT_TRUE(callbacks.insert(d->search).second) << d->name << " shares its callback";
    EXPECT_EQ(lumo_get_proto_by_id(mod.m, d->first_protocol_id)->dissector_idx, n) << d->name;
  }
  EXPECT_EQ(n, 262u);
  EXPECT_STREQ(lumo_get_dissector(mod.m, 0)->name, "HTTP");
  EXPECT_STREQ(lumo_get_dissector(mod.m, 261)->name, "DNS");
  const std::map<uint32_t, int> want_masks = {{0xb2, 101}, {0x94, 89}, {0xb8, 60}, {0x15, 6},
                                              {0x54, 2},   {0x39, 2},  {0x33, 1},  {0x80, 1}};
  EXPECT_EQ(masks, want_masks);
  EXPECT_EQ(tcp, 164);
  EXPECT_EQ(udp, 159);
  EXPECT_EQ(other, 1);
}
