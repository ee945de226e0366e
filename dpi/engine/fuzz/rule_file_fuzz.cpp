// Rule, category and list files are user input: every line is applied or
// reported, never cut, split or read past its end, and the module they
// configure finalises and classifies.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_file.h"
#include "lumo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Being static, standard output is sent to /dev/null once per process rather than on every
  // input.
  static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  FuzzFile file(data, size);
  if (!file.path()) return 0;
  // A fresh module per input, because the loaders change it and it is finalised and exited below.
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  if (!m) return 0;
  // Set before finalisation, while the module still accepts knobs.
  lumo_set_config(m, "tls", "max_num_blocks_to_analyze", "2");
  // The same bytes go to every loader, so each format's parser also sees lines written for the
  // others.
  lumo_load_protocols_file(m, file.path());
  lumo_load_categories_file(m, file.path(), nullptr);
  lumo_load_category_file(m, file.path(), 100);
  lumo_load_ip_list_path(m, file.path(), 7);
  lumo_load_risky_domains_file(m, file.path());
  lumo_load_malicious_ja4_file(m, file.path());
  lumo_load_malicious_sha1_file(m, file.path());
  // The tree is created, loaded and released here, apart from the module.
  if (lumo_ptree *trees = lumo_ptree_create()) {
    lumo_load_ptree_file(trees, file.path(), 1);
    lumo_ptree_release(trees);
  }
  // Packets are classified only when the loaded rules still let the module finalise.
  if (lumo_finalize_initialization(m) == 0) {
    // One UDP packet 10.1.2.3:9000 -> 10.0.0.53:53 and one IPv6 TCP SYN.
    static const uint8_t udp[] = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, 17, 0, 0, 10, 1, 2, 3, 10, 0, 0, 53,
                                  0x23, 0x28, 0, 53, 0, 12, 0, 0, 'a', 'b', 'c', 'd'};
    // The 20-byte header is followed directly by the TCP header, with no IPv6 extension headers.
    static const uint8_t tcp6[] = {0x60, 0,    0,    0,    0, 20, 6, 64, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0,    0,    0,    1,    0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,
                                   0xa0, 0x10, 0x1f, 0x91, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0};
    // Each packet gets its own zeroed flow of the size the library reports, released after
    // give-up, so the two packets share no flow state.
    lumo_flow_struct *f = static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
    lumo_detection_process_packet(m, f, udp, sizeof(udp), 1000, nullptr);
    lumo_detection_giveup(m, f);
    lumo_free_flow(f);
    f = static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
    lumo_detection_process_packet(m, f, tcp6, sizeof(tcp6), 1000, nullptr);
    lumo_detection_giveup(m, f);
    lumo_free_flow(f);
  }
  lumo_exit_detection_module(m);
  return 0;
}
