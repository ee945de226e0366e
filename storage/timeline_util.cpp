// The timeline code's generic helpers: paths and their names, links read,
// a stop asked for, directories made along a path.
#include "pkz.h"
#include "timeline_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace timeline_detail;

namespace {

// Pointer to the caller's stop flag, published by timeline_set_stop_flag and read by
// stop_requested; while it is null no stop is ever reported.
std::atomic<const volatile sig_atomic_t *> g_stop_flag{nullptr};

} // namespace

namespace timeline_detail {

bool fits(const std::string &s)
{
    // Strictly less, so the path plus its terminating NUL fits a PKZ_TIMELINE_PATH_MAX buffer.
    if (s.size() < PKZ_TIMELINE_PATH_MAX)
        return true;
    errno = ENAMETOOLONG;
    return false;
}

// Absolute form of a path without resolving symbolic links, so the links
// stay valid whatever the reader's working directory.
bool absolute_path(const char *in, std::string &out)
{
    if (!in || !*in) {
        errno = EINVAL;
        return false;
    }
    if (in[0] == '/') {
        out = in;
    } else {
        char cwd[PKZ_TIMELINE_PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return false;
        // Drops leading "./" steps and the slashes after each, e.g. "././/a/b" becomes "a/b";
        // "../" is kept as written.
        while (in[0] == '.' && in[1] == '/') {
            in += 2;
            while (*in == '/')
                in++;
        }
        out = cwd;
        // getcwd gives "/" at the root, so a slash is added only when the directory lacks one.
        if (out.back() != '/')
            out += '/';
        out += in;
    }
    return fits(out);
}

// Examples: "a/b" gives "a", "/a" gives "/", and "a" gives ".".
std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory part of a link target, "." for a bare name.
std::string target_dir(const std::string &target)
{
    return target.find('/') == std::string::npos ? "." : dir_of(target);
}

std::string joined(const std::string &dir, const std::string &name)
{
    // Avoids a doubled slash at the root: "/" and "x" give "/x", not "//x".
    return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string plain(const std::string &path)
{
    std::vector<std::string> names;
    push_names(names, path);
    std::string out;
    // Reads the names push_names stored from the back of the vector to the front, dropping "."
    // entries; no names left gives "/".
    for (size_t k = names.size(); k-- > 0;)
        if (names[k] != ".")
            out += "/" + names[k];
    return out.empty() ? "/" : out;
}

bool read_link(const std::string &path, std::string &target)
{
    char buf[PKZ_TIMELINE_PATH_MAX];
    // readlink writes no terminating NUL, so the returned length alone bounds the target.
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0)
        return false;
    // A target that fills the whole buffer may have been cut short, so it counts as too long.
    if ((size_t)n >= sizeof buf) {
        errno = ENAMETOOLONG;
        return false;
    }
    target.assign(buf, (size_t)n);
    return true;
}

bool all_digits(const char *s, size_t len)
{
    if (len == 0)
        return false;
    for (size_t i = 0; i < len; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

bool has_suffix(const char *name, size_t len, const char *suffix)
{
    size_t n = strlen(suffix);
    // Compares using the given len rather than strlen, so name need not end in a NUL there.
    return len >= n && memcmp(name + len - n, suffix, n) == 0;
}

int not_hidden(const struct dirent *d)
{
    return d->d_name[0] != '.';
}

DIR *list_dir(int fd)
{
    // Opening "." relative to fd yields a new descriptor that closedir may close without closing
    // the caller's fd.
    const int rd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); // EBADF for -1
    DIR *d = rd < 0 ? nullptr : fdopendir(rd);
    if (!d && rd >= 0) {
        // Keeps fdopendir's errno across the close, which could overwrite it.
        const int err = errno;
        close(rd);
        errno = err;
    }
    return d;
}

bool stop_requested()
{
    const volatile sig_atomic_t *f = g_stop_flag.load(std::memory_order_relaxed);
    return f && *f;
}

} // namespace timeline_detail

extern "C" {

int mkdir_p(const char *path, mode_t mode)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    std::string p(path);
    if (!fits(p))
        return -1;
    size_t pos = 0;
    while (pos < p.size()) {
        // Searching from pos + 1 keeps a leading slash in the first prefix: "/a/b" creates "/a",
        // then "/a/b".
        size_t next = p.find('/', pos + 1);
        if (next == std::string::npos)
            next = p.size();
        std::string prefix = p.substr(0, next);
        pos = next;
        // A prefix ending in a slash comes from doubled or trailing slashes, e.g. "a//b" or "a/",
        // and is skipped.
        if (prefix.empty() || prefix.back() == '/')
            continue;
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

void timeline_set_stop_flag(const volatile sig_atomic_t *flag)
{
    // The caller keeps ownership of the flag, which must stay valid for as long as any walk may
    // read it.
    g_stop_flag.store(flag, std::memory_order_relaxed);
}

int timeline_stop_requested(void)
{
    return stop_requested() ? 1 : 0;
}

} // extern "C"
