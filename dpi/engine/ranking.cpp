// Top entries of a ranking kept for a ring of epochs, with the number of
// positions that changed from one epoch to the next, and its file form.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lumo_private.h"

namespace {

// A saved file starts with 12 header bytes: the version in byte 0, the memory length as
// little-endian 32 bits in bytes 4 to 7, the max item count in bytes 8 and 9, the epoch count in
// byte 10 and the next slot in byte 11.
constexpr size_t kHeader = 12;
constexpr size_t kItem = sizeof(lumo_ranking_item);
static_assert(kItem == 16);

// Each epoch block is a 4-byte epoch value followed by max_items items of 16 bytes, so 10 items
// make a 164-byte block.
size_t block_size(uint16_t max_items) { return 4 + kItem * max_items; }
uint8_t *block(const lumo_ranking *r, uint8_t i) { return r->epochs + block_size(r->max_num_items) * i; }

uint32_t epoch_of(const uint8_t *b) {
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

lumo_ranking_item item_of(const uint8_t *b, uint16_t j) {
  lumo_ranking_item it;
  std::memcpy(&it, b + 4 + kItem * j, kItem);
  return it;
}

// Writes the epoch value and the first n items (reserved bytes cleared); the rest zeroed.
void fill_block(uint8_t *b, uint16_t max_items, uint32_t epoch, const lumo_ranking_item *items, uint32_t n) {
  std::memset(b, 0, block_size(max_items));
  std::memcpy(b, &epoch, 4);
  for (uint32_t j = 0; j < n; j++) {
    lumo_ranking_item it{items[j].id, 0, items[j].value};
    std::memcpy(b + 4 + kItem * j, &it, kItem);
  }
}

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t *p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

extern "C" {

LUMO_API void *lumo_ranking_init(lumo_ranking *r, uint16_t max_num_items, uint32_t num_epochs) {
  if (!r) return nullptr;
  std::memset(r, 0, sizeof *r);
  r->version = 1;
  r->max_num_items = max_num_items;
  // Counts above 1024 are refused and leave the ranking with no epochs.
  r->num_epochs = num_epochs > 1024 ? 0 : static_cast<uint8_t>(num_epochs);
  r->epochs_memory_len = static_cast<uint32_t>(r->num_epochs * block_size(max_num_items));
  r->epochs = r->num_epochs ? static_cast<uint8_t *>(lumo_calloc(r->epochs_memory_len, 1)) : nullptr;
  // A zero count or a failed allocation leaves the ranking with no memory, and add_epoch then does
  // nothing.
  if (!r->epochs) {
    r->num_epochs = 0;
    r->epochs_memory_len = 0;
  }
  return r->epochs;
}

LUMO_API void lumo_ranking_free(lumo_ranking *r) {
  if (!r) return;
  lumo_free(r->epochs);
  r->epochs = nullptr;
}

LUMO_API int lumo_ranking_save(const lumo_ranking *r, const char *path) {
  if (!r || !path) return 0;
  FILE *f = std::fopen(path, "wb");
  if (!f) return 0;
  // Bytes 1 to 3 of the header stay zero; the epoch blocks are written as they sit in memory.
  uint8_t head[kHeader] = {r->version};
  put_le32(head + 4, r->epochs_memory_len);
  head[8] = static_cast<uint8_t>(r->max_num_items);
  head[9] = static_cast<uint8_t>(r->max_num_items >> 8);
  head[10] = r->num_epochs;
  head[11] = r->next_epoch_id;
  bool ok = std::fwrite(head, 1, kHeader, f) == kHeader;
  if (ok && r->epochs_memory_len && r->epochs)
    ok = std::fwrite(r->epochs, 1, r->epochs_memory_len, f) == r->epochs_memory_len;
  // A failing close also counts as a failed save, since buffered data may not have reached the
  // file.
  if (std::fclose(f) != 0) ok = false;
  return ok ? 1 : 0;
}

LUMO_API int lumo_ranking_load(lumo_ranking *r, const char *path) {
  if (!r || !path) return 0;
  FILE *f = std::fopen(path, "rb");
  if (!f) return 0;
  uint8_t head[kHeader];
  if (std::fread(head, 1, kHeader, f) != kHeader) {
    std::fclose(f);
    return 0;
  }
  uint32_t len = get_le32(head + 4);
  uint16_t max_items = static_cast<uint16_t>(head[8] | (head[9] << 8));
  uint8_t epochs = head[10], next = head[11];
  // The lengths come from the file: only what init could have made is accepted,
  // so later adds stay inside the memory.
  if (head[0] != 1 || len != epochs * block_size(max_items) || (epochs && next >= epochs) || (!epochs && next)) {
    std::fclose(f);
    return 0;
  }
  // Fields of 8 and 16 bits cap the length at what init can make (255 full
  // epochs of 65535 items); memory is only taken once the file holds it.
  long at = std::ftell(f);
  // The bytes after the header must equal len exactly, so both short files and trailing data are
  // refused.
  if (at < 0 || std::fseek(f, 0, SEEK_END) != 0 || std::ftell(f) - at != static_cast<long>(len) ||
      std::fseek(f, at, SEEK_SET) != 0) {
    std::fclose(f);
    return 0;
  }
  uint8_t *mem = nullptr;
  if (len) {
    mem = static_cast<uint8_t *>(lumo_malloc(len));
    if (!mem || std::fread(mem, 1, len, f) != len) {
      lumo_free(mem);
      std::fclose(f);
      return 0;
    }
  }
  std::fclose(f);
  // r is overwritten only after every check and read has passed, so a failed load leaves it as it
  // was.
  std::memset(r, 0, sizeof *r);
  r->version = 1;
  r->epochs_memory_len = len;
  r->max_num_items = max_items;
  r->num_epochs = epochs;
  r->next_epoch_id = next;
  r->epochs = mem;
  return 1;
}

LUMO_API void lumo_ranking_print(const lumo_ranking *r) {
  if (!r) return;
  std::printf(
      "[version: %u][max_num_item: %u][num_epochs: %u][epochs_memory_len: %u][next_epoch_id: %u][# "
      "updates_without_ranking_changes: %u]\n",
      r->version, r->max_num_items, r->num_epochs, r->epochs_memory_len, r->next_epoch_id,
      r->num_updates_without_ranking_changes);
  if (!r->epochs) return;
  for (uint8_t i = 0; i < r->num_epochs; i++) {
    const uint8_t *b = block(r, i);
    std::printf("\t[epoch %u @ %u]\n", i, epoch_of(b));
    for (uint16_t j = 0; j < r->max_num_items; j++) {
      lumo_ranking_item it = item_of(b, j);
      std::printf("\t\t[%2d] %u - %llu\n", j, it.id, static_cast<unsigned long long>(it.value));
    }
  }
}

LUMO_API uint16_t lumo_ranking_add_epoch(lumo_ranking *r, uint32_t epoch, lumo_ranking_item *items,
                                         uint32_t num_items, lumo_ranking_item *current,
                                         lumo_ranking_item *previous, uint32_t *previous_epoch) {
  if (!r || !r->epochs || !r->num_epochs) return 0;
  const uint16_t max = r->max_num_items;
  // At most max_num_items are kept. The caller's array is sorted in place by value, highest first,
  // with equal values keeping their order.
  uint32_t n = std::min<uint32_t>(max, num_items);
  if (!items) n = 0;
  if (n)
    std::stable_sort(items, items + n,
                     [](const lumo_ranking_item &a, const lumo_ranking_item &b) { return a.value > b.value; });

  // The previous block is the slot before next_epoch_id in the ring: with 4 epochs and next 0, it
  // is slot 3.
  uint8_t *prev = block(r, r->next_epoch_id ? r->next_epoch_id - 1 : r->num_epochs - 1);
  uint16_t changes = 0;
  // A stored epoch of 0 marks a block that was never filled, so the first add reports no previous
  // epoch and zero changes.
  if (epoch_of(prev)) {
    if (previous_epoch) *previous_epoch = epoch_of(prev);
    for (uint16_t j = 0; j < max; j++) {
      lumo_ranking_item p = item_of(prev, j);
      if (previous) previous[j] = p;
      if (current) current[j] = j < n ? lumo_ranking_item{items[j].id, 0, items[j].value} : lumo_ranking_item{};
      // A change is any position whose id differs, and positions past n compare against id 0.
      // current and previous are filled for max_num_items entries, so they must hold that many.
      if (j < n ? p.id != items[j].id : p.id != 0) changes++;
    }
    // If the order is unchanged, the new epoch and values overwrite the previous block instead of
    // taking a new slot, and the call returns 0.
    if (!changes) {
      fill_block(prev, max, epoch, items, n);
      r->num_updates_without_ranking_changes++;
      return 0;
    }
  } else {
    if (previous_epoch) *previous_epoch = 0;
    if (previous) std::memset(previous, 0, kItem * max);
    if (current) std::memset(current, 0, kItem * max);
  }
  fill_block(block(r, r->next_epoch_id), max, epoch, items, n);
  r->num_updates_without_ranking_changes = 0;
  // Advances the ring, so the next changed ranking overwrites the oldest block.
  r->next_epoch_id = static_cast<uint8_t>((r->next_epoch_id + 1) % r->num_epochs);
  return changes;
}

}  // extern "C"
