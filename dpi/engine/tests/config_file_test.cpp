// Configuration files at their limits: a path longer than the knob keeps,
// lines of the longest length taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lumo.h"

namespace {

void write_file(const std::string &path, const char *body) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(body, f);
  fclose(f);
}

TEST(ConfigFileKnob, LongPathReadsTheNamedFile) {
  char dir[] = "/tmp/lumo_cfgpathXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string base = std::string(dir) + "/";
  std::string named = base + std::string(250, 'c');
  std::string cut = named.substr(0, 255);
  ASSERT_GT(named.size(), 255u);
  write_file(named, "log.level,2\n");
  write_file(cut, "log.level,9\n");  // refused: reading this one fails the load

  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  EXPECT_EQ(lumo_set_config(m, nullptr, "filename.config", named.c_str()), 0);
  char buf[300];
  EXPECT_STREQ(lumo_config_get(m, nullptr, "log.level", buf, sizeof(buf)), "2");
  EXPECT_EQ(std::string(lumo_config_get(m, nullptr, "filename.config", buf, sizeof(buf))), cut);
  lumo_exit_detection_module(m);
  unlink(named.c_str());
  unlink(cut.c_str());
  rmdir(dir);
}

TEST(ConfigFileKnob, LinesOfTheLongestLengthApply) {
  // 511 characters: "log.level," and an octal 2 padded with zeros.
  std::string line = "log.level," + std::string(500, '0') + "2";
  ASSERT_EQ(line.size(), 511u);
  for (const char *end : {"\n", "\r\n", ""}) {
    lumo_detection_module *m = lumo_init_detection_module(nullptr);
    std::string text = line + end + "packets_limit_per_flow,16\n";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    EXPECT_EQ(lumo_load_config_file(m, f), 0);
    fclose(f);
    char buf[16];
    EXPECT_STREQ(lumo_config_get(m, nullptr, "log.level", buf, sizeof(buf)), *end ? "2" : "0") << "end " << end;
    // The next line is read as a line of its own, not eaten with the long one.
    EXPECT_STREQ(lumo_config_get(m, nullptr, "packets_limit_per_flow", buf, sizeof(buf)), *end ? "16" : "32");
    lumo_exit_detection_module(m);
  }
}

}  // namespace
