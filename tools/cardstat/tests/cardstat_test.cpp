// cardstat over small vendor libraries with fixed adapters: the table, the
// counters, the NUMA node files, and every failure the library can report.
#include "cardstat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The fake vendor library that cardstat_run loads in place of the real one.
const std::string kFake = std::string(NTAPI_FAKE_DIR) + "/libntapi_fake.so";

struct Outcome {
  int rc;
  std::string out, err;
};

// Sets NTAPI_FAKE_FAIL so the fake fails exactly the named call, or clears it so a failure named
// for an earlier case cannot leak into this one. The default PCI directory does not exist, so
// every NUMA column reads -99.
Outcome run(const std::string& lib, const char* fail, const char* pci = "/nonexistent") {
  if (fail) setenv("NTAPI_FAKE_FAIL", fail, 1);
  else unsetenv("NTAPI_FAKE_FAIL");
  char *ob = nullptr, *eb = nullptr;
  size_t ol = 0, el = 0;
  FILE* o = open_memstream(&ob, &ol);
  FILE* e = open_memstream(&eb, &el);
  Outcome r;
  r.rc = cardstat_run(lib.c_str(), pci, o, e);
  // ob and ol are only final once each stream is closed, so both are closed before the text is
  // copied out; the buffers are then the caller's to free.
  fclose(o);
  fclose(e);
  r.out.assign(ob, ol);
  r.err.assign(eb, el);
  free(ob);
  free(eb);
  return r;
}

// Every listing starts with this header. The failure cases check for it to tell whether the
// failure came before or after the table began.
const char kHeader[] = "Port\tAdapter\tNUMA\tPCI\t\tStatus\tPkts\tBytes\tDrops\tErrors\tS/N\n";

TEST(Cardstat, PortsOfEveryAdapterWithCountersAndNuma) {
  // Only adapter 0's device gets a numa_node file, so its ports show node 1 and adapter 1's show
  // -99. The directory name is lower case while the table prints 0000:3B:00.0.
  char dir[] = "/tmp/cardstat.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string node = std::string(dir) + "/0000:3b:00.0";
  ASSERT_EQ(mkdir(node.c_str(), 0755), 0);
  FILE* f = fopen((node + "/numa_node").c_str(), "w");
  fputs("1\n", f);
  fclose(f);
  Outcome r = run(kFake, nullptr, dir);
  EXPECT_EQ(r.rc, 0) << r.err;
  // Counters follow the fake's formulas, so port 1 has 1001 packets, 64001 bytes and 8 drops. Port
  // 1's link is down, port 2's statistics are not valid and show as dashes, and serials are SN100
  // and SN101.
  EXPECT_EQ(r.out, std::string(kHeader) +
                       "nt:0\t0\t1\t0000:3B:00.0\tUp\t1000\t64000\t7\t15\tNT40E3-SN100\n"
                       "nt:1\t0\t1\t0000:3B:00.0\tDown\t1001\t64001\t8\t15\tNT40E3-SN100\n"
                       "nt:2\t1\t-99\t0000:5E:00.0\tUp\t-\t-\t-\t-\tNT40E3-SN101\n");
  EXPECT_EQ(r.err, "");
  // The file goes before its directory, and the directory before the temporary one, because rmdir
  // removes only empty directories.
  unlink((node + "/numa_node").c_str());
  rmdir(node.c_str());
  rmdir(dir);
}

TEST(Cardstat, PortAndSerialFailuresLeaveTheRest) {
  // One port's failed read drops only that line and reports it. The exit code stays 0.
  Outcome r = run(kFake, "port1");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, std::string(kHeader) +
                       "nt:0\t0\t-99\t0000:3B:00.0\tUp\t1000\t64000\t7\t15\tNT40E3-SN100\n"
                       "nt:2\t1\t-99\t0000:5E:00.0\tUp\t-\t-\t-\t-\tNT40E3-SN101\n");
  EXPECT_EQ(r.err, "nt_InfoRead(1) failed: fake failure 0x20000099\n");
  // A failed serial read leaves the port lines with '-' in S/N, and the other adapter's serial is
  // still read.
  r = run(kFake, "serial0");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("nt:1\t0\t-99\t0000:3B:00.0\tDown\t1001\t64001\t8\t15\t-\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\tNT40E3-SN101\n"), std::string::npos);
}

