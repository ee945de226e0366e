// Web-adjacent and small text protocols: AJP, the monitoring agent, FastCGI,
// FIX, the version-control daemon, HL7, HTTP/2, IPP, JSON-RPC and the
// wireless sniffer's server.
#include "middleware.h"
#include "middleware_rows.h"

using namespace lumo_test;
using namespace lumo_mw;
using lumo_dissect::P_HTTP;

namespace {

// The header announces a two-byte body that is never appended, so each row using this helper sends
// only the header block, and its outcome rests on the URL, the port and the Content-Type.
std::string http_post(const char *url, const char *content_type) {
  return std::string("POST ") + url + " HTTP/1.1\r\nHost: example.org\r\nUser-Agent: t/1\r\nContent-Type: " +
         content_type + "\r\nContent-Length: 2\r\n\r\n";
}

// Builds a FastCGI record: version 1, the type, request id 1 in two bytes, the big-endian content
// length, the padding length and a reserved zero byte, then the content and that many zero padding
// bytes. For example, fcgi_record(4, "") is an 8-byte header with content length 0, which is the
// empty PARAMS record that closes the parameter stream.
std::string fcgi_record(uint8_t type, const std::string &content, uint8_t padding = 0) {
  return std::string{1, static_cast<char>(type), 0, 1} + be16s_(static_cast<uint16_t>(content.size())) +
         std::string{static_cast<char>(padding), 0} + content + std::string(padding, '\0');
}

// Each length takes one byte, so names and values must stay below 128 bytes. In FastCGI a length
// byte with the high bit set starts a four-byte length.
std::string fcgi_pair(const std::string &name, const std::string &value) {
  return std::string{static_cast<char>(name.size()), static_cast<char>(value.size())} + name + value;
}

// A type-1 record with an eight-byte body. The risk test's closing check shows that this record
// alone leaves the flow unclassified.
const std::string kBegin = fcgi_record(1, std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));

}  // namespace

