// Domain lists, public suffixes, compact domain keys and geolocation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lumo.h"

namespace {

// Exercises domain handling in the detection module. Each Suffixes test writes a public-suffix
// list to a temporary file and loads it after module init. It then checks registrable-domain and
// suffix lookups, domain lists matched by name and parent, and compact domain keys. The fixture
// deletes the file only after the module exits, so every test sees the same suffix numbering. A
// separate test shows that geolocation loads and lookups fail when no database can be opened.
std::string write_temp(const char *text) {
  // mkstemp rewrites the six trailing X characters in place, so the path must be a writable array;
  // the returned string copies the unique name.
  char path[] = "/tmp/lumo_domains_XXXXXX";
  int fd = mkstemp(path);
  FILE *f = fdopen(fd, "w");
  fputs(text, f);
  fclose(f);
  return path;
}

class Suffixes : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = lumo_init_detection_module(nullptr);
    // The file mixes a comment, a blank line, a wildcard, an exception and entries after the ICANN
    // end marker; suffix numbers follow the order of addition, so z is 1, y.z is 2 and com is 4,
    // which later checks rely on.
    path_ = write_temp("// comment\nz\ny.z\n*.w.z\ncom\n\n!except.w.z\n// ===END ICANN DOMAINS===\nprivate.com\n");
    // A fatal failure in SetUp skips the test body, so no test runs against an unloaded list.
    ASSERT_EQ(lumo_load_public_suffixes(m_, path_.c_str()), 0);
  }
  void TearDown() override {
    lumo_exit_detection_module(m_);
    remove(path_.c_str());
  }
  lumo_detection_module *m_;
  std::string path_;
};

TEST_F(Suffixes, RegistrableDomains) {
  struct Case {
    const char *name, *domain, *suffix;
  } cases[] = {
      {"w.x.y.z", "x.y.z", "y.z"},   {"x.y.z", "x.y.z", "y.z"},     {"10.0.0.1", "10.0.0.1", "1"},
      {"a.w.z", "a.w.z", "w.z"},     // "*." dropped: w.z is a suffix
      {"q.private.com", "private.com", "com"},  // the private section is not read
      {"y.z", "y.z", "z"},           {"host", "host", "host"},  // the whole name is never looked up
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(lumo_get_host_domain(m_, c.name), c.domain) << c.name;
    uint16_t id = 0;
    EXPECT_STREQ(lumo_public_suffix(m_, c.name, &id), c.suffix) << c.name;
  }
  uint16_t id = 0;
  // a.y.z matches y.z, the second suffix added, so id becomes 2.
  lumo_public_suffix(m_, "a.y.z", &id);
  EXPECT_EQ(id, 2);  // line numbers of added suffixes: z 1, y.z 2
  EXPECT_EQ(lumo_get_host_domain(m_, nullptr), nullptr);
  // A missing file gives -2 and a null module gives -1.
  EXPECT_EQ(lumo_load_public_suffixes(m_, "/nonexistent"), -2);
  EXPECT_EQ(lumo_load_public_suffixes(nullptr, path_.c_str()), -1);
}

