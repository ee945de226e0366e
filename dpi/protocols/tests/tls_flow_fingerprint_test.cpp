// The TLS state a real handshake leaves in a flow, as the engine's flow
// fingerprint reads it. Expected fingerprints were computed with Python's
// hashlib from tshark's fields of the same bytes (client fingerprint without
// ephemeral extensions, handshake message lengths) and from the
// certificate's SHA-1 as openssl prints it.
#include "flow_runner.h"
#include "tls_real_handshake.h"

using namespace lumo_test;

namespace {

struct FpCase {
  const char *what;
  std::initializer_list<Knob> knobs;
  const char *expected;
};

TEST(TlsFlowFingerprint, RealHandshake) {
  const FpCase cases[] = {
      // 2_64_64240_789c1d1f-t12d2807h2_d943125447b4_a44c6288192a-no_app_fp_srv
      {"format 0", {}, "3713db53dcb10eb6fea008fffc45c693"},
      // no_l4_fp-t12d2807h2_d943125447b4_a44c6288192a-no_app_fp_srv
      {"without the SYN", {{nullptr, "metadata.lumo_fingerprint_ignore_tcp_fp", "enable"}},
       "057d9b5592cf5d3a6246264772d9af22"},
      // The server part: the certificate's SHA-1 bytes 33 34 91 67 ... 6d 78.
      {"format 1", {{nullptr, "metadata.lumo_fingerprint_format", "1"}}, "d8cba300a0f9c4043ffbcc252116e183"},
      // Blocks 4=206,5=-70,8=-431,9=-111: the hello without its 15-byte name.
      {"four blocks", {{"tls", "max_num_blocks_to_analyze", "4"}}, "c92c3d2dc2385b7c5182dac43c68f87a"},
  };
  for (const FpCase &c : cases) {
    WebModule mod(c.knobs);
    Flow flow;
    run_handshake(mod.m, flow);
    ASSERT_EQ(flow.f->app_protocol, 91) << c.what;
    EXPECT_STREQ(flow.f->tls.client_app_fingerprint, "t12d2807h2_d943125447b4_a44c6288192a") << c.what;
    EXPECT_STREQ(flow.f->l4.tcp.tcp_fingerprint, "2_64_64240_789c1d1f") << c.what;
    EXPECT_STREQ(lumo_compute_flow_fingerprint(mod.m, flow.f), c.expected) << c.what;
  }
}

// Format 1 falls back to JA3S when the certificate was not digested.
TEST(TlsFlowFingerprint, Ja3sWhenNoCertificateDigest) {
  WebModule mod({{nullptr, "metadata.lumo_fingerprint_format", "1"}, {"tls", "metadata.sha1_fingerprint", "disable"}});
  Flow flow;
  run_handshake(mod.m, flow);
  EXPECT_STREQ(flow.f->tls.ja3s, "e195432758194ce2d482396b82e0d48e");
  // 2_64_64240_789c1d1f-t12d2807h2_d943125447b4_a44c6288192a-e195432758194ce2d482396b82e0d48e
  EXPECT_STREQ(lumo_compute_flow_fingerprint(mod.m, flow.f), "d70ef6a3f76474cbec726f297f754db2");
}

// A fingerprint rule names the protocol; its master is the flow's TLS.
TEST(TlsFlowFingerprint, RuleClassifies) {
  Module mod({}, "lumofp:3713db53dcb10eb6fea008fffc45c693@FpApp\n");
  const uint16_t id = lumo_get_proto_by_name(mod.m, "FpApp");
  ASSERT_GT(id, 0);
  Flow flow;
  run_handshake(mod.m, flow);
  EXPECT_EQ(flow.f->app_protocol, id);
  EXPECT_EQ(flow.f->master_protocol, 91);
  EXPECT_EQ(flow.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_CUSTOM_RULE));
}

}  // namespace
