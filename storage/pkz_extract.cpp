// Extraction handles: one file, one timeline, and a time-ordered merge of
// up to 16 timelines.

#include "pkz.h"
#include "pkz_index_reader_internal.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Damage met by one handle: how many stored files, and the first as
// "path: what". A file can be noted more than once (its index, then its
// records); it counts once.
struct damage_log {
    int count = 0;
    std::string first;
    std::set<std::string> files;

    // file: the stored file the damage belongs to; shown: the path the text
    // names (the file itself, or its index).
    void note(const char *file, const char *shown, const char *what) {
        if (count == 0) first = std::string(shown) + ": " + what;
        if (files.insert(file).second) count++;
    }
    void note(const char *path, const char *what) { note(path, path, what); }
};

// Link type 1: the only one the index parser and the tag look-through know.
constexpr uint32_t kEthernet = 1;

// BPF programs of one filter text, compiled per link type and byte order
// when a stored file of that kind is met. Filter sets keep pointers to the
// programs, so entries never move: a deque keeps them in place as it grows.
struct bpf_cache {
    std::string text;
    bool set = false;
    struct entry {
        uint32_t linktype;
        bool swapped;
        bool ok;
        bpf_program program;
        std::string why;  // libpcap's words when it compiled no program
    };
    std::deque<entry> entries;

    // Compiled as libpcap compiles for a file it reads (tcpdump -r): the
    // link-layer fields some link types keep in the writer's byte order
    // (the address family of BSD loopback) are then read in the file's
    // order, and IPv6 is every family that systems write for it, not only
    // this system's.
    static pcap_t *reader_of(const uint8_t header[PCAP_GLOBAL_HEADER_SIZE]) {
        char err[PCAP_ERRBUF_SIZE];
        uint8_t copy[PCAP_GLOBAL_HEADER_SIZE];
        std::memcpy(copy, header, sizeof copy);
        if (FILE *f = fmemopen(copy, sizeof copy, "rb")) {
            if (pcap_t *p = pcap_fopen_offline(f, err)) return p;  // owns f from here on
            std::fclose(f);
        }
        return nullptr;
    }

    // Null when no program can be made, *why then saying why.
    const bpf_program *get(const pkz_stored_file &file, const char **why) {
        if (!set) {
            *why = "no filter text to compile for it";
            return nullptr;
        }
        const bool swapped = file.byte_swapped;
        for (entry &e : entries)
            if (e.linktype == file.linktype && e.swapped == swapped) {
                *why = e.why.c_str();
                return e.ok ? &e.program : nullptr;
            }
        entry e{file.linktype, swapped, false, {}, {}};
        pcap_t *p = reader_of(file.pcap_header);
        if (!p) p = pcap_open_dead(pkz_linktype_dlt(file.linktype), 262144);
        if (p) {
            char why_not[PCAP_ERRBUF_SIZE + 200];
            e.ok = pkz_compile_filter(p, text.c_str(), &e.program, why_not, sizeof why_not) == 0;
            if (!e.ok) e.why = why_not;
            pcap_close(p);
        } else {
            e.why = "libpcap takes no handle of it";
        }
        entries.push_back(e);
        *why = entries.back().why.c_str();
        return entries.back().ok ? &entries.back().program : nullptr;
    }

    ~bpf_cache() {
        for (entry &e : entries)
            if (e.ok) pcap_freecode(&e.program);
    }
};

