// Stored-file reader: one pcap or pkz file, its records walked in lock step
// with the index digests.

#include "pkz.h"
#include "digest_stream.h"
#include "pkz_index_reader_internal.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Captured lengths outside this range are suspicious but still used.
constexpr uint32_t kMinSaneCaplen = 40;
constexpr uint32_t kMaxSaneCaplen = 16128;
std::atomic<bool> g_length_warned{false};

inline uint32_t rd32(const uint8_t *p, bool swapped) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swapped ? __builtin_bswap32(v) : v;
}

inline uint16_t rd16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

bool ends_with(const char *s, const char *suffix) {
    size_t n = std::strlen(s), m = std::strlen(suffix);
    return n >= m && std::memcmp(s + n - m, suffix, m) == 0;
}

uint64_t msec_since(const timespec &since) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ms = (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Byte order and time unit from the four pcap magics; false for any other.
bool read_magic(pkz_stored_file *f) {
    uint32_t magic;
    std::memcpy(&magic, f->pcap_header, 4);
    switch (magic) {
    case PCAP_MAGIC_USEC: f->byte_swapped = 0; f->nanosecond = 0; return true;
    case PCAP_MAGIC_NSEC: f->byte_swapped = 0; f->nanosecond = 1; return true;
    case 0xd4c3b2a1u: f->byte_swapped = 1; f->nanosecond = 0; return true;
    case 0x4d3cb2a1u: f->byte_swapped = 1; f->nanosecond = 1; return true;
    default: return false;
    }
}

int stream_errno(int code) {
    switch (code) {
    case -7: return ENOMEM;
    case -2: return EINVAL;
    default: return EIO;
    }
}

// The largest record a pcap reader accepts.
constexpr uint32_t kMaxCaplen = 262144;

// Plain pcaps are read with pread into a window of their own rather than
// mapped: one buffer used over and over stays cheap to touch, where every
// page of a mapping is a fault of its own. A read covers the records the
// digests keep within the next kSpan bytes, a whole kSpan without an index.
constexpr uint32_t kSpan = pkz_read_span;
constexpr uint32_t kWindow = kSpan + PCAP_RECORD_HEADER_SIZE + kMaxCaplen;

// pkz_file_read_record: a plain pcap record header whose captured length no
// window holds; only *record is set.
constexpr int kOversizeRecord = -3;

// What a negative pkz_read_at code means for the file.
const char *pkz_read_failure(int code) {
    switch (code) {
    case -8: return "a pkz chunk does not decompress to its table length";
    case -9: return "the pkz data ends before this record (truncated or damaged chunk table)";
    case -1: return "the record runs past the end of the pkz data";
    case -99: return "the record has an invalid captured length";
    default: return "the record cannot be read";
    }
}

// The record header at pcap offset `at`, when it can be seen without
// disturbing the record just read: in the mapping of a plain pcap, in the
// chunk cached for a pkz file. Null when it cannot, or lies past the end.
const uint8_t *peek_header(const pkz_stored_file *f, uint64_t at) {
    const uint64_t len = static_cast<uint64_t>(f->pcap_length);
    if (at >= len || len - at < PCAP_RECORD_HEADER_SIZE) return nullptr;
    if (!f->compressed) {
        if (at < f->window_start || at - f->window_start + PCAP_RECORD_HEADER_SIZE > f->window_len)
            return nullptr;
        return f->window + (at - f->window_start);
    }
    // Decoding the chunk on to the header leaves the record just read in
    // place.
    return pkz_stream_cached_bytes(f->stream, at, PCAP_RECORD_HEADER_SIZE);
}

// Whether the records from `at` on are in step: `at` is the end of the
// file, or a sound header (a length a window holds and a time fraction
// below one second) is reached through headers whose only fault is their
// time, each a record of its own to be left out. A header that cannot be
// seen from here gives no evidence. What was found in step is remembered
// (in_step_to), so a run of such headers is walked once, not once per
// record.
bool in_step_from(pkz_stored_file *f, uint64_t at) {
    const uint64_t len = static_cast<uint64_t>(f->pcap_length);
    const uint32_t frac_limit = f->nanosecond ? 1000000000u : 1000000u;
    if (at <= f->in_step_to) return true;
    for (;;) {
        if (at == len) break;
        if (at > len) return false;
        const uint8_t *h = peek_header(f, at);
        if (!h) break;
        const uint32_t caplen = rd32(h + 8, f->byte_swapped);
        if (caplen > kMaxCaplen) return false;
        if (rd32(h + 4, f->byte_swapped) < frac_limit) break;
        at += PCAP_RECORD_HEADER_SIZE + caplen;
    }
    f->in_step_to = at;
    return true;
}

// Runs the BPF program on a packet, on the copy the index sees when told to.
bool run_bpf(pkz_stored_file *f, const pkz_filter_set *filters, const uint8_t *data,
             uint32_t caplen, uint32_t wirelen) {
    if (filters->strip_tags && f->linktype == 1) {
        if (f->scratch_cap < caplen) {
            auto *grown = static_cast<uint8_t *>(std::realloc(f->scratch, caplen));
            if (grown) {
                f->scratch = grown;
                f->scratch_cap = caplen;
            }
        }
        uint32_t removed = 0;
        const uint32_t n =
            f->scratch_cap >= caplen ? pkz_strip_tags(data, caplen, f->scratch, &removed) : 0;
        if (n)
            return bpf_filter(filters->bpf->bf_insns, f->scratch,
                              wirelen >= removed ? wirelen - removed : n, n) != 0;
    }
    return bpf_filter(filters->bpf->bf_insns, data, wirelen, caplen) != 0;
}

// What a digest says of its record before the record is read.
enum class digest_verdict { read, undecided, skip };

struct digest_context {
    uint32_t flags, two_layer, version, digest_size;
    bool swapped;
    // The tree compiled for this index's layout, or null.
    const pkz_digest_program *program;
};

digest_context context_of(const pkz_index *index, const pkz_stored_file *f,
                          const pkz_digest_program *program = nullptr) {
    return {index->header.content_flags, index->header.two_layer, index->header.version,
            index->digest_size, f->byte_swapped != 0, program};
}

// Times outside [begin_ns, end_ns], then the tree or
// the hash filter. *ts gets the digest's time when it holds one.
inline __attribute__((always_inline)) digest_verdict
judge_digest(const digest_context &c, const uint8_t *digest, uint64_t begin_ns,
                            uint64_t end_ns, const pkz_filter_set *filters, bool *have_time,
                            uint64_t *ts) {
    *have_time = false;
    if (c.flags & PKZ_INDEX_HAS_TIMESTAMP) {
        const uint32_t at = c.digest_size - PKZ_DIGEST_TIMESTAMP_SIZE -
                            ((c.flags & PKZ_INDEX_HAS_EXTENSION) ? PKZ_DIGEST_EXTENSION_SIZE : 0);
        const uint64_t sec = rd32(digest + at, c.swapped);
        const uint64_t frac = rd32(digest + at + 4, c.swapped);
        *ts = sec * 1000000000ull + ((c.flags & PKZ_INDEX_TIMESTAMP_NS) ? frac : frac * 1000);
        *have_time = true;
        // Past the end is not the end of the file: a clock that stepped
        // back puts records of the interval after it.
        if (*ts > end_ns) return digest_verdict::skip;
        if (*ts < begin_ns) return digest_verdict::skip;
    }
    if (filters->tree) {
        int r = c.program ? c.program->run(digest) : -1;
        if (r < 0) r = pkz_digest_match(filters->tree, digest, c.two_layer, c.version, c.flags);
        if (r <= 0) return digest_verdict::skip;
        return r == 2 ? digest_verdict::undecided : digest_verdict::read;
    }
    if (filters->hash &&
        hash_filter_match_digest(filters->hash, digest, c.two_layer, c.version, c.flags) != 1)
        return digest_verdict::skip;
    return digest_verdict::read;
}

// Matches n digests from d on, the first at digest cursor *cursor and
// record offset *offset (both moved past each one), appending the pair of
// each digest the filters keep or leave undecided to jumps, and the digest
// itself to kept when given. Throws std::bad_alloc.
void plan_run(const digest_context &c, const uint8_t *d, uint64_t n, uint64_t begin_ns,
              uint64_t end_ns, const pkz_filter_set *filters, uint64_t *cursor, uint64_t *offset,
              std::vector<uint64_t> *jumps, std::vector<uint8_t> *kept) {
    for (uint64_t i = 0; i < n; i++, d += c.digest_size, *cursor += c.digest_size) {
        bool have_time;
        uint64_t ts;
        const digest_verdict v = judge_digest(c, d, begin_ns, end_ns, filters, &have_time, &ts);
        if (v != digest_verdict::skip) {
            jumps->insert(jumps->end(), {*cursor, *offset});
            if (kept) kept->insert(kept->end(), d, d + c.digest_size);
        }
        *offset += uint64_t(rd16(d)) + PCAP_RECORD_HEADER_SIZE;
    }
}

// Bytes from the current record on worth reading at once: the records the
// digests keep (or may keep: the program decides where it can without
// logging, anything else counts as kept) within kSpan bytes, as long as
// no more than kGap bytes lie between two of them.
constexpr uint64_t kGap = pkz_read_gap;

// The digest the k-th pair of a plan goes to; while the reader follows a
// plan, the current digest is that of pair jump_pos.
inline const uint8_t *jump_digest(const pkz_index *index, uint64_t k) {
    return index->kept ? index->kept + k * index->digest_size : index->digests + index->jumps[2 * k];
}

uint32_t span_ahead(const pkz_stored_file *f, const pkz_index *index, const digest_context &c,
                    uint64_t begin_ns, uint64_t end_ns, const pkz_filter_set *filters) {
    const uint64_t from = f->offset;
    uint64_t end = from + PCAP_RECORD_HEADER_SIZE +
                   rd16(index->jumps ? jump_digest(index, index->jump_pos) : index->digests + index->cursor);
    if (index->jumps) {
        for (uint64_t k = index->jump_pos; k < index->jump_count; k++) {
            const uint64_t at = index->jumps[2 * k + 1], cur = index->jumps[2 * k];
            if (at < from) continue;
            if (at - from >= kSpan || at > end + kGap || cur + 2 > index->digests_len) break;
            const uint64_t e = at + PCAP_RECORD_HEADER_SIZE + rd16(jump_digest(index, k));
            if (e > end) end = e;
        }
    } else {
        uint64_t cur = index->cursor, at = from;
        while (at - from < kSpan && at <= end + kGap && cur + c.digest_size <= index->digests_len) {
            const uint8_t *d = index->digests + cur;
            bool keep = true;
            if (c.flags & PKZ_INDEX_HAS_TIMESTAMP) {
                const uint32_t t = c.digest_size - PKZ_DIGEST_TIMESTAMP_SIZE -
                                   ((c.flags & PKZ_INDEX_HAS_EXTENSION) ? PKZ_DIGEST_EXTENSION_SIZE : 0);
                const uint64_t frac = rd32(d + t + 4, c.swapped);
                const uint64_t ts = uint64_t(rd32(d + t, c.swapped)) * 1000000000ull +
                                    ((c.flags & PKZ_INDEX_TIMESTAMP_NS) ? frac : frac * 1000);
                if (ts > end_ns) break;
                keep = ts >= begin_ns;
            }
            if (keep && filters->tree && c.program) keep = c.program->run(d) != 0;
            const uint64_t next = at + PCAP_RECORD_HEADER_SIZE + rd16(d);
            if (keep) end = next;
            at = next;
            cur += c.digest_size;
        }
    }
    return end - from > kWindow ? kWindow : static_cast<uint32_t>(end - from);
}

// The digests no longer describe the records: everything the index skipped
// since the last record that agreed is read again without it, which needs a
// BPF program when there are filters. False when the file must end.
bool fall_back_to_walk(pkz_stored_file *f, const pkz_index *index, const pkz_filter_set *filters,
                       uint32_t caplen, const uint8_t *digest) {
    pkz_file_note_damage(f, "index %s does not match the record at offset %lu "
                            "[index caplen: %u][record caplen: %u]",
                         index->path, static_cast<unsigned long>(f->offset), rd16(digest), caplen);
    f->index_trusted = 0;
    f->offset = f->verified_offset;
    return !((filters->tree || filters->hash) && !filters->bpf);
}

bool in_window(const pkz_stored_file *f, uint64_t at, uint64_t n) {
    return at >= f->window_start && at - f->window_start <= f->window_len &&
           f->window_len - (at - f->window_start) >= n;
}

// Reads up to want bytes (at most a window, never past the end) from at
// into the window; false when fewer than need could be read.
bool fill_window(pkz_stored_file *f, uint64_t at, uint64_t want, uint64_t need) {
    // A run read ahead that holds what is needed serves it without a read.
    while (f->preread_pos < f->preread_count &&
           f->preread_runs[3 * f->preread_pos] + f->preread_runs[3 * f->preread_pos + 1] <= at)
        f->preread_pos++;
    if (f->preread_pos < f->preread_count) {
        const uint64_t *run = f->preread_runs + 3 * f->preread_pos;
        if (run[0] <= at && run[1] - (at - run[0]) >= need) {
            f->window = f->preread + run[2];
            f->window_start = run[0];
            f->window_len = static_cast<uint32_t>(run[1]);
            return true;
        }
    }
    const uint64_t left = static_cast<uint64_t>(f->pcap_length) - at;
    uint64_t n = want < need ? need : want;
    if (n > kWindow) n = kWindow;
    if (n > left) n = left;
    uint64_t got = 0;
    f->window = f->window_buf;
    while (got < n) {
        const ssize_t r = pread(f->fd, f->window_buf + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) f->read_errno = errno;
        if (r <= 0) break;
        got += static_cast<uint64_t>(r);
    }
    f->window_start = at;
    f->window_len = static_cast<uint32_t>(got);
    return got >= need;
}

// One window buffer kept per thread across files: a fresh one for every
// file costs a page fault per page touched.
struct window_cache {
    uint8_t *buf = nullptr;
    ~window_cache() { std::free(buf); }
};
thread_local window_cache t_window;

uint8_t *take_window() {
    uint8_t *b = t_window.buf;
    t_window.buf = nullptr;
    return b ? b : static_cast<uint8_t *>(std::malloc(kWindow));
}

void give_back_window(uint8_t *b) {
    if (!t_window.buf) t_window.buf = b;
    else std::free(b);
}

// Why a check or open failed, for the caller's message; the library's
// own line was logged already.
__attribute__((format(printf, 2, 3))) void set_reason(pkz_stored_file *f, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(f->damage, sizeof f->damage, format, ap);
    va_end(ap);
}

void release(pkz_stored_file *f) {
    if (f->stream) {
        pkz_stream_close(f->stream);
        f->stream = nullptr;
    }
    if (f->window_buf) give_back_window(f->window_buf);
    f->window_buf = nullptr;
    f->window = nullptr;
    f->window_len = 0;
    f->preread = nullptr;
    f->preread_runs = nullptr;
    f->preread_count = f->preread_pos = 0;
    if (f->fd >= 0) {
        close(f->fd);
        f->fd = -1;
    }
    std::free(f->scratch);
    f->scratch = nullptr;
    f->scratch_cap = 0;
    f->is_open = 0;
}

}  // namespace

