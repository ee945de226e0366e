// The flow fingerprint over a flow's SYN fingerprint, and the rules that
// classify by it. Expected digests come from Python's hashlib.
#include <gtest/gtest.h>

#include <string>

#include "lumo.h"
#include "packet_builders.h"

namespace {

using namespace lumo_test;

// Checks the flow fingerprint that the module derives from a flow's SYN fingerprint, and rules
// that reclassify a flow by that fingerprint. linux_syn builds one IPv4 TCP SYN with fixed
// options. compute feeds it to a fresh flow and can mark the flow with a protocol stack that
// includes TLS. It then returns the fingerprint text, checking that a second call yields the same
// pointer.
Bytes linux_syn() {
  const Bytes options = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
  Bytes b(20, 0);
  put16(b, 0, 40000);
  put16(b, 2, 443);
  // Byte 13 holds the TCP flags, and 0x02 is SYN.
  b[13] = 0x02;
  // Header plus options is 40 bytes, 40 / 4 = 10 words, shifted into the high nibble as 0xa0.
  b[12] = static_cast<uint8_t>(((20 + options.size()) / 4) << 4);
  put16(b, 14, 64240);
  b.insert(b.end(), options.begin(), options.end());
  return ipv4(6, b);
}

// sha256("2_64_64240_789c1d1f-no_app_fp_cli-no_app_fp_srv")[:16]
const char kLinuxFp[] = "ee2e291a77d63532ea88ba6d9696774c";
// sha256("no_l4_fp-no_app_fp_cli-no_app_fp_srv")[:16]
const char kNoL4Fp[] = "d9b1e7338e475c535e75d9f1f452155e";

std::string compute(Module &mod, bool tls = true) {
  Flow f;
  f.feed(mod.m, linux_syn());
  if (tls) lumo_set_detected_protocol(mod.m, f.f, 124, 91, LUMO_CONFIDENCE_DPI);
  const char *fp = lumo_compute_flow_fingerprint(mod.m, f.f);
  std::string out = fp ? fp : "(null)";
  // The same pointer on a second call shows the fingerprint is kept on the flow, not rebuilt.
  EXPECT_EQ(lumo_compute_flow_fingerprint(mod.m, f.f), fp) << "made once";
  return out;
}

TEST(FlowFingerprint, FromTheSynFingerprint) {
  Module plain;
  EXPECT_EQ(compute(plain), kLinuxFp);
  EXPECT_EQ(compute(plain, false), "(null)") << "no TLS protocol on the stack";
  Module off({{"metadata.lumo_fingerprint", "disable"}});
  EXPECT_EQ(compute(off), "(null)");
  // Ignoring the TCP fingerprint replaces the SYN part with the no_l4_fp marker.
  Module no_tcp({{"metadata.lumo_fingerprint_ignore_tcp_fp", "enable"}});
  EXPECT_EQ(compute(no_tcp), kNoL4Fp);

  Flow udp;  // neither a SYN nor a client fingerprint
  udp.f->l4_protocol = 17;
  lumo_set_detected_protocol(plain.m, udp.f, 188, 0, LUMO_CONFIDENCE_DPI);
  EXPECT_EQ(lumo_compute_flow_fingerprint(plain.m, udp.f), nullptr);
}

TEST(FlowFingerprint, RuleClassifiesWithConfidenceNine) {
  const std::string rules = std::string("lumofp:") + kLinuxFp + "@FpApp\n";
  Module mod({}, rules.c_str());
  const uint16_t id = lumo_get_proto_by_name(mod.m, "FpApp");
  ASSERT_GT(id, 0);
  Flow f;
  f.feed(mod.m, linux_syn());
  lumo_set_detected_protocol(mod.m, f.f, 91, 0, LUMO_CONFIDENCE_DPI);
  ASSERT_STREQ(lumo_compute_flow_fingerprint(mod.m, f.f), kLinuxFp);
  // Computing the fingerprint applies the matching rule: the app protocol becomes FpApp, the
  // master stays 91 and the confidence changes to the custom-rule value.
  EXPECT_EQ(f.f->app_protocol, id);
  EXPECT_EQ(f.f->master_protocol, 91);
  EXPECT_EQ(f.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_CUSTOM_RULE));
}

}  // namespace
