// Dispatch of packets to registered dissectors: which masks a packet reaches,
// retransmissions, exclusion, the stored names. The dissectors come in as a
// plug-in entry would, registered during finalisation.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumo_private.h"

namespace {

// Counts calls per dissector name for one packet. A std::map keeps the names sorted, so run()
// lists them alphabetically and each name once, however often it was called.
std::map<std::string, int> calls;

// Each template argument gives each registration its own function. The recorded name comes from
// the module's current dissector entry, not from N.
template <int N>
void record(lumo_detection_module *m, lumo_flow_struct *) {
  calls[m->dissectors[m->current_dissector_idx].name]++;
}

// Counts itself, then excludes itself from the flow, so later packets of the same flow no longer
// reach it.
void excluder(lumo_detection_module *m, lumo_flow_struct *flow) {
  calls["Excluder"]++;
  lumo_exclude_dissector(m, flow, m->current_dissector_idx, __FILE__, __func__, __LINE__);
}

// Seven registrations. NamesAndTransportClasses relies on this count and this order, since the
// last one lands at index builtin + 6.
void register_all(lumo_detection_module *m) {
  lumo_register_dissector("TcpPayload", m, record<0>, 0xb2, 1, 134);
  lumo_register_dissector("Udp6", m, record<1>, 0x54, 1, 135);
  lumo_register_dissector("Udp4", m, record<2>, 0x15, 1, 136);
  lumo_register_dissector("UdpAny", m, record<3>, 0x94, 1, 137);
  lumo_register_dissector("Always", m, record<4>, 0x100, 1, 140);
  lumo_register_dissector("Excluder", m, excluder, 0x94, 1, 141);
  lumo_register_dissector("SteamDatagramRelay", m, record<5>, 0xb8, 1, 143);
}

const lumo_plugin_descriptor kDescriptor = {LUMO_API_VERSION, 0, "t", "1", "t", "t", register_all};

using Bytes = std::vector<uint8_t>;

// Builds a bare IPv4 or IPv6 packet around data. The layer-4 header is one of three: a 20-byte TCP
// header with seq big-endian in bytes 4 to 7 and the flags byte taken from flags; an 8-byte UDP
// header; or 8 fixed bytes for any other protocol.
Bytes packet(bool v6, uint8_t proto, uint32_t seq, const std::string &data, uint8_t flags = 0x18) {
  Bytes l4;
  if (proto == 6) {
    l4 = {0x9c, 0x40, 0x1f, 0x90, static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
          static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 1, 0x50, flags, 0xff, 0xff, 0, 0, 0, 0};
  } else if (proto == 17) {
    // Only the low byte of the UDP length is written, so data must stay under 248 bytes (8 + 247 =
    // 255).
    l4 = {0x9c, 0x40, 0x1f, 0x90, 0, static_cast<uint8_t>(8 + data.size()), 0, 0};
  } else {
    l4 = {8, 0, 0, 0, 0, 1, 0, 1};
  }
  l4.insert(l4.end(), data.begin(), data.end());
  Bytes ip;
  if (v6) {
    ip = Bytes(40, 0);
    ip[0] = 0x60;
    // As with the IPv4 total length below, only the low length byte is filled, which holds for the
    // short payloads built here.
    ip[5] = static_cast<uint8_t>(l4.size());
    ip[6] = proto;
    ip[8] = 0x20, ip[23] = 1, ip[24] = 0x20, ip[39] = 2;
  } else {
    ip = {0x45, 0, 0, static_cast<uint8_t>(20 + l4.size()), 0, 0, 0, 0, 64, proto, 0, 0, 10, 1, 0, 1, 10, 99, 0, 3};
  }
  ip.insert(ip.end(), l4.begin(), l4.end());
  return ip;
}

class Dispatch : public testing::Test {
 protected:
  void SetUp() override {
    m = lumo_init_detection_module(nullptr);
    // The program itself stands in for the plug-in's object.
    m->plugins[0] = {dlopen(nullptr, RTLD_NOW), &kDescriptor};
    // The count makes finalisation look at the slot just filled.
    m->plugin_count = 1;
    // An ASSERT in SetUp ends the test before its body if finalisation fails.
    ASSERT_EQ(lumo_finalize_initialization(m), 0);
  }
  void TearDown() override { lumo_exit_detection_module(m); }
  // Names of the dissectors that one packet of a flow reached.
  std::string run(lumo_flow_struct *flow, const Bytes &p) {
    // Cleared on each call so the result holds only this packet's dissectors.
    calls.clear();
    // Uses timestamp 1000 and no output struct. The length is narrowed to 16 bits, which the built
    // packets fit easily.
    lumo_detection_process_packet(m, flow, p.data(), static_cast<uint16_t>(p.size()), 1000, nullptr);
    std::string out;
    for (auto &c : calls) out += (out.empty() ? "" : " ") + c.first;
    return out;
  }
  // Flows come zeroed and sized by the engine's own report. lumo_free_flow releases them when the
  // fixture is destroyed, which happens after TearDown has run.
  lumo_flow_struct *new_flow() {
    flows.emplace_back(static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct())),
                       lumo_free_flow);
    return flows.back().get();
  }
  lumo_detection_module *m = nullptr;
  std::vector<std::unique_ptr<lumo_flow_struct, void (*)(lumo_flow_struct *)>> flows;
};

