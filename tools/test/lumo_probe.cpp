// Test harness over liblumo: prints the protocol registry so that it can be
// checked from a shell. Not installed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lumo.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: lumo_probe identity\n"
          "       lumo_probe protocols           id and name of every protocol\n"
          "       lumo_probe table               every field of every protocol entry\n"
          "       lumo_probe categories          id and name of categories 0-163\n"
          "       lumo_probe dump                the library's protocol dump\n"
          "       lumo_probe options N           option lines (0 protocols, 1 categories, 2 risks)\n"
          "       lumo_probe proto-by-name NAME\n"
          "       lumo_probe pair-by-name NAME\n");
  return 2;
}

void print_ranges(const lumo_port_range *r) {
  bool any = false;
  for (int i = 0; i < 5 && r[i].low; i++) {
    printf(any ? "," : "");
    if (r[i].low == r[i].high)
      printf("%u", r[i].low);
    else
      printf("%u-%u", r[i].low, r[i].high);
    any = true;
  }
  if (!any) printf("-");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const char *cmd = argv[1];

  if (!strcmp(cmd, "identity")) {
    printf("%s %u %s\n", lumo_revision(), lumo_get_api_version(), lumo_get_crypto_version());
    return 0;
  }
  if (!strcmp(cmd, "options")) {
    if (argc != 3) return usage();
    char *end;
    long option = strtol(argv[2], &end, 10);
    if (*end || end == argv[2]) return usage();
    lumo_generate_options(static_cast<int>(option), stdout);
    return 0;
  }

  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  if (!m || lumo_finalize_initialization(m) != 0) {
    fprintf(stderr, "lumo_probe: cannot create the detection module\n");
    lumo_exit_detection_module(m);
    return 1;
  }

  int rc = 0;
  uint32_t count = lumo_get_num_protocols(m);
  if (!strcmp(cmd, "protocols")) {
    for (uint32_t i = 0; i < count; i++) printf("%u %s\n", i, lumo_get_proto_by_id(m, i)->name);
  } else if (!strcmp(cmd, "table")) {
    // id name clear-text app flag4 custom category breed qoe tcp udp subprotocols
    for (uint32_t i = 0; i < count; i++) {
      const lumo_proto_entry *e = lumo_get_proto_by_id(m, i);
      printf("%u %s %d %d %d %d %u %u %u ", e->id, e->name, !!(e->flags & LUMO_PROTO_CLEAR_TEXT),
             !!(e->flags & LUMO_PROTO_APP), !!(e->flags & LUMO_PROTO_FLAG4),
             !!(e->flags & LUMO_PROTO_CUSTOM), e->category, e->breed, e->qoe_class);
      print_ranges(e->tcp);
      printf(" ");
      print_ranges(e->udp);
      printf(" ");
      for (uint32_t s = 0; s < e->subprotocol_count; s++) printf("%s%u", s ? "," : "", e->subprotocols[s]);
      printf(e->subprotocol_count ? "\n" : "-\n");
    }
  } else if (!strcmp(cmd, "categories")) {
    for (uint32_t c = 0; c < LUMO_NUM_CATEGORIES; c++) printf("%u %s\n", c, lumo_category_get_name(m, c));
  } else if (!strcmp(cmd, "dump")) {
    lumo_dump_protocols(m, stdout);
  } else if (!strcmp(cmd, "proto-by-name") && argc == 3) {
    printf("%u\n", lumo_get_proto_by_name(m, argv[2]));
  } else if (!strcmp(cmd, "pair-by-name") && argc == 3) {
    printf("%u\n", lumo_get_proto_pair_by_name(m, argv[2]));
  } else {
    rc = usage();
  }
  lumo_exit_detection_module(m);
  return rc;
}
