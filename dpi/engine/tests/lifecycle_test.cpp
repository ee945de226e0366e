// Module creation and release with its structures, user data, flow records
// and the protocol queries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lumo.h"

namespace {

lumo_flow_struct *new_flow() {
  return static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
}

TEST(Lifecycle, UserDataWarnsOnOverwrite) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  int a, b;
  EXPECT_EQ(lumo_get_user_data(m), nullptr);
  testing::internal::CaptureStdout();
  lumo_set_user_data(m, &a);
  lumo_set_user_data(m, &b);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "User data is already set. Overwriting.\n");
  EXPECT_EQ(lumo_get_user_data(m), &b);
  lumo_set_user_data(nullptr, &a);
  EXPECT_EQ(lumo_get_user_data(nullptr), nullptr);
  lumo_exit_detection_module(m);
}

TEST(Lifecycle, FinalisedModuleHasClosedAutomataAndItsCaches) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  ASSERT_EQ(lumo_set_config(m, nullptr, "flow.track_payload", "enable"), 0);
  lumo_lookup_stats st;
  // Before finalisation, index 0 answers 0 while index 5 is already out of range and gives -1.
  EXPECT_EQ(lumo_get_automa_stats(m, 0, &st), 0);
  EXPECT_EQ(lumo_get_automa_stats(m, 5, &st), -1);
  ASSERT_EQ(lumo_finalize_initialization(m), 0);
  EXPECT_EQ(lumo_finalize_initialization(m), 0);
  // After finalisation the stats call accepts index 6 and rejects 7 with -1.
  EXPECT_EQ(lumo_automaton_stats(m, 6, &st), 0);
  EXPECT_EQ(lumo_automaton_stats(m, 7, &st), -1);
  lumo_lru_cache_stats cs;
  // The first argument may be null here, and the call still succeeds for cache 1.
  EXPECT_EQ(lumo_get_lru_cache_stats(nullptr, m, 1, &cs), 0);
  lumo_exit_detection_module(m);
}

// Each kind of heap-owned field is filled once: host name, user agent, two risk texts, the TCP
// fingerprint, a TLS reassembly buffer and an owned string. Release is expected to clear the
// pointers, zero the risk count and call the hook exactly once with release_value.
TEST(FlowRecord, ReleaseFreesOwnedDataOnce) {
  static int released;
  static uint64_t seen;
  // The lambda captures nothing, so it carries no state of its own, and what it sees is kept in
  // the function-local statics above.
  static const lumo_flow_release_hook hook = {[](uint64_t v) {
    released++;
    seen = v;
  }};
  // Statics keep their value between repeated runs of the test, so the counter is reset here
  // rather than where it is defined.
  released = 0;
  lumo_flow_struct *f = new_flow();
  f->l4_protocol = 6;
  lumo_flow_set_host_name(f, "example.com", 11, 0);
  lumo_flow_set_user_agent(f, "ua", 2);
  // The entries are written straight into the array, so risk_info_count is set by hand to 2;
  // release is expected to bring it back to 0.
  f->risk_infos[0] = {13, lumo_strdup("first")};
  f->risk_infos[1] = {16, lumo_strdup("second")};
  f->risk_info_count = 2;
  f->l4.tcp.tcp_fingerprint = lumo_strdup("2_64_65535_aa");
  // Both the reassembly record and its data come from the library's allocator, like the flow
  // itself.
  f->tls_reassembly[0] = static_cast<lumo_tls_reassembly *>(lumo_calloc(1, sizeof(lumo_tls_reassembly)));
  f->tls_reassembly[0]->data = static_cast<uint8_t *>(lumo_malloc(32));
  f->owned_strings[3] = lumo_strdup("dissector text");
  // The hook object is static const, so the pointer stays valid for as long as the flow holds it.
  f->release_hook = &hook;
  f->release_value = 99;
  lumo_flow_release_data(f);
  EXPECT_EQ(f->host_name, nullptr);
  EXPECT_EQ(f->risk_info_count, 0);
  EXPECT_EQ(f->l4.tcp.tcp_fingerprint, nullptr);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(seen, 99u);
  lumo_flow_release_data(f);  // nothing left: no second free, no second call
  EXPECT_EQ(released, 1);
  lumo_free_flow(f);
  lumo_flow_release_data(nullptr);
}