// The first five fail before the header is written and the last three after it, yet every one
// exits 255.
TEST(Cardstat, FailuresEndWithTheirMessage) {
  const struct {
    const char* fail;
    const char* err;
    bool header;
  } cases[] = {
      {"init", "nt_Init() failed: fake failure 0x20000099\n", false},
      {"statopen", "nt_StatOpen() failed: fake failure 0x20000099\n", false},
      {"statread", "nt_StatRead() failed: fake failure 0x20000099\n", false},
      {"infoopen", "nt_InfoOpen() failed: fake failure 0x20000099\n", false},
      {"system", "nt_InfoRead() failed: fake failure 0x20000099\n", false},
      {"adapter1", "nt_InfoRead(1) failed: fake failure 0x20000099\n", true},
      {"statclose", "nt_StatClose() failed: fake failure 0x20000099\n", true},
      {"infoclose", "nt_InfoClose() failed: fake failure 0x20000099\n", true},
  };
  for (const auto& c : cases) {
    Outcome r = run(kFake, c.fail);
    EXPECT_EQ(r.rc, 255) << c.fail;
    EXPECT_EQ(r.err, c.err) << c.fail;
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(r.out.rfind(kHeader, 0) == 0, c.header) << c.fail << ": " << r.out;
  }
}

TEST(Cardstat, MissingLibraryOrSymbol) {
  // Both load failures are reported on out, not err.
  Outcome r = run("/nonexistent/libntapi.so", nullptr);
  EXPECT_EQ(r.rc, 255);
  EXPECT_EQ(r.out, "[NT] Unable to load library libntapi.so: is Napatech sw installed properly?\n");
  // This fake lacks the NT_InfoClose symbol.
  r = run(std::string(NTAPI_FAKE_DIR) + "/libntapi_fake_noclose.so", nullptr);
  EXPECT_EQ(r.rc, 255);
  EXPECT_EQ(r.out, "[NT] failure loading NT_InfoClose\n");
}

// Nothing but -h or --help is taken: anything else must not pass for a
// listing.
TEST(CardstatParse, HelpOrNothing) {
  const struct {
    std::vector<const char*> args;
    int rc;
    const char* err;
  } cases[] = {
      {{}, -1, ""},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--bogus"}, 255, "cardstat: unknown option '--bogus'\n"},
      {{"-x"}, 255, "cardstat: unknown option '-x'\n"},
      {{"extra"}, 255, "cardstat: unexpected argument 'extra'\n"},
      {{"-h", "extra"}, 255, "cardstat: unexpected argument 'extra'\n"},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("cardstat")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    char *ob = nullptr, *eb = nullptr;
    size_t ol = 0, el = 0;
    FILE* o = open_memstream(&ob, &ol);
    FILE* e = open_memstream(&eb, &el);
    const int rc = cardstat_parse(int(argv.size() - 1), argv.data(), o, e);
    fclose(o);
    fclose(e);
    const std::string out(ob, ol), err(eb, el);
    free(ob);
    free(eb);
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(rc, c.rc) << what;
    // Usage goes to out only for help. A refused argument leaves out empty and puts the usage on
    // err after the message.
    if (c.rc == 0) {
      EXPECT_NE(out.find("Usage: cardstat [-h]\n"), std::string::npos) << what;
    } else {
      EXPECT_EQ(out, "") << what;
    }
    // Only a prefix is compared, because the usage text follows the message on err.
    EXPECT_EQ(err.substr(0, strlen(c.err)), c.err) << what;
    if (c.rc == 255) {
      EXPECT_NE(err.find("Usage: cardstat [-h]\n"), std::string::npos) << what;
    }
  }
}

}  // namespace
