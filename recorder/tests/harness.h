/* Shared fixture of the recorder's unit tests: fresh settings, the trace log
 * in a private file, and argument lists built from strings. */
#ifndef STOVIK_TEST_HARNESS_H
#define STOVIK_TEST_HARNESS_H

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "recorder.h"

/* Moves the test process into a mount namespace of its own, so that the
 * tmpfs volumes it mounts are seen by no one else; false where it may not. */
inline bool enter_private_mount_namespace() {
  return geteuid() == 0 && unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class Args {
 public:
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
    words_.insert(words_.begin(), "stovik");
    for (auto &w : words_) ptrs_.push_back(w.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char **argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char *> ptrs_;
};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stovik_ut_XXXXXX";
    dir_ = mkdtemp(tmpl);
    log_ = dir_ + "/trace.log";
    trace_log_set_level(4);
    trace_log_set_file(log_.c_str());
    settings_release();
    settings_reset();
  }
  void TearDown() override {
    settings_release();
    trace_log_set_file(nullptr);
    std::string cmd = "rm -rf " + dir_;
    if (system(cmd.c_str()) != 0) {
    }
  }

  /* The whole configuration front end; -1 means "start-up goes on". */
  int configure(std::vector<std::string> words) {
    Args args(std::move(words));
    return recorder_configure(args.argc(), args.argv());
  }

  std::string log() {
    close_trace_log();
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool logged(const std::string &text) { return log().find(text) != std::string::npos; }

  std::string write_file(const std::string &name, const std::string &content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::string dir_;
  std::string log_;
};

#endif
