// Extraction speed: digests matched per second, heap per open file, and
// timeline extraction of a store with the index and with BPF alone.
//
//   extract_bench                                   digest matching on synthetic traffic
//   extract_bench --make-store DIR --base PCAP --size-mb N [--pkz]
//                                                   writes a store of N MB (files, indexes,
//                                                   timeline DIR/timeline) from a capture
//   extract_bench --store DIR --selective EXPR --broad EXPR [--out FILE] [benchmark flags]
//                                                   times extraction from DIR/timeline
//
// The store's files are copies of the base capture moved forward in time, with
// the second byte of every 10.x.y.z address shifted by 4 x (file number mod 16),
// so a 10.a.b.0/24 net lives in one file of 16, as hosts come and go in a
// real store.

#include "pkz.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pcap/pcap.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// Settings read from the command line by main. make_store, base, size_mb and pkz drive store
// building; store, selective, broad and out drive the extraction runs. out defaults to /dev/null,
// so extracted packets are thrown away unless --out names a file.
struct Options {
    std::string make_store, base, store, selective, broad, out = "/dev/null";
    uint64_t size_mb = 2048;
    bool pkz = false;
};
// Filled by main before any benchmark runs, then read by make_store and by the benchmarks that
// main registers.
Options g_opt;

// Reads the whole file. If it cannot be opened, the stream yields nothing and the vector comes
// back empty, which make_store's size check catches.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Succeeds only if every byte was written and the close succeeded. fclose runs even after a short
// write, so the handle is never left open.
bool write_file(const std::string &path, const uint8_t *data, size_t len) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, len, f) == len;
    return std::fclose(f) == 0 && ok;
}

// Index bytes of a pcap image (native byte order), built as the recorder does.
std::vector<uint8_t> index_of(const std::vector<uint8_t> &img) {
    pkz_index_layout layout;
    pkz_index_layout_init(&layout, 0, PKZ_LAYER_OUTER, img.size(), PKZ_INDEX_OPT_TIMESTAMP);
    pkz_index_builder b;
    // An empty result means failure: make_store refuses to store a file whose index came back
    // empty.
    if (pkz_index_builder_init(&b, &layout, nullptr, 0) != 0) return {};
    uint64_t n = 0;
    pkz_time_range range;
    pkz_time_range_reset(&range);
    // Walks the classic pcap records after the 24-byte global header. Each record header is four
    // native-order words: seconds, microseconds, captured length and original length. A truncated
    // last record ends the walk. For example, a 114-byte image holds one 74-byte frame at 24, and
    // the loop stops at 114.
    for (size_t at = 24; at + 16 <= img.size();) {
        uint32_t h[4];
        std::memcpy(h, &img[at], 16);
        if (at + 16 + h[2] > img.size()) break;
        parsed_packet pp;
        parse_packet_headers(h[2], &img[at + 16], &pp);
        pkz_index_add_packet(&b, &img[at + 16], uint16_t(h[2]), &pp, h[0], h[1], 0, 0);
        // Tracks the least and greatest timestamps seen; finalize needs both.
        pkz_time_range_note(&range, h[0], h[1]);
        n++;
        at += 16 + h[2];
    }
    uint32_t least_sec, least_usec, greatest_sec, greatest_usec;
    pkz_time_range_fields(&range, &least_sec, &least_usec, &greatest_sec, &greatest_usec);
    pkz_index_finalize(&b, n, img.size(), least_sec, least_usec, greatest_sec, greatest_usec, 0);
    uint64_t len = 0;
    const uint8_t *out = pkz_index_get_output(&b, &len);
    // The output is copied into the vector before pkz_index_builder_free runs.
    std::vector<uint8_t> bytes(out, out + len);
    pkz_index_builder_free(&b);
    return bytes;
}

