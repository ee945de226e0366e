// Protocol buffers, MessagePack, simple binary encoding and JSON, alone and
// as HTTP bodies.
#include "middleware.h"
#include "middleware_rows.h"

using namespace lumo_test;
using namespace lumo_mw;
using lumo_dissect::P_HTTP;

namespace {

// Ten bytes, given with an explicit length. One packet of them leaves the protobuf search waiting;
// four packets classify.
const std::string kProto3Fields("\x08\x96\x01\x12\x03" "abc\x18\x01", 10);

// Builds a MessagePack fixmap of pairs entries. It is valid for up to 15 pairs, and keys stay one
// digit only up to 10. Each pair is a 3-byte key string "k" plus a digit and the 4-byte encoding
// of the string "val": 1 + 7 * pairs bytes, so 10 pairs give 71 bytes and 5 give 36.
std::string msgpack_map(int pairs) {
  std::string s(1, static_cast<char>(0x80 | pairs));
  for (int i = 0; i < pairs; i++) s += std::string("\xa2k") + char('0' + i) + "\xa3val";
  return s;
}

// Builds total bytes: a 4-byte length field from be32s_, four fixed header bytes in one byte order
// or the other, then 'x' filler. total must be at least 8, since a smaller value underflows the
// filler count.
std::string sbe(uint32_t length_field, size_t total, bool little = true) {
  std::string s = be32s_(length_field);
  s += little ? std::string("\xeb\x50\x04\x00", 4) : std::string("\x50\xeb\x00\x04", 4);
  s += std::string(total - s.size(), 'x');
  return s;
}

}  // namespace

TEST(Formats, Protobuf) {
  WebModule mod;
  std::string huge;
  // 32 copies of a 6-byte field whose length varint reaches far past the 192-byte payload.
  for (int i = 0; i < 32; i++) huge += std::string("\x0a\xff\xff\xff\xff\x07", 6);
  std::string many;
  // Eight 4-byte string fields of two bytes each, 32 bytes in one datagram.
  for (int i = 0; i < 8; i++) many += std::string("\x12\x02" "ab", 4);
  check_rows(mod.m, P_PROTOBUF,
             {
                 {"three fields wait on the first packet", tcp_ports(40000, 5555), {{C2S, kProto3Fields}}, WAITING},
                 {"three fields classify on the fourth", tcp_ports(40000, 5555),
                  std::vector<Pkt>(4, {C2S, kProto3Fields}), CLASSIFIED, P_PROTOBUF},
                 {"group wire type", tcp_ports(40000, 5555), {{C2S, std::string("\x0b\x01\x0c", 3)}}, EXCLUDED},
                 {"eight strings at once", udp_ports(40000, 5555), {{C2S, many}}, CLASSIFIED, P_PROTOBUF},
                 {"huge lengths cut the message", tcp_ports(40000, 5555), {{C2S, huge}}, EXCLUDED},
             });
}

TEST(Formats, MessagePack) {
  WebModule mod;
  std::string fixints;
  // Forty bytes valued 1 to 40 (i % 100 + 1 never wraps here), each a positive fixint; a run of
  // them is excluded.
  for (int i = 0; i < 40; i++) fixints += static_cast<char>(i % 100 + 1);
  // The control byte sits inside the second value string. The str32 row announces 0xffffffff bytes
  // where only 16 follow. A complete float32 still excludes.
  check_rows(mod.m, P_MSGPACK,
             {
                 {"map of ten string pairs", tcp_ports(40000, 5555), {{C2S, msgpack_map(10)}}, CLASSIFIED, P_MSGPACK},
                 {"map of ten string pairs over UDP", udp_ports(40000, 5555), {{C2S, msgpack_map(10)}}, CLASSIFIED,
                  P_MSGPACK},
                 {"forty small integers", tcp_ports(40000, 5555), {{C2S, fixints}}, EXCLUDED},
                 {"string with a control byte", tcp_ports(40000, 5555),
                  {{C2S, std::string("\x82\xa1k\xa3v\x01l\xa1k\xa3val", 13)}}, EXCLUDED},
                 {"float32 is never valid", tcp_ports(40000, 5555),
                  {{C2S, std::string("\xca\x00\x00\x00\x00", 5)}}, EXCLUDED},
                 {"str32 announcing 4 GB", tcp_ports(40000, 5555),
                  {{C2S, std::string("\x81\xa3key\xdb\xff\xff\xff\xff" "abcdefghijklmnop", 26)}}, EXCLUDED},
             });
}

