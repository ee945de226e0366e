// Filter texts compiled to BPF as tcpdump compiles them, and the check that
// a program has a defined answer.
#include "pkz.h"

#include <cstdio>
#include <vector>

namespace {

void say(char *why, size_t why_len, const char *text) {
    if (why && why_len) std::snprintf(why, why_len, "%s", text);
}

}  // namespace

extern "C" {

int pkz_bpf_reads_unwritten_memory(const struct bpf_program *prog) {
    if (!prog || !prog->bf_insns || !prog->bf_len) return 0;
    const int64_t n = prog->bf_len;
    // written[i]: the words written on every path into instruction i, -1
    // while no path reaches it. libpcap's protochain loops back with a
    // negative ja, so the masks are narrowed until they hold still.
    std::vector<int32_t> written(size_t(n), -1);
    written[0] = 0;
    bool moved = true;
    while (moved) {
        moved = false;
        for (int64_t i = 0; i < n; i++) {
            if (written[size_t(i)] < 0) continue;
            const bpf_insn &in = prog->bf_insns[i];
            const uint16_t cls = BPF_CLASS(in.code);
            const bool load = (cls == BPF_LD || cls == BPF_LDX) && BPF_MODE(in.code) == BPF_MEM;
            const bool store = cls == BPF_ST || cls == BPF_STX;
            if ((load || store) && in.k >= BPF_MEMWORDS) return 1;
            if (load && !(written[size_t(i)] & (1 << in.k))) return 1;
            const int32_t have = written[size_t(i)] | (store ? 1 << in.k : 0);
            if (cls == BPF_RET) continue;
            int64_t next[2] = {i + 1, i + 1};
            if (cls == BPF_JMP && BPF_OP(in.code) == BPF_JA) {
                next[0] = next[1] = i + 1 + int32_t(in.k);
            } else if (cls == BPF_JMP) {
                next[0] += in.jt;
                next[1] += in.jf;
            }
            for (int64_t to : next) {
                if (to < 0 || to >= n) return 1;
                int32_t &w = written[size_t(to)];
                const int32_t narrowed = w < 0 ? have : (w & have);
                if (narrowed != w) {
                    w = narrowed;
                    moved = true;
                }
            }
        }
    }
    return 0;
}

int pkz_compile_filter(pcap_t *p, const char *text, struct bpf_program *out, char *why, size_t why_len) {
    out->bf_len = 0;
    out->bf_insns = nullptr;
    if (!p || !text) {
        say(why, why_len, "no filter text or no libpcap handle");
        return -1;
    }
    if (pcap_compile(p, out, text, 1, PCAP_NETMASK_UNKNOWN) != 0 &&
        pcap_compile(p, out, text, 0, PCAP_NETMASK_UNKNOWN) != 0) {
        say(why, why_len, pcap_geterr(p));
        return -1;
    }
    int rc = 0;
    if (out->bf_len == 0) {
        say(why, why_len, "an empty program");
        rc = -1;
    } else if (pkz_bpf_reads_unwritten_memory(out)) {
        say(why, why_len, PKZ_BPF_NO_DEFINED_ANSWER);
        rc = -2;
    }
    if (rc != 0) pcap_freecode(out);
    return rc;
}

}  // extern "C"