int make_store() {
    std::vector<uint8_t> base = read_file(g_opt.base);
    // 24 bytes or less is a global header with no packet, so it is rejected like an unreadable
    // file.
    if (base.size() <= 24) {
        std::fprintf(stderr, "cannot read %s\n", g_opt.base.c_str());
        return 1;
    }
    uint32_t first_sec, last_sec;
    // first_sec is the seconds field of the first record, at offset 24.
    std::memcpy(&first_sec, &base[24], 4);
    last_sec = first_sec;
    for (size_t at = 24; at + 16 <= base.size();) {
        uint32_t h[4];
        std::memcpy(h, &base[at], 16);
        last_sec = h[0];
        at += 16 + h[2];
    }
    // The seconds the base covers, counting both ends: 1000 to 1059 gives 60. Copy k is moved
    // forward by k × span, so the copies follow one another in time.
    const uint32_t span = last_sec - first_sec + 1;
    const std::string files = g_opt.make_store + "/files", timeline = g_opt.make_store + "/timeline";
    // mkdir results are not checked, so directories left by an earlier run are reused.
    mkdir(g_opt.make_store.c_str(), 0755);
    mkdir(files.c_str(), 0755);
    mkdir(timeline.c_str(), 0755);
    // Enough copies to reach the wanted size, with one more to round up. Example: 2048 MB over a
    // 100 MiB base gives 2147483648 / 104857600 = 20, so 21 files.
    const uint64_t count = (g_opt.size_mb << 20) / base.size() + 1;
    // packed is sized by pkz_max_image_length, so any compressed image of the base fits in it.
    std::vector<uint8_t> img(base.size()), packed(pkz_max_image_length(base.size()));
    for (uint64_t k = 0; k < count; k++) {
        // Restarting from the base each round keeps the time and address shifts from adding up
        // across files.
        img = base;
        const uint32_t shift = uint32_t(k) * span;
        // Cycles 0, 4, ..., 60 every 16 files, so file 17 gets the same addresses as file 1.
        const uint8_t moved = uint8_t(4 * (k % 16));
        for (size_t at = 24; at + 16 <= img.size();) {
            uint32_t h[4];
            std::memcpy(h, &img[at], 16);
            h[0] += shift;
            // Only the seconds word of the record header is written back; the lengths are
            // untouched.
            std::memcpy(&img[at], h, 4);
            uint8_t *f = &img[at + 16];
            // Applies only to Ethernet frames carrying IPv4 (ethertype 0x0800) that are at least
            // 34 bytes long (14 Ethernet + 20 IP). Offsets 26 and 30 hold the first bytes of the
            // source and destination addresses. The second byte wraps at 256: 10.250.x.y moved by
            // 8 becomes 10.2.x.y.
            if (h[2] >= 34 && f[12] == 0x08 && f[13] == 0x00) {
                if (f[26] == 10) f[27] = uint8_t(f[27] + moved);
                if (f[30] == 10) f[31] = uint8_t(f[31] + moved);
            }
            at += 16 + h[2];
        }
        uint32_t sec, usec;
        // The first packet's timestamp names the file and is its time in the timeline.
        std::memcpy(&sec, &img[24], 4);
        std::memcpy(&usec, &img[28], 4);
        // The leading file number keeps names unique even if two copies start in the same second.
        const std::string path = files + "/" + std::to_string(k) + "-" + std::to_string(sec) + "." +
                                 std::to_string(usec) + (g_opt.pkz ? ".pkz" : ".pcap");
        bool ok;
        if (g_opt.pkz) {
            // The return value is the stored length, and anything not positive counts as failure.
            int64_t n = pkz_compress_image(img.data(), img.size(), 0, 0, 0, 0, packed.data(), packed.size());
            ok = n > 0 && write_file(path, packed.data(), size_t(n));
        } else {
            ok = write_file(path, img.data(), img.size());
        }
        // The index is always built from the uncompressed image, in both pcap and pkz mode.
        std::vector<uint8_t> idx = index_of(img);
        ok = ok && !idx.empty() && write_file(path + ".idx", idx.data(), idx.size());
        timeval tv{sec, static_cast<suseconds_t>(usec)};
        // Any failure stops the whole run; files written so far are left in place.
        if (!ok || timeline_add_links(timeline.c_str(), files.c_str(), path.c_str(), nullptr, (path + ".idx").c_str(),
                                      tv, 1, g_opt.pkz, 0755) != 0) {
            std::fprintf(stderr, "cannot store %s\n", path.c_str());
            return 1;
        }
    }
    // The time range of the store, for the extraction runs.
    std::ofstream(g_opt.make_store + "/range") << first_sec << " " << first_sec + count * span << "\n";
    std::printf("%lu files of %zu bytes, %u s each, from %u\n", static_cast<unsigned long>(count),
                base.size(), span, first_sec);
    return 0;
}

