/* Filter texts compiled to BPF as tcpdump compiles them. Part of pkz.h;
 * include that. */
#ifndef PKZ_BPF_H
#define PKZ_BPF_H

#include <pcap/pcap.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Compiles text for the link type of p as tcpdump does: optimized, and plain
 * where libpcap's optimizer refuses the text because it rejects every packet
 * (the plain program rejects them all too): the optimizer decides short
 * frames otherwise than the plain program where a tag keyword moved the
 * offsets past their end.
 *
 * 0 with a non-empty program in *out (free it with pcap_freecode); -1 when
 * the text does not compile; -2 when its program has no defined answer: it
 * reads a scratch word that no earlier instruction on the same path wrote.
 * libpcap writes one for the offsets a `geneve` sets only where that geneve
 * matched, so what follows a geneve under `or` or `not` is read at offsets
 * left over from earlier work (tcpdump answers with whatever its stack
 * held). On failure why (why_len bytes, may be 0) says why. */
int pkz_compile_filter(pcap_t *p, const char *text, struct bpf_program *out, char *why, size_t why_len);

/* Non-zero when a BPF program may read a scratch word (M[k]) on a path on
 * which no earlier instruction wrote it, or reads one outside M[]. */
int pkz_bpf_reads_unwritten_memory(const struct bpf_program *prog);

/* What pkz_compile_filter says of such a program. */
#define PKZ_BPF_NO_DEFINED_ANSWER                                                                  \
  "no defined answer: libpcap's program reads header offsets that only a matching geneve sets " \
  "(a test after geneve under or/not), so tcpdump answers it from leftover memory"

#ifdef __cplusplus
}
#endif

#endif