TEST_F(Dispatch, PacketsReachTheMasksTheyHave) {
  struct Case {
    const char *name;
    Bytes packet;
    const char *reached;
  } cases[] = {
      {"IPv4 TCP with payload", packet(false, 6, 1, "abcd"), "Always SteamDatagramRe TcpPayload"},
      {"IPv4 TCP without payload", packet(false, 6, 1, "", 0x02), "Always"},
      {"IPv4 UDP", packet(false, 17, 0, "abcd"), "Always Excluder SteamDatagramRe Udp4 UdpAny"},
      {"IPv6 UDP", packet(true, 17, 0, "abcd"), "Always Excluder SteamDatagramRe Udp6 UdpAny"},
      {"IPv6 TCP with payload", packet(true, 6, 1, "abcd"), "Always SteamDatagramRe TcpPayload"},
      {"UDP without payload", packet(false, 17, 0, ""), "Always"},
      // ICMP would be classified by the built-in dissector for non-TCP/UDP
      // protocols before any plug-in sees it; DCCP is left unclassified.
      {"IP protocol 33", packet(false, 33, 0, ""), "Always"},
  };
  // A fresh flow per case keeps one case's state, such as an exclusion, out of the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(new_flow(), c.packet), c.reached);
  }
}

TEST_F(Dispatch, ExcludedDissectorIsNotCalledAgain) {
  lumo_flow_struct *f = new_flow();
  EXPECT_EQ(run(f, packet(false, 17, 0, "abcd")), "Always Excluder SteamDatagramRe Udp4 UdpAny");
  // Same flow: the excluder removed itself on the first packet, so only it is missing now.
  EXPECT_EQ(run(f, packet(false, 17, 0, "efgh")), "Always SteamDatagramRe Udp4 UdpAny");
}

TEST_F(Dispatch, RetransmissionSkipsDissectorsThatNeedFreshData) {
  lumo_flow_struct *f = new_flow();
  EXPECT_EQ(run(f, packet(false, 6, 1000, "abcd")), "Always SteamDatagramRe TcpPayload");
  // 1000 plus 4 payload bytes makes 1004 the next in-order sequence, so this packet counts as
  // fresh data.
  EXPECT_EQ(run(f, packet(false, 6, 1004, "efgh")), "Always SteamDatagramRe TcpPayload");
  // 904 lies behind data already seen, so the packet is a retransmission and only Always still
  // runs.
  EXPECT_EQ(run(f, packet(false, 6, 904, "efgh")), "Always");
}

TEST_F(Dispatch, NamesAndTransportClasses) {
  uint32_t builtin = 0;
  // Only built-in entries with an init function count, and their number is the offset at which the
  // plug-in dissectors start.
  for (uint32_t i = 0; i < lumo_num_builtin_dissectors; i++) builtin += lumo_builtin_dissectors[i].init != nullptr;
  ASSERT_EQ(m->dissector_count, builtin + 7u);
  // The last registration's 18-character name is stored cut to its first 15 characters.
  EXPECT_STREQ(m->dissectors[builtin + 6].name, "SteamDatagramRe");
  // Ids 134, 136 and 143 registered with different masks and are expected in classes 1, 2 and 3.
  // Id 0 is expected in class 0.
  EXPECT_EQ(lumo_proto_transport_class(m, 134), 1);
  EXPECT_EQ(lumo_proto_transport_class(m, 136), 2);
  EXPECT_EQ(lumo_proto_transport_class(m, 143), 3);
  EXPECT_EQ(lumo_proto_transport_class(m, 7), 1);  // the HTTP dissector
  EXPECT_EQ(lumo_proto_transport_class(m, 0), 0);
}

}  // namespace