// Synthetic digests: IPv4 TCP/UDP between 4096 hosts.
struct Digests {
    // Decompressed digest array, one fixed-size digest per packet.
    std::vector<uint8_t> bytes;
    // Length of one digest, used as the stride when walking bytes.
    uint32_t size = 0;
    // Index header copied from the start of the index bytes; it gives the digest codec, lengths,
    // version and layer flags.
    pkz_index_header header{};
};

const Digests &synthetic_digests() {
    // Built once, on first use, by the initializer of a function-local static; later calls return
    // the same digests.
    static Digests d = [] {
        Digests out;
        // A fixed seed gives every run the same traffic.
        std::mt19937 rng(7);
        std::vector<uint8_t> img(24);
        // Native-order pcap global header: magic, version 2.4 packed in one word, zone and
        // accuracy 0, snap length 65535, link type 1 (Ethernet).
        const uint32_t gh[6] = {PCAP_MAGIC_USEC, 0x00040002, 0, 0, 65535, 1};
        std::memcpy(img.data(), gh, 24);
        // 200000 frames of 74 bytes: IPv4 with total length 60 and TTL 64, alternating between TCP
        // (6) and UDP (17). Sources are 10.0.x.y and destinations are 192.168.x.y, with random low
        // 12 bits, so each side has 4096 hosts. The source port is random, the destination port is
        // 80 and the TCP data offset is 5 words.
        for (int i = 0; i < 200000; i++) {
            uint8_t f[74] = {};
            f[12] = 0x08;
            f[14] = 0x45;
            f[16] = 0;
            f[17] = 60;
            f[22] = 64;
            f[23] = (i & 1) ? 6 : 17;
            const uint32_t s = 0x0a000000 | (rng() & 0xfff), d2 = 0xc0a80000 | (rng() & 0xfff);
            for (int b = 0; b < 4; b++) {
                f[26 + b] = uint8_t(s >> (24 - 8 * b));
                f[30 + b] = uint8_t(d2 >> (24 - 8 * b));
            }
            f[34] = uint8_t(rng());
            f[35] = uint8_t(rng());
            f[37] = 80;
            f[46] = 0x50;
            // 1000 packets per second: packet i gets second i/1000 past the base and i%1000
            // microseconds.
            const uint32_t h[4] = {1700000000u + uint32_t(i / 1000), uint32_t(i % 1000), 74, 74};
            const uint8_t *hb = reinterpret_cast<const uint8_t *>(h);
            img.insert(img.end(), hb, hb + 16);
            img.insert(img.end(), f, f + 74);
        }
        std::vector<uint8_t> idx = index_of(img);
        std::memcpy(&out.header, idx.data(), sizeof(out.header));
        out.bytes.resize(out.header.digest_raw_length);
        // The digest block is decompressed from where it sits in the index, just after the stored
        // bitmap.
        pkz_decompress_chunk(out.header.digest_codec, idx.data() + 72 + out.header.bitmap_stored_length,
                             out.header.digest_stored_length, out.bytes.data(), out.bytes.size());
        out.size = pkz_digest_size(out.header.version, out.header.two_layer, out.header.content_flags);
        return out;
    }();
    return d;
}

