// A store's identity file: who the store is, where it was made, and the
// timelines it links into. Read by the recorder at start and by the
// take-over of copied links, which asks whether a link's store is still
// there and still itself.
#include "pkz.h"
#include "fd.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

using pkz_internal::Fd;

namespace {

constexpr const char *kHead = "stovik store 1";
constexpr const char *kTemp = ".stovik.store.tmp";
// Says that the list gave timelines up, in the line the releases since
// identities knew it by write and read. A development build wrote "timeline
// 0 0" instead, which names no timeline (no directory has inode 0): read as
// the same mark, never written.
constexpr const char *kMoreLine = "more timelines";
constexpr const char *kMoreMark = "0 0";

bool hex_id(const std::string &s)
{
    if (s.size() != PKZ_STORE_ID_LEN)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool number(const std::string &s, uint64_t &out)
{
    if (s.empty() || s.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - uint64_t(c - '0')) / 10)
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    out = v;
    return true;
}

// A path is written with '%', control bytes and DEL as %XX, so that any
// name fits on one line.
std::string escaped(const char *p)
{
    std::string out;
    for (; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '%' || c < 0x20 || c == 0x7f) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

bool unescaped(const std::string &in, char *out, size_t size)
{
    size_t n = 0;
    for (size_t i = 0; i < in.size(); i++) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '%') {
            if (i + 2 >= in.size())
                return false;
            const auto digit = [](char h) {
                return h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            };
            const int hi = digit(in[i + 1]), lo = digit(in[i + 2]);
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
                return false;
            c = static_cast<unsigned char>(hi * 16 + lo);
            i += 2;
        }
        if (n + 1 >= size)
            return false;
        out[n++] = char(c);
    }
    out[n] = '\0';
    return n > 0 && out[0] == '/';
}

bool write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

extern "C" int pkz_store_identity_parse(const char *text, size_t len, pkz_store_identity *out)
{
    if (!text || !out || len > PKZ_STORE_ID_MAX) {
        errno = EINVAL;
        return -1;
    }
    pkz_store_identity id;
    memset(&id, 0, sizeof id);
    bool head = false, has_id = false, has_made = false, has_dev = false, has_ino = false;
    size_t pos = 0;
    bool ok = true;
    while (ok && pos < len) {
        const char *nl = static_cast<const char *>(memchr(text + pos, '\n', len - pos));
        if (!nl) {
            ok = false; // a file cut short
            break;
        }
        const std::string line(text + pos, size_t(nl - (text + pos)));
        pos = size_t(nl - text) + 1;
        if (!head) {
            ok = head = line == kHead;
            continue;
        }
        const size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "id" && !has_id)
            ok = has_id = hex_id(value) && memcpy(id.id, value.c_str(), value.size() + 1);
        else if (key == "from" && !id.from[0])
            ok = hex_id(value) && memcpy(id.from, value.c_str(), value.size() + 1);
        else if (key == "made" && !has_made)
            ok = has_made = unescaped(value, id.made, sizeof id.made);
        else if (key == "dev" && !has_dev)
            ok = has_dev = number(value, id.dev);
        else if (key == "ino" && !has_ino)
            ok = has_ino = number(value, id.ino);
        else if (line == kMoreLine || (key == "timeline" && value == kMoreMark))
            id.more_timelines = 1; // either mark, once or more: never a timeline of its own
        else if (key == "timeline" && id.timelines < PKZ_STORE_TIMELINES) {
            const size_t gap = value.find(' ');
            ok = gap != std::string::npos && number(value.substr(0, gap), id.timeline_dev[id.timelines]) &&
                 number(value.substr(gap + 1), id.timeline_ino[id.timelines]);
            id.timelines++;
        } else {
            ok = false;
        }
    }
    if (!ok || !head || !has_id || !has_made || !has_dev || !has_ino) {
        errno = EINVAL;
        return -1;
    }
    *out = id;
    return 0;
}

