// The dissectors register in the fixed built-in order under their table names.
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
