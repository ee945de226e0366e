// Fixtures for the reading-back tests: stored files made from scapy traffic,
// their indexes made with the index builder, and libpcap/tcpdump as the
// independent reader and filter.
#ifndef PKZ_EXTRACT_FIXTURE_H
#define PKZ_EXTRACT_FIXTURE_H

#include "pkz.h"

#include <pcap/pcap.h>
#include <snappy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixture {

inline std::string source_dir() {
    const char *s = std::getenv("SUITE_SOURCE_DIR");
    return s ? s : SUITE_SOURCE_DIR;
}

inline void run(const std::string &cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

inline std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A private directory under /tmp, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/pkzread.XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempDir() { std::system(("rm -rf " + quote(path)).c_str()); }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One pcap record as raw parts (native byte order files only).
struct Record {
    uint32_t sec, frac, caplen, wirelen;
    std::vector<uint8_t> bytes;
};

struct Pcap {
    std::vector<uint8_t> header;  // 24 bytes
    std::vector<Record> records;
};

inline Pcap parse_pcap(const std::vector<uint8_t> &f) {
    Pcap p;
    if (f.size() < 24) throw std::runtime_error("short pcap");
    p.header.assign(f.begin(), f.begin() + 24);
    size_t at = 24;
    while (at + 16 <= f.size()) {
        Record r;
        std::memcpy(&r.sec, &f[at], 4);
        std::memcpy(&r.frac, &f[at + 4], 4);
        std::memcpy(&r.caplen, &f[at + 8], 4);
        std::memcpy(&r.wirelen, &f[at + 12], 4);
        if (at + 16 + r.caplen > f.size()) break;
        r.bytes.assign(f.begin() + at + 16, f.begin() + at + 16 + r.caplen);
        p.records.push_back(std::move(r));
        at += 16 + r.caplen;
    }
    return p;
}

inline std::vector<uint8_t> serialize(const Pcap &p) {
    std::vector<uint8_t> out(p.header);
    for (const Record &r : p.records) {
        uint32_t h[4] = {r.sec, r.frac, r.caplen, r.wirelen};
        const uint8_t *hb = reinterpret_cast<const uint8_t *>(h);
        out.insert(out.end(), hb, hb + 16);
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    return out;
}

inline bool nanosecond(const Pcap &p) {
    uint32_t magic;
    std::memcpy(&magic, p.header.data(), 4);
    return magic == PCAP_MAGIC_NSEC;
}

// A packet as an extraction or libpcap returns it.
struct Packet {
    uint64_t ts_ns;
    std::vector<uint8_t> bytes;
    uint32_t wirelen;
    bool operator==(const Packet &o) const {
        return ts_ns == o.ts_ns && bytes == o.bytes && wirelen == o.wirelen;
    }
};

// libpcap's reading of a pcap file, at nanosecond precision.
inline std::vector<Packet> libpcap_read(const std::string &path) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, err);
    if (!p) throw std::runtime_error(err);
    std::vector<Packet> out;
    pcap_pkthdr *h;
    const u_char *d;
    while (pcap_next_ex(p, &h, &d) == 1) {
        out.push_back({uint64_t(h->ts.tv_sec) * 1000000000ull + uint64_t(h->ts.tv_usec),
                       std::vector<uint8_t>(d, d + h->caplen), h->len});
    }
    pcap_close(p);
    return out;
}

