// The one resolver of names beneath a root: the kernel's RESOLVE_BENEATH
// where it has it, the same rule a name at a time elsewhere and wherever a
// rule judges each directory searched.
#include "pkz.h"
#include "beneath_internal.h"
#include "fd.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// Symbolic links one path may pass, as the kernel allows.
constexpr int kMaxLinks = 40;

using pkz_internal::Fd;

// 1 where the kernel resolves beneath a root itself, 0 where openat2 is
// refused (told once, then remembered), -1 not asked yet.
std::atomic<int> kernel_beneath{-1};

// Whether fd is the file system root: every path lies beneath it, so an
// absolute path or link target starts again from it, as the kernel
// resolves any path (a link target that may lie anywhere, compared but
// never acted on through).
bool fs_root(int fd)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat("/", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const char *without_leading_slashes(const char *rel)
{
    while (*rel == '/')
        rel++;
    return rel;
}

long openat2_retried(int dir_fd, const char *rel, struct open_how &how)
{
    for (;;) {
        const long fd = syscall(SYS_openat2, dir_fd, rel, &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN)
            return fd;
        // EAGAIN: a rename elsewhere in the file system raced the walk.
    }
}

int openat2_dir(int root_fd, const char *rel, int flags)
{
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // In the file system root, RESOLVE_IN_ROOT is the kernel's own walk.
    how.resolve = (fs_root(root_fd) ? RESOLVE_IN_ROOT : RESOLVE_BENEATH) | RESOLVE_NO_MAGICLINKS;
    if (flags & PKZ_BENEATH_NO_LINKS)
        how.resolve |= RESOLVE_NO_SYMLINKS;
    return (int)openat2_retried(root_fd, *rel ? rel : ".", how);
}

// Whether openat2 answers here, asked once with every resolve flag the
// walk uses: "." beneath "/" resolves on any kernel that has the call, so
// a failure is the call refused, not an answer about a path: ENOSYS from a
// kernel without it, EPERM (or any errno) from a seccomp policy whose list
// predates it, EINVAL or E2BIG from a kernel that does not know a flag or
// the size of open_how. The same errors from later calls are then answers
// about their paths. -1 (errno) when the probe itself could not be made
// (no descriptor or memory to spare): asked again next time.
int kernel_answers()
{
    const int known = kernel_beneath.load(std::memory_order_acquire);
    if (known >= 0)
        return known;
    Fd top(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (top.fd < 0)
        return -1;
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    Fd probe((int)openat2_retried(top.fd, ".", how));
    if (probe.fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == EINTR))
        return -1;
    int verdict = -1;
    kernel_beneath.compare_exchange_strong(verdict, probe.fd >= 0 ? 1 : 0, std::memory_order_acq_rel);
    return kernel_beneath.load(std::memory_order_acquire);
}

} // namespace

