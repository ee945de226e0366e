#include <malloc.h>

#include <string>

#include "writer_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(UNDER_ASAN)
/* The sanitizer's allocator counts its own: mallinfo2 sees none of it. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#define HEAP_FROM_SANITIZER 1
#endif

namespace {

/* Bytes the program has allocated and not freed, from whichever allocator
 * it runs with. */
size_t heap_in_use() {
#ifdef HEAP_FROM_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

/* The link pass holds the paths it has still to do and no more: once it
 * has ended, what the store's list took is given back, while the recorder
 * runs on. */
TEST_F(WriterTest, TheLinkPassKeepsNoPathOnceItEnds) {
  setup({"-i", "none", "-o", dir_ + "/s", "-A", dir_ + "/tl", "-p", "4", "--dont-change-user", "-n", "1", "-m", "0"},
        4);
  const size_t before = heap_in_use();
  constexpr unsigned FILES = 4000;
  for (unsigned k = 1; k <= FILES; k++) {
    const std::string path = dir_ + "/s/1/" + std::to_string(k) + ".pcap";
    link_pass_add(inst_, 0, path, path + ".idx");
  }
  const size_t listed = heap_in_use() - before;
  ASSERT_GT(listed, FILES * 100);
  link_pass_start(inst_, 0, nullptr);
  link_pass_wait(inst_, 0);
  const size_t now = heap_in_use();
  EXPECT_LT(now > before ? now - before : 0, listed / 10) << listed << " bytes for the list of " << FILES << " files";
  link_pass_stop(inst_, 0, false);
  link_pass_free(inst_);
}

}  // namespace
