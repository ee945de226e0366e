// TLS record layer, hellos, fingerprints, certificates, the obfuscation
// heuristic and the name tables.
#include <cstring>
#include <ctime>

#include "flow_runner.h"

using namespace lumo_test;

namespace {

// One byte holding the low eight bits of v.
std::string u8(unsigned v) { return std::string(1, static_cast<char>(v)); }
// Two bytes, big-endian, so u16(0x0303) is 03 03; u24 adds a third, higher byte the same way.
std::string u16(unsigned v) { return u8(v >> 8) + u8(v & 0xff); }
std::string u24(unsigned v) { return u8(v >> 16) + u16(v & 0xffff); }
// An extension is its 16-bit type, a 16-bit body length, then the body; ext(23, "") is 00 17 00
// 00.
std::string ext(unsigned type, const std::string &body) { return u16(type) + u16(static_cast<unsigned>(body.size())) + body; }
// The server_name body is a list length, then a host_name entry of type 0 with its own length. The
// list length is the name plus 3, so "a.test" gives a list length of 9 and a 15-byte extension.
std::string sni(const std::string &name) {
  return ext(0, u16(static_cast<unsigned>(name.size()) + 3) + u8(0) + u16(static_cast<unsigned>(name.size())) + name);
}
// Each protocol is preceded by its one-byte length, so {"h2", "http/1.1"} makes a 12-byte list of
// 3 plus 9 bytes.
std::string alpn(const std::vector<std::string> &values) {
  std::string list;
  for (const auto &v : values) list += u8(static_cast<unsigned>(v.size())) + v;
  return ext(16, u16(static_cast<unsigned>(list.size())) + list);
}
// A record header is the type, the version and a 16-bit length: 5 bytes before the body.
std::string record(unsigned type, const std::string &body, unsigned version = 0x0303) {
  return u8(type) + u16(version) + u16(static_cast<unsigned>(body.size())) + body;
}
// A handshake header is a type byte followed by a 24-bit body length.
std::string handshake(unsigned type, const std::string &body) { return u8(type) + u24(static_cast<unsigned>(body.size())) + body; }

// The body is the legacy version, 32 bytes of random and an empty session id. Next come the cipher
// list with its byte length (two per cipher), one null compression method, and the extensions with
// their length. The result is wrapped as handshake type 1 in a record of version 0x0301.
std::string client_hello(const std::vector<unsigned> &ciphers, const std::string &exts, unsigned legacy = 0x0303) {
  std::string c;
  for (unsigned v : ciphers) c += u16(v);
  std::string body = u16(legacy) + std::string(32, 'r') + u8(0) + u16(static_cast<unsigned>(c.size())) + c + "\x01" +
                     std::string(1, '\0') + u16(static_cast<unsigned>(exts.size())) + exts;
  return record(22, handshake(1, body), 0x0301);
}
// Mirrors client_hello with a single chosen cipher and a null compression byte, as handshake type
// 2 in a record of version 0x0303.
std::string server_hello(unsigned cipher, const std::string &exts) {
  std::string body = u16(0x0303) + std::string(32, 's') + u8(0) + u16(cipher) + std::string(1, '\0') +
                     u16(static_cast<unsigned>(exts.size())) + exts;
  return record(22, handshake(2, body));
}

// A modern browser-like hello: 17 ciphers, 16 extensions with SNI and ALPN.
std::string browser_hello(const std::string &name = "www.example.test") {
  std::vector<unsigned> ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                   0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a, 0x00ff};
  // An empty name drops the SNI extension, leaving 15 extensions. supported_versions lists 0x0304
  // first, which the JA4 prefix below reads as t13.
  std::string exts = (name.empty() ? std::string() : sni(name)) + ext(23, "") + ext(65281, u8(0)) +
                     ext(10, u16(4) + u16(29) + u16(23)) + ext(11, u8(1) + u8(0)) + ext(35, "") +
                     alpn({"h2", "http/1.1"}) + ext(5, u8(1) + u16(0) + u16(0)) + ext(18, "") +
                     ext(51, u16(6) + u16(29) + u16(2) + "kk") + ext(45, u8(1) + u8(1)) +
                     ext(43, u8(4) + u16(0x0304) + u16(0x0303)) + ext(13, u16(4) + u16(0x0403) + u16(0x0804)) +
                     ext(28, u16(0x4001)) + ext(27, u8(2) + u16(2)) + ext(17513, u16(3) + u8(2) + "h2");
  return client_hello(ciphers, exts);
}

