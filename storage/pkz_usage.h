/* Storage usage lists and volume helpers. Part of pkz.h; include that.
 *
 * A storage_usage_list knows, per storage directory, the stored files oldest
 * first and the bytes they and their indexes take: writers append, the
 * deleter and the archiver pop the oldest. */
#ifndef PKZ_USAGE_H
#define PKZ_USAGE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STORAGE_USAGE_PATH_LEN 256

/* One stored file. Entries are carved from page-sized blocks and never given
 * back to the system; freed ones wait on the list's free entries. */
typedef struct storage_usage_entry {
    char path[STORAGE_USAGE_PATH_LEN];
    uint64_t pcap_bytes;
    uint64_t index_bytes; /* 0 without an index */
    int64_t epoch;        /* seconds of the file's first packet, from its name */
    struct storage_usage_entry *next;
} storage_usage_entry;

/* One per storage directory, owned by the program. Every operation takes the
 * write lock but storage_list_oldest_unlocked and storage_list_is_empty. */
typedef struct storage_usage_list {
    storage_usage_entry *free_entries;
    storage_usage_entry *tail; /* newest; circular, tail->next is the oldest; null when empty */
    uint64_t total_bytes;      /* pcap_bytes + index_bytes of all entries */
    int64_t oldest_epoch;      /* 0 when empty */
    int64_t newest_epoch;      /* largest ever appended */
    pthread_rwlock_t lock;
} storage_usage_list;

/* Empties the list (entries it held are forgotten) and initialises its lock. */
void storage_list_init(storage_usage_list *list);
/* A zeroed entry, or null (ENOMEM) when a new page cannot be had. */
storage_usage_entry *storage_list_new_entry(storage_usage_list *list);
void storage_list_free_entry(storage_usage_list *list, storage_usage_entry *entry);
void storage_list_append(storage_usage_list *list, storage_usage_entry *entry);
/* Removes and returns the oldest entry, null when empty. */
storage_usage_entry *storage_list_pop_oldest(storage_usage_list *list);
storage_usage_entry *storage_list_peek_oldest(storage_usage_list *list);
storage_usage_entry *storage_list_oldest_unlocked(storage_usage_list *list);
int storage_list_is_empty(storage_usage_list *list);

/* Sets entry->path, refusing (not cutting) a path that does not fit: 0 or
 * -1 with ENAMETOOLONG. */
int storage_entry_set_path(storage_usage_entry *entry, const char *path);

/* Appends the stored files a storage directory already holds, in the
 * "<sec>.<usec>" subdirectories, oldest first. 0, or -1 after a failure (the
 * files read before it stay on the list). */
int storage_scan_existing(storage_usage_list *list, const char *storage_dir);

/* The block device that holds path (that of its nearest existing parent),
 * written into buffer (512 bytes); buffer, or null. */
char *get_device_of_path(const char *path, char *buffer);
/* An identifier of the volume that holds path (64 bytes with the NUL): its
 * UUID, else the device name; buffer, or null. */
char *get_block_id(const char *path, char *buffer);
/* Total bytes of the volume that holds path, 0 when unknown; *available_bytes
 * gets the bytes free for unprivileged users (0 when unknown). */
uint64_t get_volume_size(const char *path, uint64_t *available_bytes);

#ifdef __cplusplus
}
#endif

#endif