extern "C" {

// Link types as stored in files are libpcap's LINKTYPE values; the few that
// differ from its DLT values are mapped the way libpcap does when it reads
// a file.
int pkz_linktype_dlt(uint32_t linktype) {
    switch (linktype) {
    case 100: return DLT_ATM_RFC1483;
    case 101: return DLT_RAW;
    case 102: return DLT_SLIP_BSDOS;
    case 103: return DLT_PPP_BSDOS;
    default: return int(linktype);
    }
}

const char *pkz_linktype_name(uint32_t linktype) {
    const char *n = pcap_datalink_val_to_name(pkz_linktype_dlt(linktype));
    return n ? n : "unknown";
}

int pkz_file_set_path(pkz_stored_file *file, const char *path) {
    if (!file || !path) {
        errno = EINVAL;
        return -1;
    }
    size_t n = std::strlen(path);
    if (n >= sizeof(file->path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(file->path, path, n + 1);
    return 0;
}

int pkz_file_check(pkz_stored_file *file) {
    // One open and one read give the length and the link type, so that an
    // index is never consulted for a link type it cannot describe.
    file->damage[0] = 0;
    // Only a regular file is opened: a FIFO planted in a store would hold the
    // open for ever, and opening a device can act on it. O_NONBLOCK covers
    // one swapped in between.
    struct stat st;
    const bool found = stat(file->path, &st) == 0;
    const int fd = found && S_ISREG(st.st_mode) ? open(file->path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (!found || (S_ISREG(st.st_mode) && (fd < 0 || fstat(fd, &st) != 0))) {
        const int e = !found || fd < 0 ? errno : EIO;
        if (fd >= 0) close(fd);
        pkz_log_debug("%s no longer available: %s\n", file->path, std::strerror(e));
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        set_reason(file, "it is %s, not a regular file",
                   S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISCHR(st.st_mode) ? "a character device"
                   : S_ISBLK(st.st_mode) ? "a block device" : S_ISSOCK(st.st_mode) ? "a socket"
                   : S_ISDIR(st.st_mode) ? "a directory" : "of an unknown kind");
        pkz_log_error("%s: %s\n", file->path, file->damage);
        errno = ends_with(file->path, ".pkz") ? ESPIPE : EINVAL;
        return -1;
    }
    uint8_t head[PKZ_HEADER_SIZE] = {};
    const ssize_t n = S_ISREG(st.st_mode) ? pread(fd, head, sizeof head, 0) : -1;
    close(fd);
    const uint8_t *pcap_header = head;
    if (ends_with(file->path, ".pcap")) {
        file->compressed = 0;
        file->pcap_length = st.st_size;
    } else if (ends_with(file->path, ".pkz")) {
        file->compressed = 1;
        file->pcap_length = pkz_header_pcap_length(head, n > 0 ? size_t(n) : 0);
        if (file->pcap_length <= 0) {
            if (!S_ISREG(st.st_mode))
                set_reason(file, "it is not a regular file");
            else if (!pkz_header_problem(head, n > 0 ? size_t(n) : 0, file->damage, sizeof file->damage))
                set_reason(file, "its pkz header cannot be read");
            pkz_log_error("failure reading file size for %s (%ld): %s\n", file->path,
                          static_cast<long>(file->pcap_length), file->damage);
            errno = ESPIPE;
            return -1;
        }
        pcap_header = head + offsetof(pkz_file_header, pcap_header);
        pkz_log_debug("Found compressed PCAP file %s\n", file->path);
    } else {
        pkz_log_error("unknown file extension %s\n", file->path);
        errno = EINVAL;
        return -1;
    }
    if (file->pcap_length <= PCAP_GLOBAL_HEADER_SIZE) {
        pkz_log_warning("empty PCAP file %s (%ld)\n", file->path,
                        static_cast<long>(file->pcap_length));
        errno = ENODATA;
        return -1;
    }
    std::memcpy(file->pcap_header, pcap_header, PCAP_GLOBAL_HEADER_SIZE);
    file->linktype = read_magic(file) ? rd32(file->pcap_header + 20, file->byte_swapped) : 0;
    return 0;
}

void pkz_file_note_damage(pkz_stored_file *file, const char *format, ...) {
    if (file->damage[0]) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(file->damage, sizeof file->damage, format, ap);
    va_end(ap);
    pkz_log_error("%s: %s\n", file->path, file->damage);
}

int pkz_file_open(pkz_stored_file *file) {
    file->fd = -1;
    file->map = nullptr;
    file->window = nullptr;
    file->window_buf = nullptr;
    file->window_start = 0;
    file->window_len = 0;
    file->read_span = 0;
    file->preread = nullptr;
    file->preread_runs = nullptr;
    file->preread_count = file->preread_pos = 0;
    file->read_errno = 0;
    file->stream = nullptr;
    file->scratch = nullptr;
    file->scratch_cap = 0;
    file->damage[0] = 0;
    file->range_set = 0;
    file->out_of_range = file->out_of_range_offset = file->out_of_range_ns = 0;
    file->bad_time_records = file->bad_time_offset = 0;
    file->damage_is_bad_time = 0;
    file->in_step_to = 0;
    file->previous_ns = 0;
    file->out_of_order = 0;
    file->stepback_known = 0;
    file->stepback_ns = 0;
    file->digests_inspected = file->packets_extracted = file->bytes_extracted = 0;
    clock_gettime(CLOCK_MONOTONIC, &file->open_time);
    file->offset = PCAP_GLOBAL_HEADER_SIZE;
    file->verified_offset = PCAP_GLOBAL_HEADER_SIZE;
    file->index_trusted = 1;

    if (file->compressed) {
        // A damaged file still gives the packets in front of the damage.
        file->stream = pkz_stream_open(file->path, PKZ_STREAM_RANDOM | PKZ_STREAM_SALVAGE);
        if (!file->stream) {
            int code = errno;
            pkz_log_error("unable to read file %s [%s]\n", file->path, std::to_string(code).c_str());
            if (code == -2) set_reason(file, "its pkz header or chunk table cannot be read");
            else if (code == -3) set_reason(file, "it cannot be mapped");
            // A file gone since the check was removed, not unreadable: the
            // caller tells them apart by errno.
            struct stat st;
            errno = code == -1 && stat(file->path, &st) != 0 ? errno : stream_errno(code);
            return -1;
        }
        pkz_stream_pcap_header(file->stream, file->pcap_header);
        if (file->stream->damaged) {
            if (file->stream->damaged_chunk < file->stream->table_chunks)
                pkz_file_note_damage(file, "its chunk %u of %u does not fit in the file "
                                           "(truncated, or a damaged chunk table)",
                                     file->stream->damaged_chunk + 1, file->stream->table_chunks);
            else
                pkz_file_note_damage(file, "the pkz header's pcap length (%ld) disagrees with its "
                                           "chunks (%lu bytes)",
                                     static_cast<long>(file->pcap_length),
                                     static_cast<unsigned long>(file->stream->total_length +
                                                                PCAP_GLOBAL_HEADER_SIZE));
        }
        // No chunk is decompressed here: a filter that keeps nothing in a
        // chunk never pays for it, and a chunk that does not decompress is
        // noted when a record in it is read.
        if (file->stream->chunk_count == 0) {
            if (!file->damage[0]) set_reason(file, "it holds no pkz chunk");
            pkz_log_error("pkz_read_at() failed (%d)\n", -9);
            release(file);
            errno = ESPIPE;
            return -9;
        }
    } else {
        file->fd = open(file->path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (file->fd < 0) {
            int e = errno;
            pkz_log_error("unable to read file %s [%s]\n", file->path, std::strerror(e));
            errno = e;
            return -1;
        }
        struct stat st;
        if (fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= PCAP_GLOBAL_HEADER_SIZE) {
            int e = errno ? errno : ENODATA;
            pkz_log_error("unable to read file %s [%s]\n", file->path, std::strerror(e));
            release(file);
            errno = e;
            return -1;
        }
        // The size now bounds every read, whatever size the check saw.
        file->pcap_length = st.st_size;
        file->window_buf = take_window();
        if (!file->window_buf) {
            pkz_log_error("not enough memory [len: %u bytes]\n", kWindow);
            release(file);
            errno = ENOMEM;
            return -2;
        }
        if (pread(file->fd, file->pcap_header, PCAP_GLOBAL_HEADER_SIZE, 0) != PCAP_GLOBAL_HEADER_SIZE) {
            int e = errno ? errno : EIO;
            pkz_log_error("unable to read file %s [%s]\n", file->path, std::strerror(e));
            release(file);
            errno = e;
            return -1;
        }
    }
    if (!read_magic(file)) {
        uint32_t magic;
        std::memcpy(&magic, file->pcap_header, 4);
        pkz_log_error("unknown pcap magic 0x%08x in %s\n", magic, file->path);
        set_reason(file, "its pcap magic 0x%08x is not a pcap file's", magic);
        release(file);
        errno = EINVAL;
        return -1;
    }
    // Any other version is not a pcap file readers of the output take.
    const uint8_t *v = file->pcap_header + 4;
    const unsigned major = file->byte_swapped ? (v[0] << 8 | v[1]) : (v[1] << 8 | v[0]);
    const unsigned minor = file->byte_swapped ? (v[2] << 8 | v[3]) : (v[3] << 8 | v[2]);
    if (major != 2 || minor != 4) {
        pkz_log_error("pcap version %u.%u in %s\n", major, minor, file->path);
        set_reason(file, "its pcap header is not of version 2.4 (%u.%u)", major, minor);
        release(file);
        errno = EPROTO;
        return -1;
    }
    file->linktype = rd32(file->pcap_header + 20, file->byte_swapped);
    file->stepback_known =
        uint8_t(pkz_stored_stepback(file->compressed ? file->stream->fd : file->fd, &file->stepback_ns) == 1);
    file->is_open = 1;
    return 0;
}

void pkz_file_state_range(pkz_stored_file *file, const pkz_index_header *ih) {
    uint64_t first = 0, last = 0;
    if (ih)
        file->range_set = uint8_t(pkz_stated_range(ih->first_sec, uint64_t(ih->first_usec) * 1000, ih->last_sec,
                                                   uint64_t(ih->last_usec) * 1000, &first, &last));
    else if (file->compressed && file->stream) {
        const pkz_file_header *h = file->stream->header;
        file->range_set = uint8_t(pkz_stated_range(h->first_sec, h->first_nsec, h->last_sec, h->last_nsec, &first, &last));
    } else
        file->range_set = 0;
    file->range_first_ns = first;
    file->range_last_ns = last;
}

const char *pkz_file_damage_text(pkz_stored_file *file) {
    if (file->damage_is_bad_time && file->bad_time_records > 1) {
        const size_t n = std::strlen(file->damage);
        std::snprintf(file->damage + n, sizeof file->damage - n, " (%llu records with such a field left out)",
                      static_cast<unsigned long long>(file->bad_time_records));
        file->damage_is_bad_time = 0;
    }
    return file->damage;
}

void pkz_file_close(pkz_stored_file *file) {
    if (!file || !file->is_open) return;
    const uint64_t ms = msec_since(file->open_time);
    if (pkz_extract_get_scan_only()) {
        if (pkz_get_log_level() >= 2) {
            std::fprintf(stdout, "Stats for %s.idx [%ld bytes] [processed in %lu msec] [%lu digests inspected]\n",
                         file->path, static_cast<long>(file->pcap_length),
                         static_cast<unsigned long>(ms),
                         static_cast<unsigned long>(file->digests_inspected));
        }
    } else {
        pkz_log_debug(
            "Stats for %s [%ld bytes] [processed in %lu msec] [%lu digests inspected] [%lu packets "
            "extracted] [%lu bytes extracted]\n",
            file->path, static_cast<long>(file->pcap_length), static_cast<unsigned long>(ms),
            static_cast<unsigned long>(file->digests_inspected),
            static_cast<unsigned long>(file->packets_extracted),
            static_cast<unsigned long>(file->bytes_extracted));
    }
    release(file);
}

int pkz_file_read_record(pkz_stored_file *file, const uint8_t **record, const uint8_t **data) {
    const uint64_t len = static_cast<uint64_t>(file->pcap_length);
    if (file->compressed) {
        int rc = pkz_read_at(file->stream, file->offset, record, data);
        if (rc != 0) {
            pkz_log_error("pkz_read_at(%s, %lu) failed (%d)\n", file->path,
                          static_cast<unsigned long>(file->offset), rc);
            return rc;
        }
        return 0;
    }
    // A record that does not fit whole in the file ends it.
    const uint64_t at = file->offset;
    if (at >= len || len - at < PCAP_RECORD_HEADER_SIZE) return -1;
    if (!in_window(file, at, PCAP_RECORD_HEADER_SIZE) &&
        !fill_window(file, at, file->read_span ? file->read_span : kSpan, PCAP_RECORD_HEADER_SIZE))
        return -1;
    const uint32_t caplen = rd32(file->window + (at - file->window_start) + 8, file->byte_swapped);
    if (len - at - PCAP_RECORD_HEADER_SIZE < caplen) return -1;
    const uint64_t whole = PCAP_RECORD_HEADER_SIZE + uint64_t(caplen);
    const uint8_t *rec = file->window + (at - file->window_start);
    if (whole > kWindow) {
        // No record is this long: the header alone is handed back, for the
        // caller to say what is wrong with it.
        *record = rec;
        *data = nullptr;
        return kOversizeRecord;
    }
    if (!in_window(file, at, whole) && !fill_window(file, at, whole, whole)) return -1;
    rec = file->window + (at - file->window_start);
    *record = rec;
    *data = rec + PCAP_RECORD_HEADER_SIZE;
    return 0;
}

void pkz_file_note_unread(pkz_stored_file *file, int rc, const uint8_t *record) {
    const uint64_t len = static_cast<uint64_t>(file->pcap_length);
    const unsigned long at = static_cast<unsigned long>(file->offset);
    if (rc == 0 || file->offset >= len) return;
    if (file->compressed)
        pkz_file_note_damage(file, "record at offset %lu: %s", at, pkz_read_failure(rc));
    else if (rc == kOversizeRecord && record)
        pkz_file_note_damage(file, "invalid record header at offset %lu [caplen: %u]", at,
                             rd32(record + 8, file->byte_swapped));
    else if (file->read_errno)
        pkz_file_note_damage(file, "the record at offset %lu cannot be read: %s", at, std::strerror(file->read_errno));
    else
        pkz_file_note_damage(file, "the record at offset %lu runs past the end of the file (%lu bytes; truncated?)", at,
                             static_cast<unsigned long>(len));
}

int pkz_file_next_match(pkz_stored_file *file, pkz_index *index, uint64_t begin_ns,
                        uint64_t end_ns, const pkz_filter_set *filters, pkz_packet_ref *out) {
    static const pkz_filter_set kNoFilters{};
    if (!filters) filters = &kNoFilters;
    const uint64_t len = static_cast<uint64_t>(file->pcap_length);
    const bool swapped = file->byte_swapped;
    const uint32_t flags = index ? index->header.content_flags : 0;
    const uint32_t two_layer = index ? index->header.two_layer : 0;
    const uint32_t version = index ? index->header.version : 0;
    const uint64_t frac_limit = file->nanosecond ? 1000000000ull : 1000000ull;

    for (;;) {
        const bool use_index = index && file->index_trusted;
        if (file->offset >= len) {
            // Digests left over, or steps past the end: the index describes
            // other records than the file holds.
            if (use_index && index->cursor < index->digests_len)
                pkz_file_note_damage(file, "index %s lists more packets than the file holds (its "
                                           "digests run past offset %lu of %lu)",
                                     index->path, static_cast<unsigned long>(file->offset),
                                     static_cast<unsigned long>(len));
            return 0;
        }
        const uint8_t *digest = nullptr;
        bool have_time = false, undecided = false;
        uint64_t ts = 0;

        if (use_index && index->jumps) {
            // Matched ahead: go to the next digest not ruled out; after the
            // last one nothing more of the file is wanted.
            while (index->jump_pos < index->jump_count && index->jumps[2 * index->jump_pos] < index->cursor)
                index->jump_pos++;
            if (index->jump_pos == index->jump_count) return 0;
            if (index->jumps[2 * index->jump_pos] > index->cursor) {
                index->cursor = index->jumps[2 * index->jump_pos];
                file->offset = index->jumps[2 * index->jump_pos + 1];
                continue;  // the offset is checked against the file's length first
            }
        }
        if (use_index) {
            if (index->cursor >= index->digests_len ||
                index->digests_len - index->cursor < index->digest_size) {
                pkz_file_note_damage(file, "the file holds more packets than index %s lists "
                                           "(records from offset %lu on are left out)",
                                     index->path, static_cast<unsigned long>(file->offset));
                return 0;
            }
            digest = index->jumps ? jump_digest(index, index->jump_pos) : index->digests + index->cursor;
            file->digests_inspected++;
            const digest_verdict v = judge_digest(context_of(index, file, index->program), digest,
                                                  begin_ns, end_ns, filters, &have_time, &ts);
            undecided = v == digest_verdict::undecided;
            if (v == digest_verdict::skip) {
                file->offset += uint64_t(rd16(digest)) + PCAP_RECORD_HEADER_SIZE;
                index->cursor += index->digest_size;
                continue;
            }
        }

        if (!file->compressed)
            file->read_span = use_index && !in_window(file, file->offset, PCAP_RECORD_HEADER_SIZE)
                                  ? span_ahead(file, index, context_of(index, file, index->program),
                                               begin_ns, end_ns, filters)
                                  : 0;
        const uint8_t *rec = nullptr, *data = nullptr;
        int rc = pkz_file_read_record(file, &rec, &data);
        // Its captured length is judged below like any other bad header.
        if (rc == kOversizeRecord && !file->compressed) rc = 0;
        // An offset reached by the digests' lengths alone (records skipped
        // since the last one read) is only as good as those lengths: no
        // record there, or one that is not a record header, means the
        // digests are out of step, not that the file is damaged.
        const bool reached_by_digests = use_index && file->offset != file->verified_offset;
        // A time out of range with a length the digest agrees with is a
        // damaged record, judged below, not digests out of step.
        const bool bad_header = rc == 0 && rd32(rec + 8, swapped) > kMaxCaplen;
        if (reached_by_digests && (rc != 0 || bad_header ||
                                   (rd32(rec + 8, swapped) & 0xffff) != rd16(digest))) {
            if (!fall_back_to_walk(file, index, filters, rc == 0 ? rd32(rec + 8, swapped) : 0, digest))
                return 0;
            continue;
        }
        if (rc != 0) {
            pkz_file_note_unread(file, rc, nullptr);
            return 0;
        }
        const uint32_t caplen = rd32(rec + 8, swapped);
        const uint32_t wirelen = rd32(rec + 12, swapped);
        const uint32_t frac = rd32(rec + 4, swapped);
        const uint64_t next_at = file->offset + PCAP_RECORD_HEADER_SIZE + caplen;
        // Without digests to check lengths against, a wrong captured length
        // shows in the headers it leads to.
        const bool in_step = use_index || in_step_from(file, next_at);
        if (caplen > kMaxCaplen || (frac >= frac_limit && !in_step)) {
            // No capture writes this: the records are out of step.
            pkz_file_note_damage(file, "invalid record header at offset %lu [caplen: %u]",
                                 static_cast<unsigned long>(file->offset), caplen);
            return 0;
        }
        if (!in_step) {
            pkz_file_note_damage(file, "the record at offset %lu leads to no valid record header: "
                                       "its captured length (%u) is wrong",
                                 static_cast<unsigned long>(file->offset), caplen);
            return 0;
        }

        if (use_index && (caplen & 0xffff) != rd16(digest)) {
            if (!fall_back_to_walk(file, index, filters, caplen, digest)) return 0;
            continue;
        }
        if (frac >= frac_limit) {
            // Its length is sound: the records after it still count.
            if (file->bad_time_records++ == 0) {
                file->bad_time_offset = file->offset;
                file->damage_is_bad_time = !file->damage[0];
            }
            pkz_file_note_damage(file, "the record at offset %lu has %s of %u, %s or more, and is left out",
                                 static_cast<unsigned long>(file->offset),
                                 file->nanosecond ? "a nanoseconds field" : "a microseconds field", frac,
                                 file->nanosecond ? "1,000,000,000" : "1,000,000");
            file->offset = next_at;
            file->verified_offset = next_at;
            if (use_index) index->cursor += index->digest_size;
            continue;
        }

        const uint64_t own =
            uint64_t(rd32(rec, swapped)) * 1000000000ull + (file->nanosecond ? frac : frac * 1000ull);
        const uint64_t here = file->offset, next = next_at;
        // Stamped outside its file's stated range: damaged, and not to be
        // placed by that time. Its length is sound (checked above), so the
        // records after it still count.
        const bool stray = file->range_set && (own + PKZ_RANGE_SLACK_NS < file->range_first_ns ||
                                               own > file->range_last_ns + PKZ_RANGE_SLACK_NS);
        bool past_end = false;
        if (!have_time && !stray) {
            ts = own;
            if (file->previous_ns && own < file->previous_ns) file->out_of_order = 1;
            file->previous_ns = own;
            // A stated range (least and greatest time) does not show whether
            // a clock stepped back after this record, nor does a file known
            // not to be in time order: past the end, the rest still counts.
            // The step back its writer saw tells how far past the end a
            // record has to lie for none after it to lie in the interval.
            // Not where an index is in use: the index decides, by its digest
            // times, or without them by the range it states.
            if (ts > end_ns) {
                if (file->stepback_known && !use_index ? ts - end_ns > file->stepback_ns
                                                       : !file->range_set && !file->out_of_order)
                    return 0;
                past_end = true;
            }
        }
        // The filters still decide whether a stray record is one the
        // answer misses.
        bool keep = stray || (ts >= begin_ns && !past_end);

        if (keep && caplen == 0) {
            // Callers take a length of 0 for the end of the file.
            pkz_file_note_damage(file, "the record at offset %lu holds 0 captured bytes and is left out",
                                 static_cast<unsigned long>(file->offset));
            keep = false;
        }

        if (keep && (caplen < kMinSaneCaplen || caplen > kMaxSaneCaplen) &&
            !g_length_warned.exchange(true))
            pkz_log_warning("invalid packet length %u [offset: %lu]\n", caplen,
                            static_cast<unsigned long>(file->offset));

        if (keep && (undecided || filters->verify || filters->bpf_only || !file->index_trusted)) {
            if (filters->bpf)
                keep = run_bpf(file, filters, data, caplen, wirelen);
            else if (undecided) {
                const int r = pkz_digest_match_loose(filters->tree, digest, two_layer, version, flags);
                if (r < 0)
                    pkz_file_note_damage(file, "the digest of the record at offset %lu in index %s "
                                               "does not decode: the record is left out",
                                         static_cast<unsigned long>(file->offset), index->path);
                keep = r == 1;
            }
        }

        file->offset = next;
        file->verified_offset = next;
        if (use_index) index->cursor += index->digest_size;
        if (!keep) continue;
        if (stray) {
            if (file->out_of_range++ == 0) {
                file->out_of_range_offset = here;
                file->out_of_range_ns = own;
            }
            continue;
        }

        out->timestamp_ns = ts;
        out->record = rec;
        out->data = data;
        out->caplen = caplen;
        file->packets_extracted++;
        file->bytes_extracted += uint64_t(caplen) + PCAP_RECORD_HEADER_SIZE;
        return 1;
    }
}

int pkz_index_plan(const pkz_index *index, const pkz_stored_file *file, uint64_t begin_ns,
                   uint64_t end_ns, const pkz_filter_set *filters, uint64_t **jumps,
                   uint64_t *count) {
    *jumps = nullptr;
    *count = 0;
    std::vector<uint64_t> pairs;
    if (pkz_index_plan_pairs(index, file, begin_ns, end_ns, filters, &pairs) != 0) return -1;
    if (pairs.empty()) return 0;
    auto *out = static_cast<uint64_t *>(std::malloc(pairs.size() * sizeof(uint64_t)));
    if (!out) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(out, pairs.data(), pairs.size() * sizeof(uint64_t));
    *jumps = out;
    *count = pairs.size() / 2;
    return 0;
}

}  // extern "C"

int pkz_index_plan_pairs(const pkz_index *index, const pkz_stored_file *file, uint64_t begin_ns,
                         uint64_t end_ns, const pkz_filter_set *filters, std::vector<uint64_t> *pairs) {
    pairs->clear();
    if (!index || !index->digests || !index->digest_size || !filters || filters->bpf_only) return -1;
    pkz_digest_program program;
    const bool compiled =
        filters->tree && program.compile(filters->tree, index->header.two_layer, index->header.version);
    const digest_context c = context_of(index, file, compiled ? &program : nullptr);
    uint64_t cursor = 0, offset = PCAP_GLOBAL_HEADER_SIZE;
    try {
        plan_run(c, index->digests, index->digests_len / index->digest_size, begin_ns,
                            end_ns, filters, &cursor, &offset, pairs, nullptr);
    } catch (const std::bad_alloc &) {
        pairs->clear();
        errno = ENOMEM;
        return -1;
    }
    // Lengths that do not add up to the file are left to the walk, which
    // finds where they go wrong and says so.
    if (offset != static_cast<uint64_t>(file->pcap_length) ||
        index->digests_len % index->digest_size) {
        pairs->clear();
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int pkz_index_plan_streamed(pkz_index *index, const pkz_stored_file *file, uint64_t begin_ns,
                            uint64_t end_ns, int *out_of_range, const pkz_filter_set *filters,
                            pkz_plan *plan) {
    plan->jumps.clear();
    plan->kept.clear();
    if (!filters || filters->bpf_only || !(filters->tree || filters->hash)) return 1;
    pkz_digest_stream stream;
    const int opened = pkz_index_open_stream(index, file, begin_ns, end_ns, out_of_range,
                                             filters->tree, filters->hash, &stream);
    if (opened != 0) return opened;
    pkz_digest_program program;
    const bool compiled =
        filters->tree && program.compile(filters->tree, index->header.two_layer, index->header.version);
    const digest_context c = context_of(index, file, compiled ? &program : nullptr);
    uint64_t cursor = 0, offset = PCAP_GLOBAL_HEADER_SIZE;
    try {
        const uint8_t *run;
        uint64_t count;
        int r;
        while ((r = stream.next(&run, &count)) == 1) {
            plan_run(c, run, count, begin_ns, end_ns, filters, &cursor, &offset, &plan->jumps,
                     &plan->kept);
        }
        if (r < 0) return 1;
    } catch (const std::bad_alloc &) {
        return 1;
    }
    if (offset != static_cast<uint64_t>(file->pcap_length)) return 1;
    index->digests_len = index->header.digest_raw_length;
    index->cursor = 0;
    pkz_index_follow_plan(index, plan);
    return 0;
}

void pkz_index_follow_plan(pkz_index *index, const pkz_plan *plan) {
    // A plan that keeps nothing still ends the file at once.
    static const uint64_t kNoJumps[2] = {0, 0};
    index->jumps = plan->jumps.empty() ? kNoJumps : plan->jumps.data();
    index->jump_count = plan->jumps.size() / 2;
    index->jump_pos = 0;
    index->kept = plan->kept.empty() ? nullptr : plan->kept.data();
}
