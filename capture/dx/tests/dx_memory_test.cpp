// Hugepage info, NUMA maps and stale-file clean-up over fixture trees, and
// the segment chain on real hugepages.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>

#include <filesystem>
#include <fstream>

#include "dx_test_util.h"

namespace fs = std::filesystem;

namespace {

// Drives the hugepage and NUMA readers against fake proc and sys trees, checks which files the
// stale clean-up deletes, and appends segments on a real 2 MiB hugepage. Tree makes a temporary
// root that the _at functions read in place of the real one. Its put writes a file under that
// root, creating parent directories first. Its destructor removes the whole tree even when a test
// stops midway. Only the segment test needs free hugepages, and it skips without them.
struct Tree {
  fs::path root;
  Tree() {
    char tmpl[] = "/tmp/dxmem.XXXXXX";
    // mkdtemp replaces the Xs in place, so tmpl must be a writable array rather than a string
    // literal.
    root = mkdtemp(tmpl);
  }
  ~Tree() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(root, ec);
  }
  void put(const std::string &rel, const std::string &text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
};

TEST(DxMemory, ParseSize) {
  struct Case {
    const char *text;
    uint64_t want;
  } cases[] = {{"  2048 kB", 2048ull << 10}, {"2M", 2ull << 20}, {"1G", 1ull << 30}, {"0x10 k", 16ull << 10},
               {"-5M", 0},                   {"abc", 0},          {"512", 512},        {"\t1 g", 1ull << 30}};
  // Each case shows a rule. Leading blanks and tabs are skipped, and hex is read. Suffixes k, M
  // and G scale by 2^10, 2^20 and 2^30, with g also accepted, so 0x10 k is 16384. A minus sign or
  // no digits gives 0.
  for (const auto &c : cases) EXPECT_EQ(orbix_dx_parse_size(c.text), c.want) << c.text;
}

TEST(DxMemory, HugetlbInfoPicksTheMountAndItsPageSize) {
  Tree t;
  t.put("proc/meminfo", "MemTotal: 1 kB\nHugePages_Free:      37\nHugepagesize:       2048 kB\n");
  // \040 is the octal escape /proc/mounts uses for a space, so the expected mount name is
  // /mnt/huge two.
  t.put("proc/mounts",
        "none /dev/huge1g hugetlbfs rw,pagesize=1024M 0 0\n"
        "proc /proc proc rw 0 0\n"
        "none /mnt/huge\\040two hugetlbfs rw,relatime,pagesize=2M 0 0\n"
        "none /mnt/other hugetlbfs rw 0 0\n");
  struct Case {
    const char *given;
    int rc;
    const char *found;
  } cases[] = {{"", 0, "/mnt/huge two"},
               {"/mnt/other/", 0, "/mnt/other"},
               {"/mnt/other", 0, "/mnt/other"},
               {"/dev/huge1g", -1, ""},
               {"/mnt/none", -1, ""}};
  // An empty mount asks for a choice: the 1G mount is passed over and /mnt/huge two, whose 2M
  // matches Hugepagesize 2048 kB, is written back. A trailing slash is dropped. Naming the 1G
  // mount or an unlisted one fails with -1.
  for (const auto &c : cases) {
    char mount[4096];
    // The call writes the chosen mount back into this buffer, so it needs room of its own rather
    // than pointing at c.given.
    snprintf(mount, sizeof mount, "%s", c.given);
    uint64_t ps = 0;
    uint32_t free_pages = 0;
    EXPECT_EQ(orbix_dx_read_hugetlb_info_at(t.root.string(), mount, &ps, &free_pages), c.rc) << c.given;
    if (c.rc == 0) {
      EXPECT_STREQ(mount, c.found);
      // Page size and free count come from meminfo's Hugepagesize and HugePages_Free lines,
      // whichever mount was named.
      EXPECT_EQ(ps, 2u << 20);
      EXPECT_EQ(free_pages, 37u);
    }
  }
  t.put("proc/mounts", "none /dev/huge1g hugetlbfs rw,pagesize=1G 0 0\n");
  char mount[4096] = "";
  // With only a 1G mount left nothing matches; null output pointers are accepted.
  EXPECT_EQ(orbix_dx_read_hugetlb_info_at(t.root.string(), mount, nullptr, nullptr), -1);
  t.put("proc/meminfo", "HugePages_Free: -3\n");
  EXPECT_EQ(orbix_dx_read_hugetlb_info_at(t.root.string(), mount, nullptr, nullptr), -1);
}

TEST(DxMemory, NumaNodeOfCoreFromTwoNodeCpumaps) {
  Tree t;
  t.put("sys/devices/system/node/node0/cpumap", "00000000,0000ffff\n");
  t.put("sys/devices/system/node/node1/cpumap", "00000001,ffff0000\n");
  struct Case {
    int core, node;
  } cases[] = {{0, 0}, {15, 0}, {16, 1}, {31, 1}, {32, 1}, {33, -1}, {200, -1}, {-1, -1}};
  // cpumap is comma-separated 32-bit hex words, most significant first. Node0 holds cores 0 to 15,
  // and node1 holds cores 16 to 31 plus core 32 from its high word 00000001. Cores 33, 200 and -1
  // find no node.
  for (const auto &c : cases) EXPECT_EQ(orbix_dx_numa_node_of_core_at(t.root.string(), c.core), c.node) << c.core;
  EXPECT_EQ(orbix_dx_numa_node_count_at(t.root.string()), 2);
}

TEST(DxMemory, FrameworkFileNames) {
  // Accepted names are orbix_dx_ followed only by decimal digits, or a nonempty name, @, a decimal
  // number and -rx, -tx or -txrx.
  for (const char *yes : {"orbix_dx_0", "orbix_dx_4294967295", "eth1@3-rx", "ens1f0@0-txrx", "x@12-tx"})
    EXPECT_TRUE(orbix_dx_is_framework_file(yes)) << yes;
  for (const char *no : {"orbix_dx_", "orbix_dx_1a", "database", "eth1@-rx", "@1-rx", "eth1@1-rxx", "libc.so"})
    EXPECT_FALSE(orbix_dx_is_framework_file(no)) << no;
}

TEST(DxMemory, StaleCleanUpRemovesOnlyOurUnusedFiles) {
  Tree t;
  fs::path dir = t.root / "mnt";
  fs::create_directories(dir);
  for (const char *name : {"orbix_dx_1", "orbix_dx_2", "orbix_dx_3", "eth9@0-rx", "someone_elses"})
    std::ofstream(dir / name) << "x";
  // orbix_dx_2 is mapped by this process, orbix_dx_3 held locked.
  int fd2 = open((dir / "orbix_dx_2").c_str(), O_RDWR);
  void *m = mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd2, 0);
  ASSERT_NE(m, MAP_FAILED);
  // Closing fd2 at once leaves the mapping as the only sign that orbix_dx_2 is in use, while fd3
  // stays open holding a shared flock.
  close(fd2);
  int fd3 = open((dir / "orbix_dx_3").c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd3, LOCK_SH), 0);
  // The unused framework files orbix_dx_1 and eth9@0-rx go, and a foreign name stays whatever its
  // state.
  EXPECT_EQ(orbix_dx_remove_stale_files_at("", dir.c_str()), 0);
  EXPECT_FALSE(fs::exists(dir / "orbix_dx_1"));
  EXPECT_FALSE(fs::exists(dir / "eth9@0-rx"));
  EXPECT_TRUE(fs::exists(dir / "orbix_dx_2"));
  EXPECT_TRUE(fs::exists(dir / "orbix_dx_3"));
  EXPECT_TRUE(fs::exists(dir / "someone_elses"));
  close(fd3);
  // Without /proc nothing can be known: everything stays.
  EXPECT_EQ(orbix_dx_remove_stale_files_at((t.root / "nowhere").string(), dir.c_str()), 0);
  EXPECT_TRUE(fs::exists(dir / "orbix_dx_3"));
  // The mapping is released only after the second scan, so orbix_dx_2 was still in use there too.
  munmap(m, 1);
  // A directory that does not exist is reported as -1.
  EXPECT_EQ(orbix_dx_remove_stale_files_at("", (t.root / "missing").c_str()), -1);
}