// Whether the index at index_path was made for this file: a whole header
// of a version we read, for a pcap of the file's length. The header read
// goes into *out when given.
bool index_describes(const char *index_path, const pkz_stored_file &file, pkz_index_header *out = nullptr) {
    if (!index_path) return false;
    const int fd = open(index_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    pkz_index_header local;
    pkz_index_header &h = out ? *out : local;
    const bool whole = pread(fd, &h, sizeof h, 0) == ssize_t(sizeof h);
    close(fd);
    return whole && h.magic == PKZ_INDEX_MAGIC &&
           (h.version == PKZ_INDEX_VERSION || h.version == PKZ_INDEX_VERSION_5) &&
           int64_t(h.pcap_length) == file.pcap_length;
}

// Whether a frame is an Ethernet frame carrying IPv4 or IPv6 (behind at
// most one VLAN tag) whose IP length agrees with the frame's wire length,
// padding to the Ethernet minimum and a frame check sequence allowed.
bool reads_as_ethernet_ip(const uint8_t *f, uint32_t caplen, uint32_t wirelen) {
    uint32_t l3 = 14;
    if (caplen < 18) return false;
    uint16_t type = uint16_t(f[12] << 8 | f[13]);
    if (type == 0x8100) {
        type = uint16_t(f[16] << 8 | f[17]);
        l3 = 18;
    }
    uint32_t ip_len;
    if (type == 0x0800 && caplen >= l3 + 20 && f[l3] >> 4 == 4 && (f[l3] & 0xf) >= 5)
        ip_len = uint32_t(f[l3 + 2] << 8 | f[l3 + 3]);
    else if (type == 0x86DD && caplen >= l3 + 40 && f[l3] >> 4 == 6)
        ip_len = 40 + uint32_t(f[l3 + 4] << 8 | f[l3 + 5]);
    else
        return false;
    const uint32_t frame = l3 + ip_len;
    return wirelen >= frame && wirelen <= std::max(frame, 60u) + 4;
}

// Whether the first records of an open file are Ethernet frames, whatever
// link type its header gives. The file's read position is left at 24.
bool records_read_as_ethernet(pkz_stored_file &file) {
    bool ethernet = false;
    file.read_span = 4096;
    for (int k = 0; k < 8 && !ethernet; k++) {
        const uint8_t *rec = nullptr, *data;
        if (const int rc = pkz_file_read_record(&file, &rec, &data); rc != 0) {
            pkz_file_note_unread(&file, rc, rec);
            break;
        }
        uint32_t caplen, wirelen;
        std::memcpy(&caplen, rec + 8, 4);
        std::memcpy(&wirelen, rec + 12, 4);
        if (file.byte_swapped) {
            caplen = __builtin_bswap32(caplen);
            wirelen = __builtin_bswap32(wirelen);
        }
        ethernet = reads_as_ethernet_ip(data, caplen, wirelen);
        file.offset += PCAP_RECORD_HEADER_SIZE + uint64_t(caplen);
    }
    file.offset = PCAP_GLOBAL_HEADER_SIZE;
    file.read_span = 0;
    return ethernet;
}

// Whether a link type lies in the ranges of registered LINKTYPE values.
// The installed libpcap names only some of them (not USER0-USER15, nor many
// added since its release), and a capture module writes whatever link type
// its source has, so a name is no test of damage.
bool registered_link_type(uint32_t linktype) {
    static constexpr struct {
        uint32_t first, last;
    } kRegistered[] = {{0, 10}, {50, 51}, {99, 309}};
    for (const auto &r : kRegistered)
        if (linktype >= r.first && linktype <= r.last) return true;
    return pcap_datalink_val_to_name(pkz_linktype_dlt(linktype)) != nullptr;
}

// Why the file's link type cannot be taken as it stands (into what is
// read, or into the output's header), written into buf; null when it can.
// Only Ethernet files are indexed now, but recorders before indexed other
// link types too: an index made for the file says that another link type
// in its header is damage only when the records are Ethernet frames.
const char *link_type_problem(pkz_stored_file &file, const char *index_path, char *buf, size_t n) {
    if (file.linktype == kEthernet) return nullptr;
    if (!registered_link_type(file.linktype))
        std::snprintf(buf, n, "its link type %u is none a capture writes (a damaged pcap header?)", file.linktype);
    else if (index_describes(index_path, file) && records_read_as_ethernet(file))
        std::snprintf(buf, n, "its link type is %u (%s), but its index and its records are Ethernet's "
                              "(a damaged pcap header?)",
                      file.linktype, pkz_linktype_name(file.linktype));
    else
        return nullptr;
    return buf;
}

// The filters one stored file is read with. A file of another link type
// than Ethernet, or one without a usable index while a filter needs one, is
// tested with the BPF program alone; -1 (noted as damage) when there is none.
int filters_for_file(pkz_filter_set *eff, const pkz_filter_set &base, bpf_cache &cache,
                     const pkz_stored_file &file, bool *with_index, damage_log &damage) {
    *eff = base;
    const bool filtering = base.tree || base.hash || base.bpf;
    if (file.linktype != kEthernet) {
        *with_index = false;
        if (!filtering) return 0;
        const char *why = "";
        const bpf_program *p = cache.get(file, &why);
        if (!p) {
            char what[PCAP_ERRBUF_SIZE + 160];
            std::snprintf(what, sizeof what,
                          "link type %u (%s) cannot be filtered: no BPF program of the filter for it (%s); "
                          "the file is left out",
                          file.linktype, pkz_linktype_name(file.linktype), why);
            damage.note(file.path, what);
            return -1;
        }
        *eff = pkz_filter_set{};
        eff->bpf = p;
        eff->bpf_only = 1;
        return 0;
    }
    if ((base.tree || base.hash) && !*with_index) {
        if (!base.bpf) {
            damage.note(file.path, "no usable index and no BPF program for the filter: the file is left out");
            return -1;
        }
        eff->tree = nullptr;
        eff->hash = nullptr;
        eff->bpf_only = 1;
        eff->verify = 0;
    }
    return 0;
}

// Threads that load and match the indexes of the files timeline walks reach
// next, one file per job. Process-wide and never torn down: at exit the
// threads may still wait for work.
struct worker_pool {
    std::mutex lock;
    std::condition_variable work, finished;
    std::deque<std::function<void()>> jobs;
    unsigned size = 1;

    worker_pool() {
        // Half the cores: the walk and the output writer have threads of
        // their own, and workers beyond these cost CPU (each faults in its
        // own buffers, and more wake-ups) without the answer coming sooner.
        size = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
        for (unsigned i = 0; i < size; i++) std::thread([this] { run(); }).detach();
    }
    void run() {
        std::unique_lock<std::mutex> l(lock);
        for (;;) {
            work.wait(l, [this] { return !jobs.empty(); });
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            l.unlock();
            job();
            l.lock();
            finished.notify_all();
        }
    }
};

worker_pool &pool() {
    static worker_pool *p = new worker_pool();
    return *p;
}

// Records of a plain pcap read ahead by a worker: runs of {file offset,
// length, offset in buf}, in file order. buf only grows, so that it is
// touched afresh only when a file keeps more than any before, and is not
// cleared first: the reads fill what is used.
struct preread_set {
    std::unique_ptr<uint8_t[]> buf;
    uint64_t cap = 0;
    std::vector<uint64_t> runs;
};

// Files listed ahead of the walk, per worker, however many of them turned
// out to keep nothing.
constexpr unsigned kMaxAheadPerWorker = 8;

// At most this much of one file is read ahead, so that the files held
// ahead stay bounded in memory whatever the filter keeps; the walk reads
// the rest itself.
constexpr uint64_t kPrereadLimit = 4ull << 20;

// What the files prepared ahead may hold together (plans, records read
// ahead, index buffers) before no more are handed to the workers. A file
// whose preparation has not finished counts as the most any file held so
// far, or as all of it while none has finished.
constexpr uint64_t kAheadBudget = 16ull << 20;

// One file loaded ahead: its check, its index read and the digests matched.
struct prepared_file {
    std::string path;
    pkz_stored_file file{};
    pkz_index index{};
    preread_set preread;
    pkz_plan plan;
    bool planned = false; // the plan holds what the filters keep, maybe nothing
    bool usable = false;  // the check passed and the file is Ethernet
    int rc = -1, err = 0, out_of_range = 0;
    bool done = false;    // under the pool's lock

    ~prepared_file() { pkz_index_free(&index); }

    uint64_t held() const {
        return preread.cap + plan.jumps.capacity() * sizeof(uint64_t) + plan.kept.capacity() +
               index.digests_cap;
    }
};

// Reads the records the plan keeps (up to kPrereadLimit bytes) into p's
// preread set; a failed or short read ends the set there, and the walk's own
// reads (which report the failure) take over.
void read_ahead(prepared_file *p) {
    preread_set &r = p->preread;
    r.runs.clear();
    const pkz_index &ix = p->index;
    if (p->file.compressed || !p->planned || !ix.jump_count) return;
    const uint64_t len = static_cast<uint64_t>(p->file.pcap_length);
    const uint64_t *jumps = ix.jumps;
    uint64_t total = 0;
    for (uint64_t k = 0; k < ix.jump_count;) {
        const uint64_t from = jumps[2 * k + 1];
        uint64_t end = from;
        for (; k < ix.jump_count; k++) {
            const uint64_t cur = jumps[2 * k], at = jumps[2 * k + 1];
            if (cur + 2 > ix.digests_len) break;
            const uint8_t *d = ix.kept ? ix.kept + k * ix.digest_size : ix.digests + cur;
            const uint64_t e = at + PCAP_RECORD_HEADER_SIZE + pkz_load16(d);
            if (at < from || (end > from && at > end + pkz_read_gap) || e - from > pkz_read_span) break;
            if (e > end) end = e;
        }
        if (end > len) end = len;
        if (end <= from || total + (end - from) > kPrereadLimit) break;
        r.runs.insert(r.runs.end(), {from, end - from, total});
        total += end - from;
        if (k < ix.jump_count && jumps[2 * k] + 2 > ix.digests_len) break;
    }
    if (!total) return;
    if (r.cap < total) {
        // Rounded up, so that the files after it, keeping about as much,
        // reuse it rather than fault in a new one page by page.
        const uint64_t cap = std::max(total, std::min(kPrereadLimit, (total | 0x3ffff) + 1));
        r.buf.reset(new (std::nothrow) uint8_t[cap]);
        r.cap = r.buf ? cap : 0;
        if (!r.buf) {
            r.runs.clear();
            return;
        }
    }
    const int fd = open(p->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        r.runs.clear();
        return;
    }
    // Read from the page cache while it holds the records; at one that is
    // not there, the next kAdviseRuns runs are asked of the disk at once,
    // so that their reads overlap instead of waiting one by one. A warm
    // cache also refuses a read now and then (a page marked for
    // read-ahead): such a lone refusal is read waiting, as advising the
    // runs after it cost a system call per record for nothing; a second
    // within kMissNear runs means the records are not in memory. Without
    // such reads at all, every run left is advised.
    constexpr size_t kAdviseRuns = 256;
    constexpr size_t kMissNear = 8;
    size_t advised_end = 0;  // runs before this one were advised: read them waiting
    size_t last_miss = SIZE_MAX;
    size_t kept = 0;
    for (; kept < r.runs.size(); kept += 3) {
        const uint64_t at = r.runs[kept], n = r.runs[kept + 1];
        uint8_t *dst = r.buf.get() + r.runs[kept + 2];
        uint64_t got = 0;
        while (got < n) {
            const bool nowait = kept >= advised_end;
            iovec v{dst + got, n - got};
            const ssize_t rd = preadv2(fd, &v, 1, static_cast<off_t>(at + got), nowait ? RWF_NOWAIT : 0);
            if (rd < 0 && errno == EINTR) continue;
            if (rd < 0 && nowait && (errno == EAGAIN || errno == EOPNOTSUPP)) {
                const bool lone = errno == EAGAIN && (last_miss == SIZE_MAX || kept - last_miss > 3 * kMissNear);
                last_miss = kept;
                if (lone) {
                    advised_end = kept + 3;
                    continue;
                }
                advised_end = errno == EOPNOTSUPP ? r.runs.size()
                                                  : std::min(r.runs.size(), kept + 3 * kAdviseRuns);
                for (size_t k = kept; k < advised_end; k += 3)
                    posix_fadvise(fd, static_cast<off_t>(r.runs[k]), static_cast<off_t>(r.runs[k + 1]),
                                  POSIX_FADV_WILLNEED);
                continue;
            }
            if (rd <= 0) break;
            got += static_cast<uint64_t>(rd);
        }
        if (got < n) break;
    }
    r.runs.resize(kept);
    close(fd);
}

void prepare(prepared_file *p, uint64_t begin_ns, uint64_t end_ns, pkz_filter_set filters) {
    p->file.fd = -1;
    if (pkz_file_set_path(&p->file, p->path.c_str()) != 0 || pkz_file_check(&p->file) != 0 ||
        p->file.linktype != kEthernet)
        return;
    const std::string index_path = p->path + ".idx";
    if (pkz_index_set_path(&p->index, index_path.c_str()) != 0) return;
    p->usable = true;
    errno = 0;
    p->rc = pkz_index_plan_streamed(&p->index, &p->file, begin_ns, end_ns, &p->out_of_range, &filters,
                                    &p->plan);
    p->err = errno;
    p->planned = p->rc == 0;
    if (p->rc == 1) {
        // The index is read whole: the plan, when there is one, goes by
        // its digests.
        errno = 0;
        p->rc = pkz_index_read(&p->index, &p->file, begin_ns, end_ns, &p->out_of_range,
                               filters.tree, filters.hash);
        p->err = errno;
        // Digests a streamed plan kept before it gave up are not this
        // plan's: the whole read holds every digest.
        p->plan.kept.clear();
        p->planned = p->rc == 0 && (filters.tree || filters.hash) &&
                     pkz_index_plan_pairs(&p->index, &p->file, begin_ns, end_ns, &filters,
                                          &p->plan.jumps) == 0;
    }
    if (p->rc == 0 && p->planned) {
        pkz_index_follow_plan(&p->index, &p->plan);
        read_ahead(p);
    }
}

}  // namespace