// Each iteration matches every digest once, so items processed = iterations × digest count. Only a
// return of 1 counts as a match.
void BM_DigestMatchTree(benchmark::State &state, const char *expr) {
    const Digests &d = synthetic_digests();
    tressel_tree *tree = tressel_parse(expr, nullptr);
    // Same matching settings as BM_Extract, so digest matching here and in extraction are measured
    // alike.
    tressel_set_mac_match(tree, 0);
    tressel_set_ipv6_low32_match(tree, 1);
    uint64_t matched = 0;
    for (auto _ : state) {
        for (size_t at = 0; at + d.size <= d.bytes.size(); at += d.size)
            matched += pkz_digest_match(tree, &d.bytes[at], d.header.two_layer, d.header.version,
                                        d.header.content_flags) == 1;
    }
    benchmark::DoNotOptimize(matched);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(d.bytes.size() / d.size));
    tressel_free(tree);
}
BENCHMARK_CAPTURE(BM_DigestMatchTree, host, "host 10.0.1.2");
BENCHMARK_CAPTURE(BM_DigestMatchTree, host_or_port, "host 10.0.1.2 or tcp port 443 or net 192.168.3.0/24");

void BM_DigestMatchHash(benchmark::State &state) {
    const Digests &d = synthetic_digests();
    hash_filter *h = hash_filter_create();
    for (uint32_t i = 0; i < 1000; i++) hash_filter_add_host(h, 0x0a000000 | (i * 3));
    for (uint32_t i = 0; i < 1000; i++) hash_filter_add_tuple(h, 0x0a000000 | i, 0xc0a80000 | i, 1000, 80, 6);
    uint64_t matched = 0;
    for (auto _ : state) {
        for (size_t at = 0; at + d.size <= d.bytes.size(); at += d.size)
            matched += hash_filter_match_digest(h, &d.bytes[at], d.header.two_layer, d.header.version,
                                                d.header.content_flags) == 1;
    }
    benchmark::DoNotOptimize(matched);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(d.bytes.size() / d.size));
    hash_filter_free(h);
}
BENCHMARK(BM_DigestMatchHash);

// Extraction of the whole store's timeline to a pcap file, as the extraction
// tool writes it.
void BM_Extract(benchmark::State &state, const std::string &expr, bool use_index) {
    // The expression comes from the command line, so a parse failure skips this benchmark instead
    // of aborting.
    tressel_tree *tree = tressel_parse(expr.c_str(), nullptr);
    if (!tree) {
        state.SkipWithError("filter does not parse");
        return;
    }
    // The index is used only when the run asks for it and classification allows it. Otherwise the
    // tree is passed as null and only BPF filters.
    tree->index_usable = pkz_classify_filter(tree, nullptr);
    tressel_set_mac_match(tree, 0);
    tressel_set_ipv6_low32_match(tree, 1);
    bpf_program bpf{};
    // Compiled against a dead Ethernet handle without optimization. If the expression does not
    // compile, extraction runs without BPF.
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    const bool has_bpf = pcap_compile(dead, &bpf, expr.c_str(), 0, PCAP_NETMASK_UNKNOWN) == 0;
    pcap_close(dead);
    const std::string root = g_opt.store + "/timeline";
    const char *roots[] = {root.c_str()};
    uint64_t first = 0, last = 0;
    // Reads the range that make_store wrote. If the file is missing, both values stay 0.
    std::ifstream(g_opt.store + "/range") >> first >> last;
    uint64_t packets = 0, bytes = 0;
    for (auto _ : state) {
        FILE *out = std::fopen(g_opt.out.c_str(), "wb");
        // The window is [first, last + 1) seconds in nanoseconds: a range of 1000 1120 gives
        // 1000e9 to 1121e9.
        pkz_timelines_extraction *x = pkz_extract_open_timelines(
            roots, 1, first * 1000000000ull, (last + 1) * 1000000000ull,
            use_index && tree->index_usable ? tree : nullptr, has_bpf ? &bpf : nullptr, 0, nullptr);
        if (!x) {
            state.SkipWithError("cannot open the store's timeline");
            break;
        }
        const uint8_t *rec, *data;
        uint64_t ts;
        int n;
        bool header = false;
        // A positive return is the packet's captured length; zero or less ends the stream.
        while ((n = pkz_extract_timelines_next(x, &rec, &data, &ts)) > 0) {
            // The global header is written before the first packet, so a run that matches nothing
            // leaves an empty file.
            if (!header) {
                std::fwrite(pkz_extract_timelines_header(x), 1, 24, out);
                header = true;
            }
            std::fwrite(rec, 1, 16, out);
            std::fwrite(data, 1, size_t(n), out);
            packets++;
            // Counts each record header plus its data, but not the 24-byte global header.
            bytes += uint64_t(n) + 16;
        }
        pkz_extract_close_timelines(x);
        std::fclose(out);
    }
    // Totals are summed over all iterations, so dividing gives packets and bytes per extraction.
    state.counters["packets"] = benchmark::Counter(double(packets) / double(state.iterations()));
    state.counters["bytes"] = benchmark::Counter(double(bytes) / double(state.iterations()));
    if (has_bpf) pcap_freecode(&bpf);
    tressel_free(tree);
}