namespace beneath_detail {

// Pushes the names of path so that the first is taken next.
void push_names(std::vector<std::string> &todo, std::string_view path)
{
    for (size_t end = path.size(); end > 0;) {
        size_t slash = end;
        while (slash > 0 && path[slash - 1] != '/')
            slash--;
        if (end > slash)
            todo.emplace_back(path.substr(slash, end - slash));
        if (slash == 0)
            break;
        end = slash - 1;
    }
}

int by_hand_dir(int root_fd, const std::string &root_shown, const char *rel, int flags,
                const pkz_timeline_rule *rule, std::string *why)
{
    const bool everywhere = fs_root(root_fd);
    if (rel[0] == '/') {
        if (!everywhere) {
            errno = EXDEV;
            return -1;
        }
        rel = without_leading_slashes(rel);
    }
    // The directories from the root down to where the walk stands, so
    // that ".." goes back one and never above the root.
    std::vector<int> stack;
    std::vector<std::string> shown{root_shown};
    auto unwind = [&stack](int err) {
        for (int fd : stack)
            close(fd);
        stack.clear();
        errno = err;
        return -1;
    };
    const int root = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (root < 0)
        return -1;
    stack.push_back(root);
    std::vector<std::string> todo;
    push_names(todo, rel);
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (name == ".")
            continue;
        if (rule && rule->search) {
            struct stat st;
            if (fstat(stack.back(), &st) != 0)
                return unwind(errno);
            const char *no = rule->search(rule->ctx, &st, shown.back().empty() ? "/" : shown.back().c_str());
            if (no) {
                if (why)
                    *why = no;
                return unwind(EACCES);
            }
        }
        if (name == "..") {
            if (stack.size() == 1) {
                if (everywhere)
                    continue; // the root's ".." is itself
                return unwind(EXDEV);
            }
            close(stack.back());
            stack.pop_back();
            shown.pop_back();
            continue;
        }
        Fd next(openat(stack.back(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (next.fd < 0 || fstat(next.fd, &st) != 0)
            return unwind(errno);
        if (S_ISLNK(st.st_mode)) {
            if ((flags & PKZ_BENEATH_NO_LINKS) || ++links > kMaxLinks)
                return unwind(ELOOP);
            char buf[PATH_MAX];
            const ssize_t n = readlinkat(next.fd, "", buf, sizeof buf);
            if (n <= 0 || (size_t)n >= sizeof buf)
                return unwind(n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG);
            if (buf[0] == '/') {
                if (!everywhere)
                    return unwind(EXDEV);
                for (; stack.size() > 1; stack.pop_back(), shown.pop_back())
                    close(stack.back());
            }
            push_names(todo, std::string_view(buf, (size_t)n));
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return unwind(ENOTDIR);
        stack.push_back(next.release());
        shown.push_back(shown.back() + "/" + name);
    }
    const int out = stack.back();
    stack.pop_back();
    for (int fd : stack)
        close(fd);
    return out;
}

int kernel_dir(int root_fd, const char *rel, int flags)
{
    const int answers = kernel_answers();
    if (answers < 0)
        return -1;
    if (answers == 0) {
        errno = ENOSYS;
        return -1;
    }
    const int fd = openat2_dir(root_fd, rel, flags);
    if (fd < 0 && errno == ENOSYS)
        kernel_beneath.store(0, std::memory_order_release);
    return fd;
}

void forget_kernel_verdict()
{
    kernel_beneath.store(-1, std::memory_order_release);
}

} // namespace beneath_detail

using namespace beneath_detail;

extern "C" {

int pkz_beneath_root(const char *path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int pkz_beneath_dir(int root_fd, const char *rel, int flags)
{
    if (!rel) {
        errno = EINVAL;
        return -1;
    }
    if (rel[0] == '/') {
        if (!fs_root(root_fd)) {
            errno = EXDEV;
            return -1;
        }
        rel = without_leading_slashes(rel);
    }
    const int fd = kernel_dir(root_fd, rel, flags);
    if (fd >= 0 || errno != ENOSYS)
        return fd;
    return by_hand_dir(root_fd, "", rel, flags, nullptr, nullptr);
}

int pkz_beneath_dir_judged(int root_fd, const char *root_shown, const char *rel, int flags,
                           const struct pkz_timeline_rule *rule, char *why, size_t why_size)
{
    if (!rel) {
        errno = EINVAL;
        return -1;
    }
    if (!rule || !rule->search)
        return pkz_beneath_dir(root_fd, rel, flags);
    std::string no;
    const int fd = by_hand_dir(root_fd, root_shown ? root_shown : "", rel, flags, rule, &no);
    if (fd < 0 && errno == EACCES && why && why_size)
        snprintf(why, why_size, "%s", no.c_str());
    return fd;
}

int pkz_beneath_parent(int root_fd, const char *rel, int flags, char *name, size_t name_size)
{
    if (!rel || !name) {
        errno = EINVAL;
        return -1;
    }
    const size_t len = strlen(rel);
    if (len == 0 || rel[len - 1] == '/') {
        errno = EINVAL;
        return -1;
    }
    const char *last = strrchr(rel, '/');
    last = last ? last + 1 : rel;
    if (strcmp(last, ".") == 0 || strcmp(last, "..") == 0) {
        errno = EINVAL;
        return -1;
    }
    if ((size_t)snprintf(name, name_size, "%s", last) >= name_size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const std::string dir(rel, (size_t)(last - rel));
    return pkz_beneath_dir(root_fd, dir.c_str(), flags);
}

int pkz_beneath_open(int root_fd, const char *rel, int oflags, mode_t mode, int flags)
{
    char name[NAME_MAX + 1];
    Fd dir(pkz_beneath_parent(root_fd, rel, flags, name, sizeof name));
    if (dir.fd < 0)
        return -1;
    return openat(dir.fd, name, oflags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int pkz_beneath_mkdirs(int root_fd, const char *rel, mode_t mode)
{
    if (!rel) {
        errno = EINVAL;
        return -1;
    }
    if (rel[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    Fd cur(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    std::vector<std::string> todo;
    push_names(todo, rel);
    while (cur.fd >= 0 && !todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            errno = EXDEV;
            return -1;
        }
        if (mkdirat(cur.fd, name.c_str(), mode) != 0 && errno != EEXIST)
            return -1;
        Fd next(openat(cur.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (next.fd < 0 || fstat(next.fd, &st) != 0)
            return -1;
        if (!S_ISDIR(st.st_mode)) {
            errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            return -1;
        }
        cur.reset(next.release());
    }
    return cur.release();
}

const char *pkz_beneath_rest(const char *root_path, const char *path)
{
    if (!root_path || !path || path[0] != '/')
        return nullptr;
    size_t len = strlen(root_path);
    while (len > 0 && root_path[len - 1] == '/')
        len--;
    if (strncmp(path, root_path, len) != 0 || path[len] != '/')
        return nullptr;
    const char *rest = path + len;
    while (*rest == '/')
        rest++;
    for (const char *p = rest; *p;) {
        const char *end = strchrnul(p, '/');
        const size_t n = (size_t)(end - p);
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return nullptr;
        p = *end ? end + 1 : end;
    }
    return *rest ? rest : nullptr;
}

} // extern "C"
