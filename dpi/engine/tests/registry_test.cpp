// Protocol registry: lookups, names, custom protocols and the dump and option
// texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lumo.h"

namespace {

struct ModuleFixture : ::testing::Test {
  // Each test gets a freshly created and finalised module; a failed ASSERT in SetUp stops the test
  // before its body runs, and TearDown releases the module.
  void SetUp() override {
    m = lumo_init_detection_module(nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(lumo_finalize_initialization(m), 0);
  }
  void TearDown() override { lumo_exit_detection_module(m); }
  lumo_detection_module *m = nullptr;
};

// Collects what a FILE* writer produced.
template <typename F>
std::string capture(F write) {
  char *buf = nullptr;
  size_t len = 0;
  // open_memstream allocates and grows buf itself; buf and len are up to date only after fclose,
  // and the buffer must then be released with free.
  FILE *f = open_memstream(&buf, &len);
  write(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

std::string pair_name(lumo_detection_module *m, uint16_t master, uint16_t app) {
  char buf[64];
  // The returned text is copied into a std::string before buf goes out of scope.
  return lumo_protocol2name(m, lumo_protocol_pair{master, app}, buf, sizeof(buf));
}

using Registry = ModuleFixture;

TEST_F(Registry, NameLookupIgnoresCaseAndAnswersUnknownWithZero) {
  const struct {
    const char *name;
    uint16_t id;
  } cases[] = {
      {"http", 7},       {"HTTP", 7},       {"hTtP", 7},        {"Unknown", 0},
      {"PowerShell", 496}, {"1kxun", 295},  {"HART-IP", 72},    {"ISO9506-1-MMS", 366},
      {"nosuchproto", 0}, {"", 0},          {"HTTP ", 0},       {"DNS.Google", 0},
  };
  // Lookup ignores letter case but nothing else: a trailing space, an empty name or a dotted pair
  // name gives 0, and so does a null name or module.
  for (const auto &c : cases) EXPECT_EQ(lumo_get_proto_by_name(m, c.name), c.id) << c.name;
  EXPECT_EQ(lumo_get_proto_by_name(m, nullptr), 0);
  EXPECT_EQ(lumo_get_proto_by_name(nullptr, "HTTP"), 0);
}

TEST_F(Registry, PairByNamePacksApplicationOverMaster) {
  // The application id sits in the high 16 bits and the master in the low 16, so DNS.Google is 126
  // × 65536 + 5 = 8257541; a single name fills only the low half.
  EXPECT_EQ(lumo_get_proto_pair_by_name(m, "DNS.Google"), (126u << 16) | 5u);
  EXPECT_EQ(lumo_get_proto_pair_by_name(m, "dns.google"), (126u << 16) | 5u);
  EXPECT_EQ(lumo_get_proto_pair_by_name(m, "TLS"), 91u);
  // An unknown application, or an empty one after the dot, gives 0 for the whole pair, while an
  // unknown master still leaves the known application in the high half.
  EXPECT_EQ(lumo_get_proto_pair_by_name(m, "DNS.nosuch"), 0u);
  EXPECT_EQ(lumo_get_proto_pair_by_name(m, "DNS."), 0u);
  EXPECT_EQ(lumo_get_proto_pair_by_name(m, "nosuch.Google"), 126u << 16);
  EXPECT_EQ(lumo_get_proto_pair_by_name(m, nullptr), 0u);
  // Only the first 255 characters take part: a dot beyond them is never seen.
  std::string longname(300, 'x');
  // The dot sits at position 280, past the first 255 characters, so no Google part is found.
  longname.replace(280, 7, ".Google");
  EXPECT_EQ(lumo_get_proto_pair_by_name(m, longname.c_str()), 0u);
  // Here the cut falls inside the application name, which then matches nothing.
  longname = "DNS." + std::string(260, 'a');
  EXPECT_EQ(lumo_get_proto_pair_by_name(m, longname.c_str()), 0u);
}

TEST_F(Registry, Protocol2NameNamesPairs) {
  // An application alone, or the same id in both slots, prints just the application; a master
  // alone prints just the master; an id beyond the table prints as Unknown after the dot.
  EXPECT_EQ(pair_name(m, 5, 126), "DNS.Google");
  EXPECT_EQ(pair_name(m, 0, 126), "Google");
  EXPECT_EQ(pair_name(m, 126, 126), "Google");
  EXPECT_EQ(pair_name(m, 5, 0), "DNS");
  EXPECT_EQ(pair_name(m, 0, 0), "Unknown");
  EXPECT_EQ(pair_name(m, 5, 9999), "DNS.Unknown");  // an id beyond the table
  char small[6];
  // Output is cut to fit: six bytes hold five characters and the terminator.
  EXPECT_STREQ(lumo_protocol2name(m, {5, 126}, small, sizeof(small)), "DNS.G");
}

TEST_F(Registry, CategoryNames) {
  const struct {
    uint32_t id;
    const char *name;
  } cases[] = {
      {0, "Unspecified"}, {1, "Media"},  {19, "SoftwareUpdate"}, {20, "User custom category 1"},
      {24, "User custom category 5"}, {25, "Music"}, {34, "AdultContent"}, {35, ""}, {98, ""},
      {99, "Mining"}, {163, "Weapons"}, {164, "Invalid category 164"},
      {4294967295u, "Invalid category 4294967295"},
  };
  // Ids 20 to 24 are the five user custom categories, numbered from 1; 35 and 98 have no name and
  // give an empty string; ids past the last named one, such as 164, get a name built from the id
  // and printed unsigned. A null module gets its own fixed text.
  for (const auto &c : cases) EXPECT_STREQ(lumo_category_get_name(m, c.id), c.name) << c.id;
  EXPECT_STREQ(lumo_category_get_name(nullptr, 5), "NULL lumo");
}

TEST_F(Registry, BuiltinTableEdgeRows) {
  // The built-in table has 497 rows with ids 0 to 496; row 0 is Unknown, with breed and category
  // 0, marked clear text and without default ports.
  ASSERT_EQ(lumo_get_num_protocols(m), 497u);
  const lumo_proto_entry *unknown = lumo_get_proto_by_id(m, 0);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->breed, 0u);
  EXPECT_EQ(unknown->category, 0u);
  EXPECT_TRUE(unknown->flags & LUMO_PROTO_CLEAR_TEXT);
  EXPECT_EQ(unknown->tcp[0].low, 0);
  EXPECT_EQ(unknown->udp[0].low, 0);
  EXPECT_EQ(lumo_get_proto_by_id(m, 497), nullptr);

  int flag4 = 0, cat0 = 0, breed7 = 0, breed6 = 0;
  for (uint32_t i = 0; i < 497; i++) {
    const lumo_proto_entry *e = lumo_get_proto_by_id(m, i);
    // Each row's id equals its index, so rows are addressed directly by id, and no built-in row is
    // marked custom.
    EXPECT_EQ(e->id, i);
    EXPECT_FALSE(e->flags & LUMO_PROTO_CUSTOM);
    flag4 += (e->flags & LUMO_PROTO_FLAG4) != 0;
    cat0 += e->category == 0;
    breed7 += e->breed == LUMO_BREED_TRACKER_ADS;
    breed6 += e->breed == LUMO_BREED_DANGEROUS;
  }
  // Exactly four rows carry FLAG4, only Unknown has category 0, and one row each has the
  // tracker-ads and the dangerous breed.
  EXPECT_EQ(flag4, 4);
  for (uint16_t id : {78, 91, 30, 188}) EXPECT_TRUE(lumo_get_proto_by_id(m, id)->flags & LUMO_PROTO_FLAG4);
  EXPECT_EQ(cat0, 1);
  EXPECT_EQ(breed7, 1);
  EXPECT_EQ(lumo_get_proto_by_id(m, 99)->breed, 7u);
  EXPECT_EQ(breed6, 1);
  EXPECT_EQ(lumo_get_proto_by_id(m, 16)->breed, 6u);

  const lumo_proto_entry *bt = lumo_get_proto_by_id(m, 37);
  // Each transport has five port slots: a single port is stored with low equal to high, and unused
  // slots are {0, 0}.
  const uint16_t tcp[][2] = {{6881, 6889}, {51413, 51413}, {53646, 53646}, {6969, 6969}, {0, 0}};
  const uint16_t udp[][2] = {{6881, 6889}, {51413, 51413}, {6771, 6771}, {0, 0}, {0, 0}};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(bt->tcp[i].low, tcp[i][0]);
    EXPECT_EQ(bt->tcp[i].high, tcp[i][1]);
    EXPECT_EQ(bt->udp[i].low, udp[i][0]);
    EXPECT_EQ(bt->udp[i].high, udp[i][1]);
  }
}

TEST_F(Registry, SubprotocolLists) {
  const lumo_proto_entry *http = lumo_get_proto_by_id(m, 7);
  // HTTP's list holds 12 ids ending in the marker; the protocols in the loop below hold only the
  // marker, and id 1 has no list at all.
  const uint16_t expect[] = {487, 251, 105, 253, 37, 6, 291, 50, 345, 375, 380, LUMO_SUBPROTO_MARKER};
  ASSERT_EQ(http->subprotocol_count, 12u);
  for (int i = 0; i < 12; i++) EXPECT_EQ(http->subprotocols[i], expect[i]);
  const lumo_proto_entry *dcerpc = lumo_get_proto_by_id(m, 370);
  ASSERT_EQ(dcerpc->subprotocol_count, 2u);
  EXPECT_EQ(dcerpc->subprotocols[0], 371);
  for (uint16_t id : {5, 8, 91, 30, 130, 131, 188}) {
    const lumo_proto_entry *e = lumo_get_proto_by_id(m, id);
    ASSERT_EQ(e->subprotocol_count, 1u) << id;
    EXPECT_EQ(e->subprotocols[0], LUMO_SUBPROTO_MARKER);
  }
  EXPECT_EQ(lumo_get_proto_by_id(m, 1)->subprotocol_count, 0u);

  // Replacing a list frees the old one; an empty list leaves no array.
  lumo_set_proto_subprotocols(m, 7, 1, 2, -1);
  EXPECT_EQ(http->subprotocol_count, 2u);
  lumo_set_proto_subprotocols(m, 7, -1);
  EXPECT_EQ(http->subprotocol_count, 0u);
  EXPECT_EQ(http->subprotocols, nullptr);
  lumo_set_proto_subprotocols(m, 70000, 1, -1);  // beyond the table: ignored
}

TEST_F(Registry, EnableAndMonitoringDefaults) {
  // Ids 0 and 496, the two ends of the built-in table, are enabled, while a negative id or one
  // beyond the table is not; monitoring starts off.
  EXPECT_TRUE(lumo_is_proto_enabled(m, 0));
  EXPECT_TRUE(lumo_is_proto_enabled(m, 496));
  EXPECT_FALSE(lumo_is_proto_enabled(m, -1));
  EXPECT_FALSE(lumo_is_proto_enabled(m, 5000));
  EXPECT_FALSE(lumo_is_monitoring_enabled(m, 7));
  // DNS is recognised by id 5 only on a real module; a null module answers false.
  EXPECT_TRUE(lumo_is_dns_protocol(m, 5));
  EXPECT_FALSE(lumo_is_dns_protocol(m, 8));
  EXPECT_FALSE(lumo_is_dns_protocol(nullptr, 5));
}

TEST_F(Registry, SettersStayWithinTheTable) {
  lumo_set_proto_breed(m, 7, LUMO_BREED_UNSAFE);
  lumo_set_proto_category(m, 7, 3);
  EXPECT_EQ(lumo_get_proto_by_id(m, 7)->breed, 4u);
  EXPECT_EQ(lumo_get_proto_by_id(m, 7)->category, 3u);
  // Ids 497 and 65535 lie beyond the built-in table and the last call has a null module; all three
  // are expected to be ignored.
  lumo_set_proto_breed(m, 497, 1);
  lumo_set_proto_category(m, 65535, 1);
  lumo_set_proto_breed(nullptr, 1, 1);
}

TEST_F(Registry, RedefiningAnIdKeepsTheFirstDefinition) {
  testing::internal::CaptureStdout();
  // Redefining id 7 with the same name in another letter case is silent, and a different name
  // prints one error line. Both calls return 0, the row keeps its name and its category 5, and the
  // table keeps its size.
  EXPECT_EQ(lumo_set_proto_defaults(m, 0, 1, 1, 7, "http", 1, 0, nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(lumo_set_proto_defaults(m, 0, 1, 1, 7, "NotHTTP", 1, 0, nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error. Same protocol id 7 with different names [HTTP][NotHTTP]!\n");
  EXPECT_STREQ(lumo_get_proto_by_id(m, 7)->name, "HTTP");
  EXPECT_EQ(lumo_get_proto_by_id(m, 7)->category, 5u);
  EXPECT_EQ(lumo_get_num_protocols(m), 497u);
}

TEST_F(Registry, CustomProtocolsGrowTheTableAndMapUserIds) {
  lumo_port_range tcp[5];
  // Only the first slot gets port 8443; the zeros leave the other slots empty.
  lumo_build_default_ports(tcp, 8443, 0, 0, 0, 0);
  ASSERT_EQ(lumo_set_proto_defaults(m, 0, 1, 2, 497, "MyProto", 5, 0, tcp, nullptr, 1, 0), 0);
  // An id far beyond the first capacity of 512 grows to the next power of two.
  ASSERT_EQ(lumo_set_proto_defaults(m, 0, 1, 2, 3000, "FarProto", 5, 0, nullptr, nullptr, 1, 0), 0);
  // Id 65535 is refused, and so is a null name.
  EXPECT_EQ(lumo_set_proto_defaults(m, 0, 1, 2, 65535, "TooFar", 5, 0, nullptr, nullptr, 1, 0), -1);
  EXPECT_EQ(lumo_set_proto_defaults(m, 0, 1, 2, 600, nullptr, 5, 0, nullptr, nullptr, 1, 0), -1);
  EXPECT_TRUE(lumo_is_custom_protocol(m, 497));
  EXPECT_TRUE(lumo_is_custom_protocol(m, 3000));
  EXPECT_FALSE(lumo_is_custom_protocol(m, 7));
  EXPECT_FALSE(lumo_is_custom_protocol(m, 65000));
  EXPECT_TRUE(lumo_is_proto_enabled(m, 3000));  // custom protocols are always enabled
  EXPECT_EQ(lumo_get_proto_by_id(m, 497)->tcp[0].low, 8443);

  // User ids map custom ids in both directions, 497 to 1000 and back, while a built-in id such as
  // 7 keeps its own value.
  lumo_add_user_proto_id_mapping(m, 497, 1000);
  lumo_add_user_proto_id_mapping(m, 7, 2000);  // built-in ids are never remapped
  EXPECT_EQ(lumo_custom_id_remap(m, 497), 1000);
  EXPECT_EQ(lumo_custom_id_remap(m, 7), 7);
  EXPECT_EQ(lumo_custom_id_remap(m, 0), 0);
  EXPECT_EQ(lumo_custom_id_remap(nullptr, 497), 0);
  EXPECT_EQ(lumo_map_user_proto_id(m, 1000), 497);
  // An unmapped user id such as 1001 gives 0, while 42, a built-in id, comes back unchanged.
  EXPECT_EQ(lumo_map_user_proto_id(m, 1001), 0);
  EXPECT_EQ(lumo_map_user_proto_id(m, 42), 42);
  // Naming accepts the user id and resolves it to the custom row.
  EXPECT_EQ(pair_name(m, 0, 1000), "MyProto");

  // A mapping far beyond the first growth step must still land in bounds.
  lumo_add_user_proto_id_mapping(m, 3000, 3333);
  EXPECT_EQ(lumo_custom_id_remap(m, 3000), 3333);
}

TEST(ExpectedPorts, TextListsBuiltinRanges) {
  char out[64];
  lumo_port_range r[5];
  // Each range prints as low-high, or as a single number when low equals high, and the ranges are
  // joined by commas after a fixed prefix.
  lumo_build_default_ports_range(r, 6881, 6889, 51413, 51413, 53646, 53646, 6969, 6969, 0, 0);
  EXPECT_STREQ(lumo_expected_ports_text(r, out), "Expected on port 6881-6889,51413,53646,6969");
  // A first slot of 0 ends the list, so the 80 in the second slot is never printed.
  lumo_build_default_ports(r, 0, 80, 0, 0, 0);
  EXPECT_STREQ(lumo_expected_ports_text(r, out), "Expected on port ");
  lumo_build_default_ports(r, 53, 5353, 0, 0, 0);
  r[0].rule = 1;  // ranges added by rules are not expected ports
  EXPECT_STREQ(lumo_expected_ports_text(r, out), "Expected on port 5353");
  // The prefix is 17 characters and each range 11, so three ranges make 52 characters; a fourth
  // would bring the text to 64, one more than a 64-byte buffer such as out can hold with its
  // terminator.
  lumo_build_default_ports_range(r, 10000, 65535, 20000, 65535, 30000, 65535, 40000, 65535, 50000, 65535);
  EXPECT_EQ(std::string(lumo_expected_ports_text(r, out)),
            "Expected on port 10000-65535,20000-65535,30000-65535");  // cut at a whole range
}

TEST_F(Registry, DumpLinesAreFixedWidth) {
  // The dump writes one line per protocol, 497 in all, with every column padded to a fixed width.
  std::string dump = capture([&](FILE *f) { lumo_dump_protocols(m, f); });
  size_t lines = 0;
  for (char c : dump) lines += c == '\n';
  EXPECT_EQ(lines, 497u);
  const char *expected[] = {
      "  0        0 Unknown                               X        Unrated               Unspecified  "
      "      -                               -                                    0\n",
      " 37       37 BitTorrent                 TCP/UDP             Acceptable            Download     "
      "      6881-6889,51413,6771            6881-6889,51413,53646,6969           0\n",
      "496      496 PowerShell                                     Safe                  Network      "
      "      -                               -                                    0\n",
  };
  // In the BitTorrent row the UDP ports come before the TCP ports, and a protocol without ports
  // shows "-".
  for (const char *line : expected) EXPECT_NE(dump.find(line), std::string::npos) << line;
}

TEST(Options, LinesForProtocolsCategoriesAndRisks) {
  // Value 0 lists the protocols from id 1 on and leaves out Unknown; each line repeats the id as
  // both the option number and its value.
  std::string protos = capture([](FILE *f) { lumo_generate_options(0, f); });
  // rfind from position 0 checks that the text starts with this line.
  EXPECT_EQ(protos.rfind("            <Option1 value=\"1\">FTP_CONTROL</Option1>\n", 0), 0u);
  EXPECT_NE(protos.find("            <Option496 value=\"496\">PowerShell</Option496>\n"), std::string::npos);
  EXPECT_EQ(protos.find("Unknown"), std::string::npos);

  std::string cats = capture([](FILE *f) { lumo_generate_options(1, f); });
  EXPECT_NE(cats.find("            <Option20 value=\"20\">User custom category 1</Option20>\n"),
            std::string::npos);
  EXPECT_NE(cats.find("            <Option163 value=\"163\">Weapons</Option163>\n"), std::string::npos);
  EXPECT_EQ(cats.find("Option35 "), std::string::npos);  // unnamed categories are skipped
  size_t n = 0;
  for (char c : cats) n += c == '\n';
  EXPECT_EQ(n, 99u);  // 94 named built-in categories and 5 custom ones

  // Value 2 lists the risks from 1 up to 60.
  std::string risks = capture([](FILE *f) { lumo_generate_options(2, f); });
  EXPECT_EQ(risks.rfind("            <Option1 value=\"1\">XSS Attack</Option1>\n", 0), 0u);
  EXPECT_NE(risks.find("            <Option60 value=\"60\">Non PQC Compliant Flow</Option60>\n"),
            std::string::npos);
  EXPECT_EQ(risks.find("Option61"), std::string::npos);

  // Value 3 writes a warning to the stream instead of options, and a null stream must not crash.
  EXPECT_EQ(capture([](FILE *f) { lumo_generate_options(3, f); }), "WARNING: option -a out of range\n");
  lumo_generate_options(0, nullptr);
}

}  // namespace
