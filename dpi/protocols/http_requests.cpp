// The requests of an HTTP connection's requesting side, followed byte by
// byte. A request is known to begin only at that side's first byte after
// the SYN or right after the end of a request followed so far. From there
// its header lines run to the empty line; its body is as long as its one
// Content-Length says, or chunked when its Transfer-Encoding ends in
// chunked, and the next request begins after it. So a body, chunk sizes,
// trailers and a request nested in a body are never header lines. Framing
// a server could read two ways (two lengths, a length and chunks, a coding
// that is not chunked, a folded or spaced framing line), or bytes where a
// request was due that begin none, end the following for good: where the
// client's later requests begin is not known. A connection whose SYN was
// not seen is not followed at all.
// A repeat with other bytes before the receiver acknowledged them, inside a
// request's header lines, costs the line it falls in; the lines after it
// are read on, but what they give waits for the answer: only one
// acknowledging the side's bytes exactly to the end of those lines shows
// that the server read them as its header lines too; where the request may
// have a body (its framing lines, or lines the repeat may have changed),
// the next request is then waited for as after damage.
// Bytes the capture lost or cut off, or a repeat elsewhere, damage the
// following (kDamaged): nothing is read until the server answers (a status
// line of 200 or more) with an acknowledgement of every byte the damage
// covered. That answer is the one to the request the damage fell in (a
// client sends its next request once the answer to the one before came),
// so a request begins past its acknowledgement. A segment of the side that
// then begins with a method is read as a request on trial where the bytes
// between, all seen, hold no method and more than line ends: the body of
// the request answered early, which the server passed over (bytes right at
// the acknowledgement may be that body itself, which a server that answered
// early could still read as a request). Its credentials wait, like those
// read after a repeat, for the next answer to acknowledge the side's bytes
// exactly to the end of its header lines.
#include "http_requests.h"

#include <cstring>

#include "engine_links.h"

using namespace lumo_dissect;

// A line a segment's end cut, a form body being gathered, and credentials
// read after a break that wait for the answer to their request.
struct lumo_http_held {
  uint8_t *line;  // line_length bytes (lumo_malloc), the line's first ones
  uint32_t line_length;
  uint8_t line_over;  // the line ran past kLineMax: only its start is held
  uint8_t waiting;    // an Authorization line was read after a break
  uint8_t *form;      // form_filled of form_length bytes, and a NUL after them
  uint32_t form_length;
  uint32_t form_filled;
  char *user, *password;  // what that line gave (owned)
  // The header lines of a request that came in more than one segment, from
  // its first byte (head_length of head_room bytes, lumo_malloc); head_done:
  // to their end; head_over: longer than kHeadMax, not kept.
  uint8_t *head;
  uint32_t head_length, head_room;
  uint8_t head_done, head_over;
};

