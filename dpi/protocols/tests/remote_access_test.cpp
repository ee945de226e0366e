// Remote-desktop, remote-shell and proxy dissectors, and the Telnet login
// watch.
#include "rows.h"

using namespace lumo_test;
using namespace lumo_dissect;

namespace {

// A TPKT packet around an X.224 PDU of the given code; rest follows the
// seven X.224 header bytes.
std::string tpkt(uint8_t code, const std::string &rest) {
  // The X.224 length byte counts what follows it: the code, the five fixed bytes and rest, hence 6
  // + rest.size(); for the 8-byte kNegRequest that is 14.
  std::string x224 = std::string(1, static_cast<char>(6 + rest.size())) + static_cast<char>(code) +
                     std::string("\x00\x00\x12\x34\x00", 5) + rest;
  // The TPKT length includes its own 4-byte header: 4 + 15 = 19 for kNegRequest, written
  // big-endian after the two fixed bytes.
  size_t total = 4 + x224.size();
  return std::string("\x03\x00", 2) + static_cast<char>(total >> 8) + static_cast<char>(total & 0xff) + x224;
}

const std::string kNegRequest = hex_bytes("01000800 00000000");
// The cookie line is followed by the same eight-byte trailer as kNegRequest with one byte changed;
// the table expects this request to classify RDP without waiting for a confirm.
const std::string kCookieTls = "Cookie: mstshash=abcdefghi\r\n" + hex_bytes("01000800 03000000");
const std::string kConfirm = hex_bytes("02000800 00000000");

TEST(RemoteAccess, Table) {
  // One module serves every table; check_rows gives each row a fresh flow.
  WebModule mod;
  // request is reused by several RDP rows, so those rows differ only in what follows it.
  const std::string request = tpkt(0xe0, kNegRequest);
  // RDP needs the server's confirm unless the cookie request is sent. A reply of another protocol
  // still ends as RDP, but with risk 55 beside 30. On port 8080 an HTTP answer excludes it. On
  // UDP, either the listed datagram pair or matching first bytes from each side over two rounds
  // classify it.
  check_rows(mod.m, P_RDP,
             {
                 {"connection request waits", tcp_ports(40000, 3389), {{C2S, request}}, WAITING},
                 {"confirm classifies", tcp_ports(40000, 3389), {{C2S, request}, {S2C, tpkt(0xd0, kConfirm)}},
                  CLASSIFIED, P_RDP, 0, "30"},
                 {"TLS requested classifies at once", tcp_ports(40000, 3389), {{C2S, tpkt(0xe0, kCookieTls)}},
                  CLASSIFIED, P_RDP, 0, "30"},
                 {"HTTP answer on another port", tcp_ports(40000, 8080),
                  {{C2S, request}, {S2C, "HTTP/1.1 400 Bad Request\r\n\r\n"}}, EXCLUDED},
                 {"other protocol in reply", tcp_ports(40000, 3389), {{C2S, request}, {S2C, "SSH-2.0-x\r\n"}},
                  CLASSIFIED, P_RDP, 0, "30,55"},
                 {"no request first", tcp_ports(40000, 3389), {{C2S, "hello there, rdp?"}}, EXCLUDED},
                 {"UDP: SYN then its answer", udp_ports(40000, 3389),
                  {{C2S, hex_bytes("ffffffff 000000 01 abcdef 00 0400 0400")},
                   {S2C, hex_bytes("abcdef 00 000000 03 00000000 0400 0400")}},
                  CLASSIFIED, P_RDP, 0, "30"},
                 {"UDP: first bytes repeated by both sides", udp_ports(40000, 3389),
                  {{C2S, "abc1234567"}, {S2C, "xyz1234567"}, {C2S, "abc7654321"}, {S2C, "xyz7654321"}},
                  CLASSIFIED, P_RDP, 0, "30"},
                 {"UDP: a side changes", udp_ports(40000, 3389), {{C2S, "abc1234567"}, {C2S, "abd1234567"}}, EXCLUDED},
             });
  // A greeting answered with an accepted method classifies. A refusal keeps the dissector waiting
  // even when an accepted reply follows. Ten unrecognised packets exclude it.
  check_rows(mod.m, P_SOCKS,
             {
                 {"SOCKS5 greeting accepted", tcp_ports(40000, 1080), {{C2S, hex_bytes("050100")}, {S2C, hex_bytes("0500")}},
                  CLASSIFIED, P_SOCKS},
                 {"SOCKS5 no acceptable method", tcp_ports(40000, 1080),
                  {{C2S, hex_bytes("050100")}, {S2C, hex_bytes("05ff")}, {S2C, hex_bytes("0500")}}, WAITING},
                 {"SOCKS4 connect granted", tcp_ports(40000, 1080),
                  {{C2S, hex_bytes("04010050 7f000001") + "bob" + std::string(1, '\0')},
                   {S2C, hex_bytes("005a0000 00000000")}},
                  CLASSIFIED, P_SOCKS},
                 {"ten packets", tcp_ports(40000, 1080), std::vector<Pkt>(10, {C2S, "zz"}), EXCLUDED},
             });
  // 14 bytes: a zero, ten filler bytes, 0x17 0x24 at offset 11, and one more byte.
  const std::string tv_udp = hex_bytes("00") + std::string(10, 'x') + hex_bytes("1724") + "y";
  // On port 5938 a single matching packet classifies. On port 443 the TCP rows need a fourth
  // matching packet, and three packets, one of them an unmatched reply, leave it waiting.
  check_rows(mod.m, P_TEAMVIEWER,
             {
                 {"TCP on its port", tcp_ports(40000, 5938), {{C2S, hex_bytes("17241000")}}, CLASSIFIED, P_TEAMVIEWER},
                 {"UDP on its port", udp_ports(40000, 5938), {{C2S, tv_udp}}, CLASSIFIED, P_TEAMVIEWER, 0, "30"},
                 {"TCP fourth match", tcp_ports(40000, 443),
                  {{C2S, hex_bytes("17241000")}, {S2C, hex_bytes("11300000")}, {C2S, hex_bytes("17241000")},
                   {S2C, hex_bytes("11300000")}},
                  CLASSIFIED, P_TEAMVIEWER},
                 {"TCP third match waits", tcp_ports(40000, 443),
                  {{C2S, hex_bytes("17241000")}, {S2C, hex_bytes("abcd")}, {C2S, hex_bytes("17241000")}}, WAITING},
             });
  // The banner is twelve bytes ending in a newline; the malformed row replaces its dot with 'x'.
  const std::string banner = "RFB 003.008\n";
  // Each side must send the banner once; a second banner from the client excludes the flow.
  check_rows(mod.m, P_VNC,
             {
                 {"banners from both sides", tcp_ports(40000, 5900), {{S2C, banner}, {C2S, banner}}, CLASSIFIED, P_VNC,
                  0, "30"},
                 {"two client banners", tcp_ports(40000, 5900), {{C2S, banner}, {C2S, banner}}, EXCLUDED},
                 {"malformed banner", tcp_ports(40000, 5900), {{S2C, "RFB 003x008\n"}}, EXCLUDED},
             });
  // From client port 1023, the first packet holds the stderr port as NUL-terminated text, then the
  // next holds exactly three NUL-terminated strings. Only two strings, or bytes after the third,
  // exclude it.
  check_rows(mod.m, P_RSH,
             {
                 {"stderr port then user and command", tcp_ports(1023, 514),
                  {{C2S, std::string("1022\0", 5)}, {C2S, std::string("alice\0bob\0ls -l\0", 16)}}, CLASSIFIED, P_RSH,
                  0, "36"},
                 {"only two strings", tcp_ports(1023, 514),
                  {{C2S, std::string("1022\0", 5)}, {C2S, std::string("alice\0bob\0", 10)}}, EXCLUDED},
                 {"bytes after the command", tcp_ports(1023, 514),
                  {{C2S, std::string("1022\0", 5)}, {C2S, std::string("alice\0bob\0ls\0x", 14)}}, EXCLUDED},
             });
  // The server's reply classifies only after the client's hello; the same reply alone excludes the
  // flow.
  check_rows(mod.m, P_RADMIN,
             {
                 {"hello and reply", tcp_ports(40000, 4899),
                  {{C2S, hex_bytes("01000000 01000000 0808")},
                   {S2C, hex_bytes("01000000 250000 02120802 0000 0a") + std::string(32, '\0')}},
                  CLASSIFIED, P_RADMIN, 0, "30"},
                 {"reply without hello", tcp_ports(40000, 4899),
                  {{S2C, hex_bytes("01000000 250000 02120802 0000 0a") + std::string(32, '\0')}}, EXCLUDED},
             });
  // A server banner alone classifies over TCP, and a single datagram does so over UDP.
  check_rows(mod.m, P_NOMACHINE,
             {
                 {"server banner", tcp_ports(40000, 4000), {{S2C, "NXSH-1.5.0\n"}}, CLASSIFIED, P_NOMACHINE, 0, "30"},
                 {"UDP", udp_ports(40000, 4000), {{C2S, hex_bytes("0000 0100 0c00 0000 0000 aabb")}}, CLASSIFIED,
                  P_NOMACHINE, 0, "30"},
             });
  // The datagram must be exactly 66 bytes, 0xa4 plus 65; a 65-byte datagram is excluded.
  check_rows(mod.m, P_VMWARE,
             {
                 {"console datagram", udp_ports(40000, 902), {{C2S, hex_bytes("a4") + std::string(65, 'v')}}, CLASSIFIED,
                  P_VMWARE},
                 {"wrong length", udp_ports(40000, 902), {{C2S, hex_bytes("a4") + std::string(64, 'v')}}, EXCLUDED},
             });
  // Both the UDP query on port 177 and an X11 setup on TCP port 6001 must end as P_XDMCP; changing
  // one length byte of the query excludes it.
  check_rows(mod.m, P_XDMCP,
             {
                 {"query", udp_ports(40000, 177), {{C2S, hex_bytes("00010002 0001 00")}}, CLASSIFIED, P_XDMCP},
                 {"X11 setup", tcp_ports(40000, 6001),
                  {{C2S, hex_bytes("6c00 0b00 0000 1200 1000 0000") + std::string(36, 'k')}}, CLASSIFIED, P_XDMCP},
                 {"query with a bad length", udp_ports(40000, 177), {{C2S, hex_bytes("00010002 0002 00")}}, EXCLUDED},
             });
}

// After the cookie request, RDP leaves extra dissection set with a budget of 5, so the packets
// after the request can still be dissected.
TEST(RemoteAccess, RdpHandsTlsRecordsToTheTlsDissector) {
  WebModule mod;
  Flow flow;
  run_flow(mod.m, flow, tcp_ports(40000, 3389), {{C2S, tpkt(0xe0, kCookieTls)}});
  ASSERT_EQ(flow.f->app_protocol, P_RDP);
  ASSERT_NE(flow.f->extra_dissection, nullptr);
  EXPECT_EQ(flow.f->extra_dissection_budget, 5);
}

TEST(RemoteAccess, RshKeepsUsersAndCommand) {
  WebModule mod;
  Flow flow;
  run_flow(mod.m, flow, tcp_ports(1023, 514),
           {{C2S, std::string("1022\0", 5)}, {C2S, std::string("alice\0bob\0cat /etc/hostname\0", 28)}});
  // The client user, the server user and the command are taken in that order from the
  // NUL-separated strings; the risk text names the server user and the command.
  EXPECT_STREQ(flow.f->p2p_remote.rsh_client_username, "alice");
  EXPECT_STREQ(flow.f->p2p_remote.rsh_server_username, "bob");
  EXPECT_STREQ(flow.f->p2p_remote.rsh_command, "cat /etc/hostname");
  EXPECT_NE(risk_text(flow.f).find("User 'bob' executing 'cat /etc/hostname'"), std::string::npos);
}

// Telnet: the server's option negotiation classifies; the user name typed
// after the prompt is kept, the password only counted.
std::vector<Pkt> login(const std::vector<std::string> &user_keys) {
  // The server's negotiation, the client's answer, then the login prompt; the user keys follow,
  // then the server's line end and the password prompt.
  std::vector<Pkt> p = {{S2C, hex_bytes("fffd18 fffd20 fffd23 fffd27")}, {C2S, hex_bytes("fffc18 fffc20")},
                        {S2C, "login: "}};
  for (const std::string &k : user_keys) p.push_back({C2S, k});
  p.push_back({S2C, "\r\n"});
  p.push_back({S2C, "Password: "});
  // Three password characters and a line end: the watch must report a password length of 3 and
  // store no password text.
  for (const char *k : {"s", "e", "c", "\r\n"}) p.push_back({C2S, k});
  return p;
}

TEST(Telnet, LoginWatch) {
  WebModule mod;
  struct Case {
    const char *name;
    Endpoints e;
    std::vector<std::string> keys;
    const char *user;
  } cases[] = {
      {"keystrokes", tcp_ports(40000, 23), {"r", "o", "o", "t", "\r\n"}, "root"},
      // The client's port below the server's: sides come from the flow.
      {"client on the lower port", tcp_ports(100, 2323), {"r", "o", "o", "t", "\r\n"}, "root"},
      {"line at once", tcp_ports(40000, 23), {"root\r\n", "\r\n"}, "root"},
      {"control bytes", tcp_ports(40000, 23), {std::string("a\x01", 2), "b", "\r\n"}, "a?b"},
      // One packet longer than the field: cut at 31 characters.
      {"long name", tcp_ports(40000, 23), {std::string(200, 'u'), "\r\n"}, "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu"},
  };
  // Every case expects Telnet with the name stored, flag bits 0x1 and 0x4 set, a three-character
  // password, the risk text naming the user, and extra dissection finished.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow;
    run_flow(mod.m, flow, c.e, login(c.keys));
    ASSERT_EQ(flow.f->app_protocol, P_TELNET);
    EXPECT_STREQ(flow.f->p2p_remote.telnet_username, c.user);
    EXPECT_EQ(flow.f->p2p_remote.telnet_flags & 0x5, 0x5);
    EXPECT_EQ(flow.f->p2p_remote.telnet_password_length, 3);
    EXPECT_NE(risk_text(flow.f).find("Found Telnet username (" + std::string(c.user) + ")"), std::string::npos);
    EXPECT_EQ(flow.f->extra_dissection, nullptr);
  }

  // A server negotiation whose second command differs from the well-formed ones above excludes
  // Telnet.
  Flow bad;
  run_flow(mod.m, bad, tcp_ports(40000, 23), {{S2C, hex_bytes("fffd18 ff0118")}});
  EXPECT_TRUE(is_excluded(mod.m, bad.f, P_TELNET));
}

}  // namespace