// Default endpoints with the server on 443.
Endpoints tls_port() {
  Endpoints e;
  e.server_port = 443;
  return e;
}

TEST(Tls, ClientHelloFingerprintAndRisks) {
  WebModule mod;
  Flow flow;
  run_flow(mod.m, flow, tls_port(), {{C2S, browser_hello()}});
  EXPECT_EQ(flow.f->app_protocol, 91);
  EXPECT_STREQ(flow.f->host_name, "www.example.test");
  // In the JA4 prefix t13d1716h2_, 17 and 16 are the cipher and extension counts from
  // browser_hello. The d marks that an SNI was sent, and h2 is the first ALPN value. The whole
  // string is 36 characters.
  EXPECT_EQ(std::string(flow.f->tls.ja4).substr(0, 11), "t13d1716h2_");
  EXPECT_EQ(strlen(flow.f->tls.ja4), 36u);
  EXPECT_STREQ(flow.f->tls.advertised_alpns, "h2,http/1.1");
  EXPECT_FALSE(lumo_flow_risk_is_set(flow.f, 24));

  // No SNI: 'i', missing-SNI and ALPN mismatch risks.
  Flow bare;
  run_flow(mod.m, bare, tls_port(), {{C2S, browser_hello("")}});
  // Without SNI, the fourth character turns from d to i.
  EXPECT_EQ(bare.f->tls.ja4[3], 'i');
  EXPECT_TRUE(lumo_flow_risk_is_set(bare.f, 24));
  EXPECT_TRUE(lumo_flow_risk_is_set(bare.f, 52));
  EXPECT_NE(risk_text(bare.f).find("h2"), std::string::npos);

  // No ALPN over TLS 1.2: not carrying HTTPS.
  Flow plain;
  run_flow(mod.m, plain, tls_port(), {{C2S, client_hello({0x002f}, sni("a.test"))}});
  EXPECT_TRUE(lumo_flow_risk_is_set(plain.f, 15));
  // One cipher, with SNI as the only extension and neither supported_versions nor ALPN, gives t12,
  // 01, 01 and 00.
  EXPECT_EQ(std::string(plain.f->tls.ja4).substr(0, 11), "t12d010100_");
}

TEST(Tls, TooManyExtensionsLeaveNoFingerprint) {
  // SNI plus 128 empty extensions, 129 in all: the flow is still TLS, but no JA4 is written.
  std::string exts = sni("a.test");
  for (unsigned i = 0; i < 128; i++) exts += ext(0x3374, "");
  WebModule mod;
  Flow flow;
  run_flow(mod.m, flow, tls_port(), {{C2S, client_hello({0x1301}, exts)}});
  EXPECT_EQ(flow.f->app_protocol, 91);
  EXPECT_STREQ(flow.f->tls.ja4, "");
}

TEST(Tls, Ja3sOfServerHello) {
  const std::string exts = ext(65281, u8(0)) + ext(0, "") + ext(11, u8(1) + u8(0)) + ext(35, "") + alpn({"h2"});
  WebModule mod;
  Flow flow;
  run_flow(mod.m, flow, tls_port(), {{C2S, browser_hello()}, {S2C, server_hello(0xc02f, exts)}});
  // The JA3S text is the version 0x0303 as 771, the cipher 0xc02f as 49199, and the extension
  // types in the order server_hello wrote them. Its MD5, in lowercase hex, must match.
  const std::string text = "771,49199,65281-0-11-35-16";
  uint8_t digest[16];
  lumo_md5(reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()), digest);
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_STREQ(flow.f->tls.ja3s, hex);
  EXPECT_EQ(flow.f->tls.cipher, 0xc02f);
  EXPECT_STREQ(flow.f->tls.negotiated_alpn, "h2");

  Flow weak;
  // Cipher 0x0005 rates 2 in unsafe_cipher and sets risk 8.
  run_flow(mod.m, weak, tls_port(), {{C2S, browser_hello()}, {S2C, server_hello(0x0005, "")}});
  EXPECT_EQ(weak.f->tls.unsafe_cipher, 2u);
  EXPECT_TRUE(lumo_flow_risk_is_set(weak.f, 8));
}

