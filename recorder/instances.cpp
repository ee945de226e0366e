/* Capture instances: how -i arguments become instances, their shutdown stage,
 * and how an instance's capture rings are opened before its reader runs. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <numa.h>
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include "capture_buffer.h"
#include "recorder.h"
#include "toolcommon.h"
#include "writer.h"

recorder_settings settings;
capture_instance *instances[MAX_INSTANCES];
std::atomic<uint32_t> num_instances{0};

const char *shutdown_stage_name(int32_t stage) {
  switch (stage) {
  case shutdown_none: return "shutdown_none";
  case shutdown_started: return "shutdown_started";
  case reader_terminated: return "reader_terminated";
  case idx_compr_terminated: return "idx_compr_terminated";
  case writer_terminated: return "writer_terminated";
  case all_terminated: return "all_terminated";
  default: return "???";
  }
}

int32_t first_stage() {
  capture_instance *inst = num_instances.load(std::memory_order_acquire) ? instances[0] : nullptr;
  return inst ? inst->shutdown_stage.load(std::memory_order_acquire) : shutdown_none;
}

/* Stage changes are rare; one lock around "advance and log" keeps the log in
 * the order in which stages really moved (a thread that sees a new stage
 * cannot log its own move before the move it saw). Never taken on a hot path
 * nor in a signal handler. */
std::mutex stage_mutex;

bool advance_shutdown_stage(capture_instance *inst, int32_t stage) {
  int32_t current = inst->shutdown_stage.load(std::memory_order_acquire);
  while (current < stage &&
         !inst->shutdown_stage.compare_exchange_weak(current, stage, std::memory_order_acq_rel)) {
  }
  if (current >= stage && !(stage == shutdown_none && current == shutdown_none)) return false;
  TRACE(TRACE_LEVEL_DEBUG, "[%s] Changing shutdown stage to %u [%s]", inst->interface_text,
        static_cast<unsigned>(stage), shutdown_stage_name(stage));
  return true;
}

void set_shutdown_stage(capture_instance *inst, int32_t stage) {
  std::lock_guard<std::mutex> guard(stage_mutex);
  advance_shutdown_stage(inst, stage);
}

namespace {

int node_of_core(int core) {
  if (core < 0 || !settings.numa_available) return -1;
  return numa_node_of_cpu(core);
}

void free_instance(capture_instance *inst) {
  free(inst->interface_text);
  free(inst->interface_address);
  free(inst->timeline_dir);
  for (auto &name : inst->device_names) free(name);
  inst->~capture_instance();
  munmap(inst, sizeof(capture_instance));
}

}  // namespace