namespace {

// Reads the identity through one descriptor: the name is opened without
// following a link or opening what it names (O_PATH), judged by that
// descriptor, and only then the very file it holds opened for reading, so
// that nothing put at the name between the judgement and the read is read,
// and a device or FIFO planted there is never opened. With owned, only a
// regular file of one name that belongs to owner is read (EPERM else).
int read_identity(int dirfd, bool owned, uid_t owner, pkz_store_identity *out)
{
    Fd at(openat(dirfd, PKZ_STORE_ID_FILE, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (at.fd < 0 || fstat(at.fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode) || st.st_size > PKZ_STORE_ID_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (owned && (st.st_uid != owner || st.st_nlink != 1)) {
        errno = EPERM;
        return -1;
    }
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", at.fd);
    Fd fd(open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Without /proc: the name opened again, read only where it still
    // holds the file judged.
    if (fd.fd < 0 && errno == ENOENT)
        fd.reset(openat(dirfd, PKZ_STORE_ID_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat now;
    if (fd.fd < 0 || fstat(fd.fd, &now) != 0)
        return errno == ENOENT ? (errno = EAGAIN, -1) : -1;
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        errno = EAGAIN;
        return -1;
    }
    char buf[PKZ_STORE_ID_MAX + 1];
    size_t got = 0;
    for (;;) {
        const ssize_t n = read(fd.fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += size_t(n);
        if (got > PKZ_STORE_ID_MAX) {
            errno = EINVAL;
            return -1;
        }
    }
    return pkz_store_identity_parse(buf, got, out);
}

} // namespace

extern "C" int pkz_store_identity_read(int dirfd, pkz_store_identity *out)
{
    return read_identity(dirfd, false, 0, out);
}

extern "C" int pkz_store_identity_read_owned(int dirfd, uid_t owner, pkz_store_identity *out)
{
    return read_identity(dirfd, true, owner, out);
}

extern "C" int pkz_store_identity_write(int dirfd, const pkz_store_identity *id, mode_t mode)
{
    if (!id || !hex_id(id->id) || id->made[0] != '/' || id->timelines > PKZ_STORE_TIMELINES) {
        errno = EINVAL;
        return -1;
    }
    std::string text = std::string(kHead) + "\nid " + id->id + "\n";
    if (id->from[0])
        text += std::string("from ") + id->from + "\n";
    text += "made " + escaped(id->made) + "\n";
    char line[96];
    snprintf(line, sizeof line, "dev %" PRIu64 "\nino %" PRIu64 "\n", id->dev, id->ino);
    text += line;
    // At most PKZ_STORE_TIMELINES timeline lines: a release before reads no
    // more.
    for (uint32_t i = 0; i < id->timelines; i++) {
        snprintf(line, sizeof line, "timeline %" PRIu64 " %" PRIu64 "\n", id->timeline_dev[i], id->timeline_ino[i]);
        text += line;
    }
    if (id->more_timelines)
        text += std::string(kMoreLine) + "\n";
    // Whatever lies at the temporary name (a kill's leftover, or a name
    // planted by the store's user) goes: only the name, never what it
    // leads to.
    if (unlinkat(dirfd, kTemp, 0) != 0 && errno != ENOENT)
        return -1;
    Fd fd(openat(dirfd, kTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.fd < 0)
        return -1;
    if (!write_all(fd.fd, text) || fsync(fd.fd) != 0 || renameat(dirfd, kTemp, dirfd, PKZ_STORE_ID_FILE) != 0) {
        const int saved = errno;
        unlinkat(dirfd, kTemp, 0);
        errno = saved;
        return -1;
    }
    return fsync(dirfd) == 0 || errno == EBADF || errno == EINVAL ? 0 : -1;
}

extern "C" int pkz_store_identity_new(char *out)
{
    unsigned char bytes[PKZ_STORE_ID_LEN / 2];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        got += size_t(n);
    }
    for (size_t i = 0; i < sizeof bytes; i++)
        snprintf(out + 2 * i, 3, "%02x", bytes[i]);
    return 0;
}

extern "C" int pkz_store_links_into(int dirfd, int timeline_fd)
{
    pkz_store_identity id;
    struct stat dir, tl;
    if (pkz_store_identity_read(dirfd, &id) != 0 || fstat(dirfd, &dir) != 0 || fstat(timeline_fd, &tl) != 0 ||
        uint64_t(dir.st_dev) != id.dev || uint64_t(dir.st_ino) != id.ino)
        return -1;
    for (uint32_t i = 0; i < id.timelines; i++)
        if (id.timeline_dev[i] == uint64_t(tl.st_dev) && id.timeline_ino[i] == uint64_t(tl.st_ino))
            return 1;
    // A list that gave timelines up cannot say the store never linked here.
    return id.more_timelines ? 1 : 0;
}
