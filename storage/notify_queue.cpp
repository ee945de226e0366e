// File-ready notifications from the writer threads to the notifier, in the
// order the files were completed.
#include "pkz_notify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// A page of nodes, with the link to the previous page in its spare tail bytes
// (or in one node's place when the page size leaves none).
struct PageLayout {
  size_t page;
  size_t nodes;
  size_t link_offset;
};

// Nodes fill the page up to the last pointer-sized slot, which holds the link, so the link never
// overlaps a node.
PageLayout page_layout() {
  long sys = sysconf(_SC_PAGESIZE);
  size_t page = sys > 0 ? (size_t)sys : 4096;
  size_t nodes = (page - sizeof(void *)) / sizeof(file_notification);
  return {page, nodes, page - sizeof(void *)};
}

// Acquire pairs with the release stores in store_ends. A reader without the lock thus sees a
// published node's contents.
file_notification *load_tail(const notify_queue *q) {
  return __atomic_load_n(&q->tail, __ATOMIC_ACQUIRE);
}

// The node's contents are written before it is published here.
void store_ends(notify_queue *q, file_notification *oldest, file_notification *tail) {
  // oldest is published before tail.
  __atomic_store_n(&q->oldest, oldest, __ATOMIC_RELEASE);
  __atomic_store_n(&q->tail, tail, __ATOMIC_RELEASE);
}

// Every operation here that takes the lock takes it for writing, peek included.
struct WriteLock {
  explicit WriteLock(notify_queue *q) : q_(q) { pthread_rwlock_wrlock(&q_->lock); }
  ~WriteLock() { pthread_rwlock_unlock(&q_->lock); }
  notify_queue *q_;
};

}  // namespace

extern "C" {

int notify_queue_init(struct notify_queue *queue) {
  queue->free_nodes = nullptr;
  queue->blocks = nullptr;
  store_ends(queue, nullptr, nullptr);
  // A failed pthread_rwlock_init returns -1 with its error code in errno.
  int rc = pthread_rwlock_init(&queue->lock, nullptr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

// Frees each node page by following the links, newest page first. Nodes still queued or handed out
// go with their pages, so no other thread may use the queue now.
void notify_queue_destroy(struct notify_queue *queue) {
  const PageLayout layout = page_layout();
  void *page = queue->blocks;
  while (page) {
    void *previous;
    memcpy(&previous, (char *)page + layout.link_offset, sizeof previous);
    free(page);
    page = previous;
  }
  queue->blocks = nullptr;
  queue->free_nodes = nullptr;
  store_ends(queue, nullptr, nullptr);
  pthread_rwlock_destroy(&queue->lock);
}

// Takes a node from the free list, first allocating a page of nodes when the list is empty. Pages
// are freed only by destroy. Threading in reverse leaves the list starting at nodes[0]. The node
// comes back zeroed, next included.
struct file_notification *notify_queue_new_node(struct notify_queue *queue) {
  WriteLock lock(queue);
  if (!queue->free_nodes) {
    const PageLayout layout = page_layout();
    void *page = aligned_alloc(layout.page, layout.page);
    if (!page) {
      errno = ENOMEM;
      return nullptr;
    }
    memcpy((char *)page + layout.link_offset, &queue->blocks, sizeof queue->blocks);
    queue->blocks = page;
    auto *nodes = static_cast<file_notification *>(page);
    for (size_t i = layout.nodes; i-- > 0;) {
      nodes[i].next = queue->free_nodes;
      queue->free_nodes = &nodes[i];
    }
  }
  file_notification *node = queue->free_nodes;
  queue->free_nodes = node->next;
  memset(node, 0, sizeof *node);
  return node;
}

// A null node is ignored. The node must not still be in the queue.
void notify_queue_free_node(struct notify_queue *queue, struct file_notification *node) {
  if (!node)
    return;
  WriteLock lock(queue);
  node->next = queue->free_nodes;
  queue->free_nodes = node;
}

// The queue is a circular list kept by its tail, whose next is the oldest node. Pushing B after a
// lone A (A->next = A) links B->next = A and A->next = B. That leaves oldest A and tail B; an
// empty queue gets a node linked to itself.
void notify_queue_push(struct notify_queue *queue, struct file_notification *node) {
  WriteLock lock(queue);
  file_notification *tail = queue->tail;
  if (tail) {
    node->next = tail->next;
    tail->next = node;
  } else {
    node->next = node;
  }
  store_ends(queue, node->next, node);
}

// Unlinks the oldest node and clears its next; the caller then owns it and returns it with
// notify_queue_free_node. Popping the last node empties both ends.
struct file_notification *notify_queue_pop(struct notify_queue *queue) {
  WriteLock lock(queue);
  file_notification *tail = queue->tail;
  if (!tail)
    return nullptr;
  file_notification *oldest = tail->next;
  if (oldest == tail) {
    store_ends(queue, nullptr, nullptr);
  } else {
    tail->next = oldest->next;
    store_ends(queue, tail->next, tail);
  }
  oldest->next = nullptr;
  return oldest;
}

struct file_notification *notify_queue_peek(struct notify_queue *queue) {
  WriteLock lock(queue);
  file_notification *tail = queue->tail;
  return tail ? tail->next : nullptr;
}

struct file_notification *notify_queue_peek_unlocked(struct notify_queue *queue) {
  // Reads the oldest node last published, without the lock.
  return __atomic_load_n(&queue->oldest, __ATOMIC_ACQUIRE);
}

// Reads the tail without the lock.
int notify_queue_is_empty(struct notify_queue *queue) { return load_tail(queue) == nullptr; }

}  // extern "C"
