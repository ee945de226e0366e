/* Who a store is: the identity a storage directory writes down at creation.
 * Part of pkz.h; include that.
 *
 * <store>/.stovik.store, written by the recorder, names a random identity
 * of the store, the path where it was made and the device and inode of that
 * directory, the identity it was copied from (when it is a copy), and the
 * timelines (their roots' device and inode) it links its files into. A
 * directory whose device and inode are those it names is that store in
 * place ("intact"); one that holds the file with other numbers is a copy or
 * a move of it. A link of a timeline that leads into an intact store which
 * links into that timeline is that store's unless the store's own file
 * there names another link back. The list of timelines is kept whole up to
 * PKZ_STORE_TIMELINES; a store that linked into more keeps the newest
 * PKZ_STORE_TIMELINES and says so ("more timelines"; "timeline 0 0", which
 * a development build wrote instead, is read as the same), and is then
 * taken to link into every timeline: no answer rests on a timeline the
 * list gave up.
 *
 * The file is data from whoever may write the store: it is read only as a
 * regular file reached without following a link, at most
 * PKZ_STORE_ID_MAX bytes, and anything it does not say in its form makes
 * it damaged. */
#ifndef PKZ_STORE_H
#define PKZ_STORE_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PKZ_STORE_ID_FILE ".stovik.store"
#define PKZ_STORE_ID_MAX 8192
/* Hex digits of an identity. */
#define PKZ_STORE_ID_LEN 32
/* Most timelines a store names; beyond, the oldest gives way to a new one
 * and the list says it is no longer whole (more_timelines). */
#define PKZ_STORE_TIMELINES 32

typedef struct pkz_store_identity {
    char id[PKZ_STORE_ID_LEN + 1];
    char from[PKZ_STORE_ID_LEN + 1]; /* "" unless a copy */
    char made[PATH_MAX];             /* absolute */
    uint64_t dev, ino;
    uint32_t timelines;
    uint64_t timeline_dev[PKZ_STORE_TIMELINES], timeline_ino[PKZ_STORE_TIMELINES];
    uint8_t more_timelines; /* it linked into timelines the list no longer names */
} pkz_store_identity;

/* Parses the text of an identity file: 0, or -1 with EINVAL. */
int pkz_store_identity_parse(const char *text, size_t len, pkz_store_identity *out);

/* Reads the identity file of the store held open as dirfd: 0; -1 with
 * ENOENT (none), EINVAL (damaged: not in its form, too long, no regular
 * file) or the error of the read. */
int pkz_store_identity_read(int dirfd, pkz_store_identity *out);

/* The same, read only where the file is owner's own: a regular file of
 * one name (no second link to it) that belongs to owner; another user's
 * file, or a second name of a file, is no answer: -1 with EPERM. What
 * anyone who may write the store's directory can put there is never taken
 * for the store's record by a recorder that runs as another user. */
int pkz_store_identity_read_owned(int dirfd, uid_t owner, pkz_store_identity *out);

/* Replaces the identity file of the store held open as dirfd: a temporary
 * name (whatever lies there is removed first), created with mode, written,
 * synced and renamed over the file, the directory synced. 0 or -1 (errno). */
int pkz_store_identity_write(int dirfd, const pkz_store_identity *id, mode_t mode);

/* A fresh random identity into out (PKZ_STORE_ID_LEN + 1 bytes): 0 or -1. */
int pkz_store_identity_new(char *out);

/* Whether the directory held open as dirfd is the store its identity file
 * names (its device and inode), and that store links into the timeline
 * whose root is held open as timeline_fd: 1 it does (or may: its list is no
 * longer whole), 0 an intact store that does not, -1 neither known (no
 * identity file, a damaged one, or one of a copy or a move: judged as
 * stores of earlier releases are). */
int pkz_store_links_into(int dirfd, int timeline_fd);

#ifdef __cplusplus
}
#endif

#endif
