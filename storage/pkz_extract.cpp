// Extraction handles: one file, one timeline, and a time-ordered merge of
// up to 16 timelines.

#include "pkz.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct pkz_file_extraction {
    pkz_stored_file file;
    pkz_index index;
    pkz_filter_set filters;
    bool index_loaded;
    bool ended;
};

struct pkz_timeline_extraction {
    pkz_timeline_walk walk;
    pkz_stored_file file;
    pkz_index index;
    pkz_filter_set filters;
    bool index_loaded;
    // The last packet found, and the header of the file that gave it.
    pkz_packet_ref last;
    uint8_t header[PCAP_GLOBAL_HEADER_SIZE];
    bool header_valid;
    // Files passed over or left short for an error rather than by the
    // filter or the interval, and the first as "<path>: <what>".
    int damage;
    char first_damage[PKZ_READER_PATH_MAX + 128];
};

namespace {

struct merge_entry {
    pkz_timeline_extraction *timeline;
    const uint8_t *record;
    const uint8_t *data;
    uint64_t time_ns;
    int caplen;
    // Explicit, so that a packet stamped 0 is still a buffered packet.
    bool buffered;
    bool exhausted;
};

}  // namespace

struct pkz_timelines_extraction {
    int count;
    int current;  // the timeline that gave the last packet, -1 before the first
    merge_entry entries[PKZ_EXTRACT_MAX_TIMELINES];
};

namespace {

void note_damage(pkz_timeline_extraction *x, const char *path, const char *what) {
    if (x->damage++ == 0)
        std::snprintf(x->first_damage, sizeof x->first_damage, "%s: %s", path, what);
    pkz_log_error("%s: %s\n", path, what);
}

// The walk reads stored files and indexes of a timeline through these.
int op_check_file(void *ctx, const char *path) {
    auto *x = static_cast<pkz_timeline_extraction *>(ctx);
    if (pkz_file_set_path(&x->file, path) != 0 || pkz_file_check(&x->file) != 0) {
        // A file of a header alone holds no packet to lose.
        if (errno != ENODATA)
            note_damage(x, path, errno == ENOENT ? "the stored file no longer exists" : std::strerror(errno));
        return -1;
    }
    return 0;
}

int op_load_index(void *ctx, const char *index_path) {
    auto *x = static_cast<pkz_timeline_extraction *>(ctx);
    x->index_loaded = false;
    if (pkz_index_set_path(&x->index, index_path) != 0) return -1;
    int out_of_range = 0;
    if (pkz_index_read(&x->index, &x->file, x->walk.begin_ns, x->walk.end_ns, &out_of_range,
                       x->filters.tree, x->filters.hash) == 0) {
        x->index_loaded = true;
        return 0;
    }
    if (out_of_range) return PKZ_TIMELINE_INDEX_OUTSIDE;
    // errno 0: the bitmaps rule the file out. Otherwise a filtered walk
    // leaves the file out for want of its index.
    if (errno != 0 && x->walk.filtered) {
        const int e = errno;
        char what[160];
        std::snprintf(what, sizeof what, "index unusable (%s): the file is left out", std::strerror(e));
        note_damage(x, index_path, what);
    }
    return -1;
}

// Keeps the index buffers for the next file; the close frees them.
void op_free_index(void *ctx) {
    auto *x = static_cast<pkz_timeline_extraction *>(ctx);
    x->index.digests_len = 0;
    x->index.cursor = 0;
    x->index_loaded = false;
}

int op_open_file(void *ctx, const char *path, int with_index) {
    auto *x = static_cast<pkz_timeline_extraction *>(ctx);
    if (std::strcmp(path, x->file.path) != 0 && pkz_file_set_path(&x->file, path) != 0) return -1;
    if (!with_index) op_free_index(ctx);
    if (pkz_file_open(&x->file) != 0) {
        note_damage(x, path, std::strerror(errno));
        return -1;
    }
    return 0;
}

// Why a file ended before its last record, when not for the interval.
const char *early_end(pkz_timeline_extraction *x) {
    pkz_stored_file &f = x->file;
    if (f.offset >= static_cast<uint64_t>(f.pcap_length)) return nullptr;
    if (x->index_loaded && !f.index_trusted && !x->filters.bpf)
        return "the index does not match the records: the rest of the file is left out";
    if (x->index_loaded && f.index_trusted &&
        x->index.digests_len - std::min(x->index.cursor, x->index.digests_len) < x->index.digest_size)
        return "the index describes fewer records than the file holds: the rest is left out";
    const uint8_t *rec, *data;
    if (pkz_file_read_record(&f, &rec, &data) != 0)
        return "the file ends inside a record";
    return nullptr;  // the next record lies past the interval
}

int op_next_match(void *ctx) {
    auto *x = static_cast<pkz_timeline_extraction *>(ctx);
    if (pkz_file_next_match(&x->file, x->index_loaded ? &x->index : nullptr, x->walk.begin_ns,
                            x->walk.end_ns, &x->filters, &x->last) != 1) {
        if (const char *why = early_end(x)) note_damage(x, x->file.path, why);
        return 0;
    }
    return static_cast<int>(x->last.caplen);
}

void op_close_file(void *ctx) {
    pkz_file_close(&static_cast<pkz_timeline_extraction *>(ctx)->file);
}

const pkz_timeline_file_ops kTimelineOps = {
    op_check_file, op_load_index, op_free_index, op_open_file, op_next_match, op_close_file,
};

// A tree the index cannot answer at all is left to the BPF program made
// of the same text; without one it cannot be applied and the open fails.
bool usable_tree(tressel_tree *&tree, const struct bpf_program *bpf) {
    if (!tree || pkz_classify_filter(tree, nullptr) != 0) return true;
    tree = nullptr;
    if (bpf) return true;
    errno = EINVAL;
    return false;
}

}  // namespace