// The hello in three segments is parsed when the third arrives; with the
// third before the second it never is.
TEST(Tls, HelloAcrossSegments) {
  const std::string hello = browser_hello();
  // Cuts the hello into thirds at a and b. Each part's sequence number is 1001 plus its offset, so
  // the parts abut in sequence space.
  const size_t a = hello.size() / 3, b = 2 * hello.size() / 3;
  const std::string parts[3] = {hello.substr(0, a), hello.substr(a, b - a), hello.substr(b)};
  const uint32_t seq[3] = {1001, static_cast<uint32_t>(1001 + a), static_cast<uint32_t>(1001 + b)};
  const Endpoints e = tls_port();
  for (bool in_order : {true, false}) {
    SCOPED_TRACE(in_order ? "in order" : "out of order");
    WebModule mod;
    Flow flow;
    run_flow(mod.m, flow, e, {});
    // The out-of-order run sends parts 0, 2, 1. In both orders host_name must still be null after
    // the first two arrivals.
    const int order[3] = {0, in_order ? 1 : 2, in_order ? 2 : 1};
    for (int i = 0; i < 3; i++) {
      int k = order[i];
      flow.feed(mod.m, wrap(e, C2S, tcp(e.client_port, e.server_port, 0x18, seq[k], parts[k])), 1700000001000ull + i);
      if (i < 2) {
        EXPECT_STREQ(flow.f->host_name, nullptr);
      }
    }
    if (in_order) {
      EXPECT_STREQ(flow.f->host_name, "www.example.test");
    } else {
      EXPECT_EQ(flow.f->host_name, nullptr);
    }
  }
}

// A hello whose first segment ends at 2^32: the segment at 0 follows it, one
// elsewhere does not (0 is a sequence number like any other).
TEST(Tls, HelloAcrossSequenceWrap) {
  const std::string hello = browser_hello();
  const size_t a = hello.size() / 2;
  const Endpoints e = tls_port();
  for (uint32_t second : {0u, 7u}) {
    SCOPED_TRACE(second);
    WebModule mod;
    Flow flow;
    // Sequence -a wraps to 2^32 - a, so the first half ends exactly at 2^32; with a = 100 it
    // starts at 4294967196. A second half at 0 continues it, while one at 7 leaves a gap.
    flow.feed(mod.m, wrap(e, C2S, tcp(e.client_port, e.server_port, 0x18, static_cast<uint32_t>(-a), hello.substr(0, a))),
              1700000001000ull);
    flow.feed(mod.m, wrap(e, C2S, tcp(e.client_port, e.server_port, 0x18, second, hello.substr(a))), 1700000001001ull);
    if (second == 0) {
      EXPECT_STREQ(flow.f->host_name, "www.example.test");
    } else {
      EXPECT_EQ(flow.f->host_name, nullptr);
    }
  }
}

