// Message brokers, RPC frameworks and WebSocket.
#include "middleware.h"
#include "middleware_rows.h"

using namespace lumo_test;
using namespace lumo_mw;
using lumo_dissect::P_HTTP;

namespace {

// 28 zero bytes, with bytes 0 to 7 set to id, id+1 and so on, byte 20 the packet type and byte 21
// set to 1. A reply built with another id differs in those eight bytes and is excluded.
std::string rx_packet(uint8_t type, char id) {
  std::string s(28, '\0');
  for (int i = 0; i < 8; i++) s[i] = static_cast<char>(id + i);
  s[20] = static_cast<char>(type);
  s[21] = 1;
  return s;
}

// Strict binary message: bytes 0x80 0x01 0x00 and the type, a 4-byte name length, the name, a
// 4-byte sequence ID of 1 and one zero byte. "getUser" gives 20 bytes.
std::string thrift_binary(const std::string &name, uint8_t type) {
  return std::string("\x80\x01\x00", 3) + static_cast<char>(type) + be32s_(static_cast<uint32_t>(name.size())) + name +
         be32s_(1) + std::string(1, '\0');
}

// Compact message: byte 0x82, then the type in the top three bits with 1 below (type must stay
// under 8), and three fixed bytes. Next come a one-byte name length, which wraps past 255, the
// name and a zero byte.
std::string thrift_compact(const std::string &name, uint8_t type) {
  return std::string("\x82", 1) + static_cast<char>(type << 5 | 1) + std::string("\x01\x00\x00", 3) +
         static_cast<char>(name.size()) + name + std::string(1, '\0');
}

// Upgrade request without its closing blank line. Each use appends either "\r\n" or one more
// header followed by "\r\n\r\n".
const char kUpgrade[] =
    "GET /chat HTTP/1.1\r\nHost: example.org\r\nUser-Agent: t/1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

}  // namespace