int parse_interface_list(const char *text) {
  uint32_t n = num_instances.load(std::memory_order_relaxed);
  if (n >= MAX_INSTANCES) {
    TRACE(TRACE_LEVEL_ERROR, "Max number of interfaces exceeded, unable to run capture on %s", text);
    return -1;
  }
  int32_t core = n < settings.reader_core_count ? settings.reader_cores[n] : -1;
  int node = node_of_core(core);
  if (node >= 0) bind_memory_to_node(node);
  /* Anonymous mappings come zero-filled and page-aligned; the record is large
   * (its ring of buffer descriptors) and is locked at once. */
  void *mem = mmap(nullptr, sizeof(capture_instance), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (node >= 0 && settings.numa_node >= 0) bind_memory_to_node(settings.numa_node);
  if (mem == MAP_FAILED) return -3;
  auto *inst = new (mem) capture_instance;
  mlock(mem, sizeof(capture_instance));
  inst->reader_core = core;
  inst->interface_text = strdup(text);

  bool split = strchr(text, ',') &&
               (!strncmp(text, "dx:", 3) || !strncmp(text, "mlx:", 4) || settings.ts_lsb_interf_encoding);
  if (split) {
    const char *p = text;
    while (true) {
      const char *comma = strchr(p, ',');
      size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
      char *name = strndup(p, len);
      if (inst->device_count >= MAX_DEVICES_PER_INSTANCE) {
        TRACE(TRACE_LEVEL_ERROR, "Max number of aggregated interfaces exceeded, unable to run capture on %s", name);
        free(name);
        free_instance(inst);
        return -2;
      }
      inst->device_names[inst->device_count++] = name;
      if (!comma) break;
      p = comma + 1;
    }
  } else {
    inst->device_names[0] = strdup(text);
    inst->device_count = 1;
  }
  inst->id = n;
  instances[n] = inst;
  num_instances.store(n + 1, std::memory_order_release);
  return 0;
}

void add_interface_argument(const char *text) {
  const char *open = strchr(text, '[');
  if (!open) {
    parse_interface_list(text);
    return;
  }
  int first = 0, last = 0, consumed = 0;
  size_t prefix_len = static_cast<size_t>(open - text);
  if (!strchr(open, ']') || sscanf(open, "[%d-%d]%n", &first, &last, &consumed) != 2 || consumed == 0 ||
      prefix_len >= 64) {
    TRACE(TRACE_LEVEL_ERROR, "%s is not a supported notation", text);
    return;
  }
  char prefix[64];
  memcpy(prefix, text, prefix_len);
  prefix[prefix_len] = '\0';
  for (int i = first; i <= last; i++) {
    char name[80];
    int len = snprintf(name, sizeof(name), "%s%d", prefix, i);
    if (len < 0 || len > 63) {
      TRACE(TRACE_LEVEL_ERROR, "%s is not a supported notation", text);
      break;
    }
    if (parse_interface_list(name) != 0) break;
  }
}

void initialise_instances() {
  uint32_t n = num_instances.load();
  if (settings.numa_available) {
    if (settings.numa_node != -1) {
      bind_memory_to_node(settings.numa_node);
    } else if (n > 0 && instances[0]->reader_core >= 0) {
      int node = node_of_core(instances[0]->reader_core);
      if (node >= 0) {
        settings.numa_node = node;
        bind_memory_to_node(node);
      }
    }
  }
  for (uint32_t i = 0; i < n; i++) {
    capture_instance *inst = instances[i];
    /* A -c after its -i still names the reader core; only the placement of
     * the record on that core's node needed it first. */
    inst->reader_core = i < settings.reader_core_count ? settings.reader_cores[i] : -1;
    inst->shutdown_stage.store(shutdown_none, std::memory_order_release);
    set_shutdown_stage(inst, shutdown_none);
    pthread_rwlock_init(&inst->indexer_lock, nullptr);
    pthread_rwlock_init(&inst->writer_lock, nullptr);
    inst->locks_initialised = true;
    for (uint32_t s = 0; s < MAX_STORAGES; s++) {
      storage_list_init(&inst->writer_states[s].usage);
      notify_queue_init(&inst->writer_states[s].notifications);
      inst->writer_states[s].fd = -1;
      inst->storages[s].core = -1;
      inst->storages[s].direct_io.store(1, std::memory_order_relaxed);
      inst->storages[s].index = s;
      inst->storages[s].instance = inst;
    }
    for (uint32_t k = 0; k < MAX_INDEXERS; k++) {
      inst->indexers[k].core = -1;
      inst->indexers[k].index = static_cast<int32_t>(k);
      inst->indexers[k].instance = inst;
    }
  }
}

void release_instances() {
  uint32_t n = num_instances.exchange(0);
  for (uint32_t i = 0; i < n; i++) {
    if (instances[i]->locks_initialised) {
      for (auto &ws : instances[i]->writer_states) notify_queue_destroy(&ws.notifications);
    }
    link_pass_free(instances[i]);
    free_instance(instances[i]);
    instances[i] = nullptr;
  }
}

/* ---- Device opening --------------------------------------------------------------- */

namespace {

void close_rings(capture_instance *inst) {
  for (uint32_t d = 0; d < inst->device_count; d++) {
    if (inst->rings[d]) orbix_close(inst->rings[d]);
    inst->rings[d] = nullptr;
  }
}

/* Loads the rules of --l7-filter-conf into table. Without a flow table
 * the L7 filter cannot run: refusing to start is better than recording
 * unfiltered traffic. False (said) when they cannot be loaded. */
bool load_l7_rules(const capture_instance *inst, orbix_hx_table *table) {
  errno = 0;
  if (table && orbix_hx_load_rules_file(table, settings.l7_filter_conf) == 0) return true;
  /* EINVAL: the file was read, and the lines above name what is wrong in it. */
  const int err = errno;
  TRACE(TRACE_LEVEL_ERROR, "[%s] Failure loading %s [%s]", inst->interface_text, settings.l7_filter_conf,
        !table            ? "the device has no flow table"
        : err == EINVAL   ? "not a valid rules file"
        : err             ? strerror(err)
                          : "unreadable");
  return false;
}

/* A per-packet option that the segments of a chunk device cannot have
 * applied (they are appended as the adapter delivers them), or nullptr. */
const char *option_unapplied_to_segments() {
  if (settings.packet_slicing) return "--packet-slicing (-0)";
  if (settings.strip_header_bytes) return "--strip-header-bytes (-Y)";
  if (settings.sample_rate > 1) return "--sample-rate (-y)";
  return nullptr;
}

uint32_t open_flags(capture_instance *inst) {
  const char *itf = inst->interface_text;
  uint32_t flags = 0;
  if (!settings.timestamps) {
    TRACE(TRACE_LEVEL_INFO, "[%s] No timestamps", itf);
  } else if (settings.time_pulse) {
    TRACE(TRACE_LEVEL_INFO, settings.nanoseconds ? "[%s] Using time pulse nsec timestamps" : "[%s] Using time pulse timestamps", itf);
  } else if (settings.hw_ts_mode == HW_TS_IXIA) {
    TRACE(TRACE_LEVEL_INFO, "[%s] Using IXIA timestamps", itf);
  } else if (settings.hw_ts_mode == HW_TS_METAWATCH) {
    TRACE(TRACE_LEVEL_INFO, "[%s] Using Arista Metawatch timestamps", itf);
  } else if (settings.hw_ts_mode == HW_TS_ARISTA) {
    TRACE(TRACE_LEVEL_INFO, "[%s] Using Arista timestamps", itf);
  } else {
    TRACE(TRACE_LEVEL_INFO, "[%s] Using packet timestamps from orbix", itf);
    flags |= ORBIX_FLAG_MOD_BIT4 | ORBIX_FLAG_HW_TIMESTAMP | ORBIX_FLAG_MOD_BIT8;
  }
  if (!settings.not_promisc) flags |= ORBIX_FLAG_PROMISC;
  if (!settings.disable_chunk_mode) flags |= ORBIX_FLAG_MOD_BIT11;
  if (settings.dump_fcs) flags |= 0x200000u;
  if (settings.l7_filter_conf) flags |= ORBIX_FLAG_FLOW_TABLE;
  if (settings.disable_rss) flags |= 0x4080u;
  return flags;
}

/* Installs the -f filter on every ring, in the ring where it takes it, else
 * in userspace. False when the filter cannot be applied at all: a chunk
 * device filters only itself, and recording its traffic unfiltered would
 * pass for the filtered capture. */
bool set_bpf(capture_instance *inst, const char *filter) {
  const char *itf = inst->interface_text;
  for (uint32_t d = 0; d < inst->device_count; d++) {
    /* A recording read by the capture library (in a device list) would be
     * filtered by libpcap unseen: the reader filters it and counts what it
     * leaves out, for the recording's own link type. */
    int link = DLT_EN10MB, recording = 0;
    const bool read_back = orbix_pcap_source(inst->rings[d], &link, &recording, nullptr) == 0 && recording;
    int rc = read_back ? -1 : orbix_set_bpf_filter(inst->rings[d], filter);
    /* A module that refuses the filter gets the library's userspace program
     * instead. The segment walk applies the first ring's program to every
     * segment of the instance, so another ring's alone would go unused. */
    const bool in_library = rc == 0 && inst->rings[d]->userspace_bpf_set;
    if (in_library && settings.chunk_mode && !inst->rings[0]->userspace_bpf_set) rc = -1;
    if (rc == 0) {
      if (settings.chunk_mode && !in_library)
        TRACE(TRACE_LEVEL_WARNING, "[%s] BPF is not supported in chunk mode in sw, hw filtering will be used", itf);
      TRACE(TRACE_LEVEL_INFO, "[%s] BPF packet capture filter set to \"%s\"", itf, filter);
    } else if (settings.chunk_mode) {
      TRACE(TRACE_LEVEL_ERROR,
            "[%s] The device refused the BPF filter \"%s\" and chunk mode cannot filter in software "
            "(--disable-chunk-mode filters each packet)", itf, filter);
      return false;
    } else {
      if (!settings.userspace_bpf) {
        auto *prog = static_cast<bpf_program *>(calloc(1, sizeof(bpf_program)));
        pcap_t *dead = pcap_open_dead(link, static_cast<int>(settings.snaplen));
        int compiled = (prog && dead) ? pcap_compile(dead, prog, filter, 1, 0xffffff) : -1;
        if (dead) pcap_close(dead);
        if (compiled != 0) {
          free(prog);
          TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to compile BPF filter \"%s\"", itf, filter);
          return false;
        }
        settings.userspace_bpf = prog;
        TRACE(TRACE_LEVEL_INFO, "BPF Packet capture filter set to \"%s\"", filter);
      }
      TRACE(TRACE_LEVEL_INFO, "[%s] BPF packet capture filter set to \"%s\" (userspace)", itf, filter);
    }
  }
  return true;
}

}  // namespace