struct pkz_file_extraction {
    pkz_stored_file file;
    pkz_index index;
    pkz_digest_program program;  // the tree for the index's layout
    pkz_filter_set filters;
    pkz_filter_set effective;
    bool index_loaded;
    bool chosen;  // effective filters set for the file
    bool ended;
    bpf_cache programs;
    damage_log damage;
};

struct pkz_timeline_extraction {
    pkz_timeline_walk walk;
    pkz_stored_file file;
    pkz_index index;
    pkz_filter_set filters;
    pkz_filter_set effective;  // for the open file
    bool index_loaded;
    // The last packet found, and the header of the file that gave it.
    pkz_packet_ref last;
    uint8_t header[PCAP_GLOBAL_HEADER_SIZE];
    bool header_valid;
    bpf_cache programs;
    damage_log damage;
    int problems_noted;  // problems of the walk already in damage
    // Files prepared ahead, in the order the walk is expected to take them,
    // and the digest plan of the open file.
    std::deque<std::shared_ptr<prepared_file>> ahead;
    pkz_plan plan;
    // Buffers handed back by prepared files, for the next ones: fresh
    // buffers for every file cost a page fault per page.
    std::vector<pkz_index> spare;
    std::vector<pkz_plan> plan_spare;
    std::vector<char> upcoming;  // paths of the files ahead, as listed
    uint64_t held_max;           // the most a prepared file held so far
    bool held_known;             // a file that held something has finished
    pkz_digest_program program;  // the tree for the open file's index layout
    // Records of the open file read ahead, and buffers for the next ones.
    preread_set preread;
    std::vector<preread_set> preread_spare;
    pkz_extract_read_hook read_hook;
    void *read_hook_ctx;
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

// A file that vanished with its link (deleted by a disk limit after the
// listing was read) is no damage; a linked file holds at least the packet
// its link is named by, so an empty one is.
bool is_damage(int err) { return err != ENOENT; }

// What is wrong with a stored file whose check or open failed with err, in
// the same words for a timeline and a single file.
std::string unreadable(const pkz_stored_file &f, int err) {
    const std::string why = f.damage;
    if (err == ESPIPE)
        return std::string("not a readable pkz file") + (why.empty() ? "" : ": " + why);
    if (err == ENODATA) return "the stored file holds no packet (truncated?)";
    if (err == EPROTO) return (why.empty() ? "its pcap header is not of version 2.4" : why);
    if (err == EINVAL && !why.empty()) return "not a readable pcap file: " + why;
    return std::strerror(err);
}

// Records stamped outside their file's stated range, as damage.
void note_out_of_range(damage_log &damage, const pkz_stored_file &f) {
    if (!f.out_of_range) return;
    const auto at = [](uint64_t ns, char *buf, size_t n) {
        std::snprintf(buf, n, "%llu.%09llu", static_cast<unsigned long long>(ns / 1000000000ull),
                      static_cast<unsigned long long>(ns % 1000000000ull));
        return buf;
    };
    char first[32], last[32], own[32], what[256];
    std::snprintf(what, sizeof what,
                  "%llu record%s stamped outside the file's time range (%s to %s) left out, the "
                  "first at offset %llu (%s)",
                  static_cast<unsigned long long>(f.out_of_range), f.out_of_range == 1 ? "" : "s",
                  at(f.range_first_ns, first, sizeof first), at(f.range_last_ns, last, sizeof last),
                  static_cast<unsigned long long>(f.out_of_range_offset),
                  at(f.out_of_range_ns, own, sizeof own));
    damage.note(f.path, what);
}

// An index that is there but cannot be read as this file's: damage in
// every mode, the file then read whole without it (BPF filters where there
// is a program).
void note_unusable_index(damage_log &damage, const char *file, const char *index_path, int err,
                         const pkz_filter_set &filters) {
    struct stat st;
    std::string what;
    if (stat(index_path, &st) == 0 && !S_ISREG(st.st_mode))
        what = "the index is not a regular file";  // never opened blocking
    else if (err == EINVAL)
        what = "the index does not describe the file (damaged, cut short, or made for other records)";
    else
        what = std::string("the index cannot be read (") + std::strerror(err) + ")";
    what += ": the file is read without it";
    if ((filters.tree || filters.hash) && filters.bpf) what += ", its packets tested with BPF";
    damage.note(file, index_path, what.c_str());
}

// Whether a loaded index states the record times the pkz header of the
// open file states (a plain pcap has no such header). One that does not
// was altered or made for other records, and cannot place them in time.
bool index_times_agree(const pkz_stored_file &f, const pkz_index_header &h) {
    if (!f.compressed || !f.stream) return true;
    const pkz_file_header *p = f.stream->header;
    if (!p->first_sec || !h.first_sec) return true;  // one states none
    return p->first_sec == h.first_sec && p->first_nsec / 1000 == h.first_usec && p->last_sec == h.last_sec &&
           p->last_nsec / 1000 == h.last_usec;
}

const char *const kIndexTimesDisagree =
    "the index states other record times than the file's pkz header: the file is read without it";

// Tells the caller of a file the walk is about to read.
void tell_read(const pkz_timeline_extraction *x, const char *path) {
    struct stat st;
    if (x->read_hook && stat(path, &st) == 0 && S_ISREG(st.st_mode))
        x->read_hook(x->read_hook_ctx, path, uint64_t(st.st_dev), uint64_t(st.st_ino));
}

// The walk reads stored files and indexes of a timeline through these.
int op_check_file(void *ctx, const char *path) {
    auto *x = static_cast<pkz_timeline_extraction *>(ctx);
    tell_read(x, path);
    if (pkz_file_set_path(&x->file, path) != 0) return -1;
    if (pkz_file_check(&x->file) == 0) return 0;
    const int e = errno;
    struct stat st;
    if (e == ENOENT && lstat(path, &st) == 0) {
        // Deleting a stored file removes its link first: a link left behind
        // points to a file that is lost.
        x->damage.note(path, "the timeline link points to a stored file that does not exist");
    } else if (is_damage(e)) {
        x->damage.note(path, unreadable(x->file, e).c_str());
    }
    return -1;
}

// A link is named by the time of its file's first packet (a name taken by
// another file moves on by microseconds): a file that starts elsewhere is
// not the file the timeline means.
// The first packet's time a link's name gives, in microseconds; false for
// a name of another form.
bool link_name_time(const char *path, uint64_t *usec_out) {
    const char *name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    char *end = nullptr;
    const unsigned long long sec = std::strtoull(name, &end, 10);
    if (end == name || *end != '.') return false;
    const char *frac_text = end + 1;
    const unsigned long long usec = std::strtoull(frac_text, &end, 10);
    if (end - frac_text != 6 || *end != '.') return false;
    *usec_out = sec * 1000000 + usec;
    return true;
}

// A record's time as stored: the fraction in whatever unit the file uses.
struct raw_stamp {
    uint32_t sec = 0, frac = 0;
    bool operator<(const raw_stamp &o) const { return sec != o.sec ? sec < o.sec : frac < o.frac; }
};

raw_stamp stamp_of(const pkz_stored_file &f, const uint8_t *rec) {
    raw_stamp s;
    std::memcpy(&s.sec, rec, 4);
    std::memcpy(&s.frac, rec + 4, 4);
    if (f.byte_swapped) {
        s.sec = __builtin_bswap32(s.sec);
        s.frac = __builtin_bswap32(s.frac);
    }
    return s;
}

// A time the file's recorder stated for its first or last packet, in
// nanoseconds, kept to `precision` nanoseconds; written in the recorder's
// own unit, whatever the pcap magic says now.
struct stated_time {
    uint64_t ns, precision;
    bool last;
    const char *by;
};

// Whether the stamp, read in nanoseconds or in microseconds, is the time
// stated.
bool stamp_fits(raw_stamp s, bool nano, const stated_time &t) {
    if (s.frac >= (nano ? 1000000000u : 1000000u)) return false;
    const uint64_t ns = uint64_t(s.sec) * 1000000000ull + (nano ? s.frac : uint64_t(s.frac) * 1000);
    return ns / t.precision == t.ns / t.precision;
}

// The times stated by an index made for the file (microseconds) and by a
// pkz header (nanoseconds, or microseconds times 1000).
int stated_times(const pkz_stored_file &file, const char *index_path, stated_time out[4]) {
    int n = 0;
    pkz_stored_facts f;
    if (pkz_stored_facts_read(file.path, index_path, 0, &f) != 0) return 0;
    if (f.index_times) {
        out[n++] = {f.index_least_ns, 1000, false, "its index states"};
        out[n++] = {f.index_greatest_ns, 1000, true, "its index states"};
    }
    if (f.format == PKZ_STORED_PKZ && f.header_times) {
        out[n++] = {f.header_least_ns, 1, false, "its pkz header states"};
        out[n++] = {f.header_greatest_ns, 1, true, "its pkz header states"};
    }
    return n;
}

// Why the file's pcap magic gives its records the wrong time unit, written
// into buf; null when it does not, or when that cannot be told. The times
// the recorder stated for the file's first and last packet are compared
// with its first, last, least and greatest records read either way: a
// stated time met in the other unit only, and none met in the magic's unit
// only. The first record alone can clear a file (the units agree only on a
// fraction of 0), but never condemn it: a clock stepped back under a second
// can put a record before it whose time it has in the other unit, so all
// records are walked before a file is left out.
const char *magic_unit_problem(pkz_stored_file &file, const char *index_path, char *buf, size_t n) {
    stated_time stated[4];
    const int count = stated_times(file, index_path, stated);
    if (count == 0) return nullptr;
    const uint8_t *rec = nullptr, *data;
    file.offset = PCAP_GLOBAL_HEADER_SIZE;
    file.read_span = 4096;
    const int first_rc = pkz_file_read_record(&file, &rec, &data);
    file.read_span = 0;
    if (first_rc != 0) {
        pkz_file_note_unread(&file, first_rc, rec);
        return nullptr;
    }
    const raw_stamp first = stamp_of(file, rec);
    raw_stamp last = first, least = first, greatest = first;
    bool whole = false;
    const bool nano = file.nanosecond;
    const auto verdict = [&](bool walked, const stated_time **told) {
        int magic_only = 0, other_only = 0;
        for (int i = 0; i < count; i++) {
            const stated_time &t = stated[i];
            if (t.last && !walked) continue;
            const raw_stamp a = t.last ? last : first, b = t.last ? greatest : least;
            const bool m = stamp_fits(a, nano, t) || (walked && stamp_fits(b, nano, t));
            // The last record is only known when the walk reached the end.
            const bool o = ((!t.last || whole) && stamp_fits(a, !nano, t)) || (walked && stamp_fits(b, !nano, t));
            if (m && !o) magic_only++;
            if (o && !m && other_only++ == 0) *told = &t;
        }
        return magic_only ? -1 : other_only ? 1 : 0;
    };
    const stated_time *told = nullptr;
    int v = verdict(false, &told);
    if (v >= 0) {
        for (uint64_t at = PCAP_GLOBAL_HEADER_SIZE;;) {
            if (at == uint64_t(file.pcap_length)) {
                whole = true;
                break;
            }
            file.offset = at;
            // Damage met here is the file's, whether or not the answer
            // reads that far.
            if (const int rc = pkz_file_read_record(&file, &rec, &data); rc != 0) {
                pkz_file_note_unread(&file, rc, rec);
                break;
            }
            const raw_stamp s = stamp_of(file, rec);
            last = s;
            least = std::min(least, s);
            greatest = std::max(greatest, s);
            uint32_t caplen;
            std::memcpy(&caplen, rec + 8, 4);
            at += PCAP_RECORD_HEADER_SIZE + uint64_t(file.byte_swapped ? __builtin_bswap32(caplen) : caplen);
        }
        if (!whole) last = greatest;  // unknown: a record the magic's unit must meet anyway
        v = verdict(true, &told);
    }
    file.offset = PCAP_GLOBAL_HEADER_SIZE;
    if (v <= 0) return nullptr;
    const raw_stamp shown = !told->last ? (stamp_fits(first, !nano, *told) ? first : least)
                                        : (whole && stamp_fits(last, !nano, *told) ? last : greatest);
    std::snprintf(buf, n, "its pcap magic says %s, but its records are stamped in %s (the %s at %u.%0*u, which %s)",
                  nano ? "nanoseconds" : "microseconds", nano ? "microseconds" : "nanoseconds",
                  told->last ? "last" : "first", shown.sec, nano ? 6 : 9, shown.frac, told->by);
    return buf;
}

// False when the file is to be left out: its magic gives its records'
// time fractions the wrong unit, so that none of their times is right.
bool link_name_fits_unit(pkz_timeline_extraction *x) {
    uint64_t named;
    if (!link_name_time(x->file.path, &named)) return true;
    const unsigned sec = unsigned(named / 1000000), usec = unsigned(named % 1000000);
    // The first record itself, also in a pkz file whose header agrees with
    // the name: a record time damaged there would pass for the end of the
    // range and end the file with nothing said.
    const uint8_t *rec = nullptr, *data;
    x->file.read_span = 4096;  // the first record, not a whole window
    if (const int rc = pkz_file_read_record(&x->file, &rec, &data); rc != 0) {
        pkz_file_note_unread(&x->file, rc, rec);
        return true;
    }
    uint32_t first_sec, first_frac;
    std::memcpy(&first_sec, rec, 4);
    std::memcpy(&first_frac, rec + 4, 4);
    if (x->file.byte_swapped) {
        first_sec = __builtin_bswap32(first_sec);
        first_frac = __builtin_bswap32(first_frac);
    }
    const bool nano = x->file.nanosecond;
    const uint64_t first = uint64_t(first_sec) * 1000000 + (nano ? first_frac / 1000 : first_frac);
    // A name taken by another file moves on by a microsecond at a time.
    const auto names = [named](uint64_t t, uint64_t slack) { return named >= t && named - t < slack; };
    constexpr uint64_t kNameSteps = 1000;
    // The same fraction in the other unit, when it can be one.
    const bool other_fits = nano ? first_frac < 1000000 : first_frac < 1000000000;
    const uint64_t other = uint64_t(first_sec) * 1000000 + (nano ? first_frac : first_frac / 1000);
    // A link named a little before the first record (one its store says
    // is its own) tells no unit: only a name far from it either way does.
    const bool near = names(first, kNameSteps) || (first > named && first - named < kNameSteps);
    if (other_fits && !near && names(other, kNameSteps)) {
        char what[256];
        std::snprintf(what, sizeof what,
                      "its pcap magic says %s, but its records are stamped in %s (the first at %u.%06u, "
                      "which its link names): the file is left out",
                      nano ? "nanoseconds" : "microseconds", nano ? "microseconds" : "nanoseconds", first_sec,
                      unsigned(other % 1000000));
        x->damage.note(x->file.path, what);
        return false;
    }
    if (!names(first, 1000000) && !(first > named && first - named < 1000000)) {
        char what[160];
        std::snprintf(what, sizeof what, "the link names a file whose first packet is at %u.%06u, not this one's (%u.%06u)",
                      unsigned(sec), unsigned(usec), first_sec,
                      unsigned(nano ? first_frac / 1000 : first_frac));
        x->damage.note(x->file.path, what);
    }
    return true;
}

// The link tells most files whose magic gives the wrong unit; the times
// the recorder stated for the file tell the rest that can be told.
bool check_link_name(pkz_timeline_extraction *x) {
    if (!link_name_fits_unit(x)) return false;
    char problem[256];
    if (const char *what = magic_unit_problem(x->file, x->walk.index_path, problem, sizeof problem)) {
        x->damage.note(x->file.path, (std::string(what) + ": the file is left out").c_str());
        return false;
    }
    return true;
}

void wait_prepared(const prepared_file &p) {
    worker_pool &w = pool();
    std::unique_lock<std::mutex> l(w.lock);
    w.finished.wait(l, [&p] { return p.done; });
}

// A file to prepare, with buffers an earlier file handed back.
std::shared_ptr<prepared_file> new_prepared(pkz_timeline_extraction *x, const char *path) {
    auto p = std::make_shared<prepared_file>();
    p->path = path;
    if (!x->spare.empty()) {
        p->index = x->spare.back();
        x->spare.pop_back();
    }
    if (!x->preread_spare.empty()) {
        p->preread = std::move(x->preread_spare.back());
        x->preread_spare.pop_back();
    }
    if (!x->plan_spare.empty()) {
        p->plan = std::move(x->plan_spare.back());
        x->plan_spare.pop_back();
    }
    return p;
}

// Buffers a file is done with, for the files after it; empty ones are
// not worth keeping.
void give_back(pkz_timeline_extraction *x, preread_set &&r) {
    if (r.cap) x->preread_spare.push_back(std::move(r));
    r = {};
}
void give_back(pkz_timeline_extraction *x, pkz_plan &&plan) {
    if (plan.jumps.capacity()) x->plan_spare.push_back(std::move(plan));
    plan = {};
}

// Gives p to the workers, first in line when the walk waits for it.
void queue_prepare(const pkz_timeline_extraction *x, const std::shared_ptr<prepared_file> &p, bool first) {
    worker_pool &w = pool();
    const uint64_t b = x->walk.begin_ns, e = x->walk.end_ns;
    const pkz_filter_set f = x->filters;
    std::function<void()> job = [p, b, e, f] {
        prepare(p.get(), b, e, f);
        std::lock_guard<std::mutex> done(pool().lock);
        p->done = true;
    };
    std::lock_guard<std::mutex> g(w.lock);
    if (first)
        w.jobs.push_front(std::move(job));
    else
        w.jobs.push_back(std::move(job));
    w.work.notify_one();
}

// Hands the files the walk reaches next to the workers, so that as many
// files ahead as there are workers hold something (at most
// kMaxAheadPerWorker files listed ahead per worker).
void prepare_upcoming(pkz_timeline_extraction *x) {
    worker_pool &w = pool();
    // A file found to keep nothing (ruled out, or a plan without a record)
    // holds no memory, so it leaves room for one more: over a selective
    // filter most files are such, and the workers would otherwise wait for
    // the walk to reach them.
    int holding = 0, in_flight = 0;
    uint64_t held = 0;
    {
        std::lock_guard<std::mutex> g(w.lock);
        for (const auto &p : x->ahead) {
            if (!p->done) {
                holding++;
                in_flight++;
            } else if (p->rc == 0 && !(p->planned && p->plan.jumps.empty())) {
                holding++;
                held += p->held();
                x->held_max = std::max(x->held_max, p->held());
                x->held_known = true;
            } else {
                // Its read buffers serve the files behind it.
                give_back(x, std::move(p->preread));
                give_back(x, std::move(p->plan));
            }
        }
    }
    const int ahead = int(x->ahead.size());
    const int listed = std::min(ahead + int(w.size) - holding, int(kMaxAheadPerWorker * w.size));
    if (listed <= ahead) return;
    const uint64_t each = x->held_known ? std::max<uint64_t>(x->held_max, 1) : kAheadBudget;
    const uint64_t used = held + uint64_t(in_flight) * each;
    uint64_t afford = used < kAheadBudget ? (kAheadBudget - used) / each : 0;
    // While files hold little, one is always ahead, so that the walk need
    // not wait for every index itself; files that each hold more than the
    // budget (a filter keeping much of large files) are prepared only when
    // the walk reaches them, the one it reads and the one it opens next.
    if (!afford && in_flight == 0 && held == 0 && !(x->held_known && x->held_max > kAheadBudget))
        afford = 1;
    if (!afford) return;
    int room = int(std::min<uint64_t>(uint64_t(listed - ahead), afford));
    // Called whenever a worker finishes: the list's buffer is kept.
    if (x->upcoming.size() < size_t(listed) * PKZ_TIMELINE_PATH_MAX)
        x->upcoming.resize(size_t(listed) * PKZ_TIMELINE_PATH_MAX);
    auto *paths = reinterpret_cast<char(*)[PKZ_TIMELINE_PATH_MAX]>(x->upcoming.data());
    const int n = timeline_upcoming(&x->walk, listed, paths);
    for (int i = 0; i < n && room > 0; i++) {
        const bool queued = std::any_of(x->ahead.begin(), x->ahead.end(),
                                        [&](const auto &p) { return p->path == paths[i]; });
        if (queued || std::strcmp(paths[i], x->file.path) == 0) continue;
        std::shared_ptr<prepared_file> p = new_prepared(x, paths[i]);
        x->ahead.push_back(p);
        queue_prepare(x, p, false);
        room--;
    }
}

// Waits for p, handing the workers more files whenever one finishes.
void wait_prepared_topping_up(pkz_timeline_extraction *x, const prepared_file &p) {
    worker_pool &w = pool();
    std::unique_lock<std::mutex> l(w.lock);
    while (!p.done) {
        w.finished.wait(l);
        if (p.done) break;
        l.unlock();
        prepare_upcoming(x);
        l.lock();
    }
}

// The prepared file for path, when there is one; those before it were
// passed over by the walk and are dropped.
std::shared_ptr<prepared_file> take_prepared(pkz_timeline_extraction *x, const char *path) {
    const auto it = std::find_if(x->ahead.begin(), x->ahead.end(),
                                 [&](const auto &p) { return p->path == path; });
    if (it == x->ahead.end()) return nullptr;
    std::shared_ptr<prepared_file> p = *it;
    // Those passed over too: jobs hold the caller's filters, and none may
    // outlive the handle. Waiting may queue more behind them.
    const size_t last = size_t(it - x->ahead.begin());
    for (size_t i = 0; i <= last; i++) {
        const std::shared_ptr<prepared_file> q = x->ahead[i];
        wait_prepared_topping_up(x, *q);
    }
    x->ahead.erase(x->ahead.begin(), x->ahead.begin() + long(last) + 1);
    return p;
}

void drop_prepared(pkz_timeline_extraction *x) {
    for (const auto &p : x->ahead) wait_prepared(*p);
    x->ahead.clear();
}

void op_free_index(void *ctx);

int op_load_index(void *ctx, const char *index_path) {
    auto *x = static_cast<pkz_timeline_extraction *>(ctx);
    tell_read(x, index_path);
    // The plan and records read ahead were the file before's, which is
    // closed: their buffers serve the next file prepared.
    op_free_index(ctx);
    give_back(x, std::move(x->plan));
    give_back(x, std::move(x->preread));
    std::shared_ptr<prepared_file> p = take_prepared(x, x->file.path);
    // An index of another link type than Ethernet describes nothing.
    if (x->file.linktype != kEthernet) {
        prepare_upcoming(x);
        return -1;
    }
    const auto fits = [&] {
        return p && p->usable && p->file.pcap_length == x->file.pcap_length &&
               std::strcmp(p->index.path, index_path) == 0;
    };
    if (!fits()) {
        // Not prepared ahead (the first file, or one reached out of turn):
        // first in line for the workers, the files after it behind.
        p = new_prepared(x, x->file.path);
        queue_prepare(x, p, true);
        prepare_upcoming(x);
        wait_prepared_topping_up(x, *p);
        // What it holds tells how many more may be prepared ahead.
        if (p->rc == 0 && !(p->planned && p->plan.jumps.empty())) {
            x->held_max = std::max(x->held_max, p->held());
            x->held_known = true;
        }
    } else {
        prepare_upcoming(x);
    }
    int out_of_range = 0, rc;
    if (fits()) {
        // Read and matched ahead: the walk takes the result as its own, and
        // its old buffers serve a file further on.
        std::swap(x->index, p->index);
        x->spare.push_back(p->index);
        p->index = pkz_index{};
        rc = p->rc;
        out_of_range = p->out_of_range;
        errno = p->err;
        if (rc == 0 && !p->preread.runs.empty()) {
            // The file before was closed: its buffer serves a file further on.
            give_back(x, std::move(x->preread));
            x->preread = std::move(p->preread);
        } else {
            give_back(x, std::move(p->preread));
        }
        if (rc == 0 && p->planned) {
            give_back(x, std::move(x->plan));
            x->plan = std::move(p->plan);
            pkz_index_follow_plan(&x->index, &x->plan);
        } else {
            give_back(x, std::move(p->plan));
        }
    } else {
        if (pkz_index_set_path(&x->index, index_path) != 0) return -1;
        errno = 0;
        rc = pkz_index_read(&x->index, &x->file, x->walk.begin_ns, x->walk.end_ns, &out_of_range,
                            x->filters.tree, x->filters.hash);
    }
    if (rc == 0) {
        x->index_loaded = true;
        if (x->filters.tree &&
            x->program.compile(x->filters.tree, x->index.header.two_layer, x->index.header.version))
            x->index.program = &x->program;
        return 0;
    }
    if (out_of_range) {
        // The link names the file's first packet, a late entry its least
        // record time, and the walk took the file because that lies in the
        // range: index times that rule it out are damaged.
        uint64_t named;
        if (x->walk.late_least_ns ||
            (link_name_time(x->file.path, &named) && named * 1000 >= x->walk.begin_ns &&
             named * 1000 <= x->walk.end_ns)) {
            x->damage.note(x->file.path, index_path,
                           x->walk.late_least_ns
                               ? "index times leave out the records its late link names: read without the index"
                               : "index times leave out the first packet its link names: read without the index");
            return -1;
        }
        return PKZ_TIMELINE_INDEX_OUTSIDE;
    }
    const int e = errno;
    if (e == 0) return PKZ_TIMELINE_INDEX_EXCLUDES;
    // A missing index is no damage: the file is read without it.
    if (e != ENOENT) note_unusable_index(x->damage, x->file.path, index_path, e, x->filters);
    return -1;
}

// Keeps the index buffers for the next file; the close frees them.
void op_free_index(void *ctx) {
    auto *x = static_cast<pkz_timeline_extraction *>(ctx);
    x->index.digests_len = 0;
    x->index.cursor = 0;
    x->index.jumps = nullptr;
    x->index.kept = nullptr;
    x->index.program = nullptr;
    x->index.jump_count = 0;
    x->index_loaded = false;
}

void op_close_file(void *ctx);

int op_open_file(void *ctx, const char *path, int with_index) {
    auto *x = static_cast<pkz_timeline_extraction *>(ctx);
    if (std::strcmp(path, x->file.path) != 0 && pkz_file_set_path(&x->file, path) != 0) return -1;
    if (!with_index) op_free_index(ctx);
    if (pkz_file_open(&x->file) != 0) {
        const int e = errno;
        if (e == ENOENT) {
            // It was there when the walk checked it a moment ago.
            x->damage.note(path, "the stored file was removed while the extraction read the timeline (a disk "
                                 "limit deleting the oldest files?): the answer holds none of its packets");
        } else if (is_damage(e)) {
            const std::string what =
                unreadable(x->file, e) + (e == EPROTO ? ": the file is left out" : "");
            x->damage.note(path, what.c_str());
        }
        return -1;
    }
    char problem[256];
    if (const char *what = link_type_problem(x->file, x->walk.index_path, problem, sizeof problem)) {
        x->damage.note(path, (std::string(what) + ": the file is left out").c_str());
        pkz_file_close(&x->file);
        return -1;
    }
    if (!check_link_name(x)) {
        op_close_file(ctx);
        return -1;
    }
    bool index = with_index;
    if (index && x->index_loaded && !index_times_agree(x->file, x->index.header)) {
        x->damage.note(path, x->walk.index_path, kIndexTimesDisagree);
        op_free_index(ctx);
        index = false;
    }
    if (filters_for_file(&x->effective, x->filters, x->programs, x->file, &index, x->damage) != 0) {
        op_close_file(ctx);
        return -1;
    }
    if (!index) op_free_index(ctx);
    // The header the file was chosen by states where its records lie.
    pkz_file_state_range(&x->file, index && x->index_loaded ? &x->index.header : nullptr);
    // A file whose writer noted how far its clock stepped back ends a step
    // past the range; any other is read whole, since nothing but a stated
    // range shows where a clock stepped back (a file reached through a late
    // link, or read without its index, states none).
    x->file.out_of_order = 1;
    if (index && x->index_loaded && !x->file.compressed && !x->preread.runs.empty()) {
        x->file.preread = x->preread.buf.get();
        x->file.preread_runs = x->preread.runs.data();
        x->file.preread_count = x->preread.runs.size() / 3;
        x->file.preread_pos = 0;
    }
    return 0;
}

int op_next_match(void *ctx) {
    auto *x = static_cast<pkz_timeline_extraction *>(ctx);
    if (pkz_file_next_match(&x->file, x->index_loaded ? &x->index : nullptr, x->walk.begin_ns,
                            x->walk.end_ns, &x->effective, &x->last) != 1)
        return 0;
    return static_cast<int>(x->last.caplen);
}

void op_close_file(void *ctx) {
    auto *x = static_cast<pkz_timeline_extraction *>(ctx);
    if (x->file.is_open && x->file.damage[0]) x->damage.note(x->file.path, pkz_file_damage_text(&x->file));
    if (x->file.is_open) note_out_of_range(x->damage, x->file);
    pkz_file_close(&x->file);
}

const pkz_timeline_file_ops kTimelineOps = {
    op_check_file, op_load_index, op_free_index, op_open_file, op_next_match, op_close_file,
};

// Why the last pkz_extract_open_file of this thread failed on the stored
// file itself.
thread_local std::string t_open_failure;

// A tree the index cannot answer at all is left to the BPF program made
// of the same text; without one it cannot be applied and the open fails.
bool usable_tree(tressel_tree *&tree, const struct bpf_program *bpf) {
    if (!tree || pkz_classify_filter(tree, nullptr) != 0) return true;
    tree = nullptr;
    if (bpf) return true;
    errno = EINVAL;
    return false;
}

void set_text(bpf_cache &cache, pkz_filter_set &filters, const char *text) {
    cache.text = text ? text : "";
    cache.set = text && *text;
    // A filter on tags reads the packets as stored, as tcpdump does; any
    // other sees them as the index does.
    filters.strip_tags = cache.set && !pkz_filter_text_names_tags(text);
}

void note_walk_problems(pkz_timeline_extraction *x) {
    // The walk keeps the first problem as text; later ones only count.
    for (int i = x->problems_noted; i < x->walk.problems; i++) {
        if (i == 0) x->damage.note(x->walk.problem_path, x->walk.problem);
        else x->damage.count++;
    }
    x->problems_noted = x->walk.problems;
}

}  // namespace

