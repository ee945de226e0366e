// Scratch directories and sized files for the storage tests.
#pragma once

#include <gtest/gtest.h>

#include "pkz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace storage_test {

// A fresh directory under /tmp, removed with everything in it at scope end,
// also when an assertion ends the test early. path stays empty (and the test
// is marked failed) when the directory cannot be made.
struct TempDir {
    std::string path;
    explicit TempDir(const char *prefix)
    {
        std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
        if (mkdtemp(tmpl.data()))
            path = tmpl;
        else
            ADD_FAILURE() << "mkdtemp " << tmpl << ": " << strerror(errno);
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &rel) const { return path + "/" + rel; }
};

// Writes a file of `bytes` bytes, creating its parent directories.
inline void write_file(const std::string &path, size_t bytes = 0)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::string data(bytes, 'x');
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
}

// Writes the identity of a store that names the directory dir itself, as
// the recorder writes it at its first start: its id ("" on a failure).
inline std::string identify(const std::string &dir)
{
    pkz_store_identity id{};
    struct stat st;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0 || pkz_store_identity_new(id.id) != 0) {
        ADD_FAILURE() << "identity of " << dir << ": " << strerror(errno);
        if (fd >= 0)
            close(fd);
        return "";
    }
    snprintf(id.made, sizeof id.made, "%s", dir.c_str());
    id.dev = uint64_t(st.st_dev);
    id.ino = uint64_t(st.st_ino);
    const int rc = pkz_store_identity_write(fd, &id, 0644);
    close(fd);
    if (rc != 0)
        ADD_FAILURE() << "identity of " << dir << ": " << strerror(errno);
    return rc == 0 ? id.id : "";
}

// Where the link at path leads; empty when it is no link.
inline std::string link_of(const std::string &path)
{
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

}  // namespace storage_test
