// The resolver of names beneath a root: the kernel's walk and the walk by
// hand give the same answer for every case, and nothing it hands back
// leads out of the root.
#include "pkz.h"
#include "beneath_internal.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using storage_test::TempDir;

struct Tree {
    TempDir tmp{"beneath"};
    std::string root, outside;
    int root_fd = -1;
    Tree()
    {
        root = tmp.path + "/root";
        outside = tmp.path + "/outside";
        for (const std::string &d : {root, root + "/a", root + "/a/b", root + "/a/b/c", outside})
            EXPECT_EQ(0, mkdir(d.c_str(), 0755));
        close(open((root + "/a/file").c_str(), O_CREAT | O_WRONLY, 0644));
        EXPECT_EQ(0, symlink("b", (root + "/a/inlink").c_str()));
        EXPECT_EQ(0, symlink("..", (root + "/a/up").c_str()));
        EXPECT_EQ(0, symlink("../..", (root + "/a/out").c_str()));
        EXPECT_EQ(0, symlink(outside.c_str(), (root + "/a/abs").c_str()));
        EXPECT_EQ(0, symlink("../outside", (root + "/escape").c_str()));
        EXPECT_EQ(0, symlink((root + "/a").c_str(), (root + "/selfabs").c_str()));
        root_fd = pkz_beneath_root(root.c_str());
        EXPECT_GE(root_fd, 0);
    }
    ~Tree() { close(root_fd); }
    ino_t ino(const std::string &rel) const
    {
        struct stat st;
        return stat((root + (rel.empty() ? "" : "/" + rel)).c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

ino_t ino_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

struct Case {
    const char *rel;
    int flags;
    const char *lands; // the directory it opens, relative to the root; null: refused
    int err;
};

const Case kCases[] = {
    {"", 0, "", 0},
    {".", 0, "", 0},
    {"a/b/c", 0, "a/b/c", 0},
    {"a//b/./c/", 0, "a/b/c", 0},
    {"a/b/../b/c", 0, "a/b/c", 0},
    {"a/..", 0, "", 0},
    {"..", 0, nullptr, EXDEV},
    {"a/../..", 0, nullptr, EXDEV},
    {"a/../../root", 0, nullptr, EXDEV},
    {"a/inlink/c", 0, "a/b/c", 0},
    {"a/inlink/c", PKZ_BENEATH_NO_LINKS, nullptr, ELOOP},
    {"a/up/a", 0, "a", 0},
    {"a/up/a", PKZ_BENEATH_NO_LINKS, nullptr, ELOOP},
    {"a/out", 0, nullptr, EXDEV},
    {"escape", 0, nullptr, EXDEV},
    {"a/abs", 0, nullptr, EXDEV},
    {"selfabs", 0, nullptr, EXDEV}, // absolute even where it names a directory inside
    {"/tmp", 0, nullptr, EXDEV},
    {"a/file", 0, nullptr, ENOTDIR},
    {"a/missing/b", 0, nullptr, ENOENT},
};

TEST(Beneath, KernelAndHandWalksAgreeAndNeverLeaveTheRoot)
{
    Tree t;
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.rel) + (c.flags ? " (no links)" : ""));
        errno = 0;
        const int hand = beneath_detail::by_hand_dir(t.root_fd, t.root, c.rel, c.flags, nullptr, nullptr);
        const int hand_err = errno;
        errno = 0;
        const int api = pkz_beneath_dir(t.root_fd, c.rel, c.flags);
        const int api_err = errno;
        errno = 0;
        const int kernel = beneath_detail::kernel_dir(t.root_fd, c.rel, c.flags);
        const int kernel_err = errno;
        if (c.lands) {
            ASSERT_GE(hand, 0) << strerror(hand_err);
            ASSERT_GE(api, 0) << strerror(api_err);
            EXPECT_EQ(t.ino(c.lands), ino_of(hand));
            EXPECT_EQ(t.ino(c.lands), ino_of(api));
        } else {
            EXPECT_EQ(-1, hand);
            EXPECT_EQ(c.err, hand_err) << strerror(hand_err);
            EXPECT_EQ(-1, api);
            EXPECT_EQ(c.err, api_err) << strerror(api_err);
        }
        if (kernel_err != ENOSYS) {
            if (c.lands)
                EXPECT_EQ(t.ino(c.lands), ino_of(kernel));
            else
                EXPECT_EQ(c.err, kernel_err) << strerror(kernel_err);
        }
        for (int fd : {hand, api, kernel})
            if (fd >= 0)
                close(fd);
    }
}