TEST(Formats, MessagePackAndJsonBodiesInHttp) {
  WebModule mod;
  // A header-only POST. The body arrives as the second packet and is named with HTTP as master.
  const std::string post = "POST /api HTTP/1.1\r\nHost: example.org\r\nUser-Agent: t/1\r\nContent-Length: 41\r\n\r\n";
  check_rows(mod.m, P_MSGPACK,
             {
                 {"MessagePack body", tcp_ports(40000, 80), {{C2S, post}, {C2S, msgpack_map(5)}}, CLASSIFIED,
                  P_MSGPACK, P_HTTP},
             });
  check_rows(mod.m, P_JSON,
             {
                 {"JSON body", tcp_ports(40000, 80), {{C2S, post}, {C2S, R"({"a": [1, 2, "x"]})"}}, CLASSIFIED, P_JSON,
                  P_HTTP},
             });
}

TEST(Formats, BodySearchesFromHttpExcludeOnlyThemselves) {
  // 300 bytes of 0xc1, a byte MessagePack never assigns, follow a POST announcing 9 bytes.
  const std::string post = "POST /api HTTP/1.1\r\nHost: example.org\r\nUser-Agent: t/1\r\nContent-Length: 9\r\n\r\n";
  RunFlow f(tcp_ports(40000, 80), {{C2S, post}, {C2S, std::string(300, '\xc1')}});
  // Both body searches end, but their exclusions must not reach HTTP, which stays the application
  // and keeps following the flow.
  EXPECT_EQ(f->app_protocol, P_HTTP);
  EXPECT_TRUE(lumo_dissect::is_excluded(f.mod.m, f.flow.f, P_JSON));
  EXPECT_TRUE(lumo_dissect::is_excluded(f.mod.m, f.flow.f, P_MSGPACK));
  EXPECT_FALSE(lumo_dissect::is_excluded(f.mod.m, f.flow.f, P_HTTP));
  EXPECT_NE(f->extra_dissection, nullptr) << "HTTP still follows the flow";
}

TEST(Formats, Json) {
  WebModule mod;
  // Up to two leading spaces, or a CR LF tab run, still pass. Sixteen spaces, a character after
  // the closing bracket, a word, tag or letter before the bracket, and a lone brace all exclude.
  check_rows(mod.m, P_JSON,
             {
                 {"two spaces then an object", tcp_ports(40000, 5555), {{C2S, "  {\"a\":1}"}}, CLASSIFIED, P_JSON},
                 {"array with trailing newline", udp_ports(40000, 5555), {{C2S, "[1,2]\n"}}, CLASSIFIED, P_JSON},
                 {"bracket at offset 16", tcp_ports(40000, 5555), {{C2S, std::string(16, ' ') + "{\"a\":1}"}}, EXCLUDED},
                 {"ends with a semicolon", tcp_ports(40000, 5555), {{C2S, "{\"a\":1};"}}, EXCLUDED},
                 {"punctuation at offset 8", tcp_ports(40000, 5555), {{C2S, "abcdefgh:{\"a\":1}"}}, EXCLUDED},
                 {"line ends then an array", tcp_ports(40000, 5555), {{C2S, "\r\n\t[1]"}}, CLASSIFIED, P_JSON},
                 // Words before the bracket: a line of a text protocol.
                 {"a word, then a count in braces", tcp_ports(40000, 5555), {{C2S, "hello {3}\r\n"}}, EXCLUDED},
                 {"a tag, then a count in braces", udp_ports(40000, 5555), {{C2S, "a1 {3}\r\n"}}, EXCLUDED},
                 {"an IMAP LOGIN with a literal", tcp_ports(40000, 143), {{C2S, "a1 LOGIN {3}\r\n"}}, EXCLUDED},
                 {"a letter before an object", tcp_ports(40000, 5555), {{C2S, "x{\"a\":1}"}}, EXCLUDED},
                 {"one byte", tcp_ports(40000, 5555), {{C2S, "{"}}, EXCLUDED},
             });
}

TEST(Formats, SimpleBinaryEncoding) {
  WebModule mod;
  // sbe(30, 30) puts the datagram's own size in the length field, so 29 excludes over UDP. Over
  // TCP a length of 300 passes, since the message may span segments. The last row's 16-byte
  // datagram matches its length field yet is excluded by its block size.
  check_rows(mod.m, P_SBE,
             {
                 {"datagram of its announced length", udp_ports(40000, 5555), {{C2S, sbe(30, 30)}}, CLASSIFIED, P_SBE},
                 {"big-endian framing", udp_ports(40000, 5555), {{C2S, sbe(30, 30, false)}}, CLASSIFIED, P_SBE},
                 {"datagram one byte short", udp_ports(40000, 5555), {{C2S, sbe(29, 30)}}, EXCLUDED},
                 {"TCP message longer than the segment", tcp_ports(40000, 5555), {{C2S, sbe(300, 30)}}, CLASSIFIED,
                  P_SBE},
                 {"block longer than the payload", udp_ports(40000, 5555),
                  {{C2S, be32s_(16) + std::string("\xeb\x50\x04\x00", 4) + std::string(8, 'x')}}, EXCLUDED},
             });
}
