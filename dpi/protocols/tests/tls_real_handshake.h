// A real TLS 1.2 handshake start, written by OpenSSL 3 through memory BIOs:
// the client's hello (SNI fp.example.test, ALPN h2 and http/1.1) and the
// server's first flight (ServerHello choosing 0xc02c and h2, a self-signed
// EC certificate for CN=fp.example.test, ServerKeyExchange,
// ServerHelloDone). Values the tests expect were taken from tshark's
// decoding of these bytes and from openssl x509 on the certificate.
#pragma once

#include "flow_runner.h"

namespace lumo_test {

inline const char kRealClientHello[] =
    "16030100e1010000dd0303801305d3fac063ca5ca6e2601552ea9f7ddaa8f7dab8adcb2fb768561aed3761000038c02cc030"
    "009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d003c0035002f"
    "00ff0100007c00000014001200000f66702e6578616d706c652e74657374000b000403000102000a000c000a001d0017001e"
    "00190018002300000010000e000c02683208687474702f312e310016000000170000000d002a002804030503060308070808"
    "0809080a080b080408050806040105010601030303010302040205020602";

inline const char kRealServerFlight[] =
    "160303004a0200004603036d36ab37bce5b38cdf6c8b56536458e38354826c3a2b28e7444f574e4752440100c02c00001eff"
    "01000100000b000403000102002300000010000500030268320017000016030301b30b0001af0001ac0001a9308201a53082"
    "014ba003020102021427d5d41c9ba24d94a6ffc6e2704aa8923dccc0a2300a06082a8648ce3d040302301a31183016060355"
    "04030c0f66702e6578616d706c652e74657374301e170d3236313231343033333232325a170d333631323131303333323232"
    "5a301a3118301606035504030c0f66702e6578616d706c652e746573743059301306072a8648ce3d020106082a8648ce3d03"
    "010703420004a483725a52fdf84425019728ff2a2c9e5b2c7009f4ab4fa861230722cdce8982a273a2553dbffc60a7eb098d"
    "9e3a18dd4255f3ec6b759cf4f6c3556346fe83fea36f306d301d0603551d0e04160414808319188baf41b87397e3063eae3f"
    "36063dfa76301f0603551d23041830168014808319188baf41b87397e3063eae3f36063dfa76300f0603551d130101ff0405"
    "30030101ff301a0603551d1104133011820f66702e6578616d706c652e74657374300a06082a8648ce3d0403020348003045"
    "022100e99874e2d9387d3946ff3c98252472c45cb23564e7063f16adde125d1603bda90220276dfbf11a9aa759badf8dbc5e"
    "dad839152ae4117d798cf5104508b5b108499116030300730c00006f03001d20f199b367aee73a52ace2573162fa2f94268c"
    "3729e660a3c30bbf3fbf9a5ca05d040300473045022100ec94152a51983448833597fd38b76087ffbcf241e27cade4b81be8"
    "58a9b1806902204f29894036a160da346c3ee4226035ef9caac4256d96c2274013f58a69ed35de16030300040e000000";

// A SYN with a Linux option set: its fingerprint is 2_64_64240_789c1d1f.
inline Bytes linux_syn(uint32_t seq) {
  const Bytes options = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
  Bytes b = tcp(40000, 443, 0x02, seq);
  b[12] = static_cast<uint8_t>(((20 + options.size()) / 4) << 4);
  put16(b, 14, 64240);
  b.insert(b.end(), options.begin(), options.end());
  return ipv4(6, b);
}

// SYN, SYN+ACK, ACK, the client hello, the server's first flight.
inline void run_handshake(lumo_detection_module *m, Flow &flow) {
  const Endpoints e = [] {
    Endpoints x;
    x.server_port = 443;
    return x;
  }();
  uint64_t t = 1700000000000ull;
  flow.feed(m, linux_syn(1000), t += 10);
  flow.feed(m, wrap(e, S2C, tcp(443, 40000, 0x12, 50000)), t += 10);
  flow.feed(m, wrap(e, C2S, tcp(40000, 443, 0x10, 1001)), t += 10);
  flow.feed(m, wrap(e, C2S, tcp(40000, 443, 0x18, 1001, hex_bytes(kRealClientHello))), t += 10);
  flow.feed(m, wrap(e, S2C, tcp(443, 40000, 0x18, 50001, hex_bytes(kRealServerFlight))), t += 10);
}

}  // namespace lumo_test
