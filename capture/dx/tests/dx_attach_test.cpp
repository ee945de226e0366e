// Attach by cluster id: shared records, the referee's locks, a consumer that
// starts empty, and memory that is checked before it is used.
#include <sys/stat.h>

#include "dx_test_util.h"

namespace {

class DxAttach : public ::testing::Test {
 protected:
  // ASSERT_ macros in this void helper return only from make(), not from the test, so a failed
  // step leaves the later members null.
  void make() {
    mount = dxtest::hugepage_mount();
    dxtest::private_run_dir();
    orbix_dx_set_hugepage_mountpoint(mount.c_str());
    id = dxtest::next_id();
    // Queue 3 and pool 3 share the id that the attach calls below name as (id, 3, role); the pool
    // holds 8 buffers taken from the cluster.
    cluster = orbix_dx_create_cluster(id, 1536, 16, 256, -1, mount.c_str(), 0);
    ASSERT_NE(cluster, nullptr) << "cluster: " << strerror(errno);
    queue = orbix_dx_create_queue(cluster, 64, 3);
    ASSERT_NE(queue, nullptr) << "queue: " << strerror(errno);
    pool = orbix_dx_create_buffer_pool(cluster, 8, 3);
    ASSERT_NE(pool, nullptr) << "pool: " << strerror(errno);
  }
  void TearDown() override { orbix_dx_destroy_cluster(cluster); }
  std::string mount;
  uint32_t id = 0;
  orbix_dx_cluster *cluster = nullptr;
  orbix_dx_queue *queue = nullptr;
  orbix_dx_buffer_pool *pool = nullptr;
};

#define NEED_CLUSTER() DX_NEED_FIXTURE(dxtest::cluster_pages(256))

// Attaching an id already attached hands back the same record with refs raised; each detach lowers
// refs, and the record is gone once refs reaches zero.
TEST_F(DxAttach, SameIdTwiceSharesOneRecord) {
  NEED_CLUSTER();
  orbix_dx_attached_cluster *a = orbix_dx_ipc_attach_cluster(id);
  ASSERT_NE(a, nullptr) << strerror(errno);
  EXPECT_EQ(orbix_dx_ipc_attach_cluster(id), a);
  EXPECT_EQ(a->refs, 2u);
  EXPECT_EQ(a->buffer_count, cluster->buffer_count);
  EXPECT_EQ(a->handle_record_size, 64u);
  orbix_dx_ipc_detach_cluster(id);
  EXPECT_EQ(orbix_dx_ipc_find_cluster(id), a);
  EXPECT_EQ(a->refs, 1u);
  orbix_dx_ipc_detach_cluster(id);
  EXPECT_EQ(orbix_dx_ipc_find_cluster(id), nullptr);
}

// An attach by an unknown id must fail with errno set and leave no orbix_dx_<id> file behind in
// the mount; an unknown queue id on a live cluster fails too.
TEST_F(DxAttach, MissingClusterIsNotCreated) {
  NEED_CLUSTER();
  uint32_t other = dxtest::next_id();
  errno = 0;
  EXPECT_EQ(orbix_dx_ipc_attach_cluster(other), nullptr);
  EXPECT_NE(errno, 0);
  struct stat st;
  EXPECT_NE(stat((mount + "/orbix_dx_" + std::to_string(other)).c_str(), &st), 0);
  EXPECT_EQ(orbix_dx_ipc_attach_queue(id, 99, 0), nullptr);  // no such queue
}

// The five packets sent before the consumer attaches are never seen by it: it starts at the
// producer's current position. The later packet is written through the creator's mapping and read
// through the consumer's, so data and the seconds field must match across both.
TEST_F(DxAttach, ConsumerStartsEmptyAndSeesLaterPackets) {
  NEED_CLUSTER();
  orbix_dx_packet_handle *h = orbix_dx_get_packet_handle(cluster);
  for (int i = 0; i < 5; i++) {
    h->len = 60;
    orbix_dx_send_packet(queue, &h, 1);
  }
  orbix_dx_queue *c = orbix_dx_ipc_attach_queue(id, 3, 0);
  ASSERT_NE(c, nullptr) << strerror(errno);
  orbix_dx_buffer_pool *p = orbix_dx_ipc_attach_buffer_pool(id, 3);
  ASSERT_NE(p, nullptr) << strerror(errno);
  orbix_dx_packet_handle *r = orbix_dx_get_packet_handle_from_pool(p);
  EXPECT_EQ(orbix_dx_queue_is_empty(c), 1);
  EXPECT_EQ(orbix_dx_recv_packet(c, &r, 0), 0);
  memcpy(orbix_dx_cluster_packet_data(h, cluster), "late", 4);
  h->len = 4;
  h->seconds = 7;
  orbix_dx_send_packet(queue, &h, 1);
  ASSERT_EQ(orbix_dx_recv_packet(c, &r, 0), 1);
  EXPECT_EQ(memcmp(orbix_dx_packet_data(r, c), "late", 4), 0);
  EXPECT_EQ(r->seconds, 7u);
  orbix_dx_queue_stats st;
  orbix_dx_stats(c, &st);
  EXPECT_EQ(st.received, 1u);
  orbix_dx_release_packet_handle_to_pool(p, r);
  orbix_dx_ipc_detach_buffer_pool(p);
  orbix_dx_ipc_detach_queue(c);
  // The attached queue and pool held the only references, so detaching both removes the record.
  EXPECT_EQ(orbix_dx_ipc_find_cluster(id), nullptr);
}

// Role 0 is the consumer and role 1 the producer of queue 3; each role admits one holder.
TEST_F(DxAttach, OneConsumerOneProducerAndLockStates) {
  NEED_CLUSTER();
  EXPECT_EQ(orbix_dx_ipc_queue_lock_state(id, 3, 0), 0);
  orbix_dx_queue *c = orbix_dx_ipc_attach_queue(id, 3, 0);
  ASSERT_NE(c, nullptr) << strerror(errno);
  orbix_dx_attached_cluster *a = orbix_dx_ipc_find_cluster(id);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->refs, 1u);
  errno = 0;
  // A refused second consumer fails with EBUSY and must not leave refs raised.
  EXPECT_EQ(orbix_dx_ipc_attach_queue(id, 3, 0), nullptr);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(a->refs, 1u);
  // Querying a lock state by id does not attach, so refs stays 1.
  EXPECT_EQ(orbix_dx_ipc_queue_lock_state(id, 3, 0), 1);
  EXPECT_EQ(orbix_dx_ipc_queue_lock_state(id, 3, 1), 0);
  EXPECT_EQ(a->refs, 1u);
  EXPECT_EQ(orbix_dx_queue_lock_state(queue, 0), 1);  // the creator asks over its own socket
  EXPECT_EQ(orbix_dx_cluster_queue_lock_state(cluster, 3, 1), 0);
  EXPECT_EQ(orbix_dx_queue_lock_state(c, 0), -1);
  orbix_dx_queue *p = orbix_dx_ipc_attach_queue(id, 3, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(orbix_dx_cluster_queue_lock_state(cluster, 3, 1), 1);
  orbix_dx_ipc_detach_queue(c);
  EXPECT_EQ(orbix_dx_queue_lock_state(queue, 0), 0);
  orbix_dx_ipc_detach_queue(p);
  // The pool has one user at a time too.
  orbix_dx_buffer_pool *p1 = orbix_dx_ipc_attach_buffer_pool(id, 3);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(orbix_dx_ipc_attach_buffer_pool(id, 3), nullptr);
  orbix_dx_ipc_detach_buffer_pool(p1);
}

// Attach checks the geometry stored in shared memory before mapping by it: a pool capacity or
// queue slot count larger than the segment is refused with ENOBUFS, and no record is left. The
// fields are put back afterwards so TearDown destroys a consistent cluster.
TEST_F(DxAttach, ForgedPoolAndQueueGeometryAreRefused) {
  NEED_CLUSTER();
  pool->lifo[1] = 1000000;  // capacity beyond its segment
  errno = 0;
  EXPECT_EQ(orbix_dx_ipc_attach_buffer_pool(id, 3), nullptr);
  EXPECT_EQ(errno, ENOBUFS);
  pool->lifo[1] = 8;
  auto *cb = (orbix_dx_queue_control *)queue->priv;
  cb->slots = 1u << 20;
  cb->mask = cb->slots - 1;
  EXPECT_EQ(orbix_dx_ipc_attach_queue(id, 3, 0), nullptr);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(orbix_dx_ipc_find_cluster(id), nullptr);
  cb->slots = 64;
  cb->mask = 63;
}

// The pool's array is laid out as lifo[0] top, lifo[1] capacity, then entries from lifo[2]. With
// top forged to 99, the take clamps it to the capacity 8, drops the bad entry 7 and takes entry 6,
// leaving top at 6.
TEST_F(DxAttach, AttachedPoolDropsIndexesThatNameNoBuffer) {
  NEED_CLUSTER();
  orbix_dx_buffer_pool *p = orbix_dx_ipc_attach_buffer_pool(id, 3);
  ASSERT_NE(p, nullptr);
  p->lifo[2 + 7] = 1u << 30;  // the top entry
  p->lifo[0] = 99;            // top beyond capacity
  orbix_dx_packet_handle *h = orbix_dx_get_packet_handle_from_pool(p);
  ASSERT_NE(h, nullptr);
  EXPECT_LT(orbix_dx_record_of(h)->buffer_index, cluster->buffer_count);
  EXPECT_EQ(p->lifo[0], 6u);
  orbix_dx_ipc_detach_buffer_pool(p);
}

}  // namespace