// Records that end in their segment are read in place: only a record that
// continues later is copied, into room for all of it.
TEST(Tls, RecordLimits) {
  // Each row records whether TLS ends excluded and whether a reassembly buffer is left behind.
  struct Row {
    const char *name;
    std::string payload;
    bool excluded;
    bool buffered;
  } rows[] = {
      // A full-size record header waits for its 16384 bytes.
      {"record of 16384 waits", hex_bytes("1703034000"), false, true},
      {"record over 2^14+2048 is not TLS", u8(23) + u16(0x0303) + u16(16384 + 2049), true, false},
      {"not a record", "GET / HTTP/1.1\r\n\r\n", true, false},
      {"a whole hello", browser_hello(), false, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    WebModule mod;
    Flow flow;
    Endpoints e = tls_port();
    run_flow(mod.m, flow, e, {{C2S, r.payload}});
    uint16_t idx = mod.m->protos[91].dissector_idx;
    // The excluded set is a bitmap of 32-bit words, so dissector idx sits in word idx / 32 at bit
    // idx % 32.
    EXPECT_EQ((flow.f->excluded_dissectors[idx / 32] >> (idx % 32)) & 1, r.excluded ? 1u : 0u);
    // Slot 0 is the buffer for the direction the payload was sent in, client to server.
    const lumo_tls_reassembly *buf = flow.f->tls_reassembly[0];
    EXPECT_EQ(buf != nullptr, r.buffered);
    if (buf) {
      // At least 16389 bytes: the 16384-byte body plus the 5-byte header, so the whole record
      // fits.
      EXPECT_GE(buf->size, 16389u);
    }
  }
}

TEST(Tls, Alerts) {
  WebModule mod;
  Flow fatal;
  // Only the fatal alert sets risk 34. The warning sets neither that risk nor bit 0x20 of
  // tls_flags.
  run_flow(mod.m, fatal, tls_port(), {{C2S, browser_hello()}, {S2C, hex_bytes("15030300020228")}});
  EXPECT_TRUE(lumo_flow_risk_is_set(fatal.f, 34));
  Flow warning;
  run_flow(mod.m, warning, tls_port(), {{C2S, browser_hello()}, {S2C, hex_bytes("15030300020100")}});
  EXPECT_FALSE(lumo_flow_risk_is_set(warning.f, 34));
  EXPECT_EQ(warning.f->tls.tls_flags & 0x20, 0);
}

TEST(Tls, BlocksUntilTheConfiguredCount) {
  // With the limit at 4, three records leave extra dissection attached, and the fourth detaches
  // it. blocks[3] comes from the application data record.
  WebModule mod({{"tls", "max_num_blocks_to_analyze", "4"}});
  const std::vector<Pkt> three = {{C2S, browser_hello()}, {S2C, server_hello(0xc02f, "")}, {C2S, record(20, u8(1))}};
  Flow flow;
  run_flow(mod.m, flow, tls_port(), three);
  EXPECT_EQ(flow.f->tls.num_blocks, 3);
  EXPECT_NE(flow.f->extra_dissection, nullptr);
  std::vector<Pkt> four = three;
  four.push_back({C2S, record(23, "data")});
  Flow done;
  run_flow(mod.m, done, tls_port(), four);
  EXPECT_EQ(done.f->tls.num_blocks, 4);
  EXPECT_EQ(done.f->extra_dissection, nullptr);
  auto *blocks = static_cast<lumo_tls_block *>(done.f->tls.blocks);
  EXPECT_EQ(blocks[0].type, 4);  // ClientHello
  EXPECT_EQ(blocks[1].type, 5);  // ServerHello, from the server: negative
  EXPECT_LT(blocks[1].length, 0);
  EXPECT_EQ(blocks[3].type, 15);
}

// A certificate message around a minimal DER body with the byte patterns
// the scan looks for.
std::string attribute(unsigned oid, const std::string &value) {
  return hex_bytes("3000") + hex_bytes("0603") + u8(0x55) + u8(0x04) + u8(oid) + u8(0x0c) +
         u8(static_cast<unsigned>(value.size())) + value;
}
std::string utc_validity(const std::string &from, const std::string &to) {
  // A 0x30 sequence of 30 bytes holding two UTCTime values, tag 0x17. Each takes 2 bytes of tag
  // and length plus 13 characters.
  return hex_bytes("301e") + u8(0x17) + u8(13) + from + u8(0x17) + u8(13) + to;
}
// Builds subjectAltName: the OID bytes 55 1d 11, then an OCTET STRING holding a sequence of
// dNSName entries, each tagged 0x82 with a one-byte length.
std::string san(const std::vector<std::string> &names) {
  std::string list;
  for (const auto &n : names) list += u8(0x82) + u8(static_cast<unsigned>(n.size())) + n;
  std::string seq = u8(0x30) + u8(static_cast<unsigned>(list.size())) + list;
  return u8(0x55) + u8(0x1d) + u8(0x11) + u8(0x04) + u8(static_cast<unsigned>(seq.size())) + seq;
}
// Each certificate gets a 24-bit length, and the list gets its own 24-bit length, all inside
// handshake type 11.
std::string certificate_record(const std::vector<std::string> &certs) {
  std::string list;
  for (const auto &c : certs) list += u24(static_cast<unsigned>(c.size())) + c;
  return record(22, handshake(11, u24(static_cast<unsigned>(list.size())) + list));
}

struct CertFlow {
  WebModule mod;
  Flow flow;
  // Sends browser_hello for host, then one server packet holding a ServerHello with cipher 0xc02f
  // followed by the certificate record, so name checks compare against host.
  explicit CertFlow(const std::vector<std::string> &certs, const std::string &host = "a.b.c",
                    std::initializer_list<Knob> knobs = {})
      : mod(knobs) {
    run_flow(mod.m, flow, tls_port(),
             {{C2S, browser_hello(host)}, {S2C, server_hello(0xc02f, "") + certificate_record(certs)}});
  }
};

TEST(TlsCertificate, NamesValidityAndRisks) {
  // Issued 2024-01-01 for 400 days, captured in 2023-11 (the flow's clock).
  const std::string cert = attribute(3, "Issuer CA") + utc_validity("240101000000Z", "250204000000Z") +
                           attribute(6, "US") + attribute(3, "a.b.c") + san({"*.b.c", "d.b.c"});
  CertFlow c({cert, attribute(3, "next certificate")});
  const lumo_tls_flow_state &t = c.flow.f->tls;
  EXPECT_STREQ(t.issuerDN, "CN=Issuer CA");
  EXPECT_STREQ(t.subjectDN, "C=US, CN=a.b.c");
  EXPECT_STREQ(t.server_names, "*.b.c,d.b.c");
  // 1704067200 is 2024-01-01 00:00:00 UTC.
  EXPECT_EQ(t.notbefore, 1704067200u);
  EXPECT_TRUE(lumo_flow_risk_is_set(c.flow.f, 32));  // validity too long
  EXPECT_TRUE(lumo_flow_risk_is_set(c.flow.f, 9));   // not yet valid
  EXPECT_FALSE(lumo_flow_risk_is_set(c.flow.f, 10)); // *.b.c covers a.b.c
  EXPECT_FALSE(lumo_flow_risk_is_set(c.flow.f, 6));
  EXPECT_TRUE(t.hello_state & 0x10);

  // Only d.b.c: mismatch. Subject equal to the issuer: self-signed.
  CertFlow m({attribute(3, "X") + utc_validity("200801000000Z", "221010000000Z") + attribute(3, "X") + san({"d.b.c"})});
  EXPECT_TRUE(lumo_flow_risk_is_set(m.flow.f, 10));
  EXPECT_TRUE(lumo_flow_risk_is_set(m.flow.f, 6));
  EXPECT_FALSE(lumo_flow_risk_is_set(m.flow.f, 32));  // issued before 2020-09
}

TEST(TlsCertificate, ValidityReadAsTheCLibraryReadsIt) {
  // The C library is the oracle: strptime and timegm for the stored
  // seconds, gmtime and strftime for the risk text. The flow's clock is
  // 2023-11, so every row is expired or not yet valid.
  auto seconds = [](const std::string &text) -> uint32_t {
    // Returns timegm's value only when strptime consumed the whole text, else 0, the value
    // expected for unreadable dates. %y reads 69-99 as 19xx and 00-68 as 20xx.
    struct tm tm = {};
    const char *end = strptime(text.c_str(), "%y%m%d%H%M%SZ", &tm);
    return end && !*end ? static_cast<uint32_t>(timegm(&tm)) : 0;
  };
  // Formats as, for example, 01/Jan/2024 00:00:00, the form the risk text must use.
  auto shown = [](uint32_t t) {
    time_t v = t;
    struct tm tm;
    gmtime_r(&v, &tm);
    char out[32];
    strftime(out, sizeof(out), "%d/%b/%Y %H:%M:%S", &tm);
    return std::string(out);
  };
  const struct {
    const char *from, *to;
  } rows[] = {
      {"240229235960Z", "680101000000Z"},  // leap day, second 60, the last year read as 20xx
      {"230231000000Z", "991231235961Z"},  // 31 February runs into March; 1999, second 61
      {"691231235959Z", "700101000000Z"},  // before 1970: the seconds wrap
      {"241301000000Z", "100101000000Z"},  // month 13: not read
      {"240132000000Z", "100101000000Z"},  // day 32
      {"240101240000Z", "100101000000Z"},  // hour 24
      {"240101006000Z", "100101000000Z"},  // minute 60
      {"240101000062Z", "100101000000Z"},  // second 62
      {" 40101000000Z", "100101000000Z"},  // a space where a digit should be
      {"2401010000Z", "100101000000Z"},    // too short
      {"240101000000", "100101000000Z"},   // no Z
      {"240101000000X", "100101000000Z"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.from) + " " + r.to);
    // Each UTCTime's length byte is its real string length, so short or long values are framed as
    // given.
    const std::string validity = hex_bytes("301e") + u8(0x17) + u8(static_cast<unsigned>(strlen(r.from))) + r.from +
                                 u8(0x17) + u8(static_cast<unsigned>(strlen(r.to))) + r.to;
    CertFlow c({attribute(3, "CA") + validity + attribute(3, "a.b.c") + san({"a.b.c"})});
    const lumo_tls_flow_state &t = c.flow.f->tls;
    EXPECT_EQ(t.notbefore, seconds(r.from));
    EXPECT_EQ(t.notafter, seconds(r.to));
    std::string text;
    // Keeps the text of the last risk entry with id 9. It must be both times in shown's form,
    // joined by " - ".
    for (uint8_t i = 0; i < c.flow.f->risk_info_count; i++)
      if (c.flow.f->risk_infos[i].id == 9) text = c.flow.f->risk_infos[i].text;
    EXPECT_EQ(text, shown(t.notbefore) + " - " + shown(t.notafter));
  }
}

