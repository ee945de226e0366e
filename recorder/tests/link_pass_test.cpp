#include <malloc.h>

#include <string>

#include "writer_fixture.h"

namespace {

size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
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
