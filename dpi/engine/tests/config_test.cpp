// Configuration knobs: setting, reading, refusals and the configuration file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lumo.h"

namespace {

class Knobs : public ::testing::Test {
 protected:
  // Each test gets a fresh module with no global context that is not finalized, so settings are
  // still accepted. One test finalizes it on purpose.
  void SetUp() override { m_ = lumo_init_detection_module(nullptr); }
  void TearDown() override { lumo_exit_detection_module(m_); }
  // A null result from lumo_config_get comes back as "(null)" so it can be compared as a string.
  // The buffer is 64 bytes.
  std::string get(const char *proto, const char *param) {
    char buf[64];
    const char *v = lumo_config_get(m_, proto, param, buf, sizeof(buf));
    return v ? v : "(null)";
  }
  // The dump is captured with open_memstream. The size it reports leaves out the closing NUL, so
  // the string is built from text and size.
  std::string dump() {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    lumo_config_dump(m_, out);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
  }
  lumo_detection_module *m_;
};

// The return codes seen here: 0 accepted, -1 a null module, parameter or value, -2 an unknown
// parameter, -3 a bad value, -4 a set after finalization, -5 a shared scope without a context. For
// the threshold knob, 366 is past its range while 365, "0x10" and "12abc" are taken.
TEST_F(Knobs, SetResults) {
  struct Case {
    const char *proto, *param, *value;
    int rc;
  } cases[] = {
      {"tls", "certificate_expiration_threshold", "366", -3},
      {"tls", "certificate_expiration_threshold", "365", 0},
      {"tls", "certificate_expiration_threshold", "0x10", 0},
      {"tls", "certificate_expiration_threshold", "12abc", 0},  // trailing text ignored
      {"tls", "certificate_expiration_threshold", "abc", -3},
      {"tls", "certificate_expiration_threshold", "99999999999999999999", -3},
      {"HTTP", "metadata.req.host", "0", -2},  // specific rows' protocol part is case-sensitive
      {"HTTP", "enable", "0", 0},              // the protocol name is not
      {"http", "metadata.req.host", "true", -3},
      {nullptr, "no.such.knob", "1", -2},
      {"NULL", "log.level", "2", 0},
      {nullptr, "flow_risk.xss", "disable", 0},
      {nullptr, "flow_risk.xss.info", "0", 0},
      {nullptr, "flow_risk.no_such_risk", "0", -3},
      {nullptr, "flow_risk.12", "0", 0},
      {nullptr, "flow_risk.tor.load", "0", -2},  // ".load" names match only their own rows
      {"nosuchproto", "enable", "0", -3},
      {"any", "monitoring", "enable", 0},
      {nullptr, "lru.stun.scope", "1", -5},
      {nullptr, "filename.config", "/dev/zero", -3},  // only a regular file is read
      {nullptr, "filename.config", "/nonexistent/file", -3},
      {nullptr, nullptr, "1", -1},
      {nullptr, "log.level", nullptr, -1},
  };
  // Rows are applied in order, so a knob set by several accepted rows keeps the last one.
  for (const auto &c : cases)
    EXPECT_EQ(lumo_set_config(m_, c.proto, c.param, c.value), c.rc)
        << (c.proto ? c.proto : "-") << " " << (c.param ? c.param : "-") << "=" << (c.value ? c.value : "-");
  // "12abc" was the last accepted row for this knob, and it reads back as 12.
  EXPECT_EQ(get("tls", "certificate_expiration_threshold"), "12");
  EXPECT_EQ(get("HTTP", "enable"), "0");
  // Protocol id 7 reads as disabled after the "HTTP" enable row set it to 0.
  EXPECT_EQ(lumo_is_proto_enabled(m_, 7), 0);
  // The refused "true" leaves this knob at its default of 1.
  EXPECT_EQ(get("http", "metadata.req.host"), "1");
  EXPECT_EQ(get(nullptr, "log.level"), "2");
  // The "any" row applied monitoring to every protocol, so ftp_control reads 1.
  EXPECT_EQ(get("ftp_control", "monitoring"), "1");
  EXPECT_EQ(lumo_set_config(nullptr, nullptr, "log.level", "1"), -1);
  EXPECT_EQ(lumo_config_set_number(m_, nullptr, "packets_limit_per_flow", 200), 0);
  // 256 is refused and the earlier 200 stays.
  EXPECT_EQ(lumo_config_set_number(m_, nullptr, "packets_limit_per_flow", 256), -3);
  EXPECT_EQ(get(nullptr, "packets_limit_per_flow"), "200");
  EXPECT_EQ(lumo_finalize_initialization(m_), 0);
  // Once the module is finalized, every set is refused with -4.
  EXPECT_EQ(lumo_set_config(m_, nullptr, "log.level", "1"), -4);
}

TEST_F(Knobs, RiskSets) {
  // A risk can be named by its text or its number. The highest id is 60, and 0 means no such risk.
  EXPECT_EQ(lumo_risk_id_from_text("xss"), 1);
  EXPECT_EQ(lumo_risk_id_from_text("non_PQC_flow"), 60);
  EXPECT_EQ(lumo_risk_id_from_text("60"), 60);
  EXPECT_EQ(lumo_risk_id_from_text("61"), 0);
  EXPECT_EQ(lumo_risk_id_from_text("nope"), 0);
  EXPECT_EQ(lumo_set_config(m_, nullptr, "flow_risk.all", "disable"), 0);
  EXPECT_EQ(get("xss", "flow_risk.$FLOWRISK_NAME_OR_ID"), "(null)");  // global rows take no protocol part
  std::string text = dump();
  // After flow_risk.all is disabled the dump shows 0 for the risk row. The .info row still shows
  // 1, and the bracket holds the default.
  EXPECT_NE(text.find(" *) NULL flow_risk.$FLOWRISK_NAME_OR_ID: 0 [all enable]\n"), std::string::npos);
  EXPECT_NE(text.find(" *) NULL flow_risk.$FLOWRISK_NAME_OR_ID.info: 1 [all enable]\n"), std::string::npos);
  EXPECT_EQ(lumo_set_config(m_, nullptr, "flow_risk.xss", "enable"), 0);
  // Re-enabling one risk makes the row read "mixed".
  EXPECT_NE(dump().find("flow_risk.$FLOWRISK_NAME_OR_ID: mixed [all enable]"), std::string::npos);
}

TEST_F(Knobs, GetIntoSmallBuffers) {
  char buf8[8];
  // The default value 32 fits in 8 bytes.
  EXPECT_STREQ(lumo_config_get(m_, nullptr, "packets_limit_per_flow", buf8, sizeof(buf8)), "32");
  char buf2[2];
  // A 2-byte buffer keeps one character and the terminator, so "32" is cut to "3".
  EXPECT_STREQ(lumo_config_get(m_, nullptr, "packets_limit_per_flow", buf2, sizeof(buf2)), "3");
  // A zero-size buffer gets null, as does an unknown protocol name.
  EXPECT_EQ(lumo_config_get(m_, nullptr, "packets_limit_per_flow", buf2, 0), nullptr);
  EXPECT_EQ(lumo_config_get(m_, "nosuch", "enable", buf8, sizeof(buf8)), nullptr);
  EXPECT_STREQ(lumo_config_get(m_, "http", "metadata.req.password", buf8, sizeof(buf8)), "0");
}

// Comment lines and blank lines are skipped. A line with no comma and a line with four fields are
// each reported on stdout, but loading goes on and returns 0.
TEST_F(Knobs, ConfigurationFileLines) {
  char path[] = "/tmp/lumo_knobs_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *f = fdopen(fd, "w+");
  fputs("# comment\n\nlog.level,3\ntls,certificate_expiration_threshold,45\nthis line has no comma\n"
        "a,b,c,d\n",
        f);
  rewind(f);
  testing::internal::CaptureStdout();
  EXPECT_EQ(lumo_load_config_file(m_, f), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error parsing [this line has no comma]\nError parsing [a,b,c,d]\n");
  EXPECT_EQ(get(nullptr, "log.level"), "3");
  EXPECT_EQ(get("tls", "certificate_expiration_threshold"), "45");
  fclose(f);

  // Reopening with "w+" empties the file before the new text is written.
  f = fopen(path, "w+");
  fputs("log.level,1\n,packets_limit_per_flow,9\nlog.level,2\n", f);
  rewind(f);
  testing::internal::CaptureStdout();
  EXPECT_EQ(lumo_load_config_file(m_, f), -2);  // an empty field stops the file
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error parsing [,packets_limit_per_flow,9]\n");
  // Loading stopped at the second line, so the log.level,2 line after it never applied.
  EXPECT_EQ(get(nullptr, "log.level"), "1");
  fclose(f);
  remove(path);
}

}  // namespace
