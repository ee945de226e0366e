// Storage usage lists (stored files oldest first, with their sizes) and the
// helpers that name the device and volume a storage directory lives on.
#include "pkz.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so that blkid runs with this process's environment.
extern char **environ;

namespace {

// Page-sized blocks that entries are carved from; never freed.
struct alignas(16) entry_block {
    // Links the block into the global chain; the entries of the block begin right after this
    // header, at block + 1.
    entry_block *next;
};
// Head of the chain of every block ever allocated, shared by all lists; pushes use
// compare-and-swap because each list holds only its own lock, so two lists may add blocks at the
// same time.
std::atomic<entry_block *> g_blocks{nullptr};

// Holds a list's rwlock for writing for one scope; every locked list call here takes the write
// side, storage_list_peek_oldest included.
struct write_guard {
    pthread_rwlock_t *lock;
    explicit write_guard(pthread_rwlock_t *l) : lock(l) { pthread_rwlock_wrlock(lock); }
    ~write_guard() { pthread_rwlock_unlock(lock); }
};

// Compares the last strlen(suffix) bytes of name, whose length the caller passes; false when name
// is shorter. Example: "a.pcap" (len 6) against ".pcap" (5) compares from offset 1.
bool has_suffix(const char *name, size_t len, const char *suffix)
{
    size_t n = strlen(suffix);
    return len >= n && memcmp(name + len - n, suffix, n) == 0;
}

// "<digits>.<digits>": the epoch subdirectories of a storage directory.
bool is_epoch_dir_name(const char *name)
{
    // Only a leading run of digits, a dot and one digit after it are checked; anything after that
    // digit is not, so "17.3x" also passes.
    const char *p = name;
    if (*p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9')
        p++;
    return *p == '.' && p[1] >= '0' && p[1] <= '9';
}

// Frees the scandir entries from index from up to n - 1, then the array itself.
void free_names(struct dirent **names, int from, int n)
{
    for (int i = from; i < n; i++)
        free(names[i]);
    free(names);
}

// stat follows links, so a link to a directory counts as a directory.
bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The nearest directory at or above path that exists, so a storage path not
// made yet answers for the volume it will be made on.
std::string nearest_existing_dir(const char *path)
{
    // Null or empty starts at ".". Trace: "/data/new/x/" (missing) loses its trailing slash, then
    // climbs to "/data/new" and "/data" if that exists; "rel" with no slash becomes "."; "/x"
    // becomes "/".
    std::string p(path && *path ? path : ".");
    while (!is_dir(p)) {
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) {
            p = ".";
            break;
        }
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
    return p;
}

// Undoes the octal escapes (\040 for a space) of /proc/self/mountinfo fields.
std::string unescape_mount_field(const char *s, size_t len)
{
    std::string out;
    for (size_t i = 0; i < len; i++) {
        // i + 3 < len keeps all three digits inside the field; a first digit of at most 3 keeps
        // the value within 255.
        if (s[i] == '\\' && i + 3 < len && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            // Example: "\040" gives 0*64 + 4*8 + 0 = 32, a space.
            out += (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The prefix must end at a path component: "/data" covers "/data" and "/data/x" but not
// "/database"; "/" covers every path.
bool path_is_under(const std::string &path, const std::string &mount)
{
    if (mount == "/")
        return true;
    return path.compare(0, mount.size(), mount) == 0 && (path.size() == mount.size() || path[mount.size()] == '/');
}

// The mount source of the file system that holds dir: the longest mount point
// above it, the last mounted one winning as it hides those below. 1 found,
// 0 none, -1 when the mount table cannot be read.
int mount_source_of(const std::string &dir, std::string &source)
{
    char real[PATH_MAX];
    // realpath resolves links and "..", so the comparison is made against the canonical mount
    // points that mountinfo lists.
    if (!realpath(dir.c_str(), real))
        return -1;
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f)
        return -1;
    std::string real_path(real), best_mount;
    bool found = false;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    // getline grows line as needed; the loop ends at end of file or on a read error.
    while ((n = getline(&line, &cap, f)) > 0) {
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        const char *fields[5];
        size_t lens[5];
        int k = 0;
        const char *p = line, *end = line + n;
        // Collects the first five space-separated fields; fields[4] is the mount point.
        while (k < 5 && p < end) {
            while (p < end && (*p == ' ' || *p == '\n'))
                p++;
            const char *s = p;
            while (p < end && *p != ' ' && *p != '\n')
                p++;
            if (p > s) {
                fields[k] = s;
                lens[k] = (size_t)(p - s);
                k++;
            }
        }
        if (k < 5)
            continue;
        // The optional fields vary in number, so the " - " separator is searched for after the
        // fifth field; the file system type follows it, then the source.
        const char *sep = strstr(p, " - ");
        if (!sep)
            continue;
        const char *q = sep + 3;
        const char *type_end = strchr(q, ' ');
        if (!type_end)
            continue;
        const char *src = type_end + 1;
        const char *src_end = src;
        while (src_end < end && *src_end != ' ' && *src_end != '\n')
            src_end++;
        std::string mount = unescape_mount_field(fields[4], lens[4]);
        // Shorter mount points are skipped; an equal length replaces the earlier match, so a later
        // line for the same mount point wins.
        if (!path_is_under(real_path, mount) || mount.size() < best_mount.size())
            continue;
        best_mount = mount;
        source = unescape_mount_field(src, (size_t)(src_end - src));
        found = true;
    }
    free(line);
    fclose(f);
    return found ? 1 : 0;
}

// Runs the volume-id program on a device without a shell and reads the first
// line it prints. 1 with a line, 0 when it printed nothing, -1 when it could
// not be started.
int run_blkid(const char *device, std::string &first_line)
{
    // Fixed locations tried in order with access(X_OK); PATH is not searched.
    static const char *const candidates[] = {"/usr/sbin/blkid", "/sbin/blkid", "/usr/bin/blkid", "/bin/blkid"};
    const char *program = nullptr;
    for (const char *c : candidates)
        if (access(c, X_OK) == 0) {
            program = c;
            break;
        }
    if (!program)
        return -1;
    int fds[2];
    // Both ends are close-on-exec so that the child inherits only the dup2'ed copy as stdout,
    // because dup2 clears that flag on the new descriptor.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // blkid's error messages go to /dev/null rather than into this process's stderr.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // "-o value" makes blkid print bare values, one per line; the first line is taken as the
    // identifier.
    char *argv[] = {(char *)"blkid", (char *)"-o", (char *)"value", (char *)device, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read would never see end of file after the child
    // exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    std::string out;
    char buf[512];
    ssize_t n;
    // Reads to end of file, retrying on EINTR; output beyond about 64 KiB is dropped but still
    // drained, so the child never blocks on a full pipe.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && out.size() < 65536)
            out.append(buf, (size_t)n);
    close(fds[0]);
    int status;
    // Reaps the child; its exit status is not examined, so only the printed output decides the
    // result.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    size_t nl = out.find('\n');
    // With no newline, nl is npos and the whole output is taken.
    first_line = out.substr(0, nl);
    return out.empty() ? 0 : 1;
}

// The UUID under which the system lists a device, from /dev/disk/by-uuid.
bool uuid_from_disk_links(const char *device, std::string &uuid)
{
    char dev_real[PATH_MAX];
    // The device's real path is compared with each link's target, since the by-uuid entries are
    // links.
    if (!realpath(device, dev_real))
        return false;
    DIR *d = opendir("/dev/disk/by-uuid");
    if (!d)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string link = std::string("/dev/disk/by-uuid/") + e->d_name;
        char real[PATH_MAX];
        if (realpath(link.c_str(), real) && strcmp(real, dev_real) == 0) {
            uuid = e->d_name;
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace

extern "C" {

void storage_list_init(storage_usage_list *list)
{
    // The list is a ring linked through next with tail->next the oldest entry; free_entries is a
    // stack of entries ready for reuse, both guarded by lock.
    list->free_entries = nullptr;
    list->tail = nullptr;
    list->total_bytes = 0;
    list->oldest_epoch = 0;
    list->newest_epoch = 0;
    pthread_rwlock_init(&list->lock, nullptr);
}

storage_usage_entry *storage_list_new_entry(storage_usage_list *list)
{
    write_guard g(&list->lock);
    if (!list->free_entries) {
        // A block is one page (4096 when sysconf fails) holding as many entries as fit after the
        // header.
        long page = sysconf(_SC_PAGESIZE);
        size_t size = page > 0 ? (size_t)page : 4096;
        size_t count = (size - sizeof(entry_block)) / sizeof(storage_usage_entry);
        // An entry larger than the page gets a block of exactly one entry.
        if (count == 0) {
            count = 1;
            size = sizeof(entry_block) + sizeof(storage_usage_entry);
        }
        // aligned_alloc needs a size that is a multiple of the alignment, hence the rounding up to
        // 64.
        auto *block = static_cast<entry_block *>(aligned_alloc(64, (size + 63) & ~(size_t)63));
        if (!block) {
            errno = ENOMEM;
            return nullptr;
        }
        // Blocks stay chained from a global for the life of the process.
        block->next = g_blocks.load(std::memory_order_relaxed);
        // On failure compare_exchange_weak reloads block->next with the current head and may also
        // fail spuriously, so it loops until the push lands.
        while (!g_blocks.compare_exchange_weak(block->next, block, std::memory_order_release,
                                               std::memory_order_relaxed)) {
        }
        auto *e = reinterpret_cast<storage_usage_entry *>(block + 1);
        // Each new entry is pushed onto the free stack, so the block's last entry is handed out
        // first.
        for (size_t i = 0; i < count; i++) {
            e[i].next = list->free_entries;
            list->free_entries = &e[i];
        }
    }
    storage_usage_entry *entry = list->free_entries;
    list->free_entries = entry->next;
    // Handed out zeroed: empty path, sizes 0, epoch 0, next null.
    memset(entry, 0, sizeof *entry);
    return entry;
}

void storage_list_free_entry(storage_usage_list *list, storage_usage_entry *entry)
{
    // Null is ignored; the entry returns to the free stack and its memory stays in its block.
    if (!entry)
        return;
    write_guard g(&list->lock);
    entry->next = list->free_entries;
    list->free_entries = entry;
}

void storage_list_append(storage_usage_list *list, storage_usage_entry *entry)
{
    write_guard g(&list->lock);
    // A first entry points to itself; later ones go in after the tail, take over as tail, and
    // point to the oldest entry.
    if (!list->tail) {
        entry->next = entry;
    } else {
        entry->next = list->tail->next;
        list->tail->next = entry;
    }
    list->tail = entry;
    list->total_bytes += entry->pcap_bytes + entry->index_bytes;
    // Only set when still 0, i.e. on the first append to an empty list, so later appends are
    // expected in age order; an entry with epoch 0 leaves it unset.
    if (list->oldest_epoch == 0)
        list->oldest_epoch = entry->epoch;
    if (entry->epoch > list->newest_epoch)
        list->newest_epoch = entry->epoch;
}

storage_usage_entry *storage_list_pop_oldest(storage_usage_list *list)
{
    write_guard g(&list->lock);
    storage_usage_entry *tail = list->tail;
    if (!tail)
        return nullptr;
    storage_usage_entry *oldest = tail->next;
    // Popping the only entry empties the ring.
    if (oldest == tail)
        list->tail = nullptr;
    else
        tail->next = oldest->next;
    list->total_bytes -= oldest->pcap_bytes + oldest->index_bytes;
    // Becomes the epoch of the new oldest entry, or 0 once the list is empty.
    list->oldest_epoch = list->tail ? list->tail->next->epoch : 0;
    // Cleared so the popped entry carries no link back into the ring.
    oldest->next = nullptr;
    return oldest;
}

storage_usage_entry *storage_list_peek_oldest(storage_usage_list *list)
{
    // The entry is returned after the lock is released; another thread may pop it afterwards.
    write_guard g(&list->lock);
    return list->tail ? list->tail->next : nullptr;
}

// Takes no lock; the caller must hold list->lock or be the only user.
storage_usage_entry *storage_list_oldest_unlocked(storage_usage_list *list)
{
    return list->tail ? list->tail->next : nullptr;
}

int storage_list_is_empty(storage_usage_list *list)
{
    return list->tail == nullptr;
}

int storage_entry_set_path(storage_usage_entry *entry, const char *path)
{
    size_t len = path ? strlen(path) : 0;
    // The path plus its terminating NUL must fit; a longer path is refused rather than cut, and
    // null gives EINVAL.
    if (!path || len >= sizeof entry->path) {
        errno = path ? ENAMETOOLONG : EINVAL;
        return -1;
    }
    memcpy(entry->path, path, len + 1);
    return 0;
}

int storage_scan_existing(storage_usage_list *list, const char *storage_dir)
{
    struct dirent **dirs = nullptr;
    // Sorted by timeline_name_compare, so files are appended in that order and the first one
    // listed becomes the oldest.
    int nd = scandir(storage_dir, &dirs, nullptr, timeline_name_compare);
    if (nd < 0)
        return -1;
    int rc = 0;
    // Stops at the first error; entries already appended stay in the list.
    for (int i = 0; i < nd && rc == 0; i++) {
        const char *dname = dirs[i]->d_name;
        if (dname[0] == '.' || !is_epoch_dir_name(dname))
            continue;
        std::string sub = std::string(storage_dir) + "/" + dname;
        // Epoch directories are made by the recorder: a link planted at such
        // a name is not followed, or its target's files would be deleted.
        struct stat sub_st;
        if (lstat(sub.c_str(), &sub_st) != 0 || !S_ISDIR(sub_st.st_mode))
            continue;
        struct dirent **files = nullptr;
        int nf = scandir(sub.c_str(), &files, nullptr, timeline_name_compare);
        if (nf < 0) {
            rc = -1;
            break;
        }
        for (int j = 0; j < nf && rc == 0; j++) {
            const char *name = files[j]->d_name;
            size_t len = strlen(name);
            // Skips dot-names, names under six characters and names not ending in ".pcap" or
            // ".pkz"; ".idx" files are thereby skipped and counted with their data file instead.
            if (name[0] == '.' || len < 6 || !(has_suffix(name, len, ".pcap") || has_suffix(name, len, ".pkz")))
                continue;
            std::string path = sub + "/" + name;
            storage_usage_entry *e = storage_list_new_entry(list);
            if (!e) {
                pkz_log_error("Memory allocation failure");
                rc = -1;
                break;
            }
            // A cut path could make the deleter remove another file.
            if (storage_entry_set_path(e, path.c_str()) != 0) {
                pkz_log_error("Path too long for the storage list: %s", path.c_str());
                storage_list_free_entry(list, e);
                rc = -1;
                break;
            }
            struct stat st;
            if (stat(e->path, &st) != 0) {
                pkz_log_error("Error reading PCAP info");
                storage_list_free_entry(list, e);
                rc = -1;
                break;
            }
            e->pcap_bytes = (uint64_t)st.st_size;
            // The index file "<path>.idx" is optional; without one index_bytes stays 0.
            if (stat((path + ".idx").c_str(), &st) == 0)
                e->index_bytes = (uint64_t)st.st_size;
            int64_t epoch = timeline_name_epoch(name);
            // A negative result from timeline_name_epoch is stored as 0.
            e->epoch = epoch < 0 ? 0 : epoch;
            storage_list_append(list, e);
        }
        free_names(files, 0, nf);
    }
    free_names(dirs, 0, nd);
    return rc;
}

// buffer must hold 512 bytes; longer sources are refused. The message numbers tell the cases
// apart: (1) path or mount table unreadable, (3) no mount point matched, (4) empty or too long
// source.
char *get_device_of_path(const char *path, char *buffer)
{
    if (!path || !buffer) {
        errno = EINVAL;
        return nullptr;
    }
    std::string dir = nearest_existing_dir(path);
    std::string source;
    int found = mount_source_of(dir, source);
    if (found < 0) {
        pkz_log_error("Unable to get device for %s (1)", path);
        return nullptr;
    }
    if (found == 0) {
        pkz_log_error("Unable to get device for %s (3)", path);
        return nullptr;
    }
    if (source.empty() || source.size() >= 512) {
        pkz_log_error("Unable to get device for %s (4)", path);
        return nullptr;
    }
    memcpy(buffer, source.c_str(), source.size() + 1);
    return buffer;
}

// buffer must hold 64 bytes. The id is blkid's first line, the by-uuid name only when blkid could
// not be started, and the device name when both give nothing.
char *get_block_id(const char *path, char *buffer)
{
    if (!path || !buffer) {
        errno = EINVAL;
        return nullptr;
    }
    char device[512];
    std::string dir = nearest_existing_dir(path);
    if (!get_device_of_path(dir.c_str(), device))
        return nullptr;
    std::string id;
    int rc = run_blkid(device, id);
    // When blkid ran but printed nothing, rc is 0, id stays empty and the next branch uses the
    // device name.
    if (rc < 0 && !uuid_from_disk_links(device, id)) {
        pkz_log_error("Unable to get blk id for %s (1)", device);
        return nullptr;
    }
    if (id.empty()) {
        pkz_log_error("Unable to get blk id for %s (%s), using dev name as blk id", device, dir.c_str());
        id = device;
    }
    if (id.empty()) {
        pkz_log_error("Unable to get blk id for %s (3)", device);
        return nullptr;
    }
    // Cutting an identifier could make two volumes share one disk limit.
    if (id.size() >= 64) {
        pkz_log_error("Block id of %s too long: %s", device, id.c_str());
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(buffer, id.c_str(), id.size() + 1);
    return buffer;
}

// Total size of the file system holding path, f_blocks * f_frsize, with 0 on any failure; the
// device lookup acts as a gate, so an unmatched mount point also gives 0.
uint64_t get_volume_size(const char *path, uint64_t *available_bytes)
{
    if (available_bytes)
        *available_bytes = 0;
    if (!path)
        return 0;
    std::string dir = nearest_existing_dir(path);
    char device[512];
    if (!get_device_of_path(dir.c_str(), device))
        return 0;
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) != 0)
        return 0;
    if (available_bytes)
        *available_bytes = (uint64_t)vfs.f_bavail * vfs.f_bsize;
    return (uint64_t)vfs.f_blocks * vfs.f_frsize;
}

} // extern "C"