// Beneath the file system root every path lies: there absolute paths and
// link targets, and ".." at the top, resolve as the kernel resolves any
// path (a timeline link's target, compared, never acted on through).
TEST(Beneath, TheFileSystemRootHoldsEveryPath)
{
    Tree t;
    const int top = pkz_beneath_root("/");
    ASSERT_GE(top, 0);
    const struct {
        std::string rel;
        std::string lands; // relative to the tree's root
    } cases[] = {
        {t.root + "/a/b", "a/b"},
        {t.root.substr(1) + "/a/abs", ""},  // an absolute link out of the tree: followed from "/"
        {t.root.substr(1) + "/selfabs/b", "a/b"},
        {"../../" + t.root.substr(1) + "/a/up/a", "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rel);
        const int hand = beneath_detail::by_hand_dir(top, "", c.rel.c_str(), 0, nullptr, nullptr);
        const int api = pkz_beneath_dir(top, c.rel.c_str(), 0);
        struct stat want;
        ASSERT_EQ(0, stat(c.lands.empty() ? t.outside.c_str() : (t.root + "/" + c.lands).c_str(), &want));
        EXPECT_EQ(want.st_ino, ino_of(hand));
        EXPECT_EQ(want.st_ino, ino_of(api));
        for (int fd : {hand, api})
            if (fd >= 0)
                close(fd);
    }
    // Anywhere else an absolute target still leaves the root.
    EXPECT_EQ(-1, pkz_beneath_dir(t.root_fd, "a/abs", 0));
    close(top);
}

TEST(Beneath, ParentHandsBackTheLastNameUnfollowed)
{
    Tree t;
    char name[64];
    const int fd = pkz_beneath_parent(t.root_fd, "a/inlink/c", 0, name, sizeof name);
    ASSERT_GE(fd, 0);
    EXPECT_STREQ("c", name);
    EXPECT_EQ(t.ino("a/b"), ino_of(fd));
    close(fd);
    // The last name is the caller's to act on: a link there is not followed.
    const int dir = pkz_beneath_parent(t.root_fd, "escape", 0, name, sizeof name);
    ASSERT_GE(dir, 0);
    EXPECT_STREQ("escape", name);
    close(dir);
    for (const char *bad : {"", ".", "..", "a/..", "a/"}) {
        errno = 0;
        EXPECT_EQ(-1, pkz_beneath_parent(t.root_fd, bad, 0, name, sizeof name)) << bad;
        EXPECT_EQ(EINVAL, errno) << bad;
    }
    EXPECT_EQ(-1, pkz_beneath_open(t.root_fd, "escape", O_RDONLY | O_DIRECTORY, 0, 0));
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << strerror(errno);
    EXPECT_EQ(-1, pkz_beneath_open(t.root_fd, "a/out/x", O_CREAT | O_WRONLY, 0600, 0));
    EXPECT_EQ(EXDEV, errno);
}

TEST(Beneath, MkdirsMakesOnlyDirectoriesOfItsOwnBeneathTheRoot)
{
    Tree t;
    const int fd = pkz_beneath_mkdirs(t.root_fd, "a/b/new/deeper", 0750);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(t.ino("a/b/new/deeper"), ino_of(fd));
    close(fd);
    struct stat st;
    ASSERT_EQ(0, stat((t.root + "/a/b/new").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0u, st.st_mode & 027);
    for (const char *bad : {"a/inlink/x", "escape/x", "a/../../x", "/x"}) {
        errno = 0;
        EXPECT_EQ(-1, pkz_beneath_mkdirs(t.root_fd, bad, 0755)) << bad;
        EXPECT_TRUE(errno == ELOOP || errno == EXDEV) << bad << ": " << strerror(errno);
    }
    EXPECT_NE(0, access((t.outside + "/x").c_str(), F_OK));
    EXPECT_NE(0, access((t.tmp.path + "/x").c_str(), F_OK));
}

TEST(Beneath, RestOfANameReadFromDiskOnlyBeneathItsRoot)
{
    struct {
        const char *root, *path, *rest;
    } rows[] = {
        {"/t", "/t/2026/12/13/14/00/1.pcap", "2026/12/13/14/00/1.pcap"},
        {"/t/", "/t//2026/x", "2026/x"},
        {"/t", "/tt/2026/x", nullptr},
        {"/t", "/t", nullptr},
        {"/t", "/t/2026/../../vict/key", nullptr},
        {"/t", "/t/./x", nullptr},
        {"/t", "t/x", nullptr},
        {"", "/x/y", "x/y"},
        {"/", "/x/y", "x/y"},
        {"/t", "/t/..x/y", "..x/y"},
    };
    for (const auto &r : rows) {
        const char *got = pkz_beneath_rest(r.root, r.path);
        if (r.rest)
            EXPECT_STREQ(r.rest, got) << r.root << " " << r.path;
        else
            EXPECT_EQ(nullptr, got) << r.root << " " << r.path;
    }
}

const char *refuse_b(void *, const struct stat *, const char *path)
{
    const std::string p(path);
    return p.size() >= 2 && p.compare(p.size() - 2, 2, "/b") == 0 ? "not searchable for the owner" : nullptr;
}

TEST(Beneath, ARuleJudgesEveryDirectorySearched)
{
    Tree t;
    pkz_timeline_rule rule = {};
    rule.search = refuse_b;
    char why[64] = "";
    errno = 0;
    EXPECT_EQ(-1, pkz_beneath_dir_judged(t.root_fd, t.root.c_str(), "a/b/c", 0, &rule, why, sizeof why));
    EXPECT_EQ(EACCES, errno);
    EXPECT_STREQ("not searchable for the owner", why);
    // Opening b itself searches only a.
    const int fd = pkz_beneath_dir_judged(t.root_fd, t.root.c_str(), "a/b", 0, &rule, why, sizeof why);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(-1, pkz_beneath_dir_judged(t.root_fd, t.root.c_str(), "../outside", 0, &rule, why, sizeof why));
    EXPECT_EQ(EXDEV, errno);
}

// A directory exchanged for a link out after it was resolved: what the
// caller then makes through the descriptor lands in the directory it
// resolved, wherever that moved, never beyond the link.
TEST(Beneath, AnExchangeAfterTheResolveCannotRedirectTheCaller)
{
    Tree t;
    char name[64];
    const int dir = pkz_beneath_parent(t.root_fd, "a/b/c/new.tmp", 0, name, sizeof name);
    ASSERT_GE(dir, 0);
    const std::string link = t.root + "/a/b/c.swap";
    ASSERT_EQ(0, symlink(t.outside.c_str(), link.c_str()));
    ASSERT_EQ(0, renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, (t.root + "/a/b/c").c_str(), RENAME_EXCHANGE));
    const int fd = openat(dir, name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    EXPECT_LT(-1, fd);
    close(fd);
    close(dir);
    EXPECT_NE(0, access((t.outside + "/new.tmp").c_str(), F_OK));
    EXPECT_EQ(0, access((t.root + "/a/b/c.swap/new.tmp").c_str(), F_OK));
    // Resolved afresh, the link now at c leads out and is refused.
    EXPECT_EQ(-1, pkz_beneath_dir(t.root_fd, "a/b/c", 0));
    EXPECT_EQ(EXDEV, errno);
}

// Makes openat2 fail with err in this process from now on, as a seccomp
// policy written before the call existed does: false where the kernel
// takes no filter.
bool refuse_openat2(int err)
{
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)err & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Where a policy refuses openat2 (EPERM from container runtimes, ENOSYS,
// EINVAL or E2BIG for what a kernel does not know), every name resolves by
// hand as it would through the kernel, and the refusal is no answer about
// a path. Each row runs in a child of its own: a filter cannot be lifted.
TEST(Beneath, ACallRefusedByPolicyFallsBackToTheWalkByHand)
{
    for (int err : {EPERM, ENOSYS, EINVAL, E2BIG}) {
        SCOPED_TRACE(strerror(err));
        Tree t;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            beneath_detail::forget_kernel_verdict();
            if (!refuse_openat2(err))
                _exit(77);
            struct open_how how = {};
            how.flags = O_PATH | O_DIRECTORY;
            if (syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) >= 0 || errno != err)
                _exit(100); // the filter is not in force: the row proves nothing
            int wrong = 0;
            for (const Case &c : kCases) {
                errno = 0;
                const int fd = pkz_beneath_dir(t.root_fd, c.rel, c.flags);
                const bool right = c.lands ? fd >= 0 && ino_of(fd) == t.ino(c.lands) : fd < 0 && errno == c.err;
                if (!right) {
                    fprintf(stderr, "%s%s: %d (%s)\n", c.rel, c.flags ? " (no links)" : "", fd, strerror(errno));
                    wrong++;
                }
                if (fd >= 0)
                    close(fd);
            }
            // Remembered: the kernel's walk is not asked again.
            errno = 0;
            if (beneath_detail::kernel_dir(t.root_fd, "a", 0) != -1 || errno != ENOSYS)
                wrong++;
            _exit(wrong);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "this kernel takes no seccomp filter";
        EXPECT_EQ(0, WEXITSTATUS(status)) << "cases resolved wrong (100: the filter was not in force)";
    }
}

} // namespace
