// Bytes per second of the request/response line parser on HTTP headers of
// 300 to 1,500 bytes, next to a plain memchr split of the same bytes into
// lines (the memory-bound floor).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "lumo.h"

namespace {

// A request of about `size` bytes: the usual headers, then a cookie long
// enough to reach the size.
std::string request(size_t size) {
  // The fixed request line and headers, before any padding.
  std::string r =
      "GET /index.html?id=42 HTTP/1.1\r\n"
      "Host: www.example.com\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Connection: keep-alive\r\n"
      "Referer: https://www.example.com/start\r\n";
  const std::string cookie = "Cookie: session=";
  // The padding is size minus the headers, the cookie prefix and 4 bytes for two "\r\n", so with
  // the final "\r\n" the request comes to exactly size; when the headers alone are too large, no
  // cookie is added and the result is the headers plus "\r\n".
  if (r.size() + cookie.size() + 4 < size) r += cookie + std::string(size - r.size() - cookie.size() - 4, 'a') + "\r\n";
  return r + "\r\n";
}

// The flow record is allocated in its member initializer; the destructor frees it before the
// module.
struct Module {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  lumo_flow_struct *flow = static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
  Module() { lumo_finalize_initialization(m); }
  ~Module() {
    lumo_free_flow(flow);
    lumo_exit_detection_module(m);
  }
};

void BM_LineParser(benchmark::State &state) {
  // A fresh module and flow for each argument.
  Module mod;
  const std::string text = request(static_cast<size_t>(state.range(0)));
  // The payload points into text, which must outlive the loop; the length cast to 16 bits holds
  // for sizes up to 1,500.
  lumo_packet_struct *pkt = lumo_get_packet_struct(mod.m);
  pkt->payload = reinterpret_cast<const uint8_t *>(text.data());
  pkt->payload_length = static_cast<uint16_t>(text.size());
  for (auto _ : state) {
    // Clears LUMO_PACKET_LINES_PARSED before each call, so every iteration starts from the
    // unparsed state.
    pkt->packet_flags &= static_cast<uint8_t>(~LUMO_PACKET_LINES_PARSED);
    lumo_parse_packet_lines(mod.m, mod.flow);
    benchmark::DoNotOptimize(pkt->line_count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_MemchrSplit(benchmark::State &state) {
  const std::string text = request(static_cast<size_t>(state.range(0)));
  // Room for 64 lines; parsing stops there even if more remain.
  struct Line {
    const char *p;
    size_t n;
  } lines[64];
  for (auto _ : state) {
    const char *p = text.data(), *end = p + text.size();
    size_t count = 0;
    while (p < end && count < 64) {
      const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
      // Bytes after the last newline are not recorded as a line.
      if (!nl) break;
      // The recorded length stops before the '\n' and so still includes the '\r'.
      lines[count++] = {p, static_cast<size_t>(nl - p)};
      p = nl + 1;
    }
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(count);
  }
  // Counts the whole request each iteration, the same measure as the parser run.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_LineParser)->Arg(300)->Arg(800)->Arg(1500);
BENCHMARK(BM_MemchrSplit)->Arg(300)->Arg(800)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