TEST(TlsCertificate, AttributeValuesStayInsideTheirEntry) {
  // The last attribute claims 40 bytes: they would run into the next
  // certificate, so it is not read.
  std::string cert = attribute(3, "ok") + u8(0x30) + u8(0) + hex_bytes("0603550403") + u8(0x0c) + u8(40) + "short";
  CertFlow c({cert, std::string(60, 'A')});
  EXPECT_STREQ(c.flow.f->tls.subjectDN, "CN=ok");
}

TEST(TlsCertificate, LengthErrors) {
  WebModule mod;
  Flow flow;
  // The list length disagrees with the message length.
  std::string bad = record(22, u8(11) + u24(6) + u24(5) + u24(0));
  run_flow(mod.m, flow, tls_port(), {{C2S, browser_hello()}, {S2C, server_hello(0xc02f, "") + bad}});
  EXPECT_TRUE(lumo_flow_risk_is_set(flow.f, 17));
}

TEST(TlsHeuristic, FlightWindows) {
  struct Row {
    const char *name;
    std::vector<std::pair<Dir, int>> packets;  // direction, payload size
    bool obfuscated;
  } rows[] = {
      {"model A mean", {{C2S, 1850}, {S2C, 4903}, {C2S, 785}, {S2C, 1051}, {C2S, 100}}, true},
      {"first flight of four packets", {{C2S, 460}, {C2S, 460}, {C2S, 460}, {C2S, 470}, {S2C, 4903}, {C2S, 785}, {S2C, 1051}, {C2S, 100}}, false},
      {"server first", {{S2C, 1850}, {C2S, 4903}, {S2C, 785}, {C2S, 1051}, {S2C, 100}}, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // Heuristics are on and the server port is 5555, so only the direction and size of each filler
    // payload matter.
    WebModule mod({{"tls", "dpi.heuristics", "1"}});
    Flow flow;
    Endpoints e;
    e.server_port = 5555;
    std::vector<Pkt> packets;
    for (auto &p : r.packets) packets.push_back({p.first, std::string(static_cast<size_t>(p.second), '\x99')});
    run_flow(mod.m, flow, e, packets);
    // The alternating run that starts with a single client packet sets risk 56. It also makes the
    // flow TLS at aggressive DPI confidence. Four client packets first, or the server speaking
    // first, leave the risk clear.
    EXPECT_EQ(lumo_flow_risk_is_set(flow.f, 56) != 0, r.obfuscated);
    if (r.obfuscated) {
      EXPECT_EQ(flow.f->app_protocol, 91);
      EXPECT_EQ(flow.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_DPI_AGGRESSIVE));
    }
  }
}

