// Fast rule-block matching against libpcap's BPF interpreter
// (pcap_offline_filter) on the same packets and expression. The fast filter
// is timed on already parsed packets (the recorder parses every packet for
// its index anyway) and with the parse included.
#include "pkz.h"
#include "tests/packet_frames.h"
#include "tressel.h"

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <string>
#include <vector>

using frames::Frame;

namespace {

// Chosen by the benchmark argument; DenseRange(0, 1) runs each expression.
const char *const kExpressions[] = {
    "host 10.0.0.1",                                                 // one rule
    "(port 80 or port 443) and (host 10.0.0.1 or host 10.0.0.2)",  // two blocks of two rules
};

// 256 frames, each stored with its parsed headers and a pcap header whose caplen and len equal the
// frame size.
struct Corpus {
  std::vector<Frame> frames;
  std::vector<parsed_packet> parsed;
  std::vector<pcap_pkthdr> headers;
  Corpus() {
    const char *hosts[] = {"10.0.0.1", "10.0.0.2", "192.168.1.1", "172.16.3.4"};
    const unsigned ports[] = {80, 443, 53, 22, 8080};
    for (int i = 0; i < 256; i++) {
      const char *a = hosts[i % 4], *b = hosts[(i / 4) % 4];
      unsigned port = ports[i % 5];
      Frame f;
      switch (i % 4) {
        case 0: f.eth(0x0800).ipv4(6, a, b).tcp(30000 + i, port).zeros(20); break;
        case 1: f.eth(0x0800).ipv4(17, b, a).udp(port, 40000 + i).zeros(20); break;
        case 2: f.eth(0x0800).ipv4(6, b, a).tcp(port, 30000 + i, 8).zeros(20); break;
        default: f.eth(0x86DD).ipv6(6, "2001:db8::1", "2001:db8::2").tcp(port, 1000 + i).zeros(20); break;
      }
      frames.push_back(f);
    }
    for (const Frame &f : frames) {
      parsed_packet p;
      parse_packet_headers(f.size(), f.b.data(), &p);
      parsed.push_back(p);
      pcap_pkthdr h{};
      h.caplen = h.len = f.size();
      headers.push_back(h);
    }
  }
};

const Corpus &corpus() {
  static const Corpus c;
  return c;
}

// The tree is freed once the blocks are generated. Null comes back when the expression does not
// parse or has no rule form.
tressel_rule_blocks *blocks_for(const char *expr) {
  tressel_tree *tree = tressel_parse(expr, nullptr);
  tressel_rule_blocks *blocks = tree ? tressel_generate_optimized_rules(tree) : nullptr;
  if (tree)
    tressel_free(tree);
  return blocks;
}

// With kParse the headers are parsed in the loop, as the recorder does;
// without, the matcher alone runs over headers parsed beforehand.
template <bool kParse>
void fast_filter_loop(benchmark::State &state) {
  const Corpus &c = corpus();
  tressel_rule_blocks *blocks = blocks_for(kExpressions[state.range(0)]);
  if (!blocks) {
    state.SkipWithError("expression has no rule form");
    return;
  }
  size_t i = 0, kept = 0;
  parsed_packet p;
  for (auto _ : state) {
    const Frame &f = c.frames[i];
    const parsed_packet *parsed = &c.parsed[i];
    if (kParse) {
      parse_packet_headers(f.size(), f.b.data(), &p);
      parsed = &p;
    }
    kept += fast_filter_match(f.b.data(), parsed, blocks, f.size());
    // The mask wraps i over the 256 frames of the corpus.
    i = (i + 1) & 255;
  }
  benchmark::DoNotOptimize(kept);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kExpressions[state.range(0)]);
  tressel_rule_blocks_free(blocks);
}

void BM_FastFilterParsed(benchmark::State &state) { fast_filter_loop<false>(state); }
void BM_FastFilterWithParse(benchmark::State &state) { fast_filter_loop<true>(state); }

void BM_LibpcapBpf(benchmark::State &state) {
  const Corpus &c = corpus();
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  bpf_program prog;
  // Compiled with optimization on, so BPF runs its best program.
  if (pcap_compile(dead, &prog, kExpressions[state.range(0)], 1, PCAP_NETMASK_UNKNOWN) != 0) {
    state.SkipWithError(pcap_geterr(dead));
    pcap_close(dead);
    return;
  }
  size_t i = 0, kept = 0;
  for (auto _ : state) {
    // A nonzero return means the filter accepts the packet.
    kept += pcap_offline_filter(&prog, &c.headers[i], c.frames[i].b.data()) != 0;
    i = (i + 1) & 255;
  }
  benchmark::DoNotOptimize(kept);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kExpressions[state.range(0)]);
  pcap_freecode(&prog);
  pcap_close(dead);
}

}  // namespace

BENCHMARK(BM_FastFilterParsed)->DenseRange(0, 1);
BENCHMARK(BM_FastFilterWithParse)->DenseRange(0, 1);
BENCHMARK(BM_LibpcapBpf)->DenseRange(0, 1);
BENCHMARK_MAIN();
