// A descriptor owned by one scope, closed when it ends; not installed.
#ifndef PKZ_FD_H
#define PKZ_FD_H

#include <unistd.h>

namespace pkz_internal {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset(int f = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

} // namespace pkz_internal

#endif