TEST(Messaging, Table) {
  WebModule mod;
  // The remaining-length bytes 0x82 0x01 read as 2 + 1 * 128 = 130, and 3 header bytes plus 130
  // make the 133-byte packet.
  std::string connect = std::string("\x10\x82\x01\x00\x04MQTT\x04\x02\x00\x3c", 12);
  connect += std::string(133 - 12, 'c');
  // Publish 0x32 announces 7 bytes after its 2-byte header, while 0x36 sets QoS 3. 0xc0 0x01
  // announces a byte that is missing, and 0xf0 is the reserved type. The last row needs a fifth
  // remaining-length byte.
  check_rows(mod.m, P_MQTT,
             {
                 {"connect with a two-byte remaining length", tcp_ports(40000, 1883), {{C2S, connect}}, CLASSIFIED,
                  P_MQTT},
                 {"ping request", tcp_ports(40000, 1883), {{C2S, std::string("\xc0\x00", 2)}}, CLASSIFIED, P_MQTT},
                 {"publish QoS 1", tcp_ports(40000, 1883), {{C2S, std::string("\x32\x07\x00\x01t\x00\x01hi", 9)}},
                  CLASSIFIED, P_MQTT},
                 {"publish QoS 3", tcp_ports(40000, 1883), {{C2S, std::string("\x36\x05\x00\x01t\x00\x01", 7)}},
                  EXCLUDED},
                 {"remaining length off by one", tcp_ports(40000, 1883), {{C2S, std::string("\xc0\x01", 2)}},
                  EXCLUDED},
                 {"reserved type", tcp_ports(40000, 1883), {{C2S, std::string("\xf0\x00", 2)}}, EXCLUDED},
                 {"remaining length of five bytes", tcp_ports(40000, 1883),
                  {{C2S, std::string("\x10\xff\xff\xff\xff\x01", 6)}}, EXCLUDED},
             });
  // NATS needs the line end: "PING" alone is excluded.
  check_rows(mod.m, P_NATS,
             {
                 {"ping", tcp_ports(40000, 4222), {{C2S, "PING\r\n"}}, CLASSIFIED, P_NATS},
                 {"server info", tcp_ports(40000, 4222), {{S2C, "INFO {\"server_id\":\"x\"}\r\n"}}, CLASSIFIED, P_NATS},
                 {"ping without line end", tcp_ports(40000, 4222), {{C2S, "PING"}}, EXCLUDED},
             });
  // The length field in bytes 2 and 3 must equal the 8-byte packet; 16 excludes.
  check_rows(mod.m, P_OPENFLOW,
             {
                 {"hello", tcp_ports(40000, 6653), {{C2S, std::string("\x06\x00\x00\x08\x00\x00\x00\x01", 8)}},
                  CLASSIFIED, P_OPENFLOW},
                 {"length mismatch", tcp_ports(40000, 6653), {{C2S, std::string("\x06\x00\x00\x10\x00\x00\x00\x01", 8)}},
                  EXCLUDED},
             });
  // Frame body of 23 bytes. The 4-byte size prefix must equal it; 99 excludes.
  const std::string wireformat = std::string("\x01", 1) + "ActiveMQ" + std::string(14, 'w');
  check_rows(mod.m, P_OPENWIRE,
             {
                 {"wire format info", tcp_ports(40000, 61616),
                  {{C2S, be32s_(static_cast<uint32_t>(wireformat.size())) + wireformat}}, CLASSIFIED, P_OPENWIRE},
                 {"size field off", tcp_ports(40000, 61616), {{C2S, be32s_(99) + wireformat}}, EXCLUDED},
             });
  const std::string raft_le = std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00", 16);
  // After the 16-byte header, four bytes classify and two wait, while three such short packets
  // classify. Changing the first byte to 7 excludes.
  check_rows(mod.m, P_RAFT,
             {
                 {"request vote", tcp_ports(40000, 9000), {{C2S, raft_le + "abcd"}}, CLASSIFIED, P_RAFT},
                 {"segment of a longer message waits", tcp_ports(40000, 9000), {{C2S, raft_le + "ab"}}, WAITING},
                 {"third packet classifies", tcp_ports(40000, 9000), std::vector<Pkt>(3, {C2S, raft_le + "ab"}),
                  CLASSIFIED, P_RAFT},
                 {"type out of range", tcp_ports(40000, 9000), {{C2S, std::string(1, '\x07') + raft_le.substr(1)}},
                  EXCLUDED},
             });
  // RX needs a reply: the call alone waits, a reply whose first eight bytes differ excludes, and
  // type 12 excludes at once.
  check_rows(mod.m, P_RX,
             {
                 {"call then reply", udp_ports(7001, 7000), {{C2S, rx_packet(1, 'a')}, {S2C, rx_packet(1, 'a')}},
                  CLASSIFIED, P_RX},
                 {"call alone waits", udp_ports(7001, 7000), {{C2S, rx_packet(1, 'a')}}, WAITING},
                 {"reply from another connection", udp_ports(7001, 7000),
                  {{C2S, rx_packet(1, 'a')}, {S2C, rx_packet(1, 'b')}}, EXCLUDED},
                 {"packet type 12", udp_ports(7001, 7000), {{C2S, rx_packet(12, 'a')}}, EXCLUDED},
             });
  const std::string soap_post =
      "POST /svc HTTP/1.1\r\nHost: example.org\r\nUser-Agent: t/1\r\nSOAPAction: \"urn:x\"\r\n"
      "Content-Type: text/xml\r\n\r\n";
  const std::string xml = "<?xml version=\"1.0\"?><Envelope/>";
  // A SOAPAction header in a POST names SOAP over HTTP in one packet. A raw XML declaration
  // classifies only on the fourth packet, and four packets with no XML exclude.
  check_rows(mod.m, P_SOAP,
             {
                 {"POST with SOAPAction", tcp_ports(40000, 80), {{C2S, soap_post}}, CLASSIFIED, P_SOAP, P_HTTP},
                 {"XML declaration, fourth packet", tcp_ports(40000, 5555),
                  {{C2S, xml}, {S2C, "ok"}, {C2S, "more"}, {S2C, "ok"}}, CLASSIFIED, P_SOAP},
                 {"no XML", tcp_ports(40000, 5555), {{C2S, "a"}, {S2C, "b"}, {C2S, "c"}, {S2C, "d"}}, EXCLUDED},
             });
  // The CONNECTED frame classifies with its 100-byte extra header line and excludes without it.
  check_rows(mod.m, P_STOMP,
             {
                 {"client connect", tcp_ports(40000, 61613), {{C2S, "STOMP\naccept-version:1.2\nhost:b\n\n"}},
                  CLASSIFIED, P_STOMP},
                 {"server connected", tcp_ports(40000, 61613),
                  {{S2C, "CONNECTED\nversion:1.2\n" + std::string(100, 'h') + "\n\n"}}, CLASSIFIED, P_STOMP},
                 {"short connected", tcp_ports(40000, 61613), {{S2C, "CONNECTED\nversion:1.2\n\n"}}, EXCLUDED},
             });
  // Strict binary over UDP excludes, though compact over UDP classifies. Name-length bytes 0x00
  // 0x00 0x01 0x00 announce 256 bytes where 4 follow. A POST with the compact content type names
  // Thrift over HTTP.
  check_rows(mod.m, P_THRIFT,
             {
                 {"strict binary call over TCP", tcp_ports(40000, 9090), {{C2S, thrift_binary("getUser", 1)}},
                  CLASSIFIED, P_THRIFT},
                 {"strict binary call over UDP", udp_ports(40000, 9090), {{C2S, thrift_binary("getUser", 1)}},
                  EXCLUDED},
                 {"compact over UDP", udp_ports(40000, 9090), {{C2S, thrift_compact("ping", 1)}}, CLASSIFIED,
                  P_THRIFT},
                 {"name longer than the payload", tcp_ports(40000, 9090),
                  {{C2S, std::string("\x80\x01\x00\x01\x00\x00\x01\x00name", 12)}}, EXCLUDED},
                 {"over HTTP", tcp_ports(40000, 80),
                  {{C2S, "POST /t HTTP/1.1\r\nHost: a\r\nUser-Agent: t/1\r\n"
                         "Content-Type: application/vnd.apache.thrift.compact\r\n\r\n"}},
                  CLASSIFIED, P_THRIFT, P_HTTP},
             });
  // Text frame 0x81 with length 2 matches "hi"; length 5 does not.
  check_rows(mod.m, P_WEBSOCKET,
             {
                 {"upgrade request", tcp_ports(40000, 80), {{C2S, std::string(kUpgrade) + "\r\n"}}, CLASSIFIED,
                  P_WEBSOCKET, P_HTTP},
                 {"text frame", tcp_ports(40000, 8765), {{C2S, std::string("\x81\x02hi", 4)}}, CLASSIFIED,
                  P_WEBSOCKET},
                 {"frame length mismatch", tcp_ports(40000, 8765), {{C2S, std::string("\x81\x05hi", 4)}}, EXCLUDED},
             });
  // The 11-byte greeting classifies; the 10-byte variant with a different last byte excludes.
  check_rows(mod.m, P_ZEROMQ,
             {
                 {"greeting", tcp_ports(40000, 5555),
                  {{C2S, std::string("\xff\x00\x00\x00\x00\x00\x00\x00\x01\x7f\x03", 11)}}, CLASSIFIED, P_ZEROMQ},
                 {"other", tcp_ports(40000, 5555), {{C2S, std::string("\xff\x00\x00\x00\x00\x00\x00\x00\x01\x7e", 10)}},
                  EXCLUDED},
             });
}