TEST(DxMemory, SegmentsAreAppendedOn64ByteBoundariesAndFound) {
  DX_NEED_HUGEPAGES(1);
  orbix_dx_memory *m = orbix_dx_alloc_hugepages(dxtest::next_id(), mount.c_str(), 1);
  ASSERT_NE(m, nullptr) << strerror(errno);
  orbix_dx_memory_area area = orbix_dx_memory_range(m);
  EXPECT_EQ(area.length, 2u << 20);
  EXPECT_NE(orbix_dx_virt_to_phys(m, area.base), 0u);
  // One 2 MiB page gives a 2 MiB area; translation works at its base and yields 0 one byte past
  // its end.
  EXPECT_EQ(orbix_dx_virt_to_phys(m, (uint8_t *)area.base + area.length), 0u);
  orbix_dx_segment *a = orbix_dx_alloc_segment(m, 0, 0, 1);
  ASSERT_NE(a, nullptr);
  // The figures fit blocks of header plus data rounded up to 64 bytes, with data_size the
  // remainder. 1 byte takes a 64-byte block with 32 data bytes, and 100 bytes take a 192-byte
  // block at offset 64 with 160 data bytes.
  EXPECT_EQ(a->header->data_size, 32u);
  EXPECT_EQ(m->used, 64u);
  orbix_dx_segment *b = orbix_dx_alloc_segment(m, 1, 7, 100);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ((uint8_t *)b->header - (uint8_t *)area.base, 64);
  EXPECT_EQ(b->header->data_size, 160u);
  // Appending b sets the low flag bit of a, the segment before it.
  EXPECT_EQ(a->header->flags & 1, 1u);
  orbix_dx_segment *f = orbix_dx_find_segment(m, 1, 7);
  ASSERT_NE(f, nullptr);
  // Lookup by the two keys returns a segment whose header is b's; a different first key finds
  // nothing.
  EXPECT_EQ(f->header, b->header);
  EXPECT_EQ(orbix_dx_find_segment(m, 2, 7), nullptr);
  // After 64 + 192 = 256 bytes used, a 2 MiB request cannot fit in the page, so null comes back.
  EXPECT_EQ(orbix_dx_alloc_segment(m, 2, 1, 2u << 20), nullptr);  // more than is left
  for (auto *s : {a, b, f}) orbix_dx_free_segment(s);
  orbix_dx_free_memory(m);
}

}  // namespace
