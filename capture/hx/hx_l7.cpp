// The DPI library, bound by name at run time: the binding, the detection
// module, the classification of each flow and the metadata it keeps.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "hx_internal.h"

namespace hx {

// The one table of entry points that every caller goes through. Its slots start out null and are
// filled by orbix_hx_l7_load_library through the rows below.
l7_api l7;

namespace {

// orbix_hx_l7_init compares only the low 16 bits of the library's reported API version with this
// value. kLibraryVersion is used only in the mismatch message.
constexpr uint32_t kApiRevision = 14832;
constexpr const char *kLibraryVersion = "6.1.0";
// orbix_hx_l7_default_library_path returns the lib64 path only when the first path is missing and
// this one exists.
constexpr const char *kPathUsrLib = "/usr/lib/liblumo.so.6.1.0";
constexpr const char *kPathUsrLib64 = "/usr/lib64/liblumo.so.6.1.0";

// 0 means not tried yet, 1 means bound and -1 means dlopen or a symbol lookup failed. It is
// written only while it is still 0, so a failed load is never retried.
std::atomic<int> binding_state{0};
// Makes the first load run once, so two threads cannot both dlopen and fill the slots at the same
// time.
std::mutex binding_lock;

// One required symbol: the exported name and the address of the l7 field that receives it.
struct row {
  const char *name;
  void **slot;
};

// Takes the field's address as void** so one loop can write function pointers of every type.
#define HX_ROW(field, name) {name, reinterpret_cast<void **>(&l7.field)}
// Each row is required, and one missing symbol fails the whole binding.
// detection_process_packet_wire is not listed because it is optional and looked up separately.
const row rows[] = {HX_ROW(init_detection_module, "lumo_init_detection_module"),
                    HX_ROW(guess_undetected_protocol_v4, "lumo_guess_undetected_protocol_v4"),
                    HX_ROW(sizeof_flow, "lumo_detection_get_sizeof_lumo_flow_struct"),
                    HX_ROW(guess_undetected_protocol, "lumo_guess_undetected_protocol"),
                    HX_ROW(free_flow, "lumo_free_flow"),
                    HX_ROW(set_config, "lumo_set_config"),
                    HX_ROW(detection_giveup, "lumo_detection_giveup"),
                    HX_ROW(network_ptree_match, "lumo_network_ptree_match"),
                    HX_ROW(get_num_protocols, "lumo_get_num_protocols"),
                    HX_ROW(get_proto_by_id, "lumo_get_proto_by_id"),
                    HX_ROW(protocol2name, "lumo_protocol2name"),
                    HX_ROW(exit_detection_module, "lumo_exit_detection_module"),
                    HX_ROW(get_api_version, "lumo_get_api_version"),
                    HX_ROW(get_proto_by_name, "lumo_get_proto_by_name"),
                    HX_ROW(load_hostname_category, "lumo_load_hostname_category"),
                    HX_ROW(enable_loaded_categories, "lumo_enable_loaded_categories"),
                    HX_ROW(revision, "lumo_revision"),
                    HX_ROW(load_protocols_file, "lumo_load_protocols_file"),
                    HX_ROW(detection_process_packet, "lumo_detection_process_packet"),
                    HX_ROW(load_categories_file, "lumo_load_categories_file"),
                    HX_ROW(finalize_initialization, "lumo_finalize_initialization"),
                    HX_ROW(init_serializer, "lumo_init_serializer"),
                    HX_ROW(reset_serializer, "lumo_reset_serializer"),
                    HX_ROW(term_serializer, "lumo_term_serializer"),
                    HX_ROW(serializer_get_buffer, "lumo_serializer_get_buffer"),
                    HX_ROW(serialize_end_of_record, "lumo_serialize_end_of_record"),
                    HX_ROW(serialize_uint32_uint32, "lumo_serialize_uint32_uint32"),
                    HX_ROW(serialize_uint32_uint64, "lumo_serialize_uint32_uint64"),
                    HX_ROW(serialize_uint32_string, "lumo_serialize_uint32_string"),
                    HX_ROW(serialize_string_uint32, "lumo_serialize_string_uint32"),
                    HX_ROW(serialize_string_uint64, "lumo_serialize_string_uint64"),
                    HX_ROW(serialize_string_string, "lumo_serialize_string_string"),
                    HX_ROW(serialize_start_of_block, "lumo_serialize_start_of_block"),
                    HX_ROW(serialize_end_of_block, "lumo_serialize_end_of_block"),
                    HX_ROW(sha256, "lumo_sha256"),
                    HX_ROW(category_get_name, "lumo_category_get_name")};
#undef HX_ROW
// Pins the row count at compile time, so an l7 field added without its row, or a row removed,
// breaks the build.
static_assert(sizeof(rows) / sizeof(rows[0]) == 36);

// LUMO_LIB_PATH wins when it is set and non-empty. secure_getenv returns null in secure-execution
// processes, so those always use the default path.
const char *library_path() {
  const char *env = secure_getenv("LUMO_LIB_PATH");
  return env && *env ? env : orbix_hx_l7_default_library_path();
}

// Returns a heap copy of the library's string with its line end cut by orbix_hx_cut_line_end. A
// null input or a failed strdup gives null.
char *dup_cut(const char *text) {
  if (!text) return nullptr;
  char *c = strdup(text);
  if (c) orbix_hx_cut_line_end(c);
  return c;
}

// Keeps what users read of a settled flow's DPI state. The host name is
// common to every protocol; the fields of the HTTP, TLS and DNS dissectors
// are not part of the flow record's generic layout.
void take_metadata(orbix_hx_flow *f) {
  // A flow guessed without library state has s null and keeps its fields as they are.
  const lumo_flow_struct *s = f->l7_state;
  orbix_hx_flow_value &v = f->value;
  const uint16_t master = v.master_protocol;
  // Only flows whose master is HTTP, TLS or DNS carry metadata. The fields of every other flow are
  // left untouched.
  if (!s || (master != kProtoHttp && master != kProtoTls && master != kProtoDns)) return;
  // The first host name stored is kept on later settles, and an empty name is not stored.
  if (!v.l7_meta_1 && s->host_name && s->host_name[0]) v.l7_meta_1 = dup_cut(s->host_name);
  if (master == kProtoHttp) {
    // Only the path part is kept: "example.com/a?b" stores "/a?b". A response code that is already
    // set is not replaced.
    if (!v.l7_meta_2 && s->http.url) v.l7_meta_2 = dup_cut(l7_url_path(s->http.url));
    if (!v.http_response_code) v.http_response_code = s->http.response_status_code;
  } else if (master == kProtoTls) {
    const uint8_t *sha1 = s->tls.sha1_fingerprint;
    // The fingerprint counts as present when any of its first three bytes is nonzero. The 20 bytes
    // are then copied into a new heap block held by the flow value.
    if (!v.l7_meta_2 && (sha1[0] || sha1[1] || sha1[2])) {
      v.l7_meta_2 = malloc(20);
      if (v.l7_meta_2) memcpy(v.l7_meta_2, sha1, 20);
    }
  } else {
    // A value in the word, not a pointer: nothing to free or duplicate.
    const uint32_t word = static_cast<uint32_t>(s->protocols.dns.reply_code) << 16 | s->protocols.dns.query_type;
    // Reply code 3 and query type 1 give the word 0x00030001, stored as the pointer value 196609.
    v.l7_meta_2 = reinterpret_cast<void *>(static_cast<uintptr_t>(word));
  }
}

// A flow that has only an app protocol gets it copied into master, so the master checks in
// take_metadata still see it.
void settle(orbix_hx_flow *f) {
  f->l7_done = 1;
  if (!f->value.master_protocol) f->value.master_protocol = f->value.app_protocol;
  take_metadata(f);
}

}  // namespace

// The acquire load pairs with the release store in the loader, so a caller that sees 1 also sees
// every filled slot.
bool l7_bound() { return binding_state.load(std::memory_order_acquire) == 1; }

// While the library is bound, the state goes back through the library's free_flow. Otherwise it is
// released with plain free.
void l7_free_flow_state(lumo_flow_struct *s) {
  if (!s) return;
  if (l7_bound()) l7.free_flow(s);
  else free(s);
}

// The library keeps "host" + request URL, or an absolute URL
// ("http://host/path") for proxy requests. Skipping a fixed seven
// characters would cut into short hosts ("t.co/a/b" gave "/b"): the path
// starts at the first '/' after the host, wherever the host ends.
const char *l7_url_path(const char *url) {
  // A null URL maps to the root path.
  if (!url) return "/";
  const char *host = strstr(url, "://");
  const char *first_slash = strchr(url, '/');
  if (host && (!first_slash || host < first_slash)) url = host + 3;
  const char *slash = strchr(url, '/');
  // A URL with no '/' after its host, such as "example.com", gives "/".
  return slash ? slash : "/";
}

// Runs when a flow is created and first clears both protocols. A table without a module marks the
// flow done at once. TCP (6) and UDP (17) get zeroed library state of sizeof_flow bytes and wait
// for packets. Other L4 protocols, or a failed calloc, are guessed at once from addresses and
// ports.
void l7_start(orbix_hx_table *t, orbix_hx_flow *f) {
  f->value.master_protocol = f->value.app_protocol = 0;
  if (!t->dpi) {
    f->l7_done = 1;
    return;
  }
  const uint8_t proto = f->key.l4_proto;
  if (proto == 6 || proto == 17) {
    f->l7_done = 0;
    f->l7_state = static_cast<lumo_flow_struct *>(calloc(1, l7.sizeof_flow()));
    // Without state the library cannot follow the flow: it is guessed like
    // a flow of any other protocol.
    if (f->l7_state) return;
  }
  // IPv6 flows pass zero addresses, so their guess rests on the protocol and the ports alone.
  uint32_t src = 0, dst = 0;
  if (f->key.ip_version == 4) {
    memcpy(&src, f->key.src_ip, 4);
    memcpy(&dst, f->key.dst_ip, 4);
  }
  lumo_proto_result r =
      l7.guess_undetected_protocol_v4(t->dpi, nullptr, proto, src, f->key.src_port, dst, f->key.dst_port);
  f->value.master_protocol = r.master_protocol;
  f->value.app_protocol = r.app_protocol;
  f->flags |= ORBIX_HX_FLOW_GUESSED;
  f->l7_done = 1;
}

// Feeds the packet held in t->pkt to the library. Returns true once the flow is settled and false
// while more packets are wanted.
bool l7_classify(orbix_hx_table *t, orbix_hx_flow *f) {
  const orbix_hx_packet_info *p = &t->pkt;
  // TCP has its own minimum; every other L4 protocol uses l7_min_packets_other.
  const uint32_t min = f->key.l4_proto == 6 ? t->l7_min_packets_tcp : t->l7_min_packets_other;
  const uint32_t n = flow_packets(f);
  const uint32_t caplen = p->header->caplen;
  // The DPI takes 16 bits of length: a longer capture is cut there, not
  // wrapped round to a few bytes.
  const uint32_t l3_len = caplen > p->l3_offset ? caplen - p->l3_offset : 0;
  // A caplen of 70000 with l3_offset 14 gives 69986, which is clamped to 65535.
  const uint16_t len = static_cast<uint16_t>(l3_len > 0xffff ? 0xffff : l3_len);
  const uint64_t ms = orbix_hx_timeval_to_ms(packet_time(p->header));
  // What the capture cut off the packet's end, by the record's own lengths:
  // the library reads no protocol line across those bytes. A record the
  // capture kept whole is whole for the library too, also when the clamp
  // above hands it fewer bytes: it counts no cut the capture never made.
  const uint32_t wire = p->header->len;
  // With wire len 1514, caplen 128 and l3_offset 14, wire_l3 is 1500 while len is 114. When wire
  // <= caplen, wire_l3 equals len.
  const uint32_t wire_l3 = wire > caplen && wire > p->l3_offset ? wire - p->l3_offset : len;
  // The wire-aware entry is used only if the library exports it. Otherwise the older call receives
  // only the captured length.
  lumo_proto_result r =
      l7.detection_process_packet_wire
          ? l7.detection_process_packet_wire(t->dpi, f->l7_state, p->ip_header, len, wire_l3, ms, nullptr)
          : l7.detection_process_packet(t->dpi, f->l7_state, p->ip_header, len, ms, nullptr);
  if (r.master_protocol || r.app_protocol) {
    f->value.master_protocol = r.master_protocol;
    f->value.app_protocol = r.app_protocol;
    f->value.category = r.category;
    uint32_t limit = min;
    // Telnet keeps being dissected until at least 100 packets and SMTP until at least 20, or until
    // the configured minimum when that is larger.
    if (r.master_protocol == kProtoTelnet || r.app_protocol == kProtoTelnet) limit = min > 100 ? min : 100;
    else if (r.master_protocol == kProtoSmtp || r.app_protocol == kProtoSmtp) limit = min > 20 ? min : 20;
    // With min 10, SMTP found, extra dissection on, n = 15 and the flow not finished, the limit is
    // 20, so the function returns false and waits.
    if (!(n > limit || !t->extra_dissection || r.state == LUMO_FLOW_FINISHED)) return false;
  } else {
    // While nothing is detected, it keeps trying up to min packets. After that it forces the
    // library's give-up.
    if (n <= min) return false;
    r = l7.detection_giveup(t->dpi, f->l7_state);
    // When the give-up yields only a master, the app protocol is taken from the state's ip_guess.
    if (!r.app_protocol && r.master_protocol && f->l7_state) r.app_protocol = f->l7_state->ip_guess;
    f->value.master_protocol = r.master_protocol;
    f->value.app_protocol = r.app_protocol;
    f->value.category = r.category;
    f->flags |= ORBIX_HX_FLOW_GUESSED;
  }
  settle(f);
  return true;
}

// Does nothing without a module or for a flow that is already settled. Protocols that l7_classify
// has already found are kept and only settled. Otherwise it tries the library's give-up (when
// state exists) or an IPv4 address guess (when guessing is allowed).
void l7_giveup(orbix_hx_table *t, orbix_hx_flow *f) {
  if (!t->dpi || f->l7_done) return;
  orbix_hx_flow_value &v = f->value;
  if (!v.master_protocol && !v.app_protocol) {
    lumo_proto_result r{};
    if (f->l7_state) {
      // The library's own give-up serves IPv6 flows too.
      r = l7.detection_giveup(t->dpi, f->l7_state);
      if (!r.app_protocol && r.master_protocol) r.app_protocol = f->l7_state->ip_guess;
      v.category = r.category;
    } else if (!(t->flags & ORBIX_HX_FLAG_NO_L7_GUESS) && f->key.ip_version == 4) {
      uint32_t src, dst;
      memcpy(&src, f->key.src_ip, 4);
      memcpy(&dst, f->key.dst_ip, 4);
      r = l7.guess_undetected_protocol_v4(t->dpi, nullptr, f->key.l4_proto, src, f->key.src_port, dst,
                                          f->key.dst_port);
    }
    // When nothing is found, the flow stays unsettled: l7_done remains 0 and the callback is not
    // fired.
    if (!r.master_protocol && !r.app_protocol) return;
    v.master_protocol = r.master_protocol;
    v.app_protocol = r.app_protocol;
    f->flags |= ORBIX_HX_FLOW_GUESSED;
  }
  settle(f);
  // The callback receives null for its first two arguments.
  if (t->l7_detected_cb) t->l7_detected_cb(nullptr, nullptr, f, t->l7_detected_user);
}

}  // namespace hx

