#include <dlfcn.h>
#include <unistd.h>

#include <fstream>

#include "writer_fixture.h"

namespace {

/* Set by a test: the next link made first removes the empty directory it
 * goes into, as another thread that removed the last link of that slot
 * (the link pass, the disk limit) does between the making of the slot's
 * directories and of the link. */
bool remove_slot_first = false;

}  // namespace

extern "C" int symlinkat(const char *target, int dir, const char *name) {
  static const auto real =
      reinterpret_cast<int (*)(const char *, int, const char *)>(dlsym(RTLD_NEXT, "symlinkat"));
  if (remove_slot_first) {
    remove_slot_first = false;
    char held[64], at[4096];
    snprintf(held, sizeof(held), "/proc/self/fd/%d", dir);
    const ssize_t n = readlink(held, at, sizeof(at) - 1);
    if (n > 0) {
      at[n] = '\0';
      rmdir(at);
    }
  }
  return real(target, dir, name);
}

namespace {

/* The writer and the link pass link through one call, which makes a slot
 * removed meanwhile again: the file is linked, not left out of the
 * timeline until a restart. */
TEST_F(WriterTest, LinkIsMadeInASlotRemovedMeanwhile) {
  const std::string store = dir_ + "/s", timeline = dir_ + "/tl";
  setup({"-i", "none", "-o", store, "-A", timeline, "-p", "4", "--dont-change-user"}, 2);
  ASSERT_EQ(mkdir(store.c_str(), 0750), 0);
  const std::string path = store + "/1.pcap";
  const std::vector<uint8_t> frame = udp_frame(60, 1);
  {
    std::ofstream out(path, std::ios::binary);
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    const uint32_t record[4] = {1700000000, 0, static_cast<uint32_t>(frame.size()),
                                static_cast<uint32_t>(frame.size())};
    out.write(reinterpret_cast<const char *>(header), sizeof(header));
    out.write(reinterpret_cast<const char *>(record), sizeof(record));
    out.write(reinterpret_cast<const char *>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }
  remove_slot_first = true;
  ASSERT_EQ(link_into_timeline(inst_, 0, path.c_str(), nullptr, 1700000000, 0, false), 0) << strerror(errno);
  EXPECT_FALSE(remove_slot_first);
  struct stat via, file;
  ASSERT_EQ(stat((path + ".timeline").c_str(), &via), 0);
  ASSERT_EQ(stat(path.c_str(), &file), 0);
  EXPECT_EQ(via.st_ino, file.st_ino);
}

}  // namespace