TEST_F(Suffixes, ListsWithAndWithoutModule) {
  lumo_str_hash **list = lumo_str_hash_new();
  ASSERT_NE(list, nullptr);
  // An empty list reports the size of one pointer.
  EXPECT_EQ(lumo_domain_list_size(list), sizeof(void *));
  EXPECT_EQ(lumo_domain_list_size(nullptr), 0u);
  EXPECT_EQ(lumo_domain_list_add(nullptr, list, 5, "..x.y"), 1);  // leading dots dropped
  uint64_t v = 0;
  struct Case {
    const char *name;
    int found;
  } plain[] = {{"a.b.x.y", 1}, {"x.y", 1}, {"x.yy", 0}, {"y", 0}, {"a.x.y.local", 0}, {"", 0}};
  for (const auto &c : plain) EXPECT_EQ(lumo_domain_list_find(nullptr, list, &v, c.name), c.found) << c.name;

  EXPECT_EQ(lumo_domain_list_add(nullptr, list, 6, "x."), 1);
  EXPECT_EQ(lumo_domain_list_find(nullptr, list, &v, "w.x.y.z"), 0);  // only through the module step
  lumo_str_hash_destroy(list);

  list = lumo_str_hash_new();
  // With the module, the trailing-dot entry "x." matches w.x.y.z, whose listed suffix is y.z, but
  // not x.arpa, whose suffix is not listed.
  EXPECT_EQ(lumo_domain_list_add(m_, list, 6, "x."), 1);
  EXPECT_EQ(lumo_domain_list_add(m_, list, 7, "shop.example.com"), 1);
  EXPECT_EQ(lumo_domain_list_find(m_, list, &v, "w.x.y.z"), 1);
  EXPECT_EQ(v, 6u);
  EXPECT_EQ(lumo_domain_list_find(m_, list, &v, "cdn.shop.example.com"), 1);
  EXPECT_EQ(v, 7u);
  // example.com is a parent of the entry, not a child of it, so it is not found.
  EXPECT_EQ(lumo_domain_list_find(m_, list, &v, "example.com"), 0);
  EXPECT_EQ(lumo_domain_list_find(m_, list, &v, "x.arpa"), 0);
  std::string file = write_temp("# hosts\nalpha.com\n\nbeta.y.z\n");
  // The result counts the two names added; the "#" line and the blank line add nothing.
  EXPECT_EQ(lumo_domain_list_load(m_, list, 9, file.c_str()), 2);
  EXPECT_EQ(lumo_domain_list_find(m_, list, &v, "www.beta.y.z"), 1);
  EXPECT_EQ(v, 9u);
  remove(file.c_str());
  lumo_str_hash_destroy(list);
}

TEST_F(Suffixes, CompactKeys) {
  uint8_t key[64], key2[64];
  // The key is the packed name followed by the suffix number in two bytes, high byte first: com is
  // 4, so the key ends with 0, 4.
  int n = lumo_domain_key(m_, "www.example.com", key, sizeof(key));
  ASSERT_GT(n, 2);
  EXPECT_LT(n, 15);  // packed, then the suffix number in two bytes
  EXPECT_EQ(key[n - 2], 0);
  EXPECT_EQ(key[n - 1], 4);  // "com" is the fourth suffix added
  // With no listed suffix, the key is the raw name bytes with no suffix number.
  int m = lumo_domain_key(m_, "www.example.net", key2, sizeof(key2));  // no known suffix
  EXPECT_EQ(m, 15);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(key2), 15), "www.example.net");
  // "a.com" has length 5, and 8 - 3 is not above 5, so no key is written and 0 is returned.
  EXPECT_EQ(lumo_domain_key(m_, "a.com", key, 8), 0);  // needs size - 3 above the name's length
  EXPECT_NE(lumo_domain_key(m_, "wwwa.example.com", key, sizeof(key)), n);
}

TEST(Geolocation, NothingCanBeLoadedOrFound) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  // The load gives -3; every lookup then gives -2 and leaves its outputs untouched, so asn keeps
  // 7.
  EXPECT_EQ(lumo_geo_load(m, "/tmp/city.db", "/tmp/asn.db"), -3);
  char country[4], continent[4], city[16];
  uint32_t asn = 7;
  EXPECT_EQ(lumo_geo_lookup(m, "8.8.8.8", country, 4, continent, 4, city, 16), -2);
  EXPECT_EQ(lumo_geo_lookup_country(m, "8.8.8.8", country, 4), -2);
  EXPECT_EQ(lumo_geo_lookup_city(m, "8.8.8.8", city, 16), -2);
  EXPECT_EQ(lumo_geo_lookup_asn(m, "8.8.8.8", &asn, city, 16), -2);
  EXPECT_EQ(asn, 7u);
  lumo_exit_detection_module(m);
}

}  // namespace