// Compact type 0 is malformed, and type 3 raises the error-code risk. A name with byte 0x01 is
// stored empty with the invalid-characters risk. An 80-character name is kept as its first 64.
TEST(Messaging, ThriftMethodTypeAndRisks) {
  struct Case {
    const char *name;
    Endpoints e;
    std::string payload;
    const char *method;
    uint8_t type;
    uint32_t risk;
    const char *message;
  } cases[] = {
      {"call", tcp_ports(40000, 9090), thrift_binary("getUser", 1), "getUser", 1, 0, ""},
      {"compact message type 0", udp_ports(40000, 9090), thrift_compact("ping", 0), "ping", 0,
       lumo_dissect::R_MALFORMED_PACKET, "Invalid message type"},
      {"exception", tcp_ports(40000, 9090), thrift_binary("getUser", 3), "getUser", 3,
       lumo_dissect::R_ERROR_CODE_DETECTED, "Apache Thrift Exception"},
      {"unprintable name", tcp_ports(40000, 9090), thrift_binary(std::string("get\x01", 4), 1), "", 1,
       lumo_dissect::R_INVALID_CHARACTERS, "Invalid method name"},
      {"name cut to 64", tcp_ports(40000, 9090), thrift_binary(std::string(80, 'n'), 2),
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 2, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunFlow f(c.e, {{C2S, c.payload}});
    ASSERT_EQ(f->app_protocol, P_THRIFT);
    EXPECT_STREQ(f->protocols.middleware_meta.thrift.method, c.method);
    EXPECT_EQ(f->protocols.middleware_meta.thrift.message_type, c.type);
    // Cases with risk 0 skip the risk checks, so only the name, the type and the JSON are
    // compared.
    if (c.risk) {
      EXPECT_TRUE(f.risk(c.risk));
      EXPECT_EQ(f.risk_message(c.risk), c.message);
    }
    // The JSON must hold the method and message type in exactly this form, even when the stored
    // method is empty.
    EXPECT_NE(f.json().find(std::string("\"thrift\": {\"method\":\"") + c.method + "\",\"message_type\":" +
                            std::to_string(c.type) + "}"),
              std::string::npos)
        << f.json();
  }
}

TEST(Messaging, WebSocketChiselRaisesTheObfuscationRisk) {
  RunFlow f(tcp_ports(40000, 80), {{C2S, std::string(kUpgrade) + "Sec-WebSocket-Protocol: chisel-v3\r\n\r\n"}});
  EXPECT_EQ(f->app_protocol, P_WEBSOCKET);
  EXPECT_EQ(f->master_protocol, P_HTTP);
  EXPECT_TRUE(f.risk(lumo_dissect::R_OBFUSCATED_TRAFFIC));
  EXPECT_EQ(f.risk_message(lumo_dissect::R_OBFUSCATED_TRAFFIC), "Obfuscated SSH-in-HTTP-WebSocket traffic");
  RunFlow plain(tcp_ports(40000, 80), {{C2S, std::string(kUpgrade) + "\r\n"}});
  EXPECT_FALSE(plain.risk(lumo_dissect::R_OBFUSCATED_TRAFFIC));
}
