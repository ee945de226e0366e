// The requests of an HTTP connection, read from the bytes of the side that
// sends them in the order they were sent: where each request begins, which
// of its lines are header lines and how long its body is. Only header lines
// and form bodies read this way give credentials.
#pragma once

#include <cstdint>

#include "dissector.h"

namespace lumo_dissect {

// Request methods, each with its blank, tried in this order and compared
// case-insensitively.
inline constexpr const char *kHttpMethods[] = {
    "GET ",  "POST ",   "OPTIONS ",  "HEAD ",      "PUT ",  "PATCH ", "DELETE ", "CONNECT ",     "PROPFIND ",
    "PROPPATCH ", "MKCOL ", "MOVE ", "COPY ", "LOCK ", "UNLOCK ", "REPORT ", "RPC_CONNECT ", "RPC_IN_DATA ",
    "RPC_OUT_DATA "};

// Where a segment of the requesting side began, as its bytes are known.
enum class RequestPlace : uint8_t {
  kUnknown,    // not followed: bytes lost before it, or no known start
  kStart,      // a request begins at its first byte
  kHeaders,    // inside a request's header lines
  kBody,       // inside a body, a chunk or the trailer lines
  kNoRequest,  // where a request was due: bytes that begin none
};

struct RequestSegment {
  RequestPlace place = RequestPlace::kUnknown;
  // A request began in the segment, at its start or after another's end.
  bool new_request = false;
  // The latest request's header lines go on past the segment.
  bool headers_coming = false;
  // It is an answer: a status line of 200 or more.
  bool answer = false;
  // It began inside a request's first line.
  bool in_request_line = false;
  // Of the latest request only a piece of its method has come so far.
  bool method_pending = false;
  // Where in the segment the latest request began, and where the header
  // lines of the request being read ended (UINT32_MAX: not in it).
  uint32_t request_at = UINT32_MAX;
  uint32_t head_end = UINT32_MAX;
};

// Reads a packet of the flow, of either side: a segment of the side that
// sends requests goes on with its requests (credentials of their header
// lines and form bodies are read as they end); an answer of the other side
// marks where the requests it answered ended. Once per packet.
RequestSegment follow_requests(lumo_detection_module *m, lumo_flow_struct *flow);

// Whether a request's credentials were read (the first that carried them
// stand).
bool request_credentials_read(const lumo_flow_struct *flow);

// The header lines of the request whose credentials were read, where they
// came in more than one segment (empty otherwise; valid until the next
// packet of the flow).
PayloadView request_head(const lumo_flow_struct *flow);

// Whether a request's credentials may still be read: its requests are
// followed, or the client has sent nothing yet.
bool requests_followed(const lumo_flow_struct *flow);

// Whether the text is the start of a request method, or a whole one.
bool method_prefix(const PayloadView &text);

}  // namespace lumo_dissect

// Frees what the requests' reader holds of a flow.
LUMO_HIDDEN void lumo_http_release_requests(lumo_http_flow_state *h);