using namespace hx;

extern "C" {

const char *orbix_hx_l7_default_library_path(void) {
  struct stat st;
  // When both files are missing, the /usr/lib path is returned, so the load error names it.
  if (stat(kPathUsrLib, &st) != 0 && stat(kPathUsrLib64, &st) == 0) return kPathUsrLib64;
  return kPathUsrLib;
}

// Double-checked: a decided state returns without locking and is checked again under the lock. The
// result is 1 or -1 and stays fixed for the life of the process.
int orbix_hx_l7_load_library(const char *path) {
  int state = binding_state.load(std::memory_order_acquire);
  if (state) return state;
  std::lock_guard<std::mutex> guard(binding_lock);
  state = binding_state.load(std::memory_order_relaxed);
  if (state) return state;
  state = -1;
  // With RTLD_LAZY, each function is resolved at its first call. A null path counts as not found.
  void *handle = path ? dlopen(path, RTLD_LAZY) : nullptr;
  if (!handle) {
    printf("*** %s not found, please install it ***\n", path ? path : "(null)");
    fflush(stdout);
  } else {
    state = 1;
    // Stops at the first missing symbol. Slots filled before it keep their addresses, but state -1
    // makes l7_bound false.
    for (const row &r : rows) {
      *r.slot = dlsym(handle, r.name);
      if (!*r.slot) {
        printf("*** %s not found, please install latest lumo library ***\n", r.name);
        fflush(stdout);
        state = -1;
        break;
      }
    }
    if (state == 1) {
      using wire_fn = decltype(l7.detection_process_packet_wire);
      // Stays null when the symbol is absent, and l7_classify then uses detection_process_packet.
      l7.detection_process_packet_wire = reinterpret_cast<wire_fn>(dlsym(handle, "lumo_detection_process_packet_wire"));
    }
    // The handle stays open for the life of the process: modules and flow
    // states made through it may outlive any table.
  }
  // The release store publishes every filled slot before the state becomes visible.
  binding_state.store(state, std::memory_order_release);
  return state;
}

// Gives 1 once the library is bound and 0 if loading or binding failed.
int orbix_hx_l7_available(void) { return orbix_hx_l7_load_library(library_path()) != -1 ? 1 : 0; }

// Returns 0 or -1; on failure it prints the path that was tried.
int orbix_hx_l7_require(void) {
  const char *path = library_path();
  if (orbix_hx_l7_load_library(path) != -1) return 0;
  fprintf(stderr, "*** %s not found or missing symbols ***\n", path);
  return -1;
}

// Runs in this order: bind, check the API revision, create the module, apply config, finalize.
// guess == 0 switches off the library's guess on give-up. Any failure returns null.
lumo_detection_module *orbix_hx_l7_init(int guess) {
  if (orbix_hx_l7_require() != 0) return nullptr;
  const uint32_t api = l7.get_api_version();
  // Only the low 16 bits are compared, but the message prints the full reported value.
  if (static_cast<uint16_t>(api) != kApiRevision) {
    fprintf(stderr, "*** lumo library version mismatch, expected API rev.%u (%s) found rev.%u (%s) ***\n",
            kApiRevision, kLibraryVersion, api, l7.revision());
    return nullptr;
  }
  lumo_detection_module *m = l7.init_detection_module(nullptr);
  if (!m) return nullptr;
  if (!guess) l7.set_config(m, nullptr, "dpi.guess_on_giveup", "0");
  // A module that failed to finalize would classify with half its tables.
  if (l7.finalize_initialization(m) != 0) {
    l7.exit_detection_module(m);
    return nullptr;
  }
  return m;
}

// A null module or an unbound library makes this a no-op.
void orbix_hx_l7_exit(lumo_detection_module *m) {
  if (m && l7_bound()) l7.exit_detection_module(m);
}

uint32_t orbix_hx_l7_num_categories(void) { return kNumCategories; }

// Linear search over every category id, comparing names without regard to case. The first match
// wins, and -1 means unknown.
int orbix_hx_l7_category_by_name(lumo_detection_module *m, const char *name) {
  if (!m || !name || !l7_bound()) return -1;
  for (uint32_t id = 0; id < kNumCategories; id++) {
    const char *c = l7.category_get_name(m, id);
    if (c && strcasecmp(c, name) == 0) return static_cast<int>(id);
  }
  return -1;
}

// Returns buf untouched when buf is null or size is 0. Otherwise it always writes the name, or
// "Unknown", truncated to size by snprintf.
char *orbix_hx_l7_category_name(lumo_detection_module *m, uint32_t id, char *buf, size_t size) {
  if (!buf || !size) return buf;
  const char *c = m && id < kNumCategories && l7_bound() ? l7.category_get_name(m, id) : nullptr;
  snprintf(buf, size, "%s", c ? c : "Unknown");
  return buf;
}

const char *orbix_hx_l7_protocol2name(lumo_detection_module *m, uint32_t pair, char *buf, size_t size) {
  // This path returns the static "Unknown", not buf.
  if (!buf || !size) return "Unknown";
  const char *name = nullptr;
  if (m && l7_bound()) {
    // The low 16 bits go into the pair's first field and the high 16 bits into its second, so
    // 0x00070005 gives {5, 7}.
    lumo_protocol_pair p{static_cast<uint16_t>(pair & 0xffff), static_cast<uint16_t>(pair >> 16)};
    name = l7.protocol2name(m, p, buf, static_cast<unsigned>(size));
  }
  if (!name) snprintf(buf, size, "%s", "Unknown");
  return buf;
}

const char *orbix_hx_protocol_name(orbix_hx_table *t, uint32_t pair, char *buf, size_t size) {
  // A null table becomes a null module, which gives "Unknown".
  return orbix_hx_l7_protocol2name(t ? t->dpi : nullptr, pair, buf, size);
}

int orbix_hx_protocol_by_name(orbix_hx_table *t, const char *name) {
  // Gives -1 for a null table, module or name; otherwise it returns the library's answer as is.
  if (!t || !t->dpi || !name) return -1;
  return l7.get_proto_by_name(t->dpi, name);
}

char *orbix_hx_category_name(orbix_hx_table *t, uint32_t id, char *buf, size_t size) {
  return orbix_hx_l7_category_name(t ? t->dpi : nullptr, id, buf, size);
}

int orbix_hx_category_by_name(orbix_hx_table *t, const char *name) {
  return orbix_hx_l7_category_by_name(t ? t->dpi : nullptr, name);
}

}  // extern "C"
