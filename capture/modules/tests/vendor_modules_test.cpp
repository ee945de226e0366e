// What the vendor modules work out on their own, without their libraries:
// device names, record layouts, the walk over pcap records an adapter
// hands over, timestamp conversion and flow records.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hw_rule_bytes.h"
#include "orbix_modules.h"

namespace {

// Each row gives the device text, the expected return and, for accepted text, the card before the
// colon, the name kept whole after it, and the ring id and port drawn from its digits. "b12" gives
// ring 12 and port 0, "3" gives 3 for both, and "17x" gives port 17 and ring 0. Text with no
// colon, or with nothing after the colon, is refused with -1.
TEST(FbcardName, SplitsCardRingBufferRingIdAndPort) {
  struct Case {
    const char *text;
    int rc, card;
    const char *name;
    uint32_t ring_id, port;
  } cases[] = {
      {"0:a00", 0, 0, "a00", 0, 0},   {"1:b12", 0, 1, "b12", 12, 0}, {"0:3", 0, 0, "3", 3, 3},
      {"2:17x", 0, 2, "17x", 0, 17},  {"x", -1, 0, "", 0, 0},        {"0:", -1, 0, "", 0, 0},
      {"0", -1, 0, "", 0, 0},
  };
  for (const Case &c : cases) {
    // These start values are ones the rows never expect, so an accepted parse that leaves a field
    // unwritten fails the checks below.
    int card = -7;
    char name[96] = {};
    uint32_t id = 99, port = 99;
    ASSERT_EQ(orbix_mod_fbcard_parse_name(c.text, &card, name, &id, &port), c.rc) << c.text;
    // Refused rows check only the return code; what the parser leaves in the outputs is not pinned
    // down.
    if (c.rc) continue;
    EXPECT_EQ(card, c.card) << c.text;
    EXPECT_STREQ(name, c.name) << c.text;
    EXPECT_EQ(id, c.ring_id) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

// The name buffer is 96 bytes, so 95 characters plus the terminator is the most it can hold. One
// more character is refused with -2, a code distinct from the -1 returned for malformed text.
TEST(FbcardName, RingBufferNamesOver95CharactersAreRefused) {
  int card;
  char name[96];
  uint32_t id, port;
  std::string ok = "0:" + std::string(95, 'a'), too_long = "0:" + std::string(96, 'a');
  EXPECT_EQ(orbix_mod_fbcard_parse_name(ok.c_str(), &card, name, &id, &port), 0);
  EXPECT_EQ(strlen(name), 95u);
  EXPECT_EQ(orbix_mod_fbcard_parse_name(too_long.c_str(), &card, name, &id, &port), -2);
}

// Byte 1 carries a kind in bits 5-7, and the 16-bit word at offset 2 carries flags. With flag bit
// 2 set, the kind decides the length: 1 gives 24, while 2 and 0 give 12. With that bit clear, kind
// 1 and code 0 give 14, and the code in bits 4-6 of the flags gives 6, 18 and 30 for codes 1, 2
// and 6, with code 7 giving 0.
TEST(FbcardRecords, ChunkHeaderLengthFromKindOrCode) {
  struct Case {
    uint8_t kind_byte;
    uint16_t flags;
    uint32_t len;
  } cases[] = {{1 << 5, 0x0004, 24}, {2 << 5, 0x0004, 12}, {0, 0x0004, 12}, {1 << 5, 0x0000, 14},
               {0, 1 << 4, 6},       {0, 2 << 4, 18},      {0, 6 << 4, 30}, {0, 7 << 4, 0}};
  for (const Case &c : cases) {
    // The record is zeroed so that only byte 1 and the flags word differ between rows.
    uint8_t rec[24] = {};
    rec[1] = c.kind_byte;
    memcpy(rec + 2, &c.flags, 2);
    EXPECT_EQ(orbix_mod_fbcard_chunk_header_len(rec), c.len) << std::hex << c.flags << " " << (int)c.kind_byte;
  }
}

TEST(FbcardRecords, LinkSpeedCodes) {
  const uint32_t want[] = {100000, 1000, 10000, 25000, 40000, 100000, 10, 100, 100000, 100000};
  // Each code from 0 to 9 is checked against the list entry at its index; codes 0, 5, 8 and 9 all
  // expect 100000.
  for (uint32_t code = 0; code < 10; code++) EXPECT_EQ(orbix_mod_fbcard_speed_of_code(code), want[code]) << code;
}

// Builds a pcap record: a 16-byte header of four 32-bit words, whose third and fourth (the
// captured and original lengths) are both caplen_field, followed by `bytes` bytes of 0xab. A
// caplen_field that differs from bytes makes a header that disagrees with what follows it.
std::vector<uint8_t> record(uint32_t caplen_field, size_t bytes) {
  std::vector<uint8_t> r(16 + bytes, 0xab);
  uint32_t hdr[4] = {1, 2, caplen_field, caplen_field};
  memcpy(r.data(), hdr, 16);
  return r;
}

TEST(PcapRecordWalk, StopsWhereARecordWouldRunPastTheSegment) {
  std::vector<uint8_t> seg;
  // Records of 26, 16 and 76 bytes are laid end to end, 118 bytes in all. The zero-length record
  // shows that an empty record still counts as one.
  for (auto part : {record(10, 10), record(0, 0), record(60, 60)}) seg.insert(seg.end(), part.begin(), part.end());
  uint32_t off = 0, cap = 0, n = 0;
  while (orbix_mod_pcap_record(seg.data(), (uint32_t)seg.size(), &off, &cap)) n++;
  // Each successful call moves off past one record, and the call after the third returns null with
  // off left at 118.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(off, seg.size());

  // A captured length larger than what is left, a header cut short, and a
  // length that would wrap a 32-bit sum: no record, the offset unchanged.
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t length;
  } bad[] = {{record(61, 60), 76}, {record(4, 4), 10}, {record(0xFFFFFFF8u, 8), 24}};
  for (auto &c : bad) {
    off = 0;
    EXPECT_EQ(orbix_mod_pcap_record(c.bytes.data(), c.length, &off, &cap), nullptr);
    EXPECT_EQ(off, 0u);
  }
  // An offset already past the given length, 100 against 50, also yields no record.
  off = 100;
  EXPECT_EQ(orbix_mod_pcap_record(seg.data(), 50, &off, &cap), nullptr);
}

// Accepted forms: a comma list of ports 0 to 63 with no adapter leaves adapter at -1, and an "N:"
// prefix sets the adapter. "streamK" with K up to 254 names a stream, on adapter 0 when none is
// given. Port 64, stream 255, an empty text or list item, trailing letters, a non-numeric adapter
// and "stream" without a number are all refused.
TEST(NtName, PortListsStreamsAndRefusals) {
  struct Case {
    const char *text;
    int rc, adapter, stream, ports;
  } cases[] = {
      {"0,1", 0, -1, 0, 2},       {"3", 0, -1, 0, 1},        {"1:stream3", 0, 1, 3, 0}, {"stream7", 0, 0, 7, 0},
      {"2:5,6", 0, 2, 0, 2},      {"stream254", 0, 0, 254, 0}, {"stream255", -1, 0, 0, 0}, {"64", -1, 0, 0, 0},
      {"63", 0, -1, 0, 1},        {"", -1, 0, 0, 0},         {"0,,1", -1, 0, 0, 0},     {"eth0", -1, 0, 0, 0},
      {"0,1x", -1, 0, 0, 0},      {"x:0", -1, 0, 0, 0},      {"stream", -1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    orbix_nt_name n;
    const char *why = nullptr;
    ASSERT_EQ(orbix_mod_nt_parse_name(c.text, &n, &why), c.rc) << c.text;
    // Every refusal must also set the reason pointer.
    if (c.rc) {
      EXPECT_NE(why, nullptr);
      continue;
    }
    EXPECT_EQ(n.adapter, c.adapter) << c.text;
    EXPECT_EQ(n.port_count, c.ports) << c.text;
    // The stream id is checked only for stream forms, which are the rows with no ports.
    if (!c.ports) {
      EXPECT_EQ(n.stream_id, c.stream) << c.text;
    }
  }
}

TEST(NtName, ThirtyTwoPortsAtMostAnd127Characters) {
  std::string list;
  // Builds "0,1,...,31", which is 32 ports. Appending ",32" makes 33 ports, refused for the count
  // even though port 32 itself is in range.
  for (int i = 0; i < 32; i++) list += (i ? "," : "") + std::to_string(i);
  orbix_nt_name n;
  // A null reason pointer is accepted.
  ASSERT_EQ(orbix_mod_nt_parse_name(list.c_str(), &n, nullptr), 0);
  EXPECT_EQ(n.port_count, 32);
  EXPECT_EQ(n.ports[31], 31);
  EXPECT_EQ(orbix_mod_nt_parse_name((list + ",32").c_str(), &n, nullptr), -1);
  // "stream" and a zero-padded id: 127 characters are read, 128 refused.
  std::string longest = "stream" + std::string(120, '0') + "7";
  ASSERT_EQ(orbix_mod_nt_parse_name(longest.c_str(), &n, nullptr), 0);
  EXPECT_EQ(n.stream_id, 7);
  // One more leading digit makes 128 characters, which is refused by length alone.
  EXPECT_EQ(orbix_mod_nt_parse_name(("0" + longest).c_str(), &n, nullptr), -1);
}

// Builds a 24-byte standard descriptor: the 64-bit timestamp at 0, the stored length at 8, the
// wire length at 12, the kind in the high four bits of byte 15, and a 24-bit hash in bytes 16 to
// 18, low byte first.
std::vector<uint8_t> std_desc(uint64_t ts, uint16_t stored, uint16_t wire, uint8_t kind = 9, uint32_t hash = 0) {
  std::vector<uint8_t> d(24, 0);
  memcpy(d.data(), &ts, 8);
  memcpy(d.data() + 8, &stored, 2);
  memcpy(d.data() + 12, &wire, 2);
  d[15] = (uint8_t)(kind << 4);
  d[16] = (uint8_t)hash;
  d[17] = (uint8_t)(hash >> 8);
  d[18] = (uint8_t)(hash >> 16);
  return d;
}

// Timestamp type 6 is nanoseconds since 1970, split into seconds and nanoseconds:
// 1500000000123456789 gives 1500000000 and 123456789.
TEST(NtTimestamps, TypesSixTwoAndOne) {
  orbix_nt_ts_state ts = {};
  uint32_t stored, wire, hash;
  auto d = std_desc(1500000000123456789ull, 68, 68);
  ASSERT_EQ(orbix_mod_nt_decode(&ts, d.data(), 6, &stored, &wire, &hash), 0);
  EXPECT_EQ(ts.sec, 1500000000u);
  EXPECT_EQ(ts.nsec, 123456789u);

  // Ticks of 10 ns since 1970: a full conversion, then a difference.
  ts = {};
  const uint64_t t0 = 170000000099999990ull;  // 1700000000.999999900
  d = std_desc(t0, 68, 68);
  // The state ts is kept between calls, so each later type 2 decode is worked out from the one
  // before it.
  orbix_mod_nt_decode(&ts, d.data(), 2, &stored, &wire, &hash);
  EXPECT_EQ(ts.sec, 1700000000u);
  EXPECT_EQ(ts.nsec, 999999900u);
  // Five ticks on is 50 ns: 999999900 + 50 = 999999950.
  d = std_desc(t0 + 5, 68, 68);
  orbix_mod_nt_decode(&ts, d.data(), 2, &stored, &wire, &hash);
  EXPECT_EQ(ts.nsec, 999999950u);
  d = std_desc(t0 + 15, 68, 68);  // past the second
  orbix_mod_nt_decode(&ts, d.data(), 2, &stored, &wire, &hash);
  // Fifteen ticks on is 150 ns, and 999999900 + 150 = 1000000050 carries into the next second,
  // leaving 50 ns.
  EXPECT_EQ(ts.sec, 1700000001u);
  EXPECT_EQ(ts.nsec, 50u);
  d = std_desc(t0 - 1000, 68, 68);  // backwards: converted afresh
  orbix_mod_nt_decode(&ts, d.data(), 2, &stored, &wire, &hash);
  // Going back 1000 ticks is 10000 ns, so 999999900 - 10000 = 999989900 within the same second.
  EXPECT_EQ(ts.sec, 1700000000u);
  EXPECT_EQ(ts.nsec, 999989900u);

  // Since 1601.
  ts = {};
  // This is the same instant as t0 counted in 10 ns ticks from 1601, so type 1 must give the same
  // seconds and nanoseconds as type 2 did.
  d = std_desc(t0 + 1164447360000000000ull, 68, 68);
  orbix_mod_nt_decode(&ts, d.data(), 1, &stored, &wire, &hash);
  EXPECT_EQ(ts.sec, 1700000000u);
  EXPECT_EQ(ts.nsec, 999999900u);
}

// Type 0 has no fixed epoch. The first timestamp is placed at the realtime clock, allowing two
// seconds of slack, and later ones keep their difference from it: 12345 ticks become 123450 ns.
TEST(NtTimestamps, NativeTimeStartsAtTheClockAndKeepsItsSteps) {
  orbix_nt_ts_state ts = {};
  uint32_t stored, wire, hash;
  struct timespec before;
  clock_gettime(CLOCK_REALTIME, &before);
  auto d = std_desc(1000, 68, 68);
  orbix_mod_nt_decode(&ts, d.data(), 0, &stored, &wire, &hash);
  EXPECT_GE(ts.sec, (uint32_t)before.tv_sec);
  EXPECT_LE(ts.sec, (uint32_t)before.tv_sec + 2);
  const uint64_t first = (uint64_t)ts.sec * 1000000000ull + ts.nsec;
  d = std_desc(1000 + 12345, 68, 68);
  orbix_mod_nt_decode(&ts, d.data(), 0, &stored, &wire, &hash);
  EXPECT_EQ((uint64_t)ts.sec * 1000000000ull + ts.nsec - first, 123450u);
}

TEST(NtDescriptors, LengthsHashAndExtendedForm) {
  orbix_nt_ts_state ts = {};
  uint32_t stored, wire, hash;
  // Kind 9 carries the hash, and 0x123456 comes back whole from its three bytes.
  auto d = std_desc(6, 1518, 1518, 9, 0x123456);
  ASSERT_EQ(orbix_mod_nt_decode(&ts, d.data(), 6, &stored, &wire, &hash), 0);
  EXPECT_EQ(stored, 1518u);
  EXPECT_EQ(wire, 1518u);
  EXPECT_EQ(hash, 0x123456u);
  d = std_desc(6, 1518, 1518, 3, 0x123456);
  orbix_mod_nt_decode(&ts, d.data(), 6, &stored, &wire, &hash);
  EXPECT_EQ(hash, 0u) << "no hash without extension 7, 8 or 9";

  // Extended: 14-bit stored length with the descriptor, length of 32.
  std::vector<uint8_t> e(32, 0);
  // The 14-bit length of 1032 counts the 32-byte descriptor as well as 1000 bytes of packet.
  // stored returns the full 1032, and wire returns the 1000 left after the descriptor.
  const uint32_t total = 32 + 1000;
  e[0] = (uint8_t)total;
  e[1] = (uint8_t)(total >> 8) | 0xC0;  // bits 6-7 are not length
  e[6] = 8;
  e[7] = 0x80 | 32;
  const uint64_t t = 42;
  // In this form the timestamp sits at offset 8 and the hash byte at 16; decoded as type 6, they
  // give nsec 42 and hash 1.
  memcpy(e.data() + 8, &t, 8);
  e[16] = 1;
  ASSERT_EQ(orbix_mod_nt_decode(&ts, e.data(), 6, &stored, &wire, &hash), 0);
  EXPECT_EQ(stored, total);
  EXPECT_EQ(wire, 1000u);
  EXPECT_EQ(hash, 1u);
  EXPECT_EQ(ts.nsec, 42u);

  // Lengths that cannot hold the FCS they count describe no packet.
  for (auto bad : {std_desc(6, 3, 68), std_desc(6, 68, 2), std_desc(6, 0, 0)})
    EXPECT_EQ(orbix_mod_nt_decode(&ts, bad.data(), 6, &stored, &wire, &hash), -1);
  // An extended total of 20 is smaller than the 32-byte descriptor it must include, so it is
  // refused too.
  e[0] = 20;
  e[1] = 0;
  EXPECT_EQ(orbix_mod_nt_decode(&ts, e.data(), 6, &stored, &wire, &hash), -1);
}

// Reads the 16-bit flags word at offset 56 of the 64-byte flow record.
uint16_t flags_of(const uint8_t *rec) {
  uint16_t f;
  memcpy(&f, rec + 56, 2);
  return f;
}

// A TCP drop (action 0) writes 3 at byte 55, 1 at byte 54 for IPv4 and the protocol 6 at byte 53,
// and sets flag bits 0, 4, 5 and 8.
TEST(NtFlowRecords, ActionsKeySetsAndFlags) {
  uint8_t rec[64];
  auto drop = v4_rule(0, 0x0A000002, 0x0A000001, 80, 1234, 6);
  ASSERT_EQ(orbix_mod_nt_flow_record(&drop, 1, 0, rec), 0);
  EXPECT_EQ(rec[55], 3);
  EXPECT_EQ(rec[54], 1);
  EXPECT_EQ(rec[53], 6);
  EXPECT_EQ(flags_of(rec), 1u | 1u << 4 | 1u << 5 | 1u << 8);
  // The smaller address comes first, with its port, in network order.
  const uint8_t first[] = {10, 0, 0, 1, 10, 0, 0, 2, 0x04, 0xD2, 0, 80};
  EXPECT_EQ(memcmp(rec, first, sizeof first), 0);
  uint64_t value;
  memcpy(&value, rec + 40, 8);
  EXPECT_EQ(value, 0xCAFEu);

  auto unlearn = v4_rule(4, 0x0A000001, 0x0A000002, 1234, 80, 17);
  // Action 4 also writes 4 at byte 55. With UDP and the clear flag, only bit 4 is left.
  ASSERT_EQ(orbix_mod_nt_flow_record(&unlearn, 1, ORBIX_FLAG_NT_CLEAR_FLOW_BIT8, rec), 0);
  EXPECT_EQ(rec[55], 4);
  EXPECT_EQ(flags_of(rec), 1u << 4) << "bit 0 clear (action 4), no auto-unlearn for UDP, bit 8 cleared by flag";

  auto pass = v4_rule(2, 0x0A000001, 0x0A000001, 9, 8, 6);  // equal addresses: the source pair first
  ASSERT_EQ(orbix_mod_nt_flow_record(&pass, 0, 0, rec), 0);
  // A pass (action 2) writes 4 at byte 55, as action 4 does. Bytes 8-9 hold the first pair's port
  // 9 in network order, and the flags lack bit 5.
  EXPECT_EQ(rec[55], 4);
  EXPECT_EQ(rec[9], 9);
  EXPECT_EQ(flags_of(rec), 1u | 1u << 4 | 1u << 8);

  // Each refusal starts from a fresh rule, so only one field is wrong at a time.
  orbix_hw_rule bad = v4_rule(1, 1, 2, 3, 4, 6);
  EXPECT_EQ(orbix_mod_nt_flow_record(&bad, 1, 0, rec), -1) << "action 1";
  bad = v4_rule(0, 1, 2, 3, 4, 6);
  bad.bytes[82] = 5;
  EXPECT_EQ(orbix_mod_nt_flow_record(&bad, 1, 0, rec), -1) << "IP version 5";
  bad = v4_rule(0, 1, 2, 3, 4, 6);
  bad.bytes[0] = 1;
  EXPECT_EQ(orbix_mod_nt_flow_record(&bad, 1, 0, rec), -1) << "family 1";
}

// IPv6 addresses are copied in stored order, not swapped: the first address, with bytes from 0x20
// up, is larger than the second yet stays first. Ports follow at 32 and 34 in network order, and
// byte 54 is 2.
TEST(NtFlowRecords, Ipv6AddressesAsStored) {
  orbix_hw_rule r = v4_rule(0, 0, 0, 1000, 2000, 17);
  r.bytes[82] = 6;
  for (int i = 0; i < 16; i++) {
    r.bytes[12 + i] = (uint8_t)(0x20 + i);
    r.bytes[28 + i] = (uint8_t)(0x10 + i);
  }
  uint8_t rec[64];
  ASSERT_EQ(orbix_mod_nt_flow_record(&r, 1, 0, rec), 0);
  EXPECT_EQ(memcmp(rec, r.bytes + 12, 16), 0);
  EXPECT_EQ(memcmp(rec + 16, r.bytes + 28, 16), 0);
  EXPECT_EQ(rec[32] << 8 | rec[33], 1000);
  EXPECT_EQ(rec[34] << 8 | rec[35], 2000);
  EXPECT_EQ(rec[54], 2);
}

// The 56-byte entry holds packet and octet counts for sides a and b at 0, 8, 16 and 24, and a
// nanosecond timestamp at 32, split into 1700000000 s and 123456789 ns. The id is at 40, 32-bit
// flags at 48 and the cause at 52.
TEST(NtFlowRecords, UnlearnedFlowInformation) {
  uint8_t lib[56] = {};
  const uint64_t pa = 7, oa = 700, pb = 3, ob = 300, ns = 1700000000123456789ull, id = 0xCAFE;
  const uint32_t flags = 0x12;
  memcpy(lib + 0, &pa, 8);
  memcpy(lib + 8, &oa, 8);
  memcpy(lib + 16, &pb, 8);
  memcpy(lib + 24, &ob, 8);
  memcpy(lib + 32, &ns, 8);
  memcpy(lib + 40, &id, 8);
  memcpy(lib + 48, &flags, 4);
  lib[52] = 2;
  orbix_nt_flow_info info;
  orbix_mod_nt_flow_info_of(lib, &info);
  EXPECT_EQ(info.id, id);
  EXPECT_EQ(info.cause, 2);
  EXPECT_EQ(info.flags, flags);
  EXPECT_EQ(info.packets_a, 7u);
  EXPECT_EQ(info.packets_b, 3u);
  EXPECT_EQ(info.octets_a, 700u);
  EXPECT_EQ(info.octets_b, 300u);
  EXPECT_EQ(info.sec, 1700000000u);
  EXPECT_EQ(info.nsec, 123456789u);
}

// With no vendor library at its fixed path, opening either device form must return null with errno
// ELIBACC. The test skips when that file exists.
TEST(VendorOpen, MissingLibraryIsElibacc) {
  // Only meaningful where the vendors' libraries are not installed, which
  // is every test machine: the stand-ins exist only in private namespaces.
  for (const char *dev : {"fbcard:0:a00", "nt:0"}) {
    const char *lib = dev[0] == 'f' ? "/opt/fiberblaze/lib/libfbcapture_lib.so" : "/opt/napatech3/lib/libntapi.so";
    if (access(lib, F_OK) == 0) GTEST_SKIP() << lib << " is installed here";
    // errno is cleared so that an ELIBACC left over from the first device cannot let the second
    // one pass.
    errno = 0;
    EXPECT_EQ(orbix_open(dev, 1514, 0), nullptr);
    EXPECT_EQ(errno, ELIBACC) << dev;
  }
}

}  // namespace
