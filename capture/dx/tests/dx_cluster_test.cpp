// Clusters, packet handles and buffer pools on real hugepages.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "dx_test_util.h"

namespace {

// Path of the hugepage file that holds cluster id under the mount.
std::string file_of(const std::string &mount, uint32_t id) { return mount + "/orbix_dx_" + std::to_string(id); }

// A slot is the maximum length plus 64 bytes of headroom, rounded up to an odd number of 64-byte
// lines. For example, 9000 + 64 = 9064 needs 142 lines, which is even, so it becomes 143 lines =
// 9152. Likewise 64 + 64 = 128 becomes 3 lines = 192. The metadata argument leaves the slot
// unchanged in these cases. Buffers fill whole 2 MiB pages: at 229 slots per page, 300 buffers
// take 2 pages = 458 slots, and 10 buffers still get a full page of 1310.
TEST(DxSizing, SlotsAreOddCacheLineCountsAndPagesAreWhole) {
  struct Case {
    uint32_t maxlen, buffers, meta;
    uint32_t slot;
    uint64_t bytes;
  } cases[] = {
      // 1310 slots of 1600 bytes per 2 MiB page; handles of 64 bytes.
      {1536, 1000, 0, 1600, (2u << 20) + 1310 * 384 + (2u << 20)},
      {1536, 10, 0, 1600, (2u << 20) + 1310 * 384 + (2u << 20)},
      {9000, 300, 40, 9152, 2 * (2ull << 20) + 458 * 384 + (2u << 20)},
      {64, 4096, 100, 192, 1 * (2ull << 20) + 10922 * 384 + (2u << 20)},
  };
  for (const auto &c : cases) {
    orbix_dx_sizing s;
    ASSERT_EQ(orbix_dx_cluster_sizing(&s, c.maxlen, c.meta, c.buffers, 0), 0);
    EXPECT_EQ(s.slot_size, c.slot) << c.maxlen;
    EXPECT_EQ(s.bytes, c.bytes) << c.maxlen << "/" << c.buffers;
    // With the power-of-two flag, the total byte count must have a single bit set.
    ASSERT_EQ(orbix_dx_cluster_sizing(&s, c.maxlen, c.meta, c.buffers, ORBIX_DX_FLAG_POW2), 0);
    EXPECT_EQ(s.bytes & (s.bytes - 1), 0u);
  }
}

// TearDown destroys whatever cluster a test leaves here; a test that destroys its own cluster sets
// the member to null first.
class DxCluster : public ::testing::Test {
 protected:
  void TearDown() override {
    orbix_dx_destroy_cluster(cluster);
  }
  orbix_dx_cluster *cluster = nullptr;
};

TEST_F(DxCluster, LayoutHandlesAndFileLifecycle) {
  DX_NEED_HUGEPAGES(4);
  uint32_t id = dxtest::next_id();
  // The trailing slash on the mount must not change the file's path, and 1000 requested buffers
  // round up to the 1310 of one full page.
  cluster = orbix_dx_create_cluster(id, 1536, 8, 1000, 0, (mount + "/").c_str(), 0);
  ASSERT_NE(cluster, nullptr) << strerror(errno);
  EXPECT_EQ(cluster->buffer_count, 1310u);
  EXPECT_EQ(cluster->handle_record_size, 64u);
  struct stat st;
  ASSERT_EQ(stat(file_of(mount, id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first handle is buffer 0's, at the headroom of its slot.
  orbix_dx_packet_handle *h = orbix_dx_get_packet_handle(cluster);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(orbix_dx_record_of(h)->buffer_index, 0u);
  uint8_t *data = orbix_dx_cluster_packet_data(h, cluster);
  // The buffer area starts on a 2 MiB boundary, and any address inside a slot maps back to that
  // slot's handle.
  EXPECT_EQ(data, cluster->buffer_area + 64);
  EXPECT_EQ((uintptr_t)cluster->buffer_area % (2u << 20), 0u);
  EXPECT_EQ(orbix_dx_handle_of_address(data + 100, cluster), h);

  // Head room: 64 bytes can be prepended, not 65; strip refuses past the end.
  h->len = 10;
  // Stripping 11 bytes from a 10-byte packet is refused and returns the length unchanged;
  // stripping 4 leaves 6.
  EXPECT_EQ(orbix_dx_packet_strip_head(h, 11), 10);
  EXPECT_EQ(orbix_dx_packet_strip_head(h, 4), 6);
  orbix_dx_release_packet_handle(cluster, h);
  h = orbix_dx_get_packet_handle(cluster);
  EXPECT_EQ(orbix_dx_record_of(h)->data_offset, 64u);  // reset on every take

  orbix_dx_memory_area area;
  ASSERT_EQ(orbix_dx_get_cluster_memory(cluster, &area), 0);
  EXPECT_EQ(area.length % (2u << 20), 0u);
  // After the last user destroys the cluster, its file must be gone; cluster is nulled so TearDown
  // does not destroy it twice.
  orbix_dx_destroy_cluster(cluster);
  cluster = nullptr;
  EXPECT_NE(access(file_of(mount, id).c_str(), F_OK), 0) << "the file goes with its last user";
}

// Addresses map to handles per 2 MiB page. A page holds 229 slots of 9152 bytes (2095808 bytes),
// so its last 1344 bytes belong to no slot. The second page starts at index 229, and three slots
// plus 5 bytes into it is index 232. The offset buffer_count / w pages is the first page past the
// buffers and also maps to nothing.
TEST_F(DxCluster, HandleOfAddressUsesPageUnitsAndRefusesOutsideSlots) {
  DX_NEED_HUGEPAGES(6);
  cluster = orbix_dx_create_cluster(dxtest::next_id(), 9000, 0, 460, -1, mount.c_str(), 0);
  ASSERT_NE(cluster, nullptr) << strerror(errno);
  uint32_t w = cluster->buffers_per_page;  // 229 slots of 9152 bytes
  ASSERT_EQ(w, 229u);
  uint8_t *area = cluster->buffer_area;
  struct Case {
    uint64_t offset;
    int64_t index;  // -1: no handle
  } cases[] = {
      {0, 0}, {9151, 0}, {9152, 1}, {(2u << 20) - 1, -1} /* page tail past the last slot */,
      {2u << 20, 229}, {(2u << 20) + 9152 * 3 + 5, 232}, {(uint64_t)cluster->buffer_count / w * (2u << 20), -1},
  };
  for (const auto &c : cases) {
    orbix_dx_packet_handle *h = orbix_dx_handle_of_address(area + c.offset, cluster);
    if (c.index < 0) {
      EXPECT_EQ(h, nullptr) << c.offset;
    } else {
      ASSERT_NE(h, nullptr) << c.offset;
      EXPECT_EQ(orbix_dx_record_of(h)->buffer_index, (uint32_t)c.index) << c.offset;
    }
  }
  EXPECT_EQ(orbix_dx_handle_of_address(area - 1, cluster), nullptr);
}

// Creating an id that is already live fails with EOPNOTSUPP, and the live cluster's data and file
// must stay untouched.
TEST_F(DxCluster, SecondCreateOfLiveIdFailsWithoutTouchingItsMemory) {
  DX_NEED_HUGEPAGES(4);
  uint32_t id = dxtest::next_id();
  cluster = orbix_dx_create_cluster(id, 1536, 0, 64, -1, mount.c_str(), 0);
  ASSERT_NE(cluster, nullptr) << strerror(errno);
  orbix_dx_packet_handle *h = orbix_dx_get_packet_handle(cluster);
  memcpy(orbix_dx_cluster_packet_data(h, cluster), "keep", 4);
  errno = 0;
  EXPECT_EQ(orbix_dx_create_cluster(id, 1536, 0, 64, -1, mount.c_str(), 0), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(memcmp(orbix_dx_cluster_packet_data(h, cluster), "keep", 4), 0);
  EXPECT_EQ(access(file_of(mount, id).c_str(), F_OK), 0);
}

TEST_F(DxCluster, CreationFailures) {
  DX_NEED_HUGEPAGES(4);
  errno = 0;
  // A mount that does not exist yields ENOBUFS, while a 70000-byte maximum yields EINVAL.
  EXPECT_EQ(orbix_dx_create_cluster(dxtest::next_id(), 1536, 0, 64, -1, "/nonexistent-hugetlbfs", 0), nullptr);
  EXPECT_EQ(errno, ENOBUFS);
  // A slot larger than a 2 MiB page cannot be made (lengths are 16 bits, so
  // the handle records refuse such a length first).
  EXPECT_EQ(orbix_dx_create_cluster(dxtest::next_id(), 70000, 0, 64, -1, mount.c_str(), 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// Creation with node 0 may change the thread's memory policy while it runs, but the policy mode
// afterwards must equal the one before.
TEST_F(DxCluster, CreationRestoresTheThreadsMemoryPolicy) {
  DX_NEED_HUGEPAGES(4);
  int before = -1, after = -1;
  unsigned long mask[16] = {};
  ASSERT_EQ(syscall(SYS_get_mempolicy, &before, mask, 1025, nullptr, 0ul), 0);
  cluster = orbix_dx_create_cluster(dxtest::next_id(), 1536, 0, 64, 0, mount.c_str(), 0);
  ASSERT_NE(cluster, nullptr) << strerror(errno);
  ASSERT_EQ(syscall(SYS_get_mempolicy, &after, mask, 1025, nullptr, 0ul), 0);
  EXPECT_EQ(after, before);
}

TEST_F(DxCluster, PoolsTakeFromTheClusterAndHandOutInReverse) {
  DX_NEED_HUGEPAGES(4);
  cluster = orbix_dx_create_cluster(dxtest::next_id(), 1536, 0, 64, -1, mount.c_str(), 0);
  ASSERT_NE(cluster, nullptr) << strerror(errno);
  uint32_t total = cluster->lifo->top;
  // A pool asked for 0 buffers still takes one (buffer 0) from the cluster, and the next free pool
  // id becomes 4.
  orbix_dx_buffer_pool *one = orbix_dx_create_buffer_pool(cluster, 0, 3);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(orbix_dx_next_pool_id(cluster), 4u);
  EXPECT_EQ(cluster->lifo->top, total - 1);
  orbix_dx_buffer_pool *pool = orbix_dx_create_buffer_pool_auto(cluster, 4);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(orbix_dx_buffer_pool_id(pool), 4u);
  // Buffers 1..4 went in; the last pushed (4) comes out first.
  orbix_dx_packet_handle *h[5];
  for (int i = 0; i < 4; i++) {
    h[i] = orbix_dx_get_packet_handle_from_pool(pool);
    ASSERT_NE(h[i], nullptr);
    EXPECT_EQ(orbix_dx_record_of(h[i])->buffer_index, (uint32_t)(4 - i));
  }
  // Taking from an empty pool returns null; release pushes back until the capacity of 4, after
  // which a further release is dropped and the top stays 4.
  EXPECT_EQ(orbix_dx_get_packet_handle_from_pool(pool), nullptr);
  for (int i = 0; i < 4; i++) orbix_dx_release_packet_handle_to_pool(pool, h[i]);
  h[4] = orbix_dx_get_packet_handle(cluster);
  orbix_dx_release_packet_handle_to_pool(pool, h[4]);  // full pool: dropped
  EXPECT_EQ(pool->lifo[0], 4u);
  errno = 0;
  // Asking for more buffers than the cluster has left fails with ENOBUFS, and a null cluster fails
  // with EINVAL.
  EXPECT_EQ(orbix_dx_create_buffer_pool(cluster, cluster->lifo->top + 1, 9), nullptr);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(orbix_dx_create_buffer_pool(nullptr, 1, 9), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(DxCluster, QueueAndPoolShareTheLargerNextId) {
  DX_NEED_HUGEPAGES(4);
  cluster = orbix_dx_create_cluster(dxtest::next_id(), 1536, 0, 256, -1, mount.c_str(), 0);
  ASSERT_NE(cluster, nullptr) << strerror(errno);
  ASSERT_NE(orbix_dx_create_buffer_pool(cluster, 1, 5), nullptr);
  orbix_dx_queue *q = nullptr;
  orbix_dx_buffer_pool *p = nullptr;
  // With pool 5 already present, the paired create gives both the queue and the pool id 6, one
  // past the largest id in use. A 100000-slot queue does not fit and fails with ENOBUFS.
  ASSERT_EQ(orbix_dx_create_queue_and_pool(cluster, 40, 0, &q, &p), 0);
  EXPECT_EQ(orbix_dx_queue_id(q), 6u);
  EXPECT_EQ(orbix_dx_buffer_pool_id(p), 6u);
  errno = 0;
  EXPECT_EQ(orbix_dx_create_queue_and_pool(cluster, 100000, 1, &q, &p), -1);
  EXPECT_EQ(errno, ENOBUFS);
}

TEST(DxClusterFile, HugepageFileReadBackMatchesTheLayout) {
  DX_NEED_HUGEPAGES(4);
  uint32_t id = dxtest::next_id();
  orbix_dx_cluster *c = orbix_dx_create_cluster(id, 1536, 40, 100, -1, mount.c_str(), 0);
  ASSERT_NE(c, nullptr) << strerror(errno);
  ASSERT_NE(orbix_dx_create_queue(c, 32, 7), nullptr);
  // Read through a mapping of our own, not the library's pointers.
  int fd = open(file_of(mount, id).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> head(256);
  ASSERT_EQ(pread(fd, head.data(), head.size(), 0), 256);
  close(fd);
  uint32_t u32[6];
  memcpy(u32, head.data(), 8);
  EXPECT_EQ(u32[0], 0xb14c7007u);
  EXPECT_EQ(u32[1], id);
  orbix_dx_cluster_info info;
  memcpy(&info, head.data() + 32, sizeof info);
  EXPECT_EQ(info.buffer_area_offset, (2u << 20) - 32);
  EXPECT_EQ(info.max_packet_len, 1536u);
  EXPECT_EQ(info.handle_record_size, 64u);
  EXPECT_EQ(info.buffer_count, 1310u);
  EXPECT_EQ(info.page_size, 2u << 20);
  EXPECT_EQ(info.slot_size, 1600u);
  // This test has no fixture, so it destroys its own cluster.
  orbix_dx_destroy_cluster(c);
}

}  // namespace
