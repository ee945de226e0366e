// NAT-PMP, NetBIOS, NFS, PFCP, RADIUS, TFTP and Whois-DAS: one table of flows
// with the pair each must give (or none) and what it must store.
#include <arpa/inet.h>

#include <functional>

#include "flow_runner.h"
#include "naming.h"

using namespace lumo_test;

namespace {

// Big-endian writers. z appends the terminating zero byte that names and TFTP strings need.
std::string u16s(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string u32s(uint32_t v) { return u16s(static_cast<uint16_t>(v >> 16)) + u16s(static_cast<uint16_t>(v)); }
std::string z(const std::string &s) { return s + std::string(1, '\0'); }

// First-level encoding: 15 characters padded with blanks, then the suffix.
std::string nb_name(const std::string &name, char suffix = 0) {
  // Each byte is split into two nibbles, each added to 'A'. For example, 'S' (0x53) becomes "FD"
  // and a blank becomes "CA". The leading blank (32) is the length byte of the 32 encoded
  // characters, and z adds the closing zero, for 34 bytes in all. Names longer than 15 characters
  // would underflow the padding count.
  std::string plain = name + std::string(15 - name.size(), ' ') + std::string(1, suffix), out(1, ' ');
  for (unsigned char c : plain) {
    out += static_cast<char>('A' + (c >> 4));
    out += static_cast<char>('A' + (c & 15));
  }
  return z(out);
}

// The header carries one question and zero answer, authority and additional counts, followed by
// the encoded name and type 0x20, class 1. The second row puts an answer count of 1 at bytes 6–7
// and is then not classified.
const std::string kNbnsQuery = u16s(0x8a01) + u16s(0x0110) + u16s(1) + u16s(0) + u16s(0) + u16s(0) +
                               nb_name("SOMEHOST") + u16s(0x20) + u16s(1);

// A datagram to port 138 from 10.1.0.1 of total length len.
std::string nb_datagram(size_t len, uint32_t source = 0x0a010001) {
  // A 14-byte header carries type 0x11, flags 2, id 7, the source address, source port 138, the
  // length after the header and offset 0. Names follow only when len is at least 14 + 68, and 0x42
  // fills the rest. The 20-byte datagram gives protocol 10 but no name, while the 200-byte one
  // gives 16 over 10 with the name "sender".
  std::string out = std::string("\x11\x02", 2) + u16s(7) + u32s(source) + u16s(138) +
                    u16s(static_cast<uint16_t>(len - 14)) + u16s(0);
  if (len >= 14 + 34 * 2) out += nb_name("SENDER") + nb_name("GROUP", 0x1d);
  return out + std::string(len - out.size(), '\x42');
}

// An ONC RPC call: xid, message type 0, RPC version 2, program, version, procedure 0 and 16 zero
// bytes of credentials and verifier, 40 bytes in all. This is why the TCP record mark 0x80000028
// fits and 0x80000029 is excluded.
std::string rpc_call(uint32_t program, uint32_t version = 3) {
  return u32s(0x1234) + u32s(0) + u32s(2) + u32s(program) + u32s(version) + u32s(0) + std::string(16, '\0');
}

// Options come already zero-terminated. Mode and option names match without regard to case, so
// "OCTET" passes, and "blksize" then "BLKSIZE" counts as a repeat and excludes.
std::string tftp_request(uint16_t op, const std::string &file, const std::string &mode, const std::string &options = "") {
  return u16s(op) + z(file) + z(mode) + options;
}

// The length field is set to exactly the body size, so one appended byte makes it disagree. Type
// 50 classifies and type 58 does not.
std::string pfcp(uint8_t flags, uint8_t type, size_t body) {
  return std::string{static_cast<char>(flags), static_cast<char>(type)} + u16s(static_cast<uint16_t>(body)) +
         std::string(body, '\x01');
}

// Identifier 7 is followed by a length field equal to len, so len must be at least 4. 19 bytes,
// one below RADIUS's 20-byte minimum, is excluded.
std::string radius(uint8_t code, size_t len) {
  return std::string{static_cast<char>(code), 7} + u16s(static_cast<uint16_t>(len)) + std::string(len - 4, '\x05');
}

// app and master are raw protocol ids, and 0 means no protocol. malformed is compared with risk id
// 17, and check, when set, runs after the common checks.
struct Row {
  const char *name;
  Endpoints ends;
  std::vector<Pkt> packets;
  uint16_t app, master;
  bool malformed;  // the one risk these dissectors raise
  std::function<void(const lumo_flow_struct *)> check;
};

// NetBIOS rows pass 137 or 138 as the client port so that both ends use the service port.
Endpoints udp_to(uint16_t port, uint16_t client = 40000) { return Endpoints{17, client, port, false}; }
Endpoints tcp_to(uint16_t port) { return Endpoints{6, 40000, port, false}; }

TEST(NamingServices, Table) {
  // Full 512-byte blocks. A four-packet data/ack exchange classifies, but three packets do not.
  const std::string data512(512, 'd');
  const std::vector<Row> rows = {
      // NetBIOS
      {"name query broadcast", udp_to(137, 137), {{C2S, kNbnsQuery}}, 10, 0, false,
       [](const lumo_flow_struct *f) { EXPECT_STREQ(f->host_name, "somehost"); }},
      {"name query with counts of a reply", udp_to(137, 137),
       {{C2S, kNbnsQuery.substr(0, 6) + u16s(1) + kNbnsQuery.substr(8)}}, 0, 0, false, nullptr},
      {"short datagram keeps no name", udp_to(138, 138), {{C2S, nb_datagram(20)}}, 10, 0, false,
       [](const lumo_flow_struct *f) { EXPECT_EQ(f->host_name, nullptr); }},
      {"datagram of 200 bytes", udp_to(138, 138), {{C2S, nb_datagram(200)}}, 16, 10, false,
       [](const lumo_flow_struct *f) { EXPECT_STREQ(f->host_name, "sender"); }},
      {"datagram from another address", udp_to(138, 138), {{C2S, nb_datagram(60, 0x0a010002)}}, 0, 0, false, nullptr},
      {"session request", tcp_to(139),
       {{C2S, std::string("\x81\x00\x00\x44", 4) + nb_name("SERVER", 0x20) + nb_name("CLIENT")}}, 10, 0, false, nullptr},
      // NFS
      {"NFS call over TCP", tcp_to(2049), {{C2S, u32s(0x80000028) + rpc_call(100003)}}, 11, 0, false, nullptr},
      {"mount call over UDP", udp_to(2049), {{C2S, rpc_call(100005)}}, 11, 0, false, nullptr},
      {"bad record mark", tcp_to(2049), {{C2S, u32s(0x80000029) + rpc_call(100003)}}, 0, 0, false, nullptr},
      {"other program", udp_to(2049), {{C2S, rpc_call(100001)}}, 0, 0, false, nullptr},
      {"program version 5", udp_to(2049), {{C2S, rpc_call(100003, 5)}}, 0, 0, false, nullptr},
      // PFCP
      {"session message", udp_to(8805), {{C2S, pfcp(0x21, 50, 20)}}, 405, 0, false, nullptr},
      {"length that disagrees", udp_to(8805), {{C2S, pfcp(0x21, 50, 20) + "x"}}, 0, 0, false, nullptr},
      {"message type 58", udp_to(8805), {{C2S, pfcp(0x21, 58, 20)}}, 0, 0, false, nullptr},
      // RADIUS
      {"access request", udp_to(1812), {{C2S, radius(1, 44)}}, 146, 0, false, nullptr},
      {"code 14", udp_to(1812), {{C2S, radius(14, 44)}}, 0, 0, false, nullptr},
      // Code 4: with code 1 and its length field the packet also reads as SLPv1.
      {"19 bytes", udp_to(1813), {{C2S, radius(4, 19)}}, 0, 0, false, nullptr},
      // TFTP
      {"read request", udp_to(69), {{C2S, tftp_request(1, "boot.img", "octet")}}, 96, 0, false,
       [](const lumo_flow_struct *f) { EXPECT_STREQ(f->protocols.tftp.filename, "boot.img"); }},
      {"blksize once", udp_to(69), {{C2S, tftp_request(1, "boot.img", "OCTET", z("blksize") + z("1024"))}}, 96, 0,
       false, [](const lumo_flow_struct *f) { EXPECT_STREQ(f->protocols.tftp.filename, "boot.img"); }},
      {"blksize twice", udp_to(69),
       {{C2S, tftp_request(1, "boot.img", "octet", z("blksize") + z("1024") + z("BLKSIZE") + z("512"))}}, 0, 0, false,
       nullptr},
      {"options of a common client", udp_to(69),
       {{C2S, tftp_request(1, "boot.img", "octet", z("tsize") + z("0") + z("blksize") + z("512") + z("timeout") + z("6"))}},
       96, 0, false, nullptr},
      {"unknown option", udp_to(69), {{C2S, tftp_request(1, "boot.img", "octet", z("color") + z("red"))}}, 0, 0, false,
       nullptr},
      {"unknown mode", udp_to(69), {{C2S, tftp_request(2, "up.bin", "binary")}}, 0, 0, false, nullptr},
      {"option without value", udp_to(69), {{C2S, tftp_request(1, "a", "netascii", z("tsize"))}}, 0, 0, false, nullptr},
      {"file name kept to 127 characters", udp_to(69), {{C2S, tftp_request(1, std::string(300, 'f'), "mail")}}, 96,
       0, false, [](const lumo_flow_struct *f) { EXPECT_EQ(strlen(f->protocols.tftp.filename), 127u); }},
      {"transfer of four packets", udp_to(50001),
       {{S2C, u16s(3) + u16s(1) + data512}, {C2S, u16s(4) + u16s(1)}, {S2C, u16s(3) + u16s(2) + data512},
        {C2S, u16s(4) + u16s(2)}},
       96, 0, false, nullptr},
      {"transfer of three packets", udp_to(50001),
       {{S2C, u16s(3) + u16s(1) + data512}, {C2S, u16s(4) + u16s(1)}, {S2C, u16s(3) + u16s(2) + data512}}, 0, 0, false,
       nullptr},
      {"error code 8", udp_to(50001), {{S2C, u16s(5) + u16s(8) + z("x")}}, 0, 0, false, nullptr},
      // Whois-DAS
      {"query for a name", tcp_to(4343), {{C2S, "example.test\r\n"}}, 170, 0, false,
       [](const lumo_flow_struct *f) { EXPECT_STREQ(f->host_name, "example.test"); }},
      {"query that is no name", tcp_to(43), {{C2S, "not a host\r\n"}}, 0, 0, false, nullptr},
      // NAT-PMP
      {"address request and response", udp_to(5351),
       {{C2S, u16s(0)}, {S2C, u16s(0x0080) + u16s(0) + u32s(77) + u32s(0xc6336401)}}, 312, 0, false,
       [](const lumo_flow_struct *f) {
         // The address is stored in network byte order, hence the htonl on the expected value.
         EXPECT_EQ(f->protocols.natpmp.external_address, htonl(0xc6336401));
         EXPECT_EQ(f->protocols.natpmp.result, 0);
       }},
      {"mapping request for port 0", udp_to(5351), {{C2S, u16s(0x0001) + u16s(0) + u16s(0) + u16s(8080) + u32s(60)}},
       312, 0, true, [](const lumo_flow_struct *f) {
         // A mapping request with internal port 0 raises the malformed risk with this exact text.
         EXPECT_EQ(risk_text(f), "Request Port Mapping: Internal port must not 0");
       }},
      {"mapping response with an error and an address", udp_to(5351),
       {{C2S, u16s(0)}, {S2C, u16s(0x0080) + u16s(3) + u32s(77) + u32s(0xc6336401)}}, 312, 0, true, nullptr},
      {"opcode 3", udp_to(5351), {{C2S, u16s(3)}}, 0, 0, false, nullptr},
  };
  // A new module and flow per row keeps any cache or flow state from leaking between rows.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    WebModule mod;
    Flow flow;
    run_flow(mod.m, flow, r.ends, r.packets);
    EXPECT_EQ(flow.f->app_protocol, r.app);
    EXPECT_EQ(flow.f->master_protocol, r.master);
    // Confidence is only checked when a protocol is expected.
    if (r.app) {
      EXPECT_EQ(flow.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_DPI));
    }
    // Other risks here come from the engine's flow checks (one-way flows,
    // the runner's bare SYN, SMBv1), not from these dissectors.
    EXPECT_EQ(lumo_flow_risk_is_set(flow.f, 17) != 0, r.malformed);
    // Row-specific checks run last, after the protocol and risk checks common to all rows.
    if (r.check) r.check(flow.f);
  }
}

}  // namespace