// What tcpdump keeps of the files with the expression, in file order.
inline std::vector<Packet> tcpdump(const std::vector<std::string> &files, const std::string &expr,
                                   const std::string &scratch) {
    std::vector<Packet> out;
    for (const std::string &f : files) {
        run("tcpdump -r " + quote(f) + " -w " + quote(scratch) + " " + quote(expr) + " 2>/dev/null");
        auto part = libpcap_read(scratch);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

inline Packet to_packet(const uint8_t *record, const uint8_t *data, bool nano) {
    uint32_t h[4];
    std::memcpy(h, record, 16);
    return {uint64_t(h[0]) * 1000000000ull + (nano ? h[1] : uint64_t(h[1]) * 1000),
            std::vector<uint8_t>(data, data + h[2]), h[3]};
}

// Keeps only plain Ethernet IPv4/IPv6 frames, where the index and BPF read
// the same headers: BPF does not look past VLAN, MPLS or PPPoE headers nor
// IPv6 extension headers unless told to, the index always does; and BPF's
// "host" also matches ARP.
inline Pcap plain_ip_only(const Pcap &in) {
    Pcap out;
    out.header = in.header;
    for (const Record &r : in.records) {
        if (r.bytes.size() < 14) continue;
        uint16_t type = uint16_t(r.bytes[12] << 8 | r.bytes[13]);
        if (type == 0x86DD) {
            uint8_t next = r.bytes.size() > 20 ? r.bytes[20] : 0;
            if (next != 6 && next != 17 && next != 132 && next != 58) continue;
        } else if (type != 0x0800) {
            continue;
        }
        out.records.push_back(r);
    }
    return out;
}

// Dotted text of the IPv4 source address of the n-th IPv4 frame.
inline std::string ipv4_source(const Pcap &p, int n) {
    for (const Record &r : p.records) {
        if (r.bytes.size() < 34 || r.bytes[12] != 0x08 || r.bytes[13] != 0x00) continue;
        if (n-- > 0) continue;
        return std::to_string(r.bytes[26]) + "." + std::to_string(r.bytes[27]) + "." +
               std::to_string(r.bytes[28]) + "." + std::to_string(r.bytes[29]);
    }
    throw std::runtime_error("no IPv4 frame");
}

inline std::string replace_all(std::string s, const std::string &what, const std::string &with) {
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
    return s;
}

// An Ethernet/IPv4 frame with a TCP (proto 6) or UDP (17) header, padded to
// size bytes. Addresses in host order.
inline std::vector<uint8_t> ipv4_frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                                       uint8_t proto = 17, size_t size = 64) {
    const size_t l4 = proto == 6 ? 20 : 8;
    std::vector<uint8_t> f(std::max(size, 14 + 20 + l4), 0);
    f[0] = 0x02; f[5] = 0x02; f[6] = 0x02; f[11] = 0x01;
    f[12] = 0x08; f[13] = 0x00;
    uint8_t *ip = &f[14];
    const size_t ip_len = f.size() - 14;
    ip[0] = 0x45; ip[2] = uint8_t(ip_len >> 8); ip[3] = uint8_t(ip_len); ip[8] = 64; ip[9] = proto;
    for (int i = 0; i < 4; i++) {
        ip[12 + i] = uint8_t(src >> (24 - 8 * i));
        ip[16 + i] = uint8_t(dst >> (24 - 8 * i));
    }
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8); ip[11] = uint8_t(~sum);
    uint8_t *t = ip + 20;
    t[0] = uint8_t(sport >> 8); t[1] = uint8_t(sport); t[2] = uint8_t(dport >> 8); t[3] = uint8_t(dport);
    if (proto == 6) t[12] = 0x50;
    else { t[4] = uint8_t((ip_len - 20) >> 8); t[5] = uint8_t(ip_len - 20); }
    return f;
}

// A microsecond capture of the frames, one per second from start.
inline Pcap capture(const std::vector<std::vector<uint8_t>> &frames, uint32_t start = 1700000000) {
    Pcap p;
    const uint32_t h[6] = {PCAP_MAGIC_USEC, 0x00040002, 0, 0, 65535, 1};
    p.header.assign(reinterpret_cast<const uint8_t *>(h), reinterpret_cast<const uint8_t *>(h) + 24);
    for (size_t i = 0; i < frames.size(); i++)
        p.records.push_back({start + uint32_t(i), uint32_t(i * 10), uint32_t(frames[i].size()),
                             uint32_t(frames[i].size()), frames[i]});
    return p;
}