TEST(FlowRecord, Helpers) {
  lumo_flow_struct *f = new_flow();
  // Any layer-4 protocol other than TCP counts as past the handshake; for TCP (6) the handshake
  // value 3 is expected to fall short and 7 to pass.
  f->l4_protocol = 17;
  EXPECT_TRUE(lumo_flow_past_tcp_handshake(f));
  f->l4_protocol = 6;
  f->l4.tcp.handshake = 3;
  EXPECT_FALSE(lumo_flow_past_tcp_handshake(f));
  f->l4.tcp.handshake = 7;
  EXPECT_TRUE(lumo_flow_past_tcp_handshake(f));
  // Milliseconds are divided by 1000 and truncated, so 12345 ms gives 12 s; a null flow gives 0.
  f->last_packet_time_ms = 12345;
  EXPECT_EQ(lumo_flow_time_sec(f), 12u);
  EXPECT_EQ(lumo_flow_time_sec(nullptr), 0u);
  struct Case {
    uint8_t addr[4];
    bool v6;
    bool multi;
  } cases[] = {{{224, 0, 0, 1}, false, true}, {{239, 1, 2, 3}, false, true}, {{10, 0, 0, 255}, false, true},
               {{10, 0, 0, 0}, false, true},  {{10, 0, 0, 1}, false, false}, {{0xff, 2, 0, 0}, true, true},
               {{0xfe, 0x80, 0, 0}, true, false}};
  for (const auto &c : cases) {
    // All 16 bytes are cleared first, so no case inherits bytes left by the one before.
    memset(f->server_address, 0, 16);
    memcpy(f->server_address, c.addr, 4);
    // The IPv6 flag decides whether the same bytes are read as an IPv4 or an IPv6 address.
    f->flow_flags = c.v6 ? LUMO_FLOW_IPV6 : 0;
    EXPECT_EQ(lumo_flow_dst_is_multicast_or_broadcast(f), c.multi) << int(c.addr[0]) << "." << int(c.addr[3]);
  }
  lumo_free_flow(f);
}

