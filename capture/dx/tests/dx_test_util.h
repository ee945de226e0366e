// Shared set-up of the zero-copy tests: a hugetlbfs mount with free pages
// (tests that need one skip with a message when there is none), cluster ids
// no other test process uses, and a private run directory for the referee's
// lock files.
#ifndef DX_TEST_UTIL_H
#define DX_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <string>

#include "dx_internal.h"

namespace dxtest {

inline std::string hugepage_mount() {
  const char *env = getenv("ORBIX_DX_TEST_MOUNT");
  if (env && *env) return env;
  char mount[4096] = "";
  uint64_t ps = 0;
  if (orbix_dx_read_hugetlb_info(mount, &ps, nullptr) != 0 || ps != (2u << 20)) return "";
  return mount;
}

inline uint32_t free_pages() {
  char mount[4096] = "";
  uint64_t ps;
  uint32_t n = 0;
  snprintf(mount, sizeof mount, "%s", hugepage_mount().c_str());
  if (orbix_dx_read_hugetlb_info(mount, &ps, &n) != 0) return 0;
  return n;
}

// A cluster id of this process alone.
inline uint32_t next_id() {
  static std::atomic<uint32_t> k{0};
  return 0x40000000u + (uint32_t)getpid() * 64 + k++ % 64;
}

// Points the referee's lock files at a directory of this test process.
inline void private_run_dir() {
  struct Dir {
    std::string path;
    ~Dir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  if (!dir.path.empty()) return;
  char tmpl[] = "/tmp/dxtest.XXXXXX";
  if (mkdtemp(tmpl)) dir.path = tmpl;
  setenv("ORBIX_RUN_DIR", dir.path.c_str(), 1);
}

// Why a test that needs `pages` free hugepages cannot run here, or "" when
// it can. Asked before any code under test runs: once the pages are there,
// a creation that fails is a failure of the code, never a skip.
inline std::string missing_hugepages(uint32_t pages) {
  std::string mount = hugepage_mount();
  if (mount.empty()) return "no 2 MiB hugetlbfs mount: zero-copy test skipped";
  char path[4096];
  uint64_t ps = 0;
  snprintf(path, sizeof path, "%s", mount.c_str());
  if (orbix_dx_read_hugetlb_info(path, &ps, nullptr) != 0)
    return mount + " is not a hugetlbfs mount: zero-copy test skipped";
  if (free_pages() < pages)
    return "fewer than " + std::to_string(pages) + " free hugepages: zero-copy test skipped";
  return "";
}

// Pages a cluster of `buffers` buffers of 1536 bytes takes at most (slots
// under 2 KiB, two pages for records and control blocks; `orbixdx sizing`
// gives the exact figure).
inline uint32_t cluster_pages(uint32_t buffers) { return (buffers + 1023) / 1024 + 2; }

}  // namespace dxtest

// The fixture's cluster for a test: skips when hugepages are missing, then
// runs make(...) (whose ASSERTs fail the test) and stops the test if it failed.
#define DX_NEED_FIXTURE(pages, ...)                                                    \
  if (std::string why = dxtest::missing_hugepages(pages); !why.empty()) GTEST_SKIP() << why; \
  make(__VA_ARGS__);                                                                   \
  if (HasFatalFailure()) return

// Skips the test unless hugepages can be had; `mount` names the mount.
#define DX_NEED_HUGEPAGES(pages)                                                         \
  std::string mount = dxtest::hugepage_mount();                                          \
  if (mount.empty()) GTEST_SKIP() << "no 2 MiB hugetlbfs mount: zero-copy test skipped"; \
  if (dxtest::free_pages() < (pages))                                                    \
    GTEST_SKIP() << "fewer than " << (pages) << " free hugepages: zero-copy test skipped"; \
  dxtest::private_run_dir();                                                             \
  orbix_dx_set_hugepage_mountpoint(mount.c_str())

#endif