int reader_open_device(capture_instance *inst) {
  const char *itf = inst->interface_text;
  uint32_t flags = open_flags(inst);

  for (uint32_t d = 0; d < inst->device_count; d++) {
    int why = 0;
    orbix_ring *ring = reader_open_ring(inst->device_names[d], static_cast<uint32_t>(settings.snaplen), flags, &why);
    if (!ring && why == READER_REFUSED) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Refusing input %s: %s", itf, inst->device_names[d], pkz_sticky_reason(2));
      close_rings(inst);
      return READER_REFUSED;
    }
    if (!ring && why == READER_STOPPED) {
      TRACE(TRACE_LEVEL_INFO, "[%s] Stopped before the capture's header was read from %s: nothing recorded", itf,
            inst->device_names[d]);
      close_rings(inst);
      return READER_STOPPED;
    }
    if (!ring) {
      /* A "pcap:" file has nothing to fall back to: libpcap would only look
       * for a file named with the prefix. */
      char problem[512];
      if (pcap_device_problem(inst->device_names[d], errno, 1, problem, sizeof(problem))) {
        TRACE(TRACE_LEVEL_ERROR, "[%s] %s", itf, problem);
        return -2;
      }
      /* The default device is recorded through libpcap where no ring serves
       * it: that is said once by reader_init, not as a failure. */
      if (settings.default_device) return -1;
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to open ORBIX device %s: %s [snaplen=%d]", itf, inst->device_names[d],
            strerror(errno), settings.snaplen);
      TRACE(TRACE_LEVEL_ERROR, "[%s] Has the orbix kernel module been loaded? Falling back to libpcap..", itf);
      return -1;
    }
    inst->rings[d] = ring;
    orbix_set_application_name(ring, STOVIK_PROGRAM_NAME);
    orbix_set_direction(ring, static_cast<int>(settings.capture_direction));
    orbix_set_socket_mode(ring, ORBIX_RECV_ONLY);
    if (settings.kernel_cluster_id) orbix_set_cluster(ring, settings.kernel_cluster_id, 4);
    char bound[256];
    snprintf(bound, sizeof(bound), "%s", inst->device_names[d]);
    orbix_set_bound_dev_name(ring, bound);
    orbix_set_socket_mode(ring, ORBIX_RECV_ONLY);
    if (settings.timestamps && !settings.time_pulse) {
      struct timespec now;
      if (clock_gettime(CLOCK_REALTIME, &now) == 0) orbix_set_device_clock(ring, &now);
    }
    /* A module without the slot delivers every packet: the reader samples. */
    if (settings.sample_rate > 1 && ring->ops.set_sampling_rate) orbix_set_sampling_rate(ring, settings.sample_rate);
    else if (settings.sample_rate > 1) inst->sampled_here |= 1u << d;
    if (settings.l7_filter_conf && !load_l7_rules(inst, ring->flow_table)) return -2;
  }

  uint32_t version = 0;
  orbix_version(inst->rings[0], &version);
  if (version < 0x60000) {
    if (inst->id == 0)
      TRACE(TRACE_LEVEL_ERROR, "stovik requires ORBIX v.6.0.0 or above (you have v.%d.%d.%d)", (version >> 16) & 0xff,
            (version >> 8) & 0xff, version & 0xff);
    close_rings(inst);
    return -2;
  }
  if (inst->id == 0)
    TRACE(TRACE_LEVEL_INFO, "Using ORBIX v.%d.%d.%d\n", (version >> 16) & 0xff, (version >> 8) & 0xff, version & 0xff);

  orbix_set_application_stats(inst->rings[0], "Statistics not yet computed: please try again...");
  char stats_path[256];
  if (orbix_get_stats_file_name(inst->rings[0], stats_path, sizeof(stats_path)))
    TRACE(TRACE_LEVEL_INFO, "[%s] Dumping traffic statistics on %s", itf, stats_path);

  if (settings.zmq_endpoint) {
    settings.link_speed = orbix_get_interface_speed(inst->rings[0]);
    free(inst->interface_address);
    inst->interface_address = get_interface_ipv4(inst->device_names[0]);
    if (!settings.probe_ip) settings.probe_ip = get_management_ip();
  }
  TRACE(TRACE_LEVEL_INFO, "[%s] Started ORBIX packet reader thread", itf);

  if (inst->device_count == 1 && inst->rings[0]->ops.recv_chunk && !settings.disable_chunk_mode) {
    settings.chunk_mode = true;
    TRACE(TRACE_LEVEL_INFO, "[%s] Chunk mode is supported by the underlying hardware :-)", itf);
    if (settings.indexing && settings.index_mode != INDEX_BY_INDEXERS) {
      settings.index_mode = INDEX_BY_WRITER;
      TRACE(TRACE_LEVEL_WARNING,
            "[%s] Indexer threads (-k <cores>) should be used with chunk mode, using writer thread as fallback", itf);
    }
    if (settings.fast_rules) {
      TRACE(TRACE_LEVEL_ERROR,
            "[%s] Fast BPF-like filters are not supported in chunk mode (--disable-chunk-mode filters each packet)", itf);
      close_rings(inst);
      return READER_REFUSED;
    }
    if (const char *option = option_unapplied_to_segments()) {
      TRACE(TRACE_LEVEL_ERROR,
            "[%s] %s cannot be applied to %s in chunk mode: its segments are recorded as the device delivers "
            "them (--disable-chunk-mode applies it to each packet)", itf, option, inst->device_names[0]);
      close_rings(inst);
      return READER_REFUSED;
    }
  }

  const char *filter = settings.bpf_filter;
  if (filter && *filter && !set_bpf(inst, filter)) {
    close_rings(inst);
    return READER_REFUSED;
  }

  for (uint32_t d = 0; d < inst->device_count; d++) {
    if (inst->rings[d]->module_private && orbix_enable_ring(inst->rings[d]) != 0) {
      TRACE(TRACE_LEVEL_ERROR, "[%s] Unable to capture traffic from the selected interface", itf);
      close_rings(inst);
      return -2;
    }
  }
  return 0;
}