// Each check_rows call names the protocol under test and gives rows of a name, endpoints, packets
// in order, the expected outcome and, for CLASSIFIED, the expected protocol plus an optional
// master protocol.
TEST(Web, Table) {
  WebModule mod;
  // A pkt-line length is four hex digits that count themselves. "0032" is 50, the whole payload.
  // "000A" is 4 plus the 6 bytes of "hello\n". "0000" is a flush. "ffff" claims 65535 bytes of a
  // 16-byte payload. In "0008abcd0000..." the second line has length zero. When the length arrives
  // alone it is checked against the next segment: "hello\n" fits, but the 13 bytes of "hello,
  // world\n" do not. Port 9419 is excluded even with a valid line.
  check_rows(mod.m, P_GIT,
             {
                 {"one pkt-line filling the payload", tcp_ports(40000, 9418),
                  {{C2S, std::string("0032git-upload-pack /project.git\0host=example.org\0", 50)}}, CLASSIFIED, P_GIT},
                 {"upper-case hex digits", tcp_ports(40000, 9418), {{C2S, "000Ahello\n"}}, CLASSIFIED, P_GIT},
                 {"flush length", tcp_ports(40000, 9418), {{C2S, "0000"}, {C2S, "0000abcdef"}}, EXCLUDED},
                 {"length past the payload", tcp_ports(40000, 9418), {{C2S, "ffffffffffffffff"}}, EXCLUDED},
                 {"second length zero", tcp_ports(40000, 9418), {{C2S, "0008abcd0000xxxxxxxxxx"}}, EXCLUDED},
                 {"not hex", tcp_ports(40000, 9418), {{C2S, "00x9abcdef"}}, EXCLUDED},
                 {"other port", tcp_ports(40000, 9419), {{C2S, "000ahello\n"}}, EXCLUDED},
                 {"length in a segment of its own, then the body", tcp_ports(40000, 9418),
                  {{C2S, "000a"}, {C2S, "hello\n"}}, CLASSIFIED, P_GIT},
                 {"length alone, then a body of another size", tcp_ports(40000, 9418),
                  {{C2S, "000a"}, {C2S, "hello, world\n"}}, EXCLUDED},
             });
  // The client preface must arrive whole. Settings frames from the server that come before it do
  // not stop classification.
  check_rows(mod.m, P_HTTP2,
             {
                 {"preface", tcp_ports(40000, 8080), {{C2S, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + "\0\0\x12\x04"}},
                  CLASSIFIED, P_HTTP2},
                 {"preface cut", tcp_ports(40000, 8080), {{C2S, "PRI * HTTP/2.0\r\n\r\nSM\r\n"}}, EXCLUDED},
                 {"server settings before the preface", tcp_ports(40000, 8080),
                  {{S2C, std::string("\0\0\x06\x04\0\0\0\0\0\0\x03\0\0\0\x64", 15)},
                   {C2S, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9)}},
                  CLASSIFIED, P_HTTP2},
             });
  // Client packets start with 0x12 0x34 and container replies with "AB", followed by a two-byte
  // length and a type byte. Type 2 classifies and type 3 is excluded.
  check_rows(mod.m, P_AJP,
             {
                 {"forward request", tcp_ports(40000, 8009), {{C2S, std::string("\x12\x34\x00\x10\x02", 5) + "x"}},
                  CLASSIFIED, P_AJP},
                 {"container reply", tcp_ports(40000, 8009), {{S2C, std::string("AB\x00\x05\x04", 5) + "x"}},
                  CLASSIFIED, P_AJP},
                 {"unknown request type", tcp_ports(40000, 8009), {{C2S, std::string("\x12\x34\x00\x10\x03", 5)}},
                  EXCLUDED},
             });
  // A non-matching 200-byte answer leaves the flow waiting, but a short non-matching one excludes
  // it.
  check_rows(mod.m, P_CHECKMK,
             {
                 {"agent answer", tcp_ports(40000, 6556), {{S2C, "<<<check_mk>>>\nVersion: 2.2\n"}}, CLASSIFIED,
                  P_CHECKMK},
                 {"long packets wait", tcp_ports(40000, 6556), {{S2C, std::string(200, 'x')}}, WAITING},
                 {"short other text", tcp_ports(40000, 6556), {{S2C, "hello there\n"}}, EXCLUDED},
             });
  // The begin string after "8=" can be any text as long as it ends with the 0x01 separator. "8=OK
  // then" has no separator and is excluded.
  check_rows(mod.m, P_FIX,
             {
                 {"logon", tcp_ports(40000, 9878), {{C2S, "8=FIX.4.2\x01" "9=65\x01" "35=A\x01"}}, CLASSIFIED, P_FIX},
                 {"other begin string", tcp_ports(40000, 9878), {{C2S, "8=O.1\x01" "9=12\x01"}}, CLASSIFIED, P_FIX},
                 {"other text", tcp_ports(40000, 9878), {{C2S, "8=OK then"}}, EXCLUDED},
             });
  // The start byte and MSH segment take 56 bytes, and 80 filler bytes follow. The 60-byte cut
  // below still holds the whole segment plus four filler bytes, yet that row expects exclusion.
  std::string mllp = "\x0bMSH|^~\\&|SENDER|FAC|RECV|FAC|20240101||ADT^A01|1|P|2.5\r" + std::string(80, 'x');
  // On port 80 the FHIR content type makes the flow HL7 with HTTP as the master protocol.
  check_rows(mod.m, P_HL7,
             {
                 {"MLLP message", tcp_ports(40000, 2575), {{C2S, mllp}}, CLASSIFIED, P_HL7},
                 {"FHIR over HTTP", tcp_ports(40000, 80), {{C2S, http_post("/fhir", "x-application/fhir+json")}},
                  CLASSIFIED, P_HL7, P_HTTP},
                 {"short message", tcp_ports(40000, 2575), {{C2S, mllp.substr(0, 60)}}, EXCLUDED},
             });
  // Both rows carry the IPP content type, but only the /ipp/ path gives IPP. The other path stays
  // plain HTTP.
  check_rows(mod.m, P_IPP,
             {
                 {"print job", tcp_ports(40000, 631), {{C2S, http_post("/ipp/print", "application/ipp")}}, CLASSIFIED,
                  P_IPP, P_HTTP},
                 {"other path", tcp_ports(40000, 631), {{C2S, http_post("/printers/x", "application/ipp")}},
                  CLASSIFIED, P_HTTP},
             });
  // Plain TCP needs the "jsonrpc" member, and a "json" key alone is excluded. The compact spelling
  // with no blank after the colon still classifies.
  check_rows(mod.m, P_JSON_RPC,
             {
                 {"over HTTP", tcp_ports(40000, 80), {{C2S, http_post("/rpc", "application/json-rpc")}}, CLASSIFIED,
                  P_JSON_RPC, P_HTTP},
                 {"plain without the member", tcp_ports(40000, 5555), {{C2S, R"({"json": "2.0", "method": "x", "id": 1})"}}, EXCLUDED},
                 {"plain with the colon after the quote", tcp_ports(40000, 5555),
                  {{C2S, R"({"jsonrpc":"2.0","method":"sum","id":1})"}}, CLASSIFIED, P_JSON_RPC},
             });
  // Only the exact "*KISMET" banner classifies. A one-letter change excludes the flow.
  check_rows(mod.m, P_KISMET,
             {
                 {"banner", tcp_ports(40000, 2501), {{S2C, "*KISMET: 0.0.0 1700000000\n"}}, CLASSIFIED, P_KISMET},
                 {"other banner", tcp_ports(40000, 2501), {{S2C, "*KISMAT: 0\n"}}, EXCLUDED},
             });
}