TEST(TlsNames, Tables) {
  // Eight bytes hold the fallback form: 0X, four uppercase hex digits and the terminator, as for
  // 0x1234.
  char buf[8];
  EXPECT_STREQ(lumo_tls_cipher_name(0x1301, buf), "TLS_AES_128_GCM_SHA256");
  EXPECT_STREQ(lumo_tls_cipher_name(0x2A2A, buf), "TLS_CIPHER_GREASE_RESERVED_2");
  EXPECT_STREQ(lumo_tls_cipher_name(0x1234, buf), "0X1234");
  char v[32];
  uint8_t unknown = 9;
  // A known draft clears the unknown flag; 0x0305 is printed with its hex digits and sets the flag
  // to 1.
  EXPECT_STREQ(lumo_tls_version_name(v, sizeof(v), 0x7F1C, &unknown), "TLSv1.3 (draft)");
  EXPECT_EQ(unknown, 0);
  EXPECT_STREQ(lumo_tls_version_name(v, sizeof(v), 0x0305, &unknown), "TLS (0305)");
  EXPECT_EQ(unknown, 1);
  // A 4-byte buffer cuts the name to "TLS"; a 1-byte buffer has no room, and the call returns
  // null.
  EXPECT_STREQ(lumo_tls_version_name(v, 4, 0x0303, nullptr), "TLS");
  EXPECT_EQ(lumo_tls_version_name(v, 1, 0x0303, nullptr), nullptr);
  EXPECT_EQ(lumo_tls_cipher_security(0x002F), 1);
  EXPECT_EQ(lumo_tls_cipher_security(0x1301), 0);
  EXPECT_EQ(lumo_tls_cipher_security(0xC011), 2);
  EXPECT_STREQ(lumo_tls_group_name(0x0A0A, buf), "(GREASE)");
  EXPECT_STREQ(lumo_tls_group_name(300, buf), "(Reserved)");
  EXPECT_STREQ(lumo_tls_group_name(0xFE10, buf), "(Experimental/Private Use)");
  EXPECT_STREQ(lumo_tls_group_name(0x11EC, buf), "0X11EC");
  EXPECT_STREQ(lumo_tls_key_share_name(0x11EC, buf), "X25519MLKEM768");
  EXPECT_STREQ(lumo_tls_key_share_name(0x1236, buf), "P521ClassicMcEliece6688128");
  // The check returns 1 for 0x11EB, 0 for 0x11EE and 0x0017, and -1 for 0x0015.
  EXPECT_EQ(lumo_tls_group_is_pqc(0x11EB), 1);
  EXPECT_EQ(lumo_tls_group_is_pqc(0x11EE), 0);
  EXPECT_EQ(lumo_tls_group_is_pqc(0x0017), 0);
  EXPECT_EQ(lumo_tls_group_is_pqc(0x0015), -1);
  EXPECT_STREQ(lumo_tls_supported_version_name(0x7F17, buf), "TLS 1.3 (draft-23)");
  EXPECT_STREQ(lumo_tls_supported_version_name(0x0305, buf), "0X0305");
  EXPECT_STREQ(lumo_tls_supported_version_name(0x1A2A, buf), "(GREASE)");
  EXPECT_STREQ(lumo_tls_extension_name(53, buf), "connection_id (deprecated)");
  EXPECT_STREQ(lumo_tls_extension_name(0xFF05, buf), "PrivateUse");
  EXPECT_STREQ(lumo_tls_signature_name(0x0804, buf), "rsa_pss_sha256");
  EXPECT_STREQ(lumo_tls_block_type_name(lumo_tls_block_type_index(22, 11), 0), "Handshake:Certificate");
  EXPECT_STREQ(lumo_tls_block_type_name(lumo_tls_block_type_index(22, 3), 1), "0");

  uint8_t count = 0;
  // Each block is three bytes in six hex digits: a type byte and a 16-bit length, so 04 01 f4 is
  // type 4 of length 500. Writing it back yields the same text.
  lumo_tls_block *b = lumo_tls_blocks_from_hex("0401f4", 6, &count);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(b[0].type, 4);
  EXPECT_EQ(b[0].flags, 0);
  EXPECT_EQ(b[0].length, 500);
  char *hex = lumo_tls_blocks_to_hex(b, 1);
  EXPECT_STREQ(hex, "0401f4");
  lumo_free(hex);
  lumo_free(b);
  // The high bit of the first byte sets flags to 1.
  b = lumo_tls_blocks_from_hex("8401f4", 6, &count);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[0].flags, 1);
  lumo_free(b);
  // Four hex digits are short of one block, so the result is null and count is 0.
  EXPECT_EQ(lumo_tls_blocks_from_hex("0401", 4, &count), nullptr);
  EXPECT_EQ(count, 0);
}

// A hello on the IMAPS port names the flow IMAPS.
TEST(TlsNames, ProtocolByPort) {
  WebModule mod;
  Flow flow;
  Endpoints e;
  e.server_port = 993;
  run_flow(mod.m, flow, e, {{C2S, browser_hello()}});
  // The same hello that gives 91 on port 443 gives 51 with server port 993.
  EXPECT_EQ(flow.f->app_protocol, 51);
}

}  // namespace
