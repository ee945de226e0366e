#!/bin/bash
# liblumo exports exactly the lumo_* C functions, carries its versioned
# soname, and its header works from plain C through the dynamic linker.
set -euo pipefail
lib_dir="$SUITE_BINARY_DIR/dpi"
lib="$lib_dir/liblumo.so.6.1.0"
fail() { echo "FAIL: $*" >&2; exit 1; }

[ -f "$lib" ] || fail "missing $lib"
[ "$(readlink "$lib_dir/liblumo.so.6")" = "liblumo.so.6.1.0" ] || fail "liblumo.so.6 link"
[ "$(readlink "$lib_dir/liblumo.so")" = "liblumo.so.6" ] || fail "liblumo.so link"
readelf -d "$lib" | grep -q 'Library soname: \[liblumo.so.6\]' || fail "soname"

syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
[ -n "$syms" ] || fail "no exported symbols"
stray=$(echo "$syms" | grep -v '^lumo_' || true)
[ -z "$stray" ] || fail "symbols outside lumo_*: $stray"
for s in lumo_init_detection_module lumo_finalize_initialization lumo_exit_detection_module \
         lumo_get_proto_by_name lumo_get_api_version lumo_revision lumo_malloc lumo_free_flow lumo_flow_error_code; do
  grep -qx "$s" <<<"$syms" || fail "$s not exported"
done

# The 36 functions a flow table binds by name at run time.
binding="lumo_init_detection_module lumo_guess_undetected_protocol_v4 lumo_detection_get_sizeof_lumo_flow_struct
lumo_guess_undetected_protocol lumo_free_flow lumo_set_config lumo_detection_giveup lumo_network_ptree_match
lumo_get_num_protocols lumo_get_proto_by_id lumo_protocol2name lumo_exit_detection_module lumo_get_api_version
lumo_get_proto_by_name lumo_load_hostname_category lumo_enable_loaded_categories lumo_revision
lumo_load_protocols_file lumo_detection_process_packet lumo_load_categories_file lumo_finalize_initialization
lumo_init_serializer lumo_reset_serializer lumo_term_serializer lumo_serializer_get_buffer
lumo_serialize_end_of_record lumo_serialize_uint32_uint32 lumo_serialize_uint32_uint64 lumo_serialize_uint32_string
lumo_serialize_string_uint32 lumo_serialize_string_uint64 lumo_serialize_string_string lumo_serialize_start_of_block
lumo_serialize_end_of_block lumo_sha256 lumo_category_get_name"
[ "$(echo $binding | wc -w)" = 36 ] || fail "binding list"
for s in $binding; do
  grep -qx "$s" <<<"$syms" || fail "$s not exported"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/lumo_exports.$$.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat > "$work/c_user.c" <<'C'
#include <dlfcn.h>
#include <stdio.h>
#include "lumo.h"
int main(int argc, char **argv) {
  (void)argc;
  lumo_detection_module *m = lumo_init_detection_module(NULL);
  if (!m || lumo_finalize_initialization(m) != 0) return 1;
  printf("%u %u\n", lumo_get_proto_by_name(m, "tls"), lumo_get_num_protocols(m));
  lumo_exit_detection_module(m);
  if (lumo_flow_error_code(NULL) != 0) return 6;
  /* Bound by name at run time, as a loader would. */
  void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!h) return 2;
  uint32_t (*api)(void) = (uint32_t (*)(void))dlsym(h, "lumo_get_api_version");
  if (!api || dlsym(h, "lumo_bitmask_alloc")) return 3;
  printf("%u\n", api());
  /* Create, finalise and release a module through the bound functions only. */
  void *(*init)(void *) = (void *(*)(void *))dlsym(h, "lumo_init_detection_module");
  int (*fin)(void *) = (int (*)(void *))dlsym(h, "lumo_finalize_initialization");
  uint32_t (*count)(void *) = (uint32_t (*)(void *))dlsym(h, "lumo_get_num_protocols");
  void (*release)(void *) = (void (*)(void *))dlsym(h, "lumo_exit_detection_module");
  if (!init || !fin || !count || !release) return 4;
  void *bound = init(NULL);
  if (!bound || fin(bound) != 0) return 5;
  printf("%u\n", count(bound));
  release(bound);
  dlclose(h);
  return 0;
}
C
san=()
if readelf -d "$lib" | grep -q 'libasan'; then san=(-fsanitize=address,undefined); fi
gcc -std=c11 -Wall -Wextra -Werror "${san[@]}" -I"$SUITE_SOURCE_DIR/dpi/engine" "$work/c_user.c" \
    -L"$lib_dir" -llumo -ldl -o "$work/c_user" 2>"$work/cc.err" || { cat "$work/cc.err" >&2; fail "C user does not build"; }
out=$(LD_LIBRARY_PATH="$lib_dir" "$work/c_user" "$lib") || fail "C user exited $?"
[ "$out" = $'91 497\n14832\n497' ] || fail "C user printed: $out"
echo "ok"
