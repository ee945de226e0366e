/* Per-storage queue of file-ready notifications. Part of pkz.h; include that. */
#ifndef PKZ_NOTIFY_H
#define PKZ_NOTIFY_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FILE_NOTIFICATION_PATH_SIZE 256

/* One pending notification. Nodes come from page-sized blocks owned by their
 * queue and go back to its free list, never to the system before
 * notify_queue_destroy. */
struct file_notification {
  char path[FILE_NOTIFICATION_PATH_SIZE];
  uint64_t file_id;
  struct file_notification *next;
};

/* Circular list of pending notifications: tail is the newest and tail->next
 * the oldest; null when empty. Writers push and the notifier pops, both under
 * the write lock. tail and oldest (a copy of tail->next) are published with
 * release and read with acquire, so notify_queue_is_empty and
 * notify_queue_peek_unlocked may look without the lock; touch the fields only
 * through these functions. */
struct notify_queue {
  struct file_notification *free_nodes;
  struct file_notification *tail;
  struct file_notification *oldest;
  void *blocks; /* the pages nodes were carved from */
  pthread_rwlock_t lock;
};

/* Empties the queue and initialises its lock: 0, or negative with errno. */
int notify_queue_init(struct notify_queue *queue);
/* Releases the lock and every page; every node of the queue becomes invalid. */
void notify_queue_destroy(struct notify_queue *queue);
/* A zeroed node from the free list, which grows by one page when empty; null
 * with errno ENOMEM when no page can be had. */
struct file_notification *notify_queue_new_node(struct notify_queue *queue);
void notify_queue_free_node(struct notify_queue *queue, struct file_notification *node);
/* Appends node as the newest. */
void notify_queue_push(struct notify_queue *queue, struct file_notification *node);
/* Removes and returns the oldest; null when empty. */
struct file_notification *notify_queue_pop(struct notify_queue *queue);
/* The oldest without removing it; null when empty. The unlocked form is only
 * safe for the queue's single consumer (no one else pops under it). */
struct file_notification *notify_queue_peek(struct notify_queue *queue);
struct file_notification *notify_queue_peek_unlocked(struct notify_queue *queue);
int notify_queue_is_empty(struct notify_queue *queue);

#ifdef __cplusplus
}
#endif

#endif