namespace {

// kHeaderRest: the rest of a header line whose start a break cost, up to
// its line end; kAnswerDue: header lines read after a break ended where
// req_left says, and the answer is awaited.
// kDamaged: bytes were lost, cut off or seen twice differently; req_left is
// where the damage ends, req_seq where the side's next byte is due.
enum Phase : uint8_t {
  kNone, kRequestDue, kHeaderLines, kHeaderRest, kAnswerDue, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailers,
  kDamaged
};

// req_flags of the request being read.
enum : uint8_t {
  kRequestLine = 1,   // its first line is still to come whole
  kLength = 2,        // a Content-Length line gave req_left
  kChunked = 4,       // a Transfer-Encoding line ends in chunked
  kForm = 8,          // its Content-Type is a login form's
  kUnframed = 16,     // its body's length cannot be told
  kHeadersEnded = 32, // its header lines ended in the segment being read
  kFramingLine = 64,  // the last header line was a framing line
  kAfterBreak = 128,  // its header lines go on past a break
};

// req_flags in kDamaged: a method was seen in the side's bytes since the
// last answer's acknowledgement, or bytes since it were not looked at; a
// byte other than a line end was seen since it.
constexpr uint8_t kTainted = 1, kBodySeen = 2;

constexpr uint8_t kCredentialsRead = 0x80;  // of http_flags
// Of answered_known: the following ended for good.
constexpr uint8_t kFollowingEnded = 0x80;
// A cut line longer than this is not held whole: servers refuse such lines.
constexpr size_t kLineMax = 8192;
constexpr size_t kFormMax = 16384;
constexpr size_t kHeadMax = 16384;

uint32_t tcp_seq(const lumo_detection_module *m) { return PayloadView(m->packet.tcp_header, 20).be32(4); }

bool blank(uint8_t c) { return c == ' ' || c == '\t'; }

PayloadView trimmed(PayloadView v) {
  while (!v.empty() && blank(v.u8(0))) v = v.sub(1);
  while (!v.empty() && blank(v.u8(v.size() - 1))) v = v.sub(0, v.size() - 1);
  return v;
}

void drop_line(lumo_http_held *held) {
  if (!held) return;
  lumo_free(held->line);
  held->line = nullptr;
  held->line_length = 0;
  held->line_over = 0;
}

void drop_form(lumo_http_held *held) {
  if (!held) return;
  lumo_free(held->form);
  held->form = nullptr;
  held->form_length = held->form_filled = 0;
}

void drop_head(lumo_http_held *held) {
  if (!held) return;
  lumo_free(held->head);
  held->head = nullptr;
  held->head_length = held->head_room = 0;
  held->head_done = held->head_over = 0;
}

void drop_waiting(lumo_http_held *held) {
  if (!held) return;
  lumo_free(held->user);
  lumo_free(held->password);
  held->user = held->password = nullptr;
  held->waiting = 0;
}

// What the following held goes, and its fields are zeros again (a flow
// kept idle is packed by its words that are not).
void reset(lumo_http_flow_state &h) {
  lumo_http_release_requests(&h);
  h.req_phase = kNone;
  h.req_flags = 0;
  h.req_seq = 0;
  h.req_body_seq = 0;
  h.req_left = 0;
}

// Bytes up to end were lost, cut off or may differ from those read: nothing
// is read until an answer acknowledges them all.
void damaged(lumo_http_flow_state &h, uint32_t end, bool tainted) {
  const uint32_t due = static_cast<int32_t>(end - h.req_seq) > 0 ? end : h.req_seq;
  lumo_http_release_requests(&h);
  h.req_phase = kDamaged;
  h.req_flags = tainted ? kTainted : 0;
  h.req_seq = due;
  h.req_left = end;
}

// The client's own bytes leave the framing unknown: the following ends for
// good. A request read on trial after damage was perhaps none: the
// following waits again.
void stop(lumo_http_flow_state &h) {
  if (h.req_phase != kNone && (h.req_flags & kAfterBreak)) return damaged(h, h.req_seq, true);
  reset(h);
  h.req_dir = 0;
  h.answered_known |= kFollowingEnded;
}

bool reading(uint8_t phase) { return phase != kNone && phase != kAnswerDue && phase != kDamaged; }

lumo_http_held *held_of(lumo_http_flow_state &h) {
  if (!h.req_held) h.req_held = static_cast<lumo_http_held *>(lumo_calloc(1, sizeof(lumo_http_held)));
  return h.req_held;
}

// Adds bytes to the held line; whether they are all held.
bool hold(lumo_http_flow_state &h, const PayloadView &bytes) {
  lumo_http_held *held = held_of(h);
  if (!held) return false;
  if (held->line_over || bytes.empty()) return true;
  size_t n = bytes.size();
  if (held->line_length + n > kLineMax) {
    n = kLineMax - held->line_length;
    held->line_over = 1;
  }
  uint8_t *grown = static_cast<uint8_t *>(lumo_realloc(held->line, held->line_length + n));
  if (!grown) return false;
  memcpy(grown + held->line_length, bytes.data(), n);
  held->line = grown;
  held->line_length += static_cast<uint32_t>(n);
  return true;
}

// The header lines of the request being read, as far as p[from, to) holds
// them, are added to the held ones (where credentials read from a later
// segment find their request line and Host).
void keep_head(lumo_http_flow_state &h, const PayloadView &p, size_t from, size_t to, bool done) {
  lumo_http_held *held = held_of(h);
  if (!held || held->head_over || to <= from) return;
  const size_t n = to - from;
  if (held->head_length + n > kHeadMax) return drop_head(held), void(held->head_over = 1);
  if (held->head_length + n > held->head_room) {
    // Grown by half at least: a request in many small segments is not
    // copied again at each.
    size_t room = held->head_room + held->head_room / 2;
    if (room < held->head_length + n) room = held->head_length + n;
    if (room < 512) room = 512;
    if (room > kHeadMax) room = kHeadMax;
    uint8_t *grown = static_cast<uint8_t *>(lumo_realloc(held->head, room));
    if (!grown) return drop_head(held), void(held->head_over = 1);
    held->head = grown;
    held->head_room = static_cast<uint32_t>(room);
  }
  memcpy(held->head + held->head_length, p.data() + from, n);
  held->head_length += static_cast<uint32_t>(n);
  held->head_done = done;
}

bool request_line(const PayloadView &line) {
  for (const char *method : kHttpMethods) {
    const size_t n = strlen(method);
    if (!line.starts_with_nocase(method)) continue;
    return line.size() > n + 9 && line.eq_at_nocase(line.size() - 9, " HTTP/1.") &&
           (line.u8(line.size() - 1) == '0' || line.u8(line.size() - 1) == '1');
  }
  return false;
}

// The header's name before its colon, compared case-insensitively; spaced:
// blanks stood between the name and the colon (servers read such a line
// one way or another).
bool header_is(const PayloadView &line, const char *name, bool *spaced) {
  const size_t n = strlen(name);
  if (!line.starts_with_nocase(name)) return false;
  size_t at = n;
  while (blank(line.u8(at))) at++;
  if (line.u8(at) != ':') return false;
  *spaced = at != n;
  return true;
}

PayloadView header_value(const PayloadView &line) {
  const long colon = line.find_byte(':');
  return trimmed(line.sub(static_cast<size_t>(colon) + 1));
}

bool decimal(const PayloadView &v, uint64_t *out) {
  if (v.empty() || v.size() > 18) return false;
  uint64_t n = 0;
  for (size_t i = 0; i < v.size(); i++) {
    if (v.u8(i) < '0' || v.u8(i) > '9') return false;
    n = n * 10 + (v.u8(i) - '0');
  }
  *out = n;
  return true;
}

void take_credentials(lumo_detection_module *m, lumo_flow_struct *flow, char *user, char *password,
                      const char *message) {
  lumo_http_flow_state &h = flow->http;
  h.username = user;
  h.password = password;
  h.http_flags |= kCredentialsRead;
  if (message) lumo_set_risk(m, flow, R_CLEAR_TEXT_CREDENTIALS, message);
}

const char kAuthLine[] = "Found credentials in HTTP Auth Line";

// "Basic <base64>" at the start of the value is decoded; other schemes carry
// no password in clear but still show that credentials travel. A token
// whose user or password holds a NUL gives neither: no text stands for it.
// After a break the line's credentials wait for the answer.
void read_authorization(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &auth) {
  lumo_http_flow_state &h = flow->http;
  const lumo_config &cfg = m->cfg;
  const bool after_break = h.req_flags & kAfterBreak;
  if ((h.http_flags & kCredentialsRead) || h.username || h.password ||
      !(cfg.http_req_username || cfg.http_req_password) || (after_break && h.req_held && h.req_held->waiting))
    return;
  const bool basic = auth.starts_with_nocase("Basic ");
  if (!basic && !auth.starts_with_nocase("Digest ")) return;
  char *user = nullptr, *password = nullptr;
  if (basic && auth.size() > 6) {
    size_t n = 0;
    uint8_t *decoded = base64_decode(auth.data() + 6, auth.size() - 6, &n);
    if (decoded) {
      const char *text = reinterpret_cast<const char *>(decoded);
      const char *colon = static_cast<const char *>(memchr(text, ':', n));
      if (colon && !memchr(text, '\0', n)) {
        if (cfg.http_req_username) user = lumo_strndup(text, static_cast<size_t>(colon - text));
        if (cfg.http_req_password) password = lumo_strndup(colon + 1, n - static_cast<size_t>(colon - text) - 1);
      }
      lumo_free(decoded);
    }
  }
  if (!after_break) return take_credentials(m, flow, user, password, kAuthLine);
  lumo_http_held *held = held_of(h);
  if (!held) {
    lumo_free(user);
    lumo_free(password);
    return;
  }
  held->user = user;
  held->password = password;
  held->waiting = 1;
}

// A whole form body: its "user"/"username" and "pwd"/"password" fields,
// the first of each. A body holding a NUL gives neither.
void read_form(lumo_detection_module *m, lumo_flow_struct *flow, lumo_http_held *held) {
  lumo_http_flow_state &h = flow->http;
  const lumo_config &cfg = m->cfg;
  char *body = reinterpret_cast<char *>(held->form);
  if ((h.http_flags & kCredentialsRead) || h.username || h.password || memchr(body, '\0', held->form_length)) return;
  body[held->form_length] = '\0';
  char *save = nullptr;
  for (char *pair = strtok_r(body, "&", &save); pair; pair = strtok_r(nullptr, "&", &save)) {
    if ((h.username || !cfg.http_req_username) && (h.password || !cfg.http_req_password)) break;
    char *eq = strchr(pair, '=');
    if (!eq) continue;
    *eq = 0;
    const char *value = eq + 1;
    if ((!strcmp(pair, "user") || !strcmp(pair, "username")) && !h.username && cfg.http_req_username) {
      h.username = lumo_strdup(value);
    } else if ((!strcmp(pair, "pwd") || !strcmp(pair, "password")) && !h.password && cfg.http_req_password) {
      h.password = lumo_strdup(value);
      lumo_set_risk(m, flow, R_CLEAR_TEXT_CREDENTIALS, "Found password");
    }
  }
  if (h.username || h.password) h.http_flags |= kCredentialsRead;
}

// Where the header lines end: what the body is. After a break, the answer
// tells.
void headers_end(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_http_flow_state &h = flow->http;
  const uint8_t f = h.req_flags;
  if (f & kAfterBreak) {
    h.req_phase = kAnswerDue;
    return;
  }
  if ((f & kUnframed) || ((f & kChunked) && (f & kLength))) return stop(h);
  h.req_flags |= kHeadersEnded;
  if (f & kChunked) {
    h.req_phase = kChunkSize;
    return;
  }
  if (!(f & kLength) || h.req_left == 0) {
    h.req_phase = kRequestDue;
    return;
  }
  h.req_phase = kBody;
  const lumo_config &cfg = m->cfg;
  if (!(f & kForm) || h.req_left > kFormMax || (h.http_flags & kCredentialsRead) || !cfg.http_subclassification ||
      !(cfg.http_req_username || cfg.http_req_password))
    return;
  lumo_http_held *held = held_of(h);
  if (!held) return;
  held->form = static_cast<uint8_t *>(lumo_malloc(h.req_left + 1));
  held->form_length = held->form ? static_cast<uint32_t>(h.req_left) : 0;
  held->form_filled = 0;
}

void header_line(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &line, bool over) {
  lumo_http_flow_state &h = flow->http;
  if (h.req_flags & kRequestLine) {
    h.req_flags &= static_cast<uint8_t>(~kRequestLine);
    if (over || !request_line(line)) stop(h);
    return;
  }
  if (line.empty()) return headers_end(m, flow);
  if (blank(line.u8(0))) {
    // A folded line goes on with the one before it.
    if (h.req_flags & kFramingLine) h.req_flags |= kUnframed;
    return;
  }
  h.req_flags &= static_cast<uint8_t>(~kFramingLine);
  // Only these names matter here: Authorization, Content-*, Transfer-*.
  const uint8_t first = line.u8(0) | 0x20;
  if (first != 'a' && first != 'c' && first != 't') return;
  bool spaced = false;
  if (header_is(line, "Content-Length", &spaced)) {
    h.req_flags |= kFramingLine;
    uint64_t n = 0;
    if (spaced || over || !decimal(header_value(line), &n) || ((h.req_flags & kLength) && n != h.req_left))
      h.req_flags |= kUnframed;
    h.req_flags |= kLength;
    h.req_left = n;
  } else if (header_is(line, "Transfer-Encoding", &spaced)) {
    h.req_flags |= kFramingLine;
    // The last coding applied is the one that frames the body.
    const PayloadView v = header_value(line);
    size_t after = 0;
    for (long comma = v.find_byte(','); comma >= 0; comma = v.find_byte(',', after)) after = static_cast<size_t>(comma) + 1;
    const PayloadView last = trimmed(v.sub(after));
    if (spaced || over || last.size() != 7 || !last.starts_with_nocase("chunked"))
      h.req_flags |= kUnframed;
    h.req_flags |= kChunked;
  } else if (header_is(line, "Content-Type", &spaced)) {
    if (line.contains("x-www-form-urlencoded")) h.req_flags |= kForm;
  } else if (header_is(line, "Authorization", &spaced)) {
    if (!over && !spaced) read_authorization(m, flow, header_value(line));
  }
}

// A chunk's size line: hex digits, then at most blanks and an extension.
void chunk_size_line(lumo_http_flow_state &h, const PayloadView &line, bool over) {
  size_t i = 0;
  uint64_t n = 0;
  while (i < line.size() && i < 15) {
    const uint8_t c = line.u8(i);
    const int v = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (v < 0) break;
    n = n << 4 | static_cast<uint64_t>(v);
    i++;
  }
  size_t rest = i;
  while (blank(line.u8(rest))) rest++;
  if (over || i == 0 || (rest < line.size() && line.u8(rest) != ';')) return stop(h);
  h.req_left = n;
  h.req_phase = n ? kChunkData : kTrailers;
}

void line_ended(lumo_detection_module *m, lumo_flow_struct *flow, PayloadView line, bool over) {
  lumo_http_flow_state &h = flow->http;
  if (!line.empty() && line.u8(line.size() - 1) == '\r') line = line.sub(0, line.size() - 1);
  switch (h.req_phase) {
    case kHeaderLines:
      return header_line(m, flow, line, over);
    case kHeaderRest:
      h.req_phase = kHeaderLines;
      return;
    case kChunkSize:
      return chunk_size_line(h, line, over);
    case kTrailers:
      if (line.empty()) h.req_phase = kRequestDue;
      return;
    default:
      return;
  }
}

// Reads p from at on; returns where it stopped (p's end unless the
// following ended).
size_t read_bytes(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView &p, size_t at, uint32_t seq,
                  RequestSegment &r) {
  lumo_http_flow_state &h = flow->http;
  while (at < p.size() && reading(h.req_phase)) {
    switch (h.req_phase) {
      case kRequestDue: {
        const uint8_t c = p.u8(at);
        // Servers pass over line ends between requests.
        if (c == '\r' || c == '\n') {
          at++;
          break;
        }
        if (!method_prefix(p.sub(at, 16))) {
          stop(h);
          break;
        }
        h.req_phase = kHeaderLines;
        // A request read on trial stays one to its answer.
        h.req_flags = static_cast<uint8_t>(kRequestLine | (h.req_flags & kAfterBreak));
        h.req_left = 0;
        r.new_request = true;
        r.request_at = static_cast<uint32_t>(at);
        r.head_end = UINT32_MAX;
        if (!(h.http_flags & kCredentialsRead)) drop_head(h.req_held);
        break;
      }
      case kHeaderLines:
      case kHeaderRest:
      case kChunkSize:
      case kTrailers: {
        const long nl = p.find_byte('\n', at);
        const PayloadView piece = p.sub(at, nl < 0 ? p.size() - at : static_cast<size_t>(nl) - at);
        lumo_http_held *held = h.req_held;
        const bool cut_before = held && (held->line_length || held->line_over);
        if (nl < 0) {
          if (!hold(h, piece)) stop(h);
          at = p.size();
          break;
        }
        at = static_cast<size_t>(nl) + 1;
        if (!cut_before) {
          line_ended(m, flow, piece, false);
          if (h.req_phase != kHeaderLines && h.req_phase != kHeaderRest && r.head_end == UINT32_MAX)
            r.head_end = static_cast<uint32_t>(at);
          // Where header lines read after a break end, or a body begins.
          if (h.req_phase == kAnswerDue) h.req_left = seq + static_cast<uint32_t>(at);
          if (h.req_phase == kBody) h.req_body_seq = seq + static_cast<uint32_t>(at);
          break;
        }
        if (!hold(h, piece)) {
          stop(h);
          break;
        }
        held = h.req_held;
        const PayloadView line(held->line, held->line_length);
        const bool over = held->line_over;
        // The line is read from the held copy, which goes with it.
        held->line = nullptr;
        held->line_length = 0;
        held->line_over = 0;
        line_ended(m, flow, line, over);
        lumo_free(const_cast<uint8_t *>(line.data()));
        if (h.req_phase != kHeaderLines && h.req_phase != kHeaderRest && r.head_end == UINT32_MAX)
          r.head_end = static_cast<uint32_t>(at);
        if (h.req_phase == kAnswerDue) h.req_left = seq + static_cast<uint32_t>(at);
        if (h.req_phase == kBody) h.req_body_seq = seq + static_cast<uint32_t>(at);
        break;
      }
      case kBody:
      case kChunkData: {
        const size_t left = p.size() - at;
        const size_t k = h.req_left < left ? static_cast<size_t>(h.req_left) : left;
        lumo_http_held *held = h.req_held;
        if (h.req_phase == kBody && held && held->form) {
          memcpy(held->form + held->form_filled, p.data() + at, k);
          held->form_filled += static_cast<uint32_t>(k);
        }
        at += k;
        h.req_left -= k;
        if (h.req_left) break;
        if (h.req_phase == kChunkData) {
          h.req_phase = kChunkEnd;
          h.req_left = 2;
          break;
        }
        // The form is read from a packet after its header lines' one.
        if (held && held->form && !(h.req_flags & kHeadersEnded)) read_form(m, flow, held);
        drop_form(held);
        h.req_phase = kRequestDue;
        break;
      }
      case kChunkEnd: {
        const uint8_t c = p.u8(at++);
        if (c == '\n') {
          h.req_phase = kChunkSize;
        } else if (c != '\r' || h.req_left != 2) {
          stop(h);
        } else {
          h.req_left = 1;
        }
        break;
      }
      default:
        stop(h);
        break;
    }
  }
  return at;
}

void begin(lumo_http_flow_state &h, int d, uint32_t seq) {
  reset(h);
  h.req_dir = static_cast<uint8_t>(d);
  h.req_seq = seq;
  h.req_phase = kRequestDue;
  h.req_flags = 0;
}

// An answer of 200 or more whose status line the segment holds whole: the
// other side's bytes it acknowledged end the requests it answers.
bool note_answer(const lumo_detection_module *m, lumo_http_flow_state &h, const PayloadView &p, int d) {
  const uint8_t *tcp = m->packet.tcp_header;
  if (!(tcp[13] & 0x10) || p.size() < 13 || !p.starts_with_nocase("HTTP/1.") || p.u8(8) != ' ' || p.u8(9) < '2' ||
      p.u8(9) > '5' || p.u8(10) < '0' || p.u8(10) > '9' || p.u8(11) < '0' || p.u8(11) > '9' || p.find_byte('\n') < 0)
    return false;
  const int other = 1 - d;
  h.answered_seq[other] = PayloadView(tcp, 20).be32(8);
  h.answered_known |= static_cast<uint8_t>(1u << other);
  return true;
}

// A repeat of the followed side's bytes up to end the receiver may have
// kept instead (line_lost: the line going on may differ). In a request's
// header lines they are read on (the line going on is not), their
// credentials waiting for the answer; anywhere else they damage the
// following.
void broken(lumo_http_flow_state &h, bool line_lost, uint32_t end) {
  // A request said to have a body ends past its header lines: an answer at
  // their end would prove nothing.
  const bool body = (h.req_flags & kChunked) || ((h.req_flags & kLength) && h.req_left);
  if ((h.req_phase != kHeaderLines && h.req_phase != kHeaderRest) || body) return damaged(h, end, true);
  // Lines lost may have framed a body: the answer tells where it ended.
  h.req_flags |= kAfterBreak | kUnframed;
  if (!line_lost) return;
  drop_line(h.req_held);
  h.req_flags &= static_cast<uint8_t>(~kRequestLine);
  h.req_phase = kHeaderRest;
}

// A segment starting in bytes read before whose receiver may have kept it
// instead (other bytes, or not known to be the same). The copy read stands
// for where lines and bodies end; a line either copy may hold otherwise is
// not read, nor is a form body it falls in.
void repeated(lumo_http_flow_state &h, const PayloadView &p, uint32_t seq, uint32_t length) {
  const lumo_http_held *held = h.req_held;
  const uint32_t held_length = held ? held->line_length : 0;
  // The line going on starts at line_start; the line end before it is at
  // line_start - 1.
  const uint32_t line_start = h.req_seq - held_length;
  const uint32_t end = seq + length;
  switch (h.req_phase) {
    case kHeaderLines:
    case kHeaderRest: {
      if (static_cast<int32_t>(end - line_start) < 0) return broken(h, false, end);
      const uint32_t before = line_start - 1 - seq;
      const bool line_end_kept = before < p.size() && p.u8(before) == '\n';
      return broken(h, static_cast<int32_t>(end - line_start) > 0 || !line_end_kept, end);
    }
    case kBody:
      drop_form(h.req_held);
      return;
    case kRequestDue:
      return;
    default:
      return damaged(h, end, true);
  }
}

// The answer to the request being read, from the other side. Header lines
// read after a break are the server's too only when it acknowledged the
// requesting side's bytes exactly to their end: their credentials are
// taken, and the next request begins there unless a body may follow (an
// answer before the body acknowledges the same bytes). Any other answer
// leaves the following damaged; one that acknowledged every byte of the
// side seen, and no more, is where the wait for a request starts.
void answered(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_http_flow_state &h = flow->http;
  const uint32_t ack = PayloadView(m->packet.tcp_header, 20).be32(8);
  if (h.req_phase != kDamaged) {
    if (!(h.req_flags & kAfterBreak)) return;
    lumo_http_held *held = h.req_held;
    if (h.req_phase == kAnswerDue && ack == static_cast<uint32_t>(h.req_left)) {
      uint8_t *head = nullptr;
      uint32_t head_length = 0, head_room = 0;
      if (held && held->waiting && !(h.http_flags & kCredentialsRead) && !h.username && !h.password) {
        take_credentials(m, flow, held->user, held->password, kAuthLine);
        held->user = held->password = nullptr;
        // The request's header lines stay for the flow's metadata.
        head = held->head;
        head_length = held->head_length;
        head_room = held->head_room;
        held->head = nullptr;
      }
      // An answer before a body acknowledges the header lines' end too:
      // where one may follow, the next request's start is not known.
      const bool body = h.req_flags & (kUnframed | kLength | kChunked);
      if (body)
        damaged(h, ack, false);
      else
        begin(h, h.req_dir, ack);
      if (head) {
        if (lumo_http_held *kept = held_of(h)) {
          kept->head = head;
          kept->head_length = head_length;
          kept->head_room = head_room;
          kept->head_done = 1;
        } else {
          lumo_free(head);
        }
      }
      if (!body) return;
    } else {
      damaged(h, h.req_seq, false);
    }
  }
  h.req_flags = ack == h.req_seq ? 0 : kTainted;
}

// Whether bytes hold a method, or the start of one at their end.
bool holds_method(const PayloadView &p) {
  for (size_t i = 0; i < p.size(); i++)
    if (memchr("CDGHLMOPRU", p.u8(i) & ~0x20, 10) && method_prefix(p.sub(i, 16))) return true;
  return false;
}

// A segment of the requesting side while the following is damaged. Whether
// a request on trial begins at its first byte: an answer acknowledged every
// byte the damage covered, the segment starts after that acknowledgement,
// and the bytes between, all seen, hold no method and more than line ends
// (the body of the request answered early: bytes right at the
// acknowledgement may be that body too, which a server that answered early
// could still read as a request).
bool resumes(lumo_detection_module *m, lumo_http_flow_state &h, const PayloadView &p, int d, uint32_t seq,
             uint32_t length) {
  const uint8_t order = m->packet.tcp_order;
  const uint32_t end = seq + length;
  if (order == LUMO_TCP_ORDER_SEEN) return false;
  const int32_t ahead = static_cast<int32_t>(seq - h.req_seq);
  if (ahead > 0) {
    // More bytes lost: the damage goes on to here.
    h.req_left = seq;
    h.req_seq = seq;
    h.req_flags = 0;
  } else if (ahead < 0 || order == LUMO_TCP_ORDER_REPEAT) {
    if (static_cast<int32_t>(end - h.req_seq) > 0) {
      h.req_seq = end;
      h.req_flags |= kTainted;
    }
    return false;
  }
  const uint32_t ack = h.answered_seq[d];
  const bool after_answer = (h.answered_known & (1u << d)) &&
                            static_cast<int32_t>(ack - static_cast<uint32_t>(h.req_left)) >= 0 &&
                            static_cast<int32_t>(seq - ack) >= 0;
  if (after_answer && h.req_flags == kBodySeen && !p.empty() && method_prefix(p.sub(0, 16))) {
    begin(h, d, seq);
    h.req_flags = kAfterBreak;
    return true;
  }
  if (holds_method(p)) h.req_flags |= kTainted;
  for (size_t i = 0; i < p.size() && !(h.req_flags & kBodySeen); i++)
    if (p.u8(i) != '\r' && p.u8(i) != '\n') h.req_flags |= kBodySeen;
  h.req_seq = end;
  if (m->packet.payload_cut) damaged(h, end, false);
  return false;
}

}  // namespace

