/* Stored-file reader: pcap and pkz files read back by offset. Part of pkz.h; include that.
 *
 * Reads one stored file (plain pcap or pkz) and hands out, one at a time, the
 * packets that lie in a time interval and pass an extraction's filters. With
 * a loaded index it walks the digests in lock step with the records and only
 * touches the bytes of packets the digests keep; a BPF program decides where
 * the digests cannot. A stored file belongs to one extraction handle and one
 * thread. */
#ifndef PKZ_READER_H
#define PKZ_READER_H

#include <stdint.h>
#include <time.h>

#include "pkz_file.h"
#include "pkz_index_reader.h"
#include "tressel.h"

#ifdef __cplusplus
extern "C" {
#endif

struct bpf_program;

#define PKZ_READER_PATH_MAX 4096

/* Zero it, set the path with pkz_file_set_path, then check, open, read,
 * close. */
typedef struct pkz_stored_file {
    char path[PKZ_READER_PATH_MAX]; /* for a timeline entry, the link */
    uint8_t compressed;             /* the path ends in ".pkz" */
    uint8_t byte_swapped;           /* from the pcap magic */
    uint8_t nanosecond;             /* from the pcap magic */
    uint8_t is_open;
    int64_t pcap_length;            /* file size, or the source pcap length of a pkz */
    int fd;
    const uint8_t *map;             /* unused: plain pcaps are read through window */
    pkz_stream *stream;             /* pkz: random-access stream */
    uint8_t pcap_header[24];        /* the pcap global header, as stored */
    uint32_t linktype;              /* from the global header */
    uint64_t offset;                /* next record, counted in the pcap */
    uint64_t verified_offset;       /* end of the last record read whole */
    uint8_t index_trusted;          /* cleared when a record disagrees with its digest */
    /* Plain pcap: bytes read ahead of the walk, the file offset of
     * window[0] and how many it holds; window is window_buf (owned) or a
     * run of preread. read_span is set by the walk before a read: the bytes
     * from offset worth one read (0: a whole window). */
    const uint8_t *window;
    uint64_t window_start;
    uint32_t window_len;
    uint32_t read_span;
    uint8_t *window_buf;
    /* Plain pcap: runs of records read ahead by another thread (borrowed,
     * set after the open, valid until the close): preread_runs holds
     * preread_count triples {file offset, length, offset in preread}, in
     * file order; preread_pos is the first run not yet passed. */
    const uint8_t *preread;
    const uint64_t *preread_runs;
    uint64_t preread_count;
    uint64_t preread_pos;
    int read_errno;                 /* of the last failed read, 0 if none */
    /* Why the file (or its index) could not be read whole: empty while it
     * could. Set at the first damage met, cleared by pkz_file_open; after a
     * failed check or open, why it failed when the file is not what it
     * should be (empty for a system error, which errno tells). */
    char damage[256];
    /* The times the file states for its first and last packet
     * (pkz_file_state_range), in nanoseconds; range_set 0 when it states
     * none. pkz_file_next_match leaves out a record stamped more than
     * PKZ_RANGE_SLACK_NS outside them and counts it here: such a time is
     * damage, and the record cannot be placed in time. */
    uint64_t range_first_ns, range_last_ns;
    uint8_t range_set;
    uint64_t out_of_range;          /* records left out so far */
    uint64_t out_of_range_offset;   /* the first of them */
    uint64_t out_of_range_ns;
    /* Records left out for a time fraction of a second or more, and the
     * first of them; damage_is_bad_time when damage names that first one. */
    uint64_t bad_time_records;
    uint64_t bad_time_offset;
    uint8_t damage_is_bad_time;
    /* Without an index: records up to this offset were found in step
     * (their lengths lead from header to header). */
    uint64_t in_step_to;
    /* Without digest times: the time of the last record read (0 before
     * the first), and whether the file is known not to be in time order (a
     * record before its predecessor, or set by a caller after the open to
     * read the file whole): then a record past the interval is not its
     * end. */
    uint64_t previous_ns;
    uint8_t out_of_order;
    /* The most a record lies before one ahead of it, as the file's writer
     * noted it (pkz_stored_stepback; read by pkz_file_open), when
     * stepback_known: a record past the interval's end by more ends the
     * file read without an index, whatever it states or the caller set
     * (an index in use decides instead). */
    uint8_t stepback_known;
    uint64_t stepback_ns;
    uint8_t *scratch;               /* tag-stripped copies for BPF; owned */
    uint32_t scratch_cap;
    /* Statistics. */
    struct timespec open_time;
    uint64_t digests_inspected;
    uint64_t packets_extracted;
    uint64_t bytes_extracted;       /* record headers included */
} pkz_stored_file;

/* Filters of one extraction. tree and hash are borrowed from the caller;
 * bpf is a compiled libpcap program, also borrowed. verify runs the BPF
 * program on every packet the index lets through; bpf_only uses no index and
 * tests every packet with the program. */
typedef struct pkz_filter_set {
    tressel_tree *tree;
    const hash_filter *hash;
    const struct bpf_program *bpf;
    uint8_t verify;
    uint8_t bpf_only;
    /* The BPF program sees Ethernet frames as the index does, without the
     * headers pkz_strip_tags takes out, so that every packet is judged the
     * same way whether digests or BPF decide it. */
    uint8_t strip_tags;
} pkz_filter_set;

/* One packet handed out: record points to the 16-byte pcap record header
 * (seconds, fraction, captured length, wire length, in the file's byte
 * order) and data to the packet bytes; both stay valid until the next call
 * on the stored file. */
typedef struct pkz_packet_ref {
    uint64_t timestamp_ns;
    const uint8_t *record;
    const uint8_t *data;
    uint32_t caplen;
} pkz_packet_ref;

/* A link type as files store it (LINKTYPE value): libpcap's DLT value for
 * it, and its name ("EN10MB", "LINUX_SLL", ...; "unknown" when none). */
int pkz_linktype_dlt(uint32_t linktype);
const char *pkz_linktype_name(uint32_t linktype);

/* Names the file; 0, or -1 with ENAMETOOLONG (nothing cut). */
int pkz_file_set_path(pkz_stored_file *file, const char *path);

/* The file exists, has a known extension and holds packets: fills
 * compressed, pcap_length, the pcap global header and linktype (0 for an
 * unknown magic). 0, or -1 with errno (ENOENT or another open error, EINVAL,
 * ESPIPE, ENODATA). */
int pkz_file_check(pkz_stored_file *file);

/* Opens and maps (pcap) or opens a random-access stream (pkz); reads the
 * global header and takes byte order and time unit from its magic. 0, or a
 * negative code with errno: EINVAL for an unknown magic, EPROTO for a header
 * of another version than 2.4. */
int pkz_file_open(pkz_stored_file *file);

/* Captures from several queues or ports are not strictly in time order:
 * a record this close to its file's stated range is not damage. */
#define PKZ_RANGE_SLACK_NS 1000000000ull

/* Sets the file's stated range (after pkz_file_open) from the index
 * header when given, else from the pkz header of a compressed file; a
 * header of zero times or times that run backwards states none. */
void pkz_file_state_range(pkz_stored_file *file, const pkz_index_header *index_header);

/* Notes why the file could not be read whole, unless a reason is noted
 * already (the first one stays). */
void pkz_file_note_damage(pkz_stored_file *file, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* file->damage as it is to be reported once the file is read: with the
 * number of records left out for their time when more than one was. */
const char *pkz_file_damage_text(pkz_stored_file *file);

/* Prints the statistics line and releases the mapping or stream. Safe on a
 * file that is not open. */
void pkz_file_close(pkz_stored_file *file);

/* The record at the current offset: 0 with *record and *data set, or a
 * negative code when no whole record lies there (nothing past the end of the
 * file is ever read). A plain pcap record header whose captured length is
 * larger than any record gives -3 with only *record set. */
int pkz_file_read_record(pkz_stored_file *file, const uint8_t **record, const uint8_t **data);

/* Notes as damage why pkz_file_read_record gave RC for the record at the
 * current offset (RECORD: what it set, or null); nothing at the file's end,
 * where no record is due. */
void pkz_file_note_unread(pkz_stored_file *file, int rc, const uint8_t *record);

/* The next packet of the file that lies in [begin_ns, end_ns] (both bounds
 * included; without an interval pass 0 and UINT64_MAX) and passes the
 * filters: 1 with *out filled, 0 at the end of the file or of the interval.
 * index is null, or the file's loaded index; when a record disagrees with its
 * digest the index is dropped for the rest of the file. A 0 that ends the
 * file early because of damage (a record cut short or that no capture writes,
 * a pkz chunk that cannot be read, an index that does not describe the
 * records) leaves the reason in file->damage; records of 0 captured bytes,
 * which cannot be handed out, are skipped and noted there too. With a
 * stated range (range_set), records stamped outside it are skipped and
 * counted in out_of_range. A record past end_ns by more than the file's
 * known step back ends the file; where none is known, a record past end_ns
 * ends no file with a stated range, and ends one without unless a record
 * before it came before its predecessor. Packets the
 * digests leave undecided are judged by the BPF program, or without one by
 * pkz_digest_match_loose (a digest that does not decode then leaves its
 * record out, noted as damage). */
int pkz_file_next_match(pkz_stored_file *file, pkz_index *index, uint64_t begin_ns,
                        uint64_t end_ns, const pkz_filter_set *filters, pkz_packet_ref *out);

/* Matches a loaded index's digests ahead of reading (on any thread: it
 * changes nothing shared) for pkz_file_next_match with the same interval and
 * filters: *jumps gets the pairs to put in index->jumps (malloc'd, the
 * caller frees them) and *count their number. file needs its pcap length
 * and byte order (pkz_file_check). -1 with errno when the filters use no
 * digests (EINVAL too when the digests' lengths do not add up to the file:
 * the walk then finds where), or ENOMEM. */
int pkz_index_plan(const pkz_index *index, const pkz_stored_file *file, uint64_t begin_ns,
                   uint64_t end_ns, const pkz_filter_set *filters, uint64_t **jumps,
                   uint64_t *count);

#ifdef __cplusplus
}
#endif

#endif