// The scapy mix for these arguments. It is deterministic, so one copy per
// build tree serves every test process (written under a temporary name and
// renamed, as test processes run in parallel).
inline Pcap mkmix(const TempDir &dir, const std::string &args) {
    const char *bin = std::getenv("SUITE_BINARY_DIR");
    std::string cache_dir = std::string(bin ? bin : SUITE_BINARY_DIR) + "/pkzread-fixtures";
    std::string name;
    for (char c : args) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    const std::string cached = cache_dir + "/mix" + name + ".pcap";
    struct stat st;
    if (stat(cached.c_str(), &st) != 0) {
        mkdir(cache_dir.c_str(), 0755);
        const std::string out = dir / "mkmix.pcap";
        run("/usr/bin/python3 " + quote(source_dir() + "/tests/fixtures/mkmix.py") + " " + quote(out) + " " + args);
        const std::string tmp = cached + "." + std::to_string(getpid());
        run("cp " + quote(out) + " " + quote(tmp) + " && mv " + quote(tmp) + " " + quote(cached));
    }
    return parse_pcap(read_file(cached));
}

struct IndexOptions {
    uint32_t layer_source = PKZ_LAYER_OUTER;
    bool timestamps = true;
};

// Builds the index of a pcap image with the library's builder, as the
// recorder and the index tool do, and returns the index bytes.
inline std::vector<uint8_t> build_index(const Pcap &p, IndexOptions opt = {}) {
    std::vector<uint8_t> image = serialize(p);
    pkz_index_layout layout;
    uint32_t options = opt.timestamps ? PKZ_INDEX_OPT_TIMESTAMP : 0;
    if (pkz_index_layout_init(&layout, opt.layer_source == PKZ_LAYER_BOTH, opt.layer_source,
                              image.size(), options) != 0)
        throw std::runtime_error("layout");
    pkz_index_builder b;
    if (pkz_index_builder_init(&b, &layout, nullptr, 0) != 0) throw std::runtime_error("builder");
    const bool nano = nanosecond(p);
    for (const Record &r : p.records) {
        parsed_packet pp;
        parse_packet_headers(r.caplen, r.bytes.data(), &pp);
        pkz_index_add_packet(&b, r.bytes.data(), uint16_t(r.caplen), &pp, r.sec, r.frac, 0, 0);
    }
    uint32_t fs = 0, fu = 0, ls = 0, lu = 0;
    if (!p.records.empty()) {
        fs = p.records.front().sec;
        fu = nano ? p.records.front().frac / 1000 : p.records.front().frac;
        ls = p.records.back().sec;
        lu = nano ? p.records.back().frac / 1000 : p.records.back().frac;
    }
    pkz_index_finalize(&b, p.records.size(), image.size(), fs, fu, ls, lu, nano);
    uint64_t len = 0;
    const uint8_t *out = pkz_index_get_output(&b, &len);
    std::vector<uint8_t> bytes(out, out + len);
    pkz_index_builder_free(&b);
    return bytes;
}

// Rewrites the Snappy digest section of an index: its first `head` bytes
// compressed as the compressor does, the rest as one literal. The same
// digests, in a form only a whole-block decoder takes when the literal is
// long. False when the section is not Snappy or holds no more than head.
inline bool rewrite_digests_tail_as_one_literal(const std::string &index_path, size_t head = 0) {
    std::vector<uint8_t> idx = read_file(index_path);
    pkz_index_header h;
    std::memcpy(&h, idx.data(), sizeof h);
    if (h.digest_codec != PKZ_INDEX_CODEC_SNAPPY || h.digest_raw_length <= head + 1) return false;
    const size_t at = PKZ_INDEX_HEADER_SIZE + h.bitmap_stored_length;
    const char *section = reinterpret_cast<const char *>(idx.data() + at);
    std::string raw;
    if (!snappy::Uncompress(section, h.digest_stored_length, &raw)) return false;
    std::vector<uint8_t> out(idx.begin(), idx.begin() + long(at));
    const auto varint = [&out](uint64_t v) {
        for (; v >= 0x80; v >>= 7) out.push_back(uint8_t(0x80 | (v & 0x7f)));
        out.push_back(uint8_t(v));
    };
    varint(raw.size());
    if (head) {
        // The elements of the head's own block, without its length.
        std::string block;
        snappy::Compress(raw.data(), head, &block);
        size_t skip = 0;
        while (uint8_t(block[skip]) & 0x80) skip++;
        out.insert(out.end(), block.begin() + long(skip) + 1, block.end());
    }
    const uint32_t lit = uint32_t(raw.size() - head - 1);
    out.push_back(uint8_t(63 << 2));  // a literal, its length in 4 bytes
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(lit >> (8 * i)));
    out.insert(out.end(), raw.begin() + long(head), raw.end());
    h.digest_stored_length = uint32_t(out.size() - at);
    std::memcpy(out.data(), &h, sizeof h);
    write_file(index_path, out);
    return true;
}

