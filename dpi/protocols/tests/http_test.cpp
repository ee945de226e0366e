// HTTP dissector: one table of flows, each checked for its pair, confidence,
// risks and the metadata it must leave.
#include <functional>

#include "dissector.h"
#include "flow_runner.h"

using namespace lumo_test;

namespace {

std::string req(const std::string &first, const std::string &headers = "Host: example.test\r\nUser-Agent: curl/8.0\r\n") {
  return first + "\r\n" + headers + "\r\n";
}
std::string resp(const std::string &status, const std::string &headers = "", const std::string &body = "") {
  return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n" + body;
}

struct Row {
  const char *name;
  std::vector<Pkt> packets;
  uint16_t app, master;     // expected pair; app 0 with excluded = not HTTP
  std::string risks;        // every risk the flow must carry ("" none)
  std::function<void(const lumo_flow_struct *)> check;
};

const std::string kAuth = "Authorization: Basic YWxpY2U6czNjcmV0";  // alice:s3cret

const std::string kRequest = req("GET / HTTP/1.1", kAuth + "\r\n");
const auto kRequestLength = static_cast<uint32_t>(kRequest.size());
// kRequest with another token of the same length.
std::string again(const char *token) {
  return req("GET / HTTP/1.1", "Authorization: Basic " + std::string(token) + "\r\n");
}

// The user the flow must hold, none for nullptr.
std::function<void(const lumo_flow_struct *)> user(const char *name) {
  return [name](const lumo_flow_struct *f) {
    if (name)
      EXPECT_STREQ(f->http.username, name);
    else
      EXPECT_EQ(f->http.username, nullptr);
  };
}

const std::string kWinUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

TEST(Http, Table) {
  const std::vector<Row> rows = {
      {"request and response",
       {{C2S, req("GET /index.html HTTP/1.1", "Host: example.test\r\nUser-Agent: " + kWinUA + "\r\n")},
        {S2C, resp("200 OK", "Server: SimpleHTTP/0.6\r\nContent-Type: text/html\r\n", "<html>")}},
       7, 0, "",
       [](const lumo_flow_struct *f) {
         EXPECT_STREQ(f->http.url, "example.test/index.html");
         EXPECT_STREQ(f->http.detected_os, "Windows 10");
         EXPECT_EQ(f->http.response_status_code, 200);
         EXPECT_EQ(f->http.method, 2u);
         EXPECT_EQ(f->http.request_version, 1);
         EXPECT_STREQ(f->http.server, "SimpleHTTP/0.6");
         EXPECT_STREQ(f->http.content_type, "text/html");
         EXPECT_STREQ(f->host_name, "example.test");
       }},
      {"method alone is no request", {{C2S, "GET "}}, 0, 0, "", nullptr},
      {"rtsp url is no request", {{C2S, "GET rtsp://x"}}, 0, 0, "", nullptr},
      {"connect", {{C2S, req("CONNECT tunnel.test:443 HTTP/1.1", "Host: tunnel.test:443\r\nUser-Agent: curl\r\n")}},
       130, 0, "", [](const lumo_flow_struct *f) { EXPECT_STREQ(f->http.url, "tunnel.test:443"); }},
      {"proxy", {{C2S, req("GET http://a/b HTTP/1.0", "Host: a\r\nUser-Agent: curl\r\n")}}, 131, 0, "",
       [](const lumo_flow_struct *f) {
         EXPECT_STREQ(f->http.url, "http://a/b");
         EXPECT_EQ(f->http.request_version, 0);
       }},
      {"response first", {{S2C, resp("200 OK", "Content-Type: text/plain\r\n", "hello")}}, 7, 0, "11", nullptr},
      {"agent of letters, 23% upper", {{C2S, req("GET / HTTP/1.1", "Host: h\r\nUser-Agent: ABCdefghijklm\r\n")}}, 7, 0,
       "11", nullptr},
      {"agent of letters, 15% upper", {{C2S, req("GET / HTTP/1.1", "Host: h\r\nUser-Agent: ABcdefghijklm\r\n")}}, 7, 0,
       "", nullptr},
      {"agent of 300 bytes",
       {{C2S, req("GET / HTTP/1.1", "Host: h\r\nUser-Agent: " + std::string(300, 'a') + "\r\n")}}, 7, 0, "11",
       [](const lumo_flow_struct *f) { EXPECT_NE(risk_text(f).find("Suspicious Log4J"), std::string::npos); }},
      {"obsolete apache", {{C2S, req("GET / HTTP/1.1")}, {S2C, resp("200 OK", "Server: Apache/2.3.99\r\n")}}, 7, 0,
       "47", nullptr},
      {"current apache", {{C2S, req("GET / HTTP/1.1")}, {S2C, resp("200 OK", "Server: Apache/2.4.0\r\n")}}, 7, 0, "",
       nullptr},
      {"obsolete nginx", {{C2S, req("GET / HTTP/1.1")}, {S2C, resp("200 OK", "Server: nginx/1.21.6\r\n")}}, 7, 0,
       "47", nullptr},
      {"current nginx", {{C2S, req("GET / HTTP/1.1")}, {S2C, resp("200 OK", "Server: nginx/1.22.0\r\n")}}, 7, 0, "",
       nullptr},
      {"quoted attachment",
       {{C2S, req("GET /f HTTP/1.1")},
        {S2C, resp("200 OK", "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"setup.exe\"\r\n")}},
       7, 0, "4", [](const lumo_flow_struct *f) {
         EXPECT_STREQ(f->http.filename, "setup.exe");
         EXPECT_NE(risk_text(f).find("Found file extn exe"), std::string::npos);
       }},
      {"bare attachment",
       {{C2S, req("GET /f HTTP/1.1")},
        {S2C, resp("200 OK", "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=setup.exe\r\n")}},
       7, 0, "4", [](const lumo_flow_struct *f) { EXPECT_STREQ(f->http.filename, "setup.exe"); }},
      // An empty quoted name and a lone quote: nothing read before or after the value.
      {"empty quoted attachment",
       {{C2S, req("GET /f HTTP/1.1")},
        {S2C, resp("200 OK", "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"\"\r\n")}},
       7, 0, "", [](const lumo_flow_struct *f) { EXPECT_EQ(f->http.filename, nullptr); }},
      {"lone quote attachment",
       {{C2S, req("GET /f HTTP/1.1")},
        {S2C, resp("200 OK", "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"\r\n")}},
       7, 0, "", [](const lumo_flow_struct *f) { EXPECT_STREQ(f->http.filename, "\""); }},
      {"wordpress upload probe",
       {{C2S, req("GET /wp-content/uploads/x.php HTTP/1.1")}, {S2C, resp("404 Not Found")}}, 7, 0, "40,43", nullptr},
      {"octet stream",
       {{C2S, req("GET /f HTTP/1.1")}, {S2C, resp("200 OK", "Content-Type: application/octet-stream\r\n")}}, 7, 0,
       "54", [](const lumo_flow_struct *f) {
         EXPECT_EQ(f->category, 7u);
         EXPECT_NE(risk_text(f).find("Found binary mime octet-stream"), std::string::npos);
       }},
      {"windows executable mime",
       {{C2S, req("GET /f HTTP/1.1")}, {S2C, resp("200 OK", "Content-Type: application/x-msdownload\r\n")}}, 7, 0,
       "4", [](const lumo_flow_struct *f) {
         EXPECT_NE(risk_text(f).find("Found mime exe x-msdownload"), std::string::npos);
       }},
      {"mpeg skips the attachment",
       {{C2S, req("GET /f HTTP/1.1")},
        {S2C, resp("200 OK", "Content-Type: application/mpeg\r\nContent-Disposition: attachment; filename=a.exe\r\n")}},
       7, 0, "", [](const lumo_flow_struct *f) {
         EXPECT_EQ(f->category, 17u);
         EXPECT_EQ(f->http.filename, nullptr);
       }},
      {"basic credentials",
       {{C2S, req("GET / HTTP/1.1", "Host: h\r\nUser-Agent: curl\r\nAuthorization: Basic YWxpY2U6czNjcmV0\r\n")}}, 7, 0,
       "36", [](const lumo_flow_struct *f) {
         EXPECT_STREQ(f->http.username, "alice");
         EXPECT_EQ(f->http.password, nullptr);  // the password knob is off by default
       }},
      {"digest credentials are not decoded",
       {{C2S, req("GET / HTTP/1.1", "Host: h\r\nUser-Agent: curl\r\nAuthorization: Digest YWxpY2U6czNjcmV0\r\n")}}, 7, 0,
       "36", [](const lumo_flow_struct *f) { EXPECT_EQ(f->http.username, nullptr); }},
      {"basic elsewhere in the value",
       {{C2S, req("GET / HTTP/1.1", "Host: h\r\nUser-Agent: curl\r\nAuthorization: Bearer xBasic YWxpY2U6czNjcmV0\r\n")}},
       7, 0, "", [](const lumo_flow_struct *f) { EXPECT_EQ(f->http.username, nullptr); }},
      {"numeric host", {{C2S, req("GET / HTTP/1.1", "Host: 10.99.0.3\r\nUser-Agent: curl\r\n")}}, 7, 0, "12", nullptr},
      // The Authorization line is read whole wherever segments cut the
      // request, never a piece of it, and a copy sent again changes nothing.
      {"basic credentials beginning a segment",
       {{C2S, "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: curl\r\n"}, {C2S, kAuth + "\r\n"}}, 7, 0, "36", user("alice")},
      {"basic credentials cut by the segmentation",
       {{C2S, "GET / HTTP/1.1\r\nHost: h\r\n" + kAuth.substr(0, 28)}, {C2S, kAuth.substr(28) + "\r\n"}}, 7, 0, "36",
       user("alice")},
      {"a method the segmentation cut",
       {{C2S, "GE"}, {C2S, "T /a HTTP/1.1\r\nHost: h\r\n" + kAuth + "\r\n\r\n"}}, 7, 0, "36",
       [](const lumo_flow_struct *f) {
         EXPECT_STREQ(f->http.url, "h/a");
         EXPECT_STREQ(f->http.username, "alice");
       }},
      {"basic credentials after bytes lost", {{C2S, "GET / HTTP/1.1\r\nHost: h\r\n"}, {C2S, kAuth + "\r\n", 5}}, 7, 0,
       "", user(nullptr)},
      {"basic credentials the capture cut",
       {{C2S, "GET / HTTP/1.1\r\nHost: h\r\n"}, {C2S, kAuth + "\r\n", 0, 0, static_cast<uint32_t>(kAuth.size()) - 1}},
       7, 0, "", user(nullptr)},
      {"a request again after its acknowledgement, another user in it",
       {{C2S, kRequest}, {S2C, ""}, {C2S, again("bWFsbG86czNjcmV0"), 0, kRequestLength}},
       7, 0, "36", user("alice")},
      {"a request again after its acknowledgement, another user in it, new bytes after it",
       {{C2S, kRequest}, {S2C, ""}, {C2S, again("bWFsbG86czNjcmV0") + "X", 0, kRequestLength}}, 7, 0, "36",
       user("alice")},
      {"a request again after its acknowledgement, one byte changed",
       {{C2S, kRequest}, {S2C, ""}, {C2S, again("YwxpY2U6czNjcmV0"), 0, kRequestLength}},
       7, 0, "36", user("alice")},
      {"a second request before the answer replaces the first",
       {{C2S, req("GET /a HTTP/1.1")}, {C2S, req("GET /b HTTP/1.1")}}, 7, 0, "",
       [](const lumo_flow_struct *f) { EXPECT_STREQ(f->http.url, "example.test/b"); }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    WebModule mod;
    Flow flow;
    run_flow(mod.m, flow, Endpoints{}, r.packets);
    if (r.app) {
      EXPECT_EQ(flow.f->app_protocol, r.app);
      EXPECT_EQ(flow.f->master_protocol, r.master);
      EXPECT_EQ(flow.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_DPI));
    } else {
      EXPECT_NE(flow.f->app_protocol, 7);
      EXPECT_NE(flow.f->app_protocol, 130);
      EXPECT_NE(flow.f->app_protocol, 131);
    }
    std::string risks = risks_of(flow.f);
    for (size_t at = 0; !r.risks.empty() && at != std::string::npos;) {
      size_t comma = r.risks.find(',', at);
      std::string id = r.risks.substr(at, comma == std::string::npos ? comma : comma - at);
      EXPECT_NE(("," + risks + ",").find("," + id + ","), std::string::npos) << "risk " << id << " in " << risks;
      at = comma == std::string::npos ? comma : comma + 1;
    }
    if (r.check) r.check(flow.f);
  }
}

// Risk messages joined from pieces read as the formatted print made them:
// a null piece, a NUL inside a counted piece, a cut at the size.
TEST(Http, JoinedRiskTextsReadAsPrintf) {
  WebModule mod;
  const char held[] = {'a', 'b', '\0', 'c'};
  const lumo_dissect::PayloadView view(reinterpret_cast<const uint8_t *>(held), sizeof(held));
  struct Case {
    std::function<void(lumo_flow_struct *)> joined;
    std::string want;
  };
  char want[64];
  const std::vector<Case> cases = {
      {
       [&](lumo_flow_struct *f) {
         lumo_dissect::set_risk_info_joined(mod.m, f, lumo_dissect::R_ERROR_CODE_DETECTED, 32,
                                            {"UA ", lumo_dissect::text_piece(static_cast<const char *>(nullptr))});
       },
       "UA (null)"},
      {
       [&](lumo_flow_struct *f) {
         lumo_dissect::set_risk_info_joined(mod.m, f, lumo_dissect::R_ERROR_CODE_DETECTED, 64,
                                            {"[", lumo_dissect::text_piece(view), "]"});
       },
       (snprintf(want, sizeof(want), "[%.*s]", 4, held), want)},
      {
       [&](lumo_flow_struct *f) {
         lumo_dissect::set_risk_info_joined(mod.m, f, lumo_dissect::R_ERROR_CODE_DETECTED, 12,
                                            {"Expected ", "10.0.0.1", ", found ", "x"});
       },
       "Expected 10"},
  };
  for (const Case &c : cases) {
    Flow flow;
    c.joined(flow.f);
    char text[128];
    const char *got = lumo_flow_risk_infos_text(flow.f, text, sizeof(text), 0);
    EXPECT_EQ(std::string(got ? got : ""), c.want);
  }
}

TEST(Http, PasswordOnlyWithItsKnob) {
  WebModule mod({{"http", "metadata.req.password", "enable"}});
  Flow flow;
  run_flow(mod.m, flow, Endpoints{},
           {{C2S, req("GET / HTTP/1.1", "Host: h\r\nUser-Agent: curl\r\nAuthorization: Basic YWxpY2U6czNjcmV0\r\n")}});
  EXPECT_STREQ(flow.f->http.username, "alice");
  EXPECT_STREQ(flow.f->http.password, "s3cret");
}

TEST(Http, MethodNamesAndParse) {
  struct {
    const char *text;
    uint32_t code;
  } parse[] = {{"COPY", 15},        {"CONNECT", 9},      {"GET", 2},       {"PROPFIND", 18}, {"PROPPATCH", 19},
               {"PRX", 0},          {"RPC_IN_DATA", 11}, {"RPC_OUT", 0},   {"MOVE", 14},     {"MKCOL", 13},
               {"GE", 0},           {"XYZ", 0}};
  for (auto &p : parse)
    EXPECT_EQ(lumo_http_method_parse(p.text, static_cast<uint16_t>(strlen(p.text))), p.code) << p.text;
  EXPECT_STREQ(lumo_http_method_name(19), "PROPPATCH");
  EXPECT_STREQ(lumo_http_method_name(0), "Unknown HTTP method");
  EXPECT_STREQ(lumo_http_method_name(20), "Unknown HTTP method");
}

// A capture that starts inside a connection: where its requests begin is
// not known (the first bytes seen may lie in a body), so none gives
// credentials, whatever the answers; the flow is still HTTP.
TEST(Http, NoCredentialsWithoutHandshake) {
  WebModule mod;
  Flow flow;
  run_flow(mod.m, flow, Endpoints{6, 40000, 8080},
           {{S2C, resp("200 OK", "Content-Length: 0\r\n")}, {C2S, kRequest}, {S2C, resp("200 OK")}}, false);
  EXPECT_EQ(flow.f->http.username, nullptr);
  EXPECT_EQ(flow.f->app_protocol, 7);
}

}  // namespace

// Credentials come only from the header lines of a request that carried
// them, whichever request of the connection that is and wherever segments
// cut it; a body (by its length or chunked), its chunk lines, its trailers
// and a request nested in it are no header lines. The first request that
// carried credentials stands, and where its request line came in the same
// segment, the flow's URL and code are its own.
TEST(Http, CredentialsOnlyFromARequestsOwnHeaderLines) {
  const std::string body_line = "Authorization: Basic " + b64("bodyu:Bodypw24") + "\r\n";
  const std::string cl = "Content-Length: " + std::to_string(body_line.size()) + "\r\n";
  const std::string post = "POST /up HTTP/1.1\r\nHost: h\r\nUser-Agent: curl\r\n";
  char size_line[16];
  snprintf(size_line, sizeof(size_line), "%zx\r\n", body_line.size());
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string nested = "GET /in HTTP/1.1\r\nHost: in\r\n" + body_line + "\r\n";
  const std::string nested_post =
      post + "Content-Type: message/http\r\nContent-Length: " + std::to_string(nested.size()) + "\r\n\r\n";
  const std::string first = req("GET /first HTTP/1.1", "Host: h\r\nUser-Agent: curl\r\n");
  const std::string retry = req("GET /first HTTP/1.1", "Host: h\r\nUser-Agent: curl\r\n" + kAuth + "\r\n");
  const std::string denied = resp("401 Unauthorized", "WWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n");
  const std::string ok = resp("200 OK", "Content-Length: 2\r\n", "ok");
  const std::string form_body = "username=formu&password=Formpw55";
  const std::string form = "POST /login HTTP/1.1\r\nHost: h\r\nUser-Agent: curl\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(form_body.size()) + "\r\n\r\n";
  const std::string nul_user = "Authorization: Basic " + b64(std::string("a\0b:pw", 6)) + "\r\n";
  struct Case {
    const char *name;
    std::vector<Pkt> packets;
    const char *user, *password;
    std::function<void(const lumo_flow_struct *)> check;
  };
  const std::vector<Case> cases = {
      {"a body line in the headers' segment", {{C2S, post + cl + "\r\n" + body_line}}, nullptr, nullptr, nullptr},
      {"a body line in a segment of its own", {{C2S, post + cl + "\r\n"}, {C2S, body_line}}, nullptr, nullptr, nullptr},
      {"a chunk's line at a segment start",
       {{C2S, chunked}, {C2S, size_line}, {C2S, body_line + "\r\n"}, {C2S, "0\r\n\r\n"}}, nullptr, nullptr, nullptr},
      {"a trailer line", {{C2S, chunked + "0\r\n"}, {C2S, body_line + "\r\n"}}, nullptr, nullptr, nullptr},
      {"a request nested in the body",
       {{C2S, nested_post}, {C2S, nested}}, nullptr, nullptr,
       [](const lumo_flow_struct *f) { EXPECT_STREQ(f->http.url, "h/up"); }},
      {"a body line, then a request with credentials",
       {{C2S, post + cl + "\r\n"}, {C2S, body_line}, {S2C, ok}, {C2S, retry}}, "alice", "s3cret", nullptr},
      {"401, then the request again with credentials",
       {{C2S, first}, {S2C, denied}, {C2S, retry}, {S2C, ok}}, "alice", "s3cret",
       [](const lumo_flow_struct *f) {
         EXPECT_STREQ(f->http.url, "h/first");
         EXPECT_EQ(f->http.response_status_code, 200);
         EXPECT_FALSE(lumo_flow_risk_is_set(f, lumo_dissect::R_ERROR_CODE_DETECTED));
       }},
      {"200, then a request with credentials", {{C2S, first}, {S2C, ok}, {C2S, retry}, {S2C, ok}}, "alice",
       "s3cret", nullptr},
      {"pipelined, the second with credentials", {{C2S, first + retry}, {S2C, ok + ok}}, "alice", "s3cret", nullptr},
      {"the first credentials stand",
       {{C2S, retry}, {S2C, ok}, {C2S, again("bWFsbG86czNjcmV0")}, {S2C, ok}}, "alice", "s3cret", nullptr},
      {"pipelined, the first credentials stand", {{C2S, retry + again("bWFsbG86czNjcmV0")}}, "alice", "s3cret",
       nullptr},
      {"a form body in a segment of its own", {{C2S, form}, {C2S, form_body}}, "formu", "Formpw55", nullptr},
      {"a form body cut inside its user",
       {{C2S, form}, {C2S, form_body.substr(0, 11)}, {C2S, form_body.substr(11)}}, "formu", "Formpw55", nullptr},
      {"a form body cut, its first piece lost", {{C2S, form}, {C2S, form_body.substr(15), 15}}, nullptr, nullptr,
       nullptr},
      {"a form body in the headers' segment", {{C2S, form + form_body}}, nullptr, nullptr, nullptr},
      {"a Basic user holding a NUL", {{C2S, req("GET / HTTP/1.1", "Host: h\r\n" + nul_user)}}, nullptr, nullptr,
       [](const lumo_flow_struct *f) { EXPECT_TRUE(lumo_flow_risk_is_set(f, 36)); }},
      {"a method two boundaries cut",
       {{C2S, "G"}, {C2S, "E"}, {C2S, "T /a HTTP/1.1\r\nHost: h\r\n" + kAuth + "\r\n\r\n"}}, "alice", "s3cret",
       [](const lumo_flow_struct *f) {
         EXPECT_EQ(f->app_protocol, 7);
         EXPECT_STREQ(f->http.url, "h/a");
       }},
      // Bytes lost may have held the end of the header lines.
      {"a header's bytes lost, Basic after it",
       {{C2S, "GET /b HTTP/1.1\r\nHost: h\r\nX-A: "}, {C2S, "aa\r\n" + kAuth + "\r\n\r\n", 3}, {S2C, ok}}, nullptr,
       nullptr, nullptr},
      // After a header line sent again with other bytes (the line right
      // after it may differ too), only an answer at the header lines' very
      // end makes those after it the server's too.
      {"a header line again with other bytes, Basic after it",
       {{C2S, "GET /b HTTP/1.1\r\nHost: h\r\nX-A: aa\r\n"}, {C2S, "X-a: AA\r\n", 0, 9},
        {C2S, "X-B: bb\r\n" + kAuth + "\r\n\r\n"}, {S2C, ok}},
       "alice", "s3cret", nullptr},
      {"a header line again with other bytes, Basic after it, answered before the headers' end",
       {{C2S, "GET /b HTTP/1.1\r\nHost: h\r\nX-A: aa\r\n"}, {C2S, "X-a: AA\r\n", 0, 9},
        {C2S, "X-B: bb\r\n" + kAuth + "\r\n"}, {S2C, ok}, {C2S, "\r\n"}},
       nullptr, nullptr, nullptr},
      {"the headers' last line end sent again changed, a request nested in the body",
       {{C2S, nested_post.substr(0, nested_post.size() - 1)}, {C2S, "X", 0, 1}, {C2S, "\n" + nested}, {S2C, ok}},
       nullptr, nullptr, nullptr},
      {"a method two boundaries cut, its middle lost",
       {{C2S, "G"}, {C2S, "T /a HTTP/1.1\r\nHost: h\r\n" + kAuth + "\r\n\r\n", 1}}, nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WebModule mod({{"http", "metadata.req.password", "enable"}});
    Flow flow;
    run_flow(mod.m, flow, Endpoints{}, c.packets);
    EXPECT_STREQ(flow.f->http.username, c.user);
    EXPECT_STREQ(flow.f->http.password, c.password);
    if (c.check) c.check(flow.f);
  }
}

// A request whose first bytes the capture lost: the rest of its header
// lines is named none of the binary protocols a piece of text can pass for
// (each row's bytes meet that protocol's own rule), while the same bytes at
// a side's start still are.
TEST(Http, HeaderLinesAfterALostStartAreNoBinaryProtocol) {
  const std::string pipelined = req("GET /open/first HTTP/1.1", "Host: 127.0.0.1\r\nUser-Agent: steps/1.0\r\n") +
                                req("GET /private/pipe HTTP/1.1", "Host: 127.0.0.1\r\nUser-Agent: steps/1.0\r\n" +
                                                                      kAuth + "\r\n");
  // A header line of n bytes, its line end included.
  const auto line = [](size_t n) { return "X-Trace: " + std::string(n - 11, 'a') + "\r\n"; };
  struct Case {
    const char *name;
    std::string rest;  // the request's bytes past those lost
    uint32_t lost;
    uint16_t named;    // the protocol those bytes pass for
  };
  const std::vector<Case> cases = {
      {"protobuf", pipelined.substr(66), 66, 353},
      // The end of "X-Price: 5$"; "*\r\n" (an array without a count) is no RESP.
      {"RESP", "$\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n", 40, 182},
      // 'A' (65) bytes after the first two: a PUBLISH, a text frame.
      {"MQTT", "0A" + line(65), 40, 222},
      {"WebSocket", "\nA" + line(65), 40, 251},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WebModule mod;
    Flow lost;
    run_flow(mod.m, lost, Endpoints{6, 40000, 8081}, {{C2S, c.rest, c.lost}, {S2C, resp("200 OK", "Content-Length: 0\r\n")}});
    EXPECT_NE(lost.f->app_protocol, c.named);
    EXPECT_NE(lost.f->master_protocol, c.named);
    if (c.named == 353) continue;  // judged over more packets
    Flow start;
    run_flow(mod.m, start, Endpoints{6, 40000, 8081}, {{C2S, c.rest}});
    EXPECT_EQ(start.f->app_protocol, c.named);
  }
}
