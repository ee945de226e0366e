// Device-list text of the kernel ring module: parsing, its limits, and the
// printer's exact text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orbix.h"

namespace {

// One parsed element as name and VLAN, compared whole so that a case fails on a mismatch in
// either.
struct Elem {
  std::string name;
  int vlan;
  bool operator==(const Elem &o) const { return name == o.name && vlan == o.vlan; }
};

// Walks the linked list from its head, giving the elements in list order.
std::vector<Elem> elems(const orbix_device_list *l) {
  std::vector<Elem> out;
  for (auto *e = l->elems; e; e = e->next) out.push_back({e->name, e->vlan_id});
  return out;
}

// open_memstream sets buf and len only at fclose, so they are read after it, and buf is freed
// here.
std::string printed(const orbix_device_list *l) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  orbix_print_device_list(l, f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

struct Case {
  const char *text;
  // ~0 is what a text with no "@" channel part yields.
  uint64_t mask;
  std::vector<Elem> elems;  // in list order (reverse of the text)
};

TEST(DeviceList, ParsesNamesVlansVerbatimPartsAndChannels) {
  // Worked masks: "0-3,7" sets bits 0 to 3 and bit 7, 0b10001111 = 0x8F, and "(x@y).9@1" keeps the
  // parenthesised name verbatim and sets bit 1, 0x2. A reversed range such as 5-2 sets nothing. A
  // leading comma adds an empty-named element, while a trailing comma adds none.
  const Case cases[] = {
      {"eth1,eth2", ~0ull, {{"eth2", 0}, {"eth1", 0}}},
      {"eth1.100@0-3,7", 0x8F, {{"eth1", 100}}},
      {"(a,b.c)", ~0ull, {{"a,b.c", 0}}},
      {"eth1@5-2", 0, {{"eth1", 0}}},
      {"eth1@63", 1ull << 63, {{"eth1", 0}}},
      {"eth1.4095", ~0ull, {{"eth1", 4095}}},
      {"abcdefghijklmno", ~0ull, {{"abcdefghijklmno", 0}}},
      {"(abcdefghijklmno)", ~0ull, {{"abcdefghijklmno", 0}}},
      {"eth1,", ~0ull, {{"eth1", 0}}},
      {",eth1", ~0ull, {{"eth1", 0}, {"", 0}}},
      {"eth0.7,(x@y).9@1", 0x2, {{"x@y", 9}, {"eth0", 7}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    orbix_device_list *l = orbix_parse_device_list(c.text);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->channel_mask, c.mask);
    EXPECT_EQ(elems(l), c.elems);
    orbix_free_device_list(l);
  }
}

TEST(DeviceList, RefusesBadText) {
  // Every text here yields null rather than a partial list. The limits are 15-character names,
  // VLAN 0..4095 and channels 0..63.
  for (const char *text : {
           "eth1.1x",            // VLAN digits only
           "abcdefghijklmnop",   // 16 characters
           "(abcdefghijklmnop)", // verbatim names have the same limit
           "ab(cdefghijklmnop)", // counted across both parts
           "(eth1",              // unterminated
           "eth1.4096",          // VLAN above 4095
           "eth1@64",            // channel above 63
           "eth1@0-64",
           "eth1@x",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(orbix_parse_device_list(text), nullptr);
  }
}

TEST(DeviceList, ChannelListOnItsOwnIgnoresWhatItCannotUse) {
  // Without a device part, an out-of-range channel is skipped instead of failing the parse:
  // "1,64,2" keeps bits 1 and 2, giving 0x6, and "5-2" gives 0.
  EXPECT_EQ(orbix_parse_channel_list("0-3,7"), 0x8Fu);
  EXPECT_EQ(orbix_parse_channel_list("5-2"), 0u);
  EXPECT_EQ(orbix_parse_channel_list("1,64,2"), 0x6u);
}

TEST(DeviceList, PrinterTextIsExact) {
  orbix_device_list *l = orbix_parse_device_list("eth1.100@0-3,7");
  ASSERT_NE(l, nullptr);
  // Elements are numbered from 0 in list order. An all-ones mask prints as "any", and an empty
  // mask prints nothing after "channel:".
  EXPECT_EQ(printed(l), "channel: 0 1 2 3 7\nelems:\n  elem #0, ifname: eth1, vlan_id: 100\n");
  orbix_free_device_list(l);
  l = orbix_parse_device_list("eth1,eth2");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(printed(l),
            "channel: any\nelems:\n  elem #0, ifname: eth2, vlan_id: 0\n  elem #1, ifname: eth1, vlan_id: 0\n");
  orbix_free_device_list(l);
  l = orbix_parse_device_list("eth1@5-2");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(printed(l), "channel:\nelems:\n  elem #0, ifname: eth1, vlan_id: 0\n");
  orbix_free_device_list(l);
}

TEST(LibraryBinding, BindsFoundSymbolsLeavesOthersAndKeepsSetOnes) {
  // preset already holds a value, so the loader leaves it even though libm has sin.
  void *cos_fn = nullptr, *missing = nullptr, *preset = (void *)&printed;
  orbix_symbol table[] = {{"cos", &cos_fn}, {"no_such_symbol_here", &missing}, {"sin", &preset}, {nullptr, nullptr}};
  orbix_load_library_symbols("libm.so.6", table);
  EXPECT_NE(cos_fn, nullptr);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(preset, (void *)&printed);
  void *untouched = nullptr;
  orbix_symbol none[] = {{"cos", &untouched}, {nullptr, nullptr}};
  // A library that does not load leaves the table as it was.
  orbix_load_library_symbols("/nonexistent/libnothing.so", none);
  EXPECT_EQ(untouched, nullptr);
}

TEST(LibraryBinding, CompiledBpfMatchesFrames) {
  struct bpf_program prog;
  // The two frames differ only in the EtherType at bytes 12..13: 0x0806 for the ARP frame and
  // 0x0800 for the other.
  ASSERT_EQ(orbix_compile_bpf("arp", 65535, &prog), 0);
  uint8_t arp[60] = {};
  arp[12] = 0x08;
  arp[13] = 0x06;
  uint8_t ip[60] = {};
  ip[12] = 0x08;
  EXPECT_TRUE(orbix_bpf_filter(&prog, arp, sizeof arp, sizeof arp));
  EXPECT_FALSE(orbix_bpf_filter(&prog, ip, sizeof ip, sizeof ip));
  orbix_free_bpf(&prog);
  // A filter that does not compile gives -2, and a null program accepts every frame.
  EXPECT_EQ(orbix_compile_bpf("not a (filter", 65535, &prog), -2);
  EXPECT_TRUE(orbix_bpf_filter(nullptr, ip, sizeof ip, sizeof ip));
}

// The program is tcpdump's: the pppoes moves the offsets past the end of this
// 18-byte LLDP frame, and tcpdump keeps it where the plain program would
// reject it on the load. A filter libpcap can only answer from leftover
// memory (a test after a geneve under or) is refused.
TEST(LibraryBinding, CompilesAsTcpdumpDoes) {
  struct bpf_program prog;
  ASSERT_EQ(orbix_compile_bpf("not (pppoes or (ip and ip6))", 65535, &prog), 0);
  uint8_t lldp[18] = {};
  lldp[12] = 0x88;
  lldp[13] = 0xcc;
  EXPECT_TRUE(orbix_bpf_filter(&prog, lldp, sizeof lldp, sizeof lldp));
  orbix_free_bpf(&prog);
  EXPECT_EQ(orbix_compile_bpf("geneve 5 or port 53", 65535, &prog), -2);
  // The same two tests joined by "and" compile.
  ASSERT_EQ(orbix_compile_bpf("geneve 5 and port 53", 65535, &prog), 0);
  orbix_free_bpf(&prog);
}

}  // namespace