// Ethernet IPv4 frames over 50 sources, 7 destinations and 300 source
// ports, TCP and UDP to ports 53 and 80, 60 to 99 bytes long.
inline std::vector<std::vector<uint8_t>> mixed_frames(uint32_t count) {
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < count; i++)
        frames.push_back(ipv4_frame(0x0a000001 + (i % 50), 0x0a640001 + (i % 7), uint16_t(1000 + i % 300),
                                    i % 5 ? 53 : 80, i % 2 ? 17 : 6, 60 + (i % 40)));
    return frames;
}

inline std::vector<uint8_t> compress(const Pcap &p) {
    std::vector<uint8_t> image = serialize(p);
    std::vector<uint8_t> out(pkz_max_image_length(image.size()));
    int64_t n = pkz_compress_image(image.data(), image.size(), 0, 0, 0, 0, out.data(), out.size());
    if (n < 0) throw std::runtime_error("pkz_compress_image");
    out.resize(static_cast<size_t>(n));
    return out;
}

// Writes the stored file (".pcap" or ".pkz" by the name) and its ".idx".
inline void store(const std::string &path, const Pcap &p, IndexOptions opt = {}) {
    bool pkz = path.size() > 4 && path.compare(path.size() - 4, 4, ".pkz") == 0;
    write_file(path, pkz ? compress(p) : serialize(p));
    write_file(path + ".idx", build_index(p, opt));
}

// A sub-range of records as its own capture.
inline Pcap slice(const Pcap &p, size_t from, size_t to) {
    Pcap out;
    out.header = p.header;
    out.records.assign(p.records.begin() + long(from), p.records.begin() + long(std::min(to, p.records.size())));
    return out;
}

// A filter as the extraction tool prepares it: parsed tree with its index
// class, and the BPF program of the same text (null when it does not compile).
struct Filter {
    tressel_tree *tree = nullptr;
    bpf_program bpf{};
    bool has_bpf = false;
    int cls = 0;
    uint32_t bits = 0;
    explicit Filter(const std::string &text) {
        tree = tressel_parse(text.c_str(), nullptr);
        if (tree) {
            cls = pkz_classify_filter(tree, &bits);
            tree->index_usable = cls;
        }
        pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
        has_bpf = pkz_compile_filter(dead, text.c_str(), &bpf, nullptr, 0) == 0;
        pcap_close(dead);
        tressel_set_mac_match(tree, 0);
        tressel_set_ipv6_low32_match(tree, 1);
    }
    ~Filter() {
        tressel_free(tree);
        if (has_bpf) pcap_freecode(&bpf);
    }
    const bpf_program *program() const { return has_bpf ? &bpf : nullptr; }
    int verify() const { return cls == 1 && (bits & 1) ? 1 : 0; }
};

inline std::vector<Packet> drain(pkz_file_extraction *x, bool nano) {
    std::vector<Packet> out;
    const uint8_t *rec, *data;
    while (pkz_extract_file_next(x, &rec, &data) > 0) out.push_back(to_packet(rec, data, nano));
    return out;
}

}  // namespace fixture

#endif