// Heap held by one open single-file extraction of a store file (the mapping
// of a plain pcap is page cache, not counted).
void BM_OpenFileHeap(benchmark::State &state) {
    const std::string dir = g_opt.store + "/files";
    std::string path;
    // Takes the first .pcap in the store, or the first .pkz if there is none; the trailing newline
    // from ls is stripped below.
    for (const char *ext : {".pcap", ".pkz"}) {
        std::string cmd = "ls " + dir + "/*" + ext + " 2>/dev/null | head -1";
        FILE *p = popen(cmd.c_str(), "r");
        char buf[4096] = {};
        if (p && std::fgets(buf, sizeof(buf), p)) path = buf;
        if (p) pclose(p);
        if (!path.empty()) break;
    }
    if (!path.empty() && path.back() == '\n') path.pop_back();
    tressel_tree *tree = tressel_parse("host 10.0.1.2", nullptr);
    // Index use is set directly, without pkz_classify_filter.
    tree->index_usable = 2;
    size_t held = 0;
    for (auto _ : state) {
        // mallinfo2().uordblks is the heap in use. Its growth across the open is what the open
        // extraction holds, and the last iteration's value is reported.
        const size_t before = mallinfo2().uordblks;
        pkz_file_extraction *x = pkz_extract_open_file(path.c_str(), (path + ".idx").c_str(), tree, nullptr, 0, nullptr);
        held = mallinfo2().uordblks - before;
        pkz_extract_close_file(x);
    }
    state.counters["heap_bytes"] = double(held);
    tressel_free(tree);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument as the value if there is one. A flag given last keeps its
        // default.
        auto value = [&](std::string &out) {
            if (i + 1 < argc) out = argv[++i];
        };
        if (a == "--make-store") value(g_opt.make_store);
        else if (a == "--base") value(g_opt.base);
        else if (a == "--store") value(g_opt.store);
        else if (a == "--selective") value(g_opt.selective);
        else if (a == "--broad") value(g_opt.broad);
        else if (a == "--out") value(g_opt.out);
        else if (a == "--size-mb" && i + 1 < argc) g_opt.size_mb = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--pkz") g_opt.pkz = true;
        else rest.push_back(argv[i]);
    }
    // Store-building mode writes the store and exits without running any benchmark.
    if (!g_opt.make_store.empty()) return make_store();
    if (!g_opt.store.empty()) {
        // Each expression is registered twice, once with the index and once with BPF alone, for
        // three timed iterations each. Without --store, only the statically registered digest
        // benchmarks run.
        for (bool idx : {true, false}) {
            const char *mode = idx ? "index" : "bpf";
            if (!g_opt.selective.empty())
                benchmark::RegisterBenchmark((std::string("extract/selective/") + mode).c_str(),
                                             [idx](benchmark::State &s) { BM_Extract(s, g_opt.selective, idx); })
                    ->Unit(benchmark::kMillisecond)->Iterations(3);
            if (!g_opt.broad.empty())
                benchmark::RegisterBenchmark((std::string("extract/broad/") + mode).c_str(),
                                             [idx](benchmark::State &s) { BM_Extract(s, g_opt.broad, idx); })
                    ->Unit(benchmark::kMillisecond)->Iterations(3);
        }
        benchmark::RegisterBenchmark("open_file_heap", BM_OpenFileHeap)->Iterations(1);
    }
    int n = int(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
