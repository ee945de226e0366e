/* Extraction handles: one file, one timeline, merged timelines. Part of pkz.h; include that.
 *
 * Three handles return stored packets one at a time, in time order,
 * filtered by a filter tree, a hash filter and a compiled BPF program:
 *  - a single-file extraction reads one pcap or pkz file with its index;
 *  - a timeline extraction walks one timeline over [begin_ns, end_ns];
 *  - a merged extraction walks 1 to 16 timelines and returns their packets in
 *    one time order (equal times: the lower timeline first).
 * A packet comes back as a pointer to its 16-byte pcap record header (in the
 * file's byte order) and one to its bytes; both stay valid until the next
 * call on the same handle. Trees, hash filters and BPF programs stay the
 * caller's and must outlive the handle. A handle belongs to one thread.
 *
 * A tree that indexes cannot answer at all (pkz_classify_filter gives 0) is
 * not matched against digests: the BPF program of the same text tests every
 * packet instead, and without a program the open fails with EINVAL. Set
 * tree->index_usable to the class so that trees also skip files by their
 * bitmaps. Packets the digests leave undecided go to the BPF program.
 *
 * Give the filter text with the *_set_bpf_text calls (before the first
 * packet) and the handle compiles it for stored files of other link types
 * than Ethernet (which no index describes), and lets the BPF program see
 * Ethernet frames as the index does (pkz_strip_tags), unless the text names
 * tags (vlan, mpls, pppoes, pppoed, geneve): then every packet is judged as
 * stored, as tcpdump does.
 *
 * Damage never ends an extraction: a stored file or index that cannot be
 * read whole gives the packets that could be read, and the *_damage calls
 * count such files (with the first as "<path>: <what>"). A file of a
 * timeline that is linked after later files were read (a timeline being
 * written) counts too: it cannot be returned in time order. */
#ifndef PKZ_EXTRACT_H
#define PKZ_EXTRACT_H

#include <stdint.h>

#include "pkz_hash_filter.h"
#include "tressel.h"

#ifdef __cplusplus
extern "C" {
#endif

struct bpf_program;

#define PKZ_EXTRACT_MAX_TIMELINES 16

typedef struct pkz_file_extraction pkz_file_extraction;
typedef struct pkz_timeline_extraction pkz_timeline_extraction;
typedef struct pkz_timelines_extraction pkz_timelines_extraction;

/* Opens one stored file. A tree or hash filter needs index_path: the index
 * is read at once and the open fails when it is missing, damaged, belongs to
 * another file or its bitmaps exclude the filter. Without tree and hash
 * filter a BPF program tests every packet. Null with errno: EINVAL (a filter
 * without an index path), ENOMEM, or the error of the check, index read or
 * open (errno 0 when the bitmaps exclude the filter). */
pkz_file_extraction *pkz_extract_open_file(const char *pcap_path, const char *index_path,
                                           tressel_tree *tree, const struct bpf_program *bpf,
                                           int verify, const hash_filter *hash);
/* After pkz_extract_open_file failed on this thread because the stored file
 * is not what it claims (a damaged pkz header or chunk table, no packet, an
 * unknown pcap magic or version): "<path>: <what is wrong>". Null when the
 * failure was another (errno tells it). */
const char *pkz_extract_open_failure(void);
/* Compiles text for stored files of other link types, and decides how BPF
 * sees Ethernet frames (above). The text is copied. */
void pkz_extract_file_set_bpf_text(pkz_file_extraction *x, const char *text);
/* Files and indexes that could not be read whole so far (0 when none), and
 * the first as "<path>: <what>" in *first (may be null; valid until the
 * handle is closed). */
int pkz_extract_file_damage(const pkz_file_extraction *x, const char **first);
/* The file's 24-byte pcap global header. */
const uint8_t *pkz_extract_file_header(const pkz_file_extraction *x);
/* Captured length of the next packet, 0 at the end. */
int pkz_extract_file_next(pkz_file_extraction *x, const uint8_t **record, const uint8_t **data);
/* Prints the statistics line and releases everything. */
void pkz_extract_close_file(pkz_file_extraction *x);

/* Opens one timeline over [begin_ns, end_ns]. Null with errno: the access
 * error when the root cannot be read, EINVAL, ENAMETOOLONG, ENOMEM. */
pkz_timeline_extraction *pkz_extract_open_timeline(const char *root, uint64_t begin_ns,
                                                   uint64_t end_ns, tressel_tree *tree,
                                                   const struct bpf_program *bpf, int verify,
                                                   const hash_filter *hash);
void pkz_extract_timeline_set_bpf_text(pkz_timeline_extraction *x, const char *text);
int pkz_extract_timeline_damage(const pkz_timeline_extraction *x, const char **first);
/* The pcap global header of the file that gave the last packet; null when
 * none did or the timeline has ended. */
const uint8_t *pkz_extract_timeline_header(const pkz_timeline_extraction *x);
/* Captured length of the next packet (its time in *time_ns), 0 at the end. */
int pkz_extract_timeline_next(pkz_timeline_extraction *x, const uint8_t **record,
                              const uint8_t **data, uint64_t *time_ns);
void pkz_extract_close_timeline(pkz_timeline_extraction *x);

/* Opens count (1..16) timelines as one time-ordered stream. Null with errno:
 * EINVAL for a count outside 1..16, ENOMEM, or the error of the timeline
 * that failed to open (then none stays open). */
pkz_timelines_extraction *pkz_extract_open_timelines(const char *const *roots, int count,
                                                     uint64_t begin_ns, uint64_t end_ns,
                                                     tressel_tree *tree,
                                                     const struct bpf_program *bpf, int verify,
                                                     const hash_filter *hash);
void pkz_extract_timelines_set_bpf_text(pkz_timelines_extraction *x, const char *text);
/* The sum over the timelines; *first is the first damage of the lowest one. */
int pkz_extract_timelines_damage(const pkz_timelines_extraction *x, const char **first);
/* The pcap global header of the file that gave the last packet; null before
 * the first packet. */
const uint8_t *pkz_extract_timelines_header(const pkz_timelines_extraction *x);
/* Captured length of the next packet in time order, 0 once every timeline is
 * exhausted. */
int pkz_extract_timelines_next(pkz_timelines_extraction *x, const uint8_t **record,
                               const uint8_t **data, uint64_t *time_ns);
void pkz_extract_close_timelines(pkz_timelines_extraction *x);
/* Called on the handle's thread before a walk reads a stored file or an
 * index that is a regular file, with its path and its device and inode (as
 * stat gives them): the walk reads on past the end of the range wherever a
 * clock may have stepped back, so the caller cannot list beforehand what it
 * reads. Set before the first packet; null to clear. */
typedef void (*pkz_extract_read_hook)(void *ctx, const char *path, uint64_t dev, uint64_t ino);
void pkz_extract_timeline_set_read_hook(pkz_timeline_extraction *x, pkz_extract_read_hook hook, void *ctx);
void pkz_extract_timelines_set_read_hook(pkz_timelines_extraction *x, pkz_extract_read_hook hook, void *ctx);

/* Non-zero when a filter text names a tag: vlan, mpls, pppoes, pppoed, or
 * geneve, which moves libpcap's offsets as the first three do. */
int pkz_filter_text_names_tags(const char *text);

#ifdef __cplusplus
}
#endif

#endif