extern "C" {

int pkz_filter_text_names_tags(const char *text) {
    if (!text) return 0;
    static const char *const kTags[] = {"vlan", "mpls", "pppoes", "pppoed", "geneve"};
    const char *p = text;
    while (*p) {
        if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')) {
            p++;
            continue;
        }
        const char *w = p;
        while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') p++;
        for (const char *tag : kTags)
            if (size_t(p - w) == std::strlen(tag) && std::strncmp(w, tag, size_t(p - w)) == 0) return 1;
    }
    return 0;
}

pkz_file_extraction *pkz_extract_open_file(const char *pcap_path, const char *index_path,
                                           tressel_tree *tree, const struct bpf_program *bpf,
                                           int verify, const hash_filter *hash) {
    t_open_failure.clear();
    if (!pcap_path || ((tree || hash) && !index_path)) {
        errno = EINVAL;
        return nullptr;
    }
    if (!usable_tree(tree, bpf)) return nullptr;
    auto *x = new (std::nothrow) pkz_file_extraction();
    if (!x) {
        errno = ENOMEM;
        return nullptr;
    }
    x->file.fd = -1;
    int err = 0;
    if (pkz_file_set_path(&x->file, pcap_path) != 0 || pkz_file_check(&x->file) != 0 ||
        pkz_file_open(&x->file) != 0) {
        err = errno;
        if (err == ESPIPE || err == ENODATA || err == EPROTO || (err == EINVAL && x->file.damage[0]))
            t_open_failure = std::string(pcap_path) + ": " + unreadable(x->file, err);
        delete x;
        errno = err;
        return nullptr;
    }
    char problem[256];
    const char *what = link_type_problem(x->file, index_path, problem, sizeof problem);
    if (!what) what = magic_unit_problem(x->file, index_path, problem, sizeof problem);
    if (what) {
        pkz_log_error("%s: %s\n", pcap_path, what);
        t_open_failure = std::string(pcap_path) + ": " + what;
        pkz_file_close(&x->file);
        delete x;
        errno = EINVAL;
        return nullptr;
    }
    x->filters.tree = tree;
    x->filters.hash = hash;
    x->filters.bpf = bpf;
    // The index describes Ethernet frames only; another link type is left
    // to BPF when the first packet is asked for. An index given without a
    // filter is read too: one that does not describe the file is damage.
    if (index_path && x->file.linktype == kEthernet) {
        int out_of_range = 0;
        errno = 0;
        if (pkz_index_set_path(&x->index, index_path) == 0 &&
            pkz_index_read(&x->index, &x->file, 0, 0, &out_of_range, tree, hash) == 0) {
            x->index_loaded = true;
            if (tree && x->program.compile(tree, x->index.header.two_layer, x->index.header.version))
                x->index.program = &x->program;
            if (!index_times_agree(x->file, x->index.header)) {
                x->damage.note(pcap_path, index_path, kIndexTimesDisagree);
                x->index_loaded = false;
            }
        } else {
            err = errno;
            if (err == 0 && x->file.damage[0]) {
                // The bitmaps exclude the filter, but the checks above met
                // damage: the run says so, with no packet.
                x->damage.note(pcap_path, pkz_file_damage_text(&x->file));
                x->ended = true;
                return x;
            }
            if (err == 0) {
                // The bitmaps exclude the filter.
                pkz_file_close(&x->file);
                pkz_index_free(&x->index);
                delete x;
                errno = 0;
                return nullptr;
            }
            note_unusable_index(x->damage, pcap_path, index_path, err, x->filters);
        }
        if (!x->index_loaded && (tree || hash) && !bpf) {
            // There is no other way to apply the filter.
            pkz_file_close(&x->file);
            pkz_index_free(&x->index);
            delete x;
            errno = err ? err : EINVAL;
            return nullptr;
        }
    }
    // Digests alone never apply a BPF program: without a tree or hash
    // filter, or without the index, every packet is tested with it.
    if (bpf && (!x->index_loaded || (!tree && !hash))) x->filters.bpf_only = 1;
    x->filters.verify = verify && !x->filters.bpf_only;
    return x;
}