namespace lumo_dissect {

bool method_prefix(const PayloadView &text) {
  // Most text begins no method: its first letter tells.
  if (!text.empty() && !memchr("CDGHLMOPRU", text.u8(0) & ~0x20, 10)) return false;
  for (const char *method : kHttpMethods) {
    const size_t n = strlen(method);
    if (text.size() < n ? lumo_strncasecmp(text.chars(), method, text.size()) == 0 : text.starts_with_nocase(method))
      return true;
  }
  return false;
}

bool request_credentials_read(const lumo_flow_struct *flow) { return flow->http.http_flags & kCredentialsRead; }

PayloadView request_head(const lumo_flow_struct *flow) {
  const lumo_http_held *held = flow->http.req_held;
  if (!held || held->head_over) return PayloadView();
  return PayloadView(held->head, held->head_length);
}

bool requests_followed(const lumo_flow_struct *flow) {
  const lumo_http_flow_state &h = flow->http;
  const int client = (flow->flow_flags & LUMO_FLOW_INITIATOR_DIRECTION) ? 1 : 0;
  return h.req_phase != kNone || (!(h.answered_known & kFollowingEnded) && !(flow->l4.tcp.data_seen & (1u << client)));
}

RequestSegment follow_requests(lumo_detection_module *m, lumo_flow_struct *flow) {
  RequestSegment r;
  const lumo_packet_struct &pkt = m->packet;
  const PayloadView p = PayloadView::of_packet(m);
  if (!pkt.tcp_header || p.empty()) return r;
  lumo_http_flow_state &h = flow->http;
  const int d = packet_direction(m);
  const uint32_t seq = tcp_seq(m);
  const uint8_t order = pkt.tcp_order;
  r.answer = note_answer(m, h, p, d);
  if (r.answer && h.req_phase != kNone && h.req_dir != d) answered(m, flow);
  const uint32_t length = static_cast<uint32_t>(p.size()) + pkt.payload_cut;
  size_t from = 0;
  bool following = h.req_phase != kNone && h.req_phase != kDamaged && h.req_dir == d;
  if (following) {
    if (order == LUMO_TCP_ORDER_SEEN) return r;
    const int32_t ahead = static_cast<int32_t>(seq - h.req_seq);
    if (ahead > 0) {
      // Bytes lost before it.
      damaged(h, seq, false);
    } else if (ahead == 0 && !pkt.tcp_follows) {
      // A segment not shown (a repeat with other bytes) went over bytes read:
      // inside a body whose header lines the receiver had acknowledged, it
      // changed no framing.
      const lumo_flow_tcp_area &tcp = flow->l4.tcp;
      if (h.req_phase == kBody && (tcp.seq_known & (4u << d)) &&
          static_cast<int32_t>(tcp.acked[d] - h.req_body_seq) >= 0)
        drop_form(h.req_held);
      else
        broken(h, true, seq);
    } else if (ahead < 0) {
      const lumo_flow_tcp_area &tcp = flow->l4.tcp;
      const bool acknowledged = (tcp.seq_known & (4u << d)) && static_cast<int32_t>(tcp.acked[d] - h.req_seq) >= 0;
      // Bytes read before: only the receiver's acknowledgement of them
      // says it kept the copy read.
      if (order == LUMO_TCP_ORDER_REPEAT || !acknowledged) repeated(h, p, seq, length);
      if (h.req_phase == kNone || h.req_phase == kDamaged || static_cast<int32_t>(seq + length - h.req_seq) <= 0)
        return r;
      from = h.req_seq - seq;
    }
    following = h.req_phase != kNone && h.req_phase != kDamaged;
  }
  if (!following) {
    if (h.req_phase == kDamaged) {
      if (h.req_dir != d || !resumes(m, h, p, d, seq, length)) return r;
    } else {
      // Only the client's requests are followed, from its first byte after
      // the SYN; a connection seen from its middle is not.
      if ((h.answered_known & kFollowingEnded) || order == LUMO_TCP_ORDER_SEEN || order == LUMO_TCP_ORDER_REPEAT ||
          !lumo_packet_from_client(m, flow))
        return r;
      if (!pkt.tcp_side_start) {
        // Its first bytes after the SYN were lost: damaged from the start.
        if (!(flow->l4.tcp.start_lost & (1u << d))) return r;
        h.req_dir = static_cast<uint8_t>(d);
        h.req_seq = seq;
        damaged(h, seq, false);
        if (!resumes(m, h, p, d, seq, length)) return r;
      } else {
        if (!method_prefix(p.sub(0, 16))) return r;
        begin(h, d, seq);
      }
    }
  }
  // New bytes read: a repeat of them is told the same or not by their
  // digest.
  lumo_tcp_keep_segment(m, flow);
  h.req_flags &= static_cast<uint8_t>(~kHeadersEnded);
  if (from == 0) {
    switch (h.req_phase) {
      case kRequestDue:
        r.place = method_prefix(p.sub(0, 16)) ? RequestPlace::kStart : RequestPlace::kNoRequest;
        break;
      case kHeaderLines:
      case kHeaderRest:
        r.place = RequestPlace::kHeaders;
        r.in_request_line = h.req_flags & kRequestLine;
        break;
      default:
        r.place = RequestPlace::kBody;
        break;
    }
  }
  const bool read_before = h.http_flags & kCredentialsRead;
  read_bytes(m, flow, p, from, seq, r);
  if (h.req_phase == kNone) return r;
  // The header lines of a request that go on past a segment, or of one read
  // on trial, are kept while no credentials were read: the flow's metadata
  // may become that request's.
  if (!read_before && (m->cfg.http_req_username || m->cfg.http_req_password) && !pkt.payload_cut) {
    const bool coming = h.req_phase == kHeaderLines || h.req_phase == kHeaderRest;
    const lumo_http_held *held = h.req_held;
    const bool kept = held && held->head_length && !held->head_done && !held->head_over;
    const size_t end = coming ? p.size() : r.head_end;
    if (kept && r.request_at == UINT32_MAX && end != UINT32_MAX)
      keep_head(h, p, from, end, !coming);
    else if (r.request_at != UINT32_MAX && end != UINT32_MAX && (coming || (h.req_flags & kAfterBreak)))
      keep_head(h, p, r.request_at, end, !coming);
  }
  h.req_seq = seq + length;
  // The rest of a record the capture cut is lost.
  if (pkt.payload_cut) damaged(h, seq + length, false);
  if (h.req_phase == kHeaderLines || h.req_phase == kHeaderRest) {
    r.headers_coming = true;
    const lumo_http_held *held = h.req_held;
    if ((h.req_flags & kRequestLine) && held && !held->line_over) {
      // Held: the request line so far, shorter than any method with its
      // blank, or a method without it.
      const PayloadView start(held->line, held->line_length);
      bool whole_method = false;
      for (const char *method : kHttpMethods)
        whole_method = whole_method || start.starts_with_nocase(method);
      r.method_pending = !whole_method && method_prefix(start);
    }
  }
  return r;
}

}  // namespace lumo_dissect

void lumo_http_release_requests(lumo_http_flow_state *h) {
  if (!h->req_held) return;
  drop_line(h->req_held);
  drop_form(h->req_held);
  drop_head(h->req_held);
  drop_waiting(h->req_held);
  lumo_free(h->req_held);
  h->req_held = nullptr;
}
