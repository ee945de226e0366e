// Notification queue: order, node pages, and writers racing one notifier.
#include "pkz.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Holds one queue per test, with init checked on construction and destroy run at scope exit. node
// takes a node from the queue's allocator and sets its path (cut to the buffer size) and id.
struct Queue {
  Queue() { EXPECT_EQ(notify_queue_init(&q), 0); }
  ~Queue() { notify_queue_destroy(&q); }
  file_notification *node(const char *path, uint64_t id) {
    file_notification *n = notify_queue_new_node(&q);
    snprintf(n->path, sizeof n->path, "%s", path);
    n->file_id = id;
    return n;
  }
  notify_queue q;
};

// push appends, and peek and pop return the oldest node; all three lookups give nullptr on an
// empty queue. pop clears the returned node's next link.
TEST(NotifyQueue, OldestFirst) {
  Queue qu;
  notify_queue *q = &qu.q;
  EXPECT_TRUE(notify_queue_is_empty(q));
  EXPECT_EQ(notify_queue_pop(q), nullptr);
  EXPECT_EQ(notify_queue_peek(q), nullptr);
  EXPECT_EQ(notify_queue_peek_unlocked(q), nullptr);

  file_notification *a = qu.node("/data/a.pcap", 1);
  file_notification *b = qu.node("/data/b.pcap", 2);
  notify_queue_push(q, a);
  EXPECT_EQ(notify_queue_peek(q), a);
  notify_queue_push(q, b);
  EXPECT_FALSE(notify_queue_is_empty(q));
  EXPECT_EQ(notify_queue_peek(q), a);
  EXPECT_EQ(notify_queue_peek_unlocked(q), a);
  EXPECT_EQ(notify_queue_pop(q), a);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(notify_queue_peek_unlocked(q), b);
  file_notification *c = qu.node("/data/c.pcap", 3);
  notify_queue_push(q, c);
  EXPECT_EQ(notify_queue_pop(q), b);
  EXPECT_EQ(notify_queue_pop(q), c);
  EXPECT_EQ(notify_queue_pop(q), nullptr);
  EXPECT_TRUE(notify_queue_is_empty(q));
  EXPECT_STREQ(c->path, "/data/c.pcap");
}

TEST(NotifyQueue, NodesComeFromPagesAndAreReusedZeroed) {
  Queue qu;
  notify_queue *q = &qu.q;
  const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  // Nodes that fit one page after a pointer-sized header, as the test expects the allocator to lay
  // them out; node per_page must therefore start a new page.
  const size_t per_page = (page - sizeof(void *)) / sizeof(file_notification);
  ASSERT_GT(per_page, 1u);

  std::vector<file_notification *> nodes;
  for (size_t i = 0; i < per_page + 1; i++)
    nodes.push_back(notify_queue_new_node(q));
  const uintptr_t first_page = (uintptr_t)nodes[0] & ~(page - 1);
  for (size_t i = 0; i < per_page; i++)
    EXPECT_EQ((uintptr_t)nodes[i] & ~(page - 1), first_page) << "node " << i;
  EXPECT_NE((uintptr_t)nodes[per_page] & ~(page - 1), first_page);

  // A freed node comes back cleared.
  snprintf(nodes[3]->path, sizeof nodes[3]->path, "/old");
  nodes[3]->file_id = 99;
  // The next allocation hands the freed node back with its path and id zeroed.
  notify_queue_free_node(q, nodes[3]);
  file_notification *again = notify_queue_new_node(q);
  EXPECT_EQ(again, nodes[3]);
  EXPECT_EQ(again->path[0], '\0');
  EXPECT_EQ(again->file_id, 0u);
}

TEST(NotifyQueue, WritersAndOneNotifier) {
  Queue qu;
  notify_queue *q = &qu.q;
  // Four writers push 3000 nodes each while this thread is the only consumer. file_id holds the
  // writer in its high 32 bits and the index in its low 32, so each path can be rebuilt and order
  // checked per writer. Writers interleave, but each writer's nodes must arrive in push order.
  constexpr int kWriters = 4, kFiles = 3000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kFiles; i++) {
        file_notification *n = notify_queue_new_node(q);
        ASSERT_NE(n, nullptr);
        n->file_id = (uint64_t)w << 32 | (uint64_t)i;
        snprintf(n->path, sizeof n->path, "/store/%d/%d.pcap", w, i);
        notify_queue_push(q, n);
      }
    });
  std::vector<int> next(kWriters, 0);
  int received = 0;
  while (received < kWriters * kFiles) {
    // The notifier looks without the lock, then takes what it saw.
    if (notify_queue_is_empty(q))
      continue;
    // With a single consumer, no one else can take the head seen without the lock, so pop must
    // return that node.
    file_notification *seen = notify_queue_peek_unlocked(q);
    ASSERT_NE(seen, nullptr);
    char expect[64];
    snprintf(expect, sizeof expect, "/store/%d/%d.pcap", (int)(seen->file_id >> 32),
             (int)(seen->file_id & 0xffffffff));
    ASSERT_STREQ(seen->path, expect);
    file_notification *n = notify_queue_pop(q);
    ASSERT_EQ(n, seen);
    int w = (int)(n->file_id >> 32), i = (int)(n->file_id & 0xffffffff);
    ASSERT_EQ(i, next[w]) << "writer " << w << " out of order";
    next[w]++;
    received++;
    // Nodes return to the allocator while writers are still allocating from it.
    notify_queue_free_node(q, n);
  }
  for (auto &t : writers)
    t.join();
  EXPECT_TRUE(notify_queue_is_empty(q));
}

}  // namespace