extern "C" {

pkz_file_extraction *pkz_extract_open_file(const char *pcap_path, const char *index_path,
                                           tressel_tree *tree, const struct bpf_program *bpf,
                                           int verify, const hash_filter *hash) {
    if (!pcap_path || ((tree || hash) && !index_path)) {
        errno = EINVAL;
        return nullptr;
    }
    if (!usable_tree(tree, bpf)) return nullptr;
    auto *x = static_cast<pkz_file_extraction *>(std::calloc(1, sizeof(pkz_file_extraction)));
    if (!x) {
        errno = ENOMEM;
        return nullptr;
    }
    x->file.fd = -1;
    int err = 0;
    if (pkz_file_set_path(&x->file, pcap_path) != 0 || pkz_file_check(&x->file) != 0) {
        err = errno;
        std::free(x);
        errno = err;
        return nullptr;
    }
    x->filters.tree = tree;
    x->filters.hash = hash;
    x->filters.bpf = bpf;
    if (tree || hash) {
        int out_of_range = 0;
        if (pkz_index_set_path(&x->index, index_path) != 0 ||
            pkz_index_read(&x->index, &x->file, 0, 0, &out_of_range, tree, hash) != 0) {
            err = errno;
            pkz_index_free(&x->index);
            std::free(x);
            errno = err;
            return nullptr;
        }
        x->index_loaded = true;
    } else if (bpf) {
        x->filters.bpf_only = 1;
    }
    x->filters.verify = verify && !x->filters.bpf_only;
    if (pkz_file_open(&x->file) != 0) {
        err = errno;
        pkz_index_free(&x->index);
        std::free(x);
        errno = err;
        return nullptr;
    }
    return x;
}

const uint8_t *pkz_extract_file_header(const pkz_file_extraction *x) {
    return x ? x->file.pcap_header : nullptr;
}

int pkz_extract_file_next(pkz_file_extraction *x, const uint8_t **record, const uint8_t **data) {
    if (!x || x->ended) return 0;
    pkz_packet_ref ref;
    // Every digest is tested whenever an index is loaded, so a hash filter
    // alone also selects packets, not only files.
    if (pkz_file_next_match(&x->file, x->index_loaded ? &x->index : nullptr, 0, UINT64_MAX,
                            &x->filters, &ref) != 1) {
        x->ended = true;
        return 0;
    }
    if (record) *record = ref.record;
    if (data) *data = ref.data;
    return static_cast<int>(ref.caplen);
}

void pkz_extract_close_file(pkz_file_extraction *x) {
    if (!x) return;
    pkz_file_close(&x->file);
    pkz_index_free(&x->index);
    std::free(x);
}

pkz_timeline_extraction *pkz_extract_open_timeline(const char *root, uint64_t begin_ns,
                                                   uint64_t end_ns, tressel_tree *tree,
                                                   const struct bpf_program *bpf, int verify,
                                                   const hash_filter *hash) {
    if (!root) {
        errno = EINVAL;
        return nullptr;
    }
    if (!usable_tree(tree, bpf)) return nullptr;
    if (access(root, R_OK | X_OK) != 0) return nullptr;
    auto *x = static_cast<pkz_timeline_extraction *>(std::calloc(1, sizeof(pkz_timeline_extraction)));
    if (!x) {
        errno = ENOMEM;
        return nullptr;
    }
    x->file.fd = -1;
    if (timeline_walk_init(&x->walk, root, begin_ns, end_ns) != 0) {
        int err = errno;
        std::free(x);
        errno = err;
        return nullptr;
    }
    x->filters.tree = tree;
    x->filters.hash = hash;
    x->filters.bpf = bpf;
    x->filters.bpf_only = !tree && bpf;
    x->filters.verify = verify && !x->filters.bpf_only;
    x->walk.filtered = tree || hash;
    x->walk.list_only = pkz_extract_get_list_only();
    return x;
}

int pkz_extract_timeline_damage(const pkz_timeline_extraction *x, const char **first) {
    if (first) *first = x && x->damage ? x->first_damage : nullptr;
    return x ? x->damage : 0;
}

const uint8_t *pkz_extract_timeline_header(const pkz_timeline_extraction *x) {
    return x && x->header_valid ? x->header : nullptr;
}

int pkz_extract_timeline_next(pkz_timeline_extraction *x, const uint8_t **record,
                              const uint8_t **data, uint64_t *time_ns) {
    if (!x) return 0;
    if (timeline_advance(&x->walk, &kTimelineOps, x) <= 0) {
        x->header_valid = false;
        return 0;
    }
    std::memcpy(x->header, x->file.pcap_header, sizeof(x->header));
    x->header_valid = true;
    if (record) *record = x->last.record;
    if (data) *data = x->last.data;
    if (time_ns) *time_ns = x->last.timestamp_ns;
    return static_cast<int>(x->last.caplen);
}

void pkz_extract_close_timeline(pkz_timeline_extraction *x) {
    if (!x) return;
    timeline_walk_release(&x->walk, &kTimelineOps, x);
    pkz_file_close(&x->file);
    pkz_index_free(&x->index);
    std::free(x);
}

pkz_timelines_extraction *pkz_extract_open_timelines(const char *const *roots, int count,
                                                     uint64_t begin_ns, uint64_t end_ns,
                                                     tressel_tree *tree,
                                                     const struct bpf_program *bpf, int verify,
                                                     const hash_filter *hash) {
    if (!roots || count < 1 || count > PKZ_EXTRACT_MAX_TIMELINES) {
        errno = EINVAL;
        return nullptr;
    }
    auto *x = static_cast<pkz_timelines_extraction *>(std::calloc(1, sizeof(pkz_timelines_extraction)));
    if (!x) {
        errno = ENOMEM;
        return nullptr;
    }
    x->current = -1;
    for (int i = 0; i < count; i++) {
        x->entries[i].timeline =
            pkz_extract_open_timeline(roots[i], begin_ns, end_ns, tree, bpf, verify, hash);
        if (!x->entries[i].timeline) {
            int err = errno;
            pkz_extract_close_timelines(x);
            errno = err;
            return nullptr;
        }
        x->count = i + 1;
    }
    return x;
}

const uint8_t *pkz_extract_timelines_header(const pkz_timelines_extraction *x) {
    if (!x || x->current < 0) return nullptr;
    return pkz_extract_timeline_header(x->entries[x->current].timeline);
}

int pkz_extract_timelines_next(pkz_timelines_extraction *x, const uint8_t **record,
                               const uint8_t **data, uint64_t *time_ns) {
    if (!x) return 0;
    int best = -1;
    for (int i = 0; i < x->count; i++) {
        merge_entry &e = x->entries[i];
        if (!e.exhausted && !e.buffered) {
            e.caplen = pkz_extract_timeline_next(e.timeline, &e.record, &e.data, &e.time_ns);
            if (e.caplen > 0) e.buffered = true;
            else e.exhausted = true;
        }
        // Only a strictly earlier packet displaces a lower timeline.
        if (e.buffered && (best < 0 || e.time_ns < x->entries[best].time_ns)) best = i;
    }
    if (best < 0) return 0;
    merge_entry &e = x->entries[best];
    e.buffered = false;
    x->current = best;
    if (record) *record = e.record;
    if (data) *data = e.data;
    if (time_ns) *time_ns = e.time_ns;
    return e.caplen;
}

void pkz_extract_close_timelines(pkz_timelines_extraction *x) {
    if (!x) return;
    for (int i = 0; i < x->count; i++) pkz_extract_close_timeline(x->entries[i].timeline);
    std::free(x);
}

}  // extern "C"
