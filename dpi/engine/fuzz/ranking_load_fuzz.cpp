// Saved rankings are files from elsewhere: any bytes must load as a ranking
// whose later adds stay inside its memory, or be refused.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_file.h"
#include "lumo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzFile file(data, size);
  if (!file.path()) return 0;
  lumo_ranking r;
  if (!lumo_ranking_load(&r, file.path())) return 0;
  std::vector<lumo_ranking_item> items(r.max_num_items + 2, lumo_ranking_item{7, 0, 9});
  std::vector<lumo_ranking_item> cur(r.max_num_items), prev(r.max_num_items);
  uint32_t prev_epoch;
  for (uint32_t e = 1; e <= 3; e++) {
    items[0].id = e;
    lumo_ranking_add_epoch(&r, e, items.data(), static_cast<uint32_t>(items.size()), cur.data(), prev.data(),
                           &prev_epoch);
  }
  lumo_ranking_free(&r);
  return 0;
}