TEST(ProtocolQueries, PairsAndEntries) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  ASSERT_EQ(lumo_finalize_initialization(m), 0);
  const uint16_t tls = 91, http = 7, dns = 5;
  char buf[32];
  // The id string joins master and application with a dot; with master 0 only the application id
  // is written.
  EXPECT_STREQ(lumo_protocol_pair_to_id_string(m, {tls, 124}, buf, sizeof(buf)), "91.124");
  EXPECT_STREQ(lumo_protocol_pair_to_id_string(m, {0, http}, buf, sizeof(buf)), "7");
  EXPECT_STREQ(lumo_get_proto_name(m, http), "HTTP");
  // An id beyond the table and a null module both answer "Unknown".
  EXPECT_STREQ(lumo_get_proto_name(m, 60000), "Unknown");
  EXPECT_STREQ(lumo_get_proto_name(nullptr, http), "Unknown");
  // With 497 built-in protocols the valid ids run from 0 to 496.
  EXPECT_TRUE(lumo_is_valid_protocol_id(m, 496));
  EXPECT_FALSE(lumo_is_valid_protocol_id(m, 497));
  // The TLS side decides: TLS alone or as master is encrypted, while application 124 under HTTP is
  // not.
  EXPECT_FALSE(lumo_is_encrypted_protocol(m, {0, http}));
  EXPECT_TRUE(lumo_is_encrypted_protocol(m, {0, tls}));
  EXPECT_TRUE(lumo_is_encrypted_protocol(m, {tls, 124}));
  EXPECT_FALSE(lumo_is_encrypted_protocol(m, {http, 124}));

  // In the packed form the application sits in the high 16 bits and the master in the low 16, so
  // this value is 124 × 65536 + 91 = 8126555.
  uint32_t pair = 124u << 16 | tls;
  EXPECT_TRUE(lumo_pair_contains(pair, 124));
  EXPECT_FALSE(lumo_pair_contains(pair, dns));
  EXPECT_TRUE(lumo_pair_is_unknown(0));
  // lumo_pair_upper yields the low half and falls back to the high half when the low one is 0;
  // lumo_pair_high does the reverse, so a bare 77 comes back as 77.
  EXPECT_EQ(lumo_pair_upper(pair), tls);
  EXPECT_EQ(lumo_pair_upper(124u << 16), 124);
  EXPECT_EQ(lumo_pair_high(pair), 124);
  EXPECT_EQ(lumo_pair_high(77), 77);
  EXPECT_TRUE(lumo_pair_matches(pair, tls, 0));
  // With the same pair and master, a third argument of 1 makes the match fail.
  EXPECT_FALSE(lumo_pair_matches(pair, tls, 1));

  // Master kind: not marked as an application protocol.
  lumo_protocol_pair p = {0, tls};
  // Whether TLS moves from the application slot to the master slot depends on the module's own
  // kind for it, so the expectation is read from the module first; a return of 1 means the pair
  // changed.
  bool tls_is_master = lumo_proto_is_master_kind(m, tls);
  EXPECT_EQ(lumo_normalize_protocol_pair(m, &p), tls_is_master ? 1 : 0);
  if (tls_is_master) {
    EXPECT_EQ(p.master, tls);
    EXPECT_EQ(p.app, 0);
  }
  // The same id in both slots collapses into one and leaves the other slot 0; the sum checks this
  // without fixing which slot keeps it.
  p = {http, http};
  EXPECT_EQ(lumo_normalize_protocol_pair(m, &p), 1);
  EXPECT_EQ(p.master + p.app, http);
  p = {0, 0};
  // An all-unknown pair is left as it is and reports no change.
  EXPECT_EQ(lumo_normalize_protocol_pair(m, &p), 0);

  EXPECT_EQ(lumo_get_proto_qoe(m, 60000), 0u);
  EXPECT_TRUE(lumo_is_cloud_provider(220));
  EXPECT_TRUE(lumo_is_cloud_provider(463));
  EXPECT_FALSE(lumo_is_cloud_provider(466));
  EXPECT_STREQ(lumo_transport_name(3), "TCP/UDP");
  EXPECT_STREQ(lumo_transport_name(9), "");
  // A value-initialised result counts as unset; setting only the category is enough to make it
  // set.
  lumo_proto_result r{};
  EXPECT_FALSE(lumo_proto_result_is_set(r));
  r.category = 5;
  EXPECT_TRUE(lumo_proto_result_is_set(r));
  // No trusted issuers or exceptions are loaded here, so none of these lookups match and the
  // flow's exception mask keeps every bit set.
  EXPECT_FALSE(lumo_is_trusted_issuer_dn(m, "CN=nobody"));
  lumo_exception_entry host = {LUMO_EXCEPTION_HOST, "example.com", 0};
  EXPECT_FALSE(lumo_check_exception_list(m, 1, &host));
  lumo_flow_struct *f = new_flow();
  f->risk_exception_mask = ~0ull;
  uint8_t addr[16] = {10, 0, 0, 1};
  lumo_risk_exception_address(m, f, addr);
  EXPECT_EQ(f->risk_exception_mask, ~0ull);
  EXPECT_EQ(lumo_risk_exception_host_match(m, f, "example.com"), 0);
  lumo_free_flow(f);
  lumo_exit_detection_module(m);
}

}  // namespace
