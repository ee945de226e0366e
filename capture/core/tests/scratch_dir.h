// A scratch directory under /tmp for the capture tests, removed with its
// contents when it goes out of scope (also when an assertion ends a test).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

struct ScratchDir {
  std::string path;
  // prefix: the directory's name before its random part ("orbix_rm" ...).
  explicit ScratchDir(const char *prefix) {
    std::string t = std::string("/tmp/") + prefix + "_XXXXXX";
    if (!mkdtemp(t.data())) {
      perror(("mkdtemp " + t).c_str());
      abort();  // nowhere safe to write the test's files
    }
    path = t;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
};