void pkz_extract_file_set_bpf_text(pkz_file_extraction *x, const char *text) {
    if (x) set_text(x->programs, x->filters, text);
}

const uint8_t *pkz_extract_file_header(const pkz_file_extraction *x) {
    return x ? x->file.pcap_header : nullptr;
}

int pkz_extract_file_next(pkz_file_extraction *x, const uint8_t **record, const uint8_t **data) {
    if (!x || x->ended) return 0;
    if (!x->chosen) {
        x->chosen = true;
        bool index = x->index_loaded;
        if (filters_for_file(&x->effective, x->filters, x->programs, x->file, &index, x->damage) != 0) {
            x->ended = true;
            return 0;
        }
        x->index_loaded = index;
    }
    pkz_packet_ref ref;
    // Every digest is tested whenever an index is loaded, so a hash filter
    // alone also selects packets, not only files.
    if (pkz_file_next_match(&x->file, x->index_loaded ? &x->index : nullptr, 0, UINT64_MAX,
                            &x->effective, &ref) != 1) {
        x->ended = true;
        if (x->file.damage[0]) x->damage.note(x->file.path, pkz_file_damage_text(&x->file));
        return 0;
    }
    if (record) *record = ref.record;
    if (data) *data = ref.data;
    return static_cast<int>(ref.caplen);
}