int open_reader_flow_table(capture_instance *inst) {
  orbix_hx_table *table = orbix_hx_create_table(ORBIX_HX_FLAG_L7, 0, 0, 0, 0);
  const char *protocols = secure_getenv("ORBIX_HX_PROTOCOLS"), *rules = secure_getenv("ORBIX_HX_CONF");
  const char *failed = !table                                                                  ? "the flow table"
                       : protocols && orbix_hx_load_custom_protocols(table, protocols) != 0 ? protocols
                       : rules && orbix_hx_load_rules_file(table, rules) != 0               ? rules
                                                                                            : nullptr;
  if (failed) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Failure loading %s [%s]", inst->interface_text, failed, strerror(errno ? errno : EINVAL));
  } else if (!settings.l7_filter_conf || load_l7_rules(inst, table)) {
    inst->flow_table = table;
    return 0;
  }
  if (table) orbix_hx_destroy_table(table);
  return -2;
}

void flow_release_expired(orbix_hx_flow *flow, void *) { orbix_hx_flow_release(flow); }

void flow_set_packet_l7(const uint8_t *, const orbix_hx_packet_info *, orbix_hx_flow *flow, void *user) {
  auto *slot = static_cast<indexer_slot *>(user);
  auto *pkt = static_cast<parsed_packet *>(slot ? slot->current_packet : nullptr);
  const orbix_hx_flow_value *value = flow ? orbix_hx_flow_get_value(flow) : nullptr;
  if (!pkt || !value) return;
  pkt->l7_proto_1 = value->master_protocol;
  pkt->l7_proto_2 = value->app_protocol;
}