// The flow carries a BEGIN_REQUEST record, a PARAMS record with four pairs and three padding
// bytes, and then an empty PARAMS record. This means padding must be skipped and the empty record
// must end the dissection.
TEST(Web, FastCgiRequestMetadata) {
  // The 40-character user agent is expected back cut to 31 characters, in the struct and in the
  // JSON alike.
  const std::string params = fcgi_pair("REQUEST_METHOD", "POST") + fcgi_pair("HTTP_HOST", "app.example.org") +
                             fcgi_pair("HTTP_USER_AGENT", std::string(40, 'u')) + fcgi_pair("SCRIPT_URL", "/index.php");
  RunFlow f(tcp_ports(40000, 9000), {{C2S, kBegin}, {C2S, fcgi_record(4, params, 3)}, {C2S, fcgi_record(4, "")}});
  EXPECT_EQ(f->app_protocol, P_FASTCGI);
  EXPECT_STREQ(f->host_name, "app.example.org");
  const auto &meta = f->protocols.middleware_meta.fastcgi;
  // The stored method is compared against the library's own parse of "POST", not a literal enum
  // value.
  EXPECT_EQ(meta.method, lumo_http_method_parse("POST", 4));
  EXPECT_EQ(std::string(meta.user_agent), std::string(31, 'u'));
  EXPECT_STREQ(meta.url, "/index.php");
  EXPECT_EQ(f->extra_dissection, nullptr) << "the empty PARAMS record ends the extra dissection";
  EXPECT_FALSE(f.risk(lumo_dissect::R_MALFORMED_PACKET));
  // The serializer writes the URL's slash as "\/". json() is called a second time only to print
  // the record when the check fails.
  EXPECT_NE(f.json().find("\"fastcgi\": {\"method\":\"POST\",\"user_agent\":\"" + std::string(31, 'u') +
                          "\",\"url\":\"\\/index.php\"}"),
            std::string::npos)
      << f.json();
}

TEST(Web, FastCgiRisks) {
  // risks lists the ids that must all be set. Other risks on the flow are not checked.
  struct Case {
    const char *name;
    std::string params;
    std::vector<uint32_t> risks;
  } cases[] = {
      {"host with a space", fcgi_pair("HTTP_HOST", "bad host.org"),
       {lumo_dissect::R_INVALID_CHARACTERS, lumo_dissect::R_POSSIBLE_EXPLOIT}},
      {"pair running past the record", fcgi_pair("HTTP_HOST", "example.org").substr(0, 12),
       {lumo_dissect::R_MALFORMED_PACKET}},
      {"record too short", std::string("\x01\x00", 2), {lumo_dissect::R_MALFORMED_PACKET}},
  };
  // Each case sends BEGIN_REQUEST and one PARAMS record with no closing empty record. The second
  // case cuts the pair to 12 bytes, which leaves two length bytes, the 9-byte name and one byte of
  // an 11-byte value. The third case's two bytes declare a one-byte name that never follows.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // RunFlow owns its own WebModule, so no state carries between cases.
    RunFlow f(tcp_ports(40000, 9000), {{C2S, kBegin}, {C2S, fcgi_record(4, c.params)}});
    EXPECT_EQ(f->app_protocol, P_FASTCGI);
    for (uint32_t r : c.risks) EXPECT_TRUE(f.risk(r)) << r;
  }
  // With no PARAMS record the dissector has nothing to classify on, so app_protocol stays 0.
  RunFlow wait(tcp_ports(40000, 9000), {{C2S, kBegin}});
  EXPECT_EQ(wait->app_protocol, 0) << "a BEGIN_REQUEST record alone waits";
}