const char *pkz_extract_open_failure(void) {
    return t_open_failure.empty() ? nullptr : t_open_failure.c_str();
}

int pkz_extract_file_damage(const pkz_file_extraction *x, const char **first) {
    if (first) *first = x && x->damage.count ? x->damage.first.c_str() : nullptr;
    return x ? x->damage.count : 0;
}

void pkz_extract_close_file(pkz_file_extraction *x) {
    if (!x) return;
    pkz_file_close(&x->file);
    pkz_index_free(&x->index);
    delete x;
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
    auto *x = new (std::nothrow) pkz_timeline_extraction();
    if (!x) {
        errno = ENOMEM;
        return nullptr;
    }
    x->file.fd = -1;
    if (timeline_walk_init(&x->walk, root, begin_ns, end_ns) != 0) {
        int err = errno;
        delete x;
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

void pkz_extract_timeline_set_bpf_text(pkz_timeline_extraction *x, const char *text) {
    if (x) set_text(x->programs, x->filters, text);
}

const uint8_t *pkz_extract_timeline_header(const pkz_timeline_extraction *x) {
    return x && x->header_valid ? x->header : nullptr;
}

int pkz_extract_timeline_next(pkz_timeline_extraction *x, const uint8_t **record,
                              const uint8_t **data, uint64_t *time_ns) {
    if (!x) return 0;
    const int len = timeline_advance(&x->walk, &kTimelineOps, x);
    note_walk_problems(x);
    if (len <= 0) {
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

void pkz_extract_timeline_set_read_hook(pkz_timeline_extraction *x, pkz_extract_read_hook hook, void *ctx) {
    if (!x) return;
    x->read_hook = hook;
    x->read_hook_ctx = ctx;
}

int pkz_extract_timeline_damage(const pkz_timeline_extraction *x, const char **first) {
    if (first) *first = x && x->damage.count ? x->damage.first.c_str() : nullptr;
    return x ? x->damage.count : 0;
}

void pkz_extract_close_timeline(pkz_timeline_extraction *x) {
    if (!x) return;
    drop_prepared(x);
    for (pkz_index &i : x->spare) pkz_index_free(&i);
    timeline_walk_release(&x->walk, &kTimelineOps, x);
    pkz_file_close(&x->file);
    pkz_index_free(&x->index);
    delete x;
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
    auto *x = new (std::nothrow) pkz_timelines_extraction();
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

void pkz_extract_timelines_set_bpf_text(pkz_timelines_extraction *x, const char *text) {
    if (!x) return;
    for (int i = 0; i < x->count; i++) pkz_extract_timeline_set_bpf_text(x->entries[i].timeline, text);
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

void pkz_extract_timelines_set_read_hook(pkz_timelines_extraction *x, pkz_extract_read_hook hook, void *ctx) {
    if (!x) return;
    for (int i = 0; i < x->count; i++) pkz_extract_timeline_set_read_hook(x->entries[i].timeline, hook, ctx);
}

int pkz_extract_timelines_damage(const pkz_timelines_extraction *x, const char **first) {
    if (first) *first = nullptr;
    if (!x) return 0;
    int total = 0;
    for (int i = 0; i < x->count; i++) {
        const char *f = nullptr;
        total += pkz_extract_timeline_damage(x->entries[i].timeline, &f);
        if (first && !*first && f) *first = f;
    }
    return total;
}

void pkz_extract_close_timelines(pkz_timelines_extraction *x) {
    if (!x) return;
    for (int i = 0; i < x->count; i++) pkz_extract_close_timeline(x->entries[i].timeline);
    delete x;
}

}  // extern "C"
