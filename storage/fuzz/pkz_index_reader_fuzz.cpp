// Fuzzes reading a stored pcap file with its index: the input is split into
// an index file and a pcap file (the first two bytes give the index length),
// then the index is read for a filter tree and a hash filter and the file is
// walked in lock step with the digests.
#include "pkz.h"

#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool write_file(const std::string &path, const uint8_t *data, size_t len) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fwrite(data, 1, len, f);
    return std::fclose(f) == 0;
}

struct Setup {
    std::string pcap, index;
    tressel_tree *tree;
    hash_filter *hash;
    bpf_program bpf{};
    Setup() {
        const std::string base = "/tmp/pkz_index_reader_fuzz." + std::to_string(getpid());
        pcap = base + ".pcap";
        index = base + ".pcap.idx";
        tree = tressel_parse("host 10.1.2.3 or tcp port 80 or net 192.168.0.0/16 or not ether src 0:1:2:3:4:5",
                             nullptr);
        tree->index_usable = pkz_classify_filter(tree, nullptr);
        hash = hash_filter_create();
        hash_filter_add_host(hash, 0x0a010203);
        hash_filter_add_tuple(hash, 0x0a000001, 0x0a000002, 1234, 80, 6);
        pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
        pcap_compile(dead, &bpf, "tcp", 0, PCAP_NETMASK_UNKNOWN);
        pcap_close(dead);
    }
    ~Setup() {
        tressel_free(tree);
        hash_filter_free(hash);
        pcap_freecode(&bpf);
        unlink(pcap.c_str());
        unlink(index.c_str());
    }
};

Setup *g_setup;

}  // namespace

// Filters are made once, before any input runs.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_setup = new Setup;
    std::atexit([] { delete g_setup; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Setup &s = *g_setup;
    if (size < 2) return 0;
    size_t index_len = size_t(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    if (index_len > size) index_len = size;
    if (!write_file(s.index, data, index_len) || !write_file(s.pcap, data + index_len, size - index_len))
        return 0;
    for (int round = 0; round < 2; round++) {
        pkz_stored_file file{};
        pkz_index index{};
        if (pkz_file_set_path(&file, s.pcap.c_str()) != 0 || pkz_file_check(&file) != 0) return 0;
        pkz_index_set_path(&index, s.index.c_str());
        int oor = 0;
        const hash_filter *hash = round ? s.hash : nullptr;
        tressel_tree *tree = round ? nullptr : s.tree;
        const bool loaded = pkz_index_read(&index, &file, 0, 0, &oor, tree, hash) == 0;
        if (pkz_file_open(&file) == 0) {
            pkz_filter_set filters{tree, hash, &s.bpf, uint8_t(round), 0, uint8_t(!round)};
            pkz_packet_ref ref;
            while (pkz_file_next_match(&file, loaded ? &index : nullptr, 0, UINT64_MAX, &filters, &ref) == 1) {
                volatile uint8_t sink = ref.caplen ? ref.data[ref.caplen - 1] : 0;
                (void)sink;
            }
            pkz_file_close(&file);
        }
        pkz_index_free(&index);
    }
    return 0;
}
