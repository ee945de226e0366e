// orbixdx: drives the zero-copy framework from a shell, to check it with
// independent tools. Test tool, not installed.
//
//   orbixdx version
//   orbixdx sizing --maxlen N --buffers N [--meta N] [--pow2]
//   orbixdx create --cluster ID [--maxlen 1536] [--buffers 4096] [--meta N] [--mount DIR]
//                  [--queue-pool LEN:COUNT | --queue ID:LEN | --pool ID:COUNT]...
//                  [--vm QMP-SOCKET]... [--referee] [--debug] [--hold]
//                  each --vm registers the cluster with that VM and prints
//                  "vm=0" or "vm=-1"; --referee serves the VMs' locks
//   orbixdx guest-capture --uio PATH|auto -i dx:ID@Q [-c N] -w OUT
//                  a guest's capture of queue Q through its port and UIO
//                  memory; prints "ready", then "captured=N"
//   orbixdx feed --cluster ID --queue Q --pool P FILE.pcap
//   orbixdx lockstate --cluster ID --queue Q --side S
//   orbixdx hash FILE.pcap
//   orbixdx balance --out N IN OUT%d.pcap
//   orbixdx fanout --out N [--stall K] IN OUT%d.pcap
//   orbixdx merge IN... OUT
//   orbixdx queue-stress --packets N [--slots N] [--burst B]
//   orbixdx fwd --cluster ID [--maxlen N] [--count N] [--burst B] FROM TO
//                  device queue FROM (receive) to device queue TO (send);
//                  prints "ready", then "received=R sent=S" at the end
//
// Errors: the errno text on standard error and exit status 1.
#include <pcap/pcap.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dx_internal.h"
#include "orbix.h"

namespace {

// One frame read from a pcap file. It owns a copy of the captured bytes and keeps the timestamp as
// seconds plus nanoseconds.
struct Frame {
  std::vector<uint8_t> bytes;
  uint32_t sec = 0, nsec = 0;
};

// Callers pass the error code themselves, often errno saved before a cleanup call. Every failure
// exits with status 1.
[[noreturn]] void die(const std::string &what, int err) {
  fprintf(stderr, "orbixdx: %s: %s\n", what.c_str(), strerror(err));
  exit(1);
}

const char kUsage[] =
    "usage: orbixdx COMMAND [options]\n"
    "  version\n"
    "  sizing --maxlen N --buffers N [--meta N] [--pow2]\n"
    "  create --cluster ID [--maxlen 1536] [--buffers 4096] [--meta N] [--mount DIR]\n"
    "         [--queue-pool LEN:COUNT | --queue ID:LEN | --pool ID:COUNT]...\n"
    "         [--vm QMP-SOCKET]... [--referee] [--debug] [--hold]\n"
    "         each --vm registers the cluster with that VM and prints \"vm=0\" or \"vm=-1\";\n"
    "         --referee serves the VMs' locks\n"
    "  guest-capture --uio PATH|auto -i dx:ID@Q [-c N] -w OUT\n"
    "         a guest's capture of queue Q through its port and UIO memory;\n"
    "         prints \"ready\", then \"captured=N\"\n"
    "  feed --cluster ID --queue Q --pool P FILE.pcap\n"
    "  lockstate --cluster ID --queue Q --side S\n"
    "  hash FILE.pcap\n"
    "  balance --out N IN OUT%d.pcap\n"
    "  fanout --out N [--stall K] IN OUT%d.pcap\n"
    "  merge IN... OUT\n"
    "  queue-stress --packets N [--slots N] [--burst B]\n"
    "  fwd --cluster ID [--maxlen N] [--count N] [--burst B] FROM TO\n"
    "         device queue FROM (receive) to device queue TO (send);\n"
    "         prints \"ready\", then \"received=R sent=S\" at the end\n"
    "  -h, --help   this text\n"
    "Errors: the errno text on standard error and exit status 1.\n";

// Exits with status 1, as die does, so usage errors and runtime errors share one status.
[[noreturn]] void usage(const char *why) {
  fprintf(stderr, "orbixdx: %s\n%s", why, kUsage);
  exit(1);
}

// Decimal only. Empty text, trailing characters, overflow or a value above max end the tool with
// EINVAL.
uint64_t number(const char *text, uint64_t max) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (!*text || *end || errno || v > max) die(std::string("bad number '") + text + "'", EINVAL);
  return v;
}

// Splits at the first colon. Example: "3:1024" gives a=3, b=1024. "3:1024:5" dies, because
// "1024:5" is not a number.
void pair(const char *text, uint64_t *a, uint64_t *b) {
  std::string s = text;
  size_t colon = s.find(':');
  if (colon == std::string::npos) die(std::string("expected A:B, got '") + text + "'", EINVAL);
  *a = number(s.substr(0, colon).c_str(), UINT32_MAX);
  *b = number(s.substr(colon + 1).c_str(), UINT32_MAX);
}

// Written by each read_pcap call and read by each Writer constructor. Output files take the link
// type of the last input read and are Ethernet when no input was read.
int g_linktype = DLT_EN10MB;

// Reads at nanosecond precision, so libpcap's tv_usec field holds nanoseconds. It stops at the
// first return other than 1, whether end of file or an error, and ends the tool if the file cannot
// be opened.
std::vector<Frame> read_pcap(const char *path) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline_with_tstamp_precision(path, PCAP_TSTAMP_PRECISION_NANO, err);
  if (!p) {
    fprintf(stderr, "orbixdx: %s\n", err);
    exit(1);
  }
  g_linktype = pcap_datalink(p);
  std::vector<Frame> frames;
  struct pcap_pkthdr *h;
  const u_char *data;
  while (pcap_next_ex(p, &h, &data) == 1) {
    Frame f;
    f.bytes.assign(data, data + h->caplen);
    f.sec = (uint32_t)h->ts.tv_sec;
    f.nsec = (uint32_t)h->ts.tv_usec;
    frames.push_back(std::move(f));
  }
  pcap_close(p);
  return frames;
}

// A pcap output at nanosecond precision with snap length 65535. The constructor ends the tool on
// failure and the destructor closes both handles. put records the handle's len as both captured
// and wire length.
struct Writer {
  pcap_t *dead = nullptr;
  pcap_dumper_t *dump = nullptr;
  explicit Writer(const std::string &path) {
    dead = pcap_open_dead_with_tstamp_precision(g_linktype, 65535, PCAP_TSTAMP_PRECISION_NANO);
    dump = dead ? pcap_dump_open(dead, path.c_str()) : nullptr;
    if (!dump) die("cannot write " + path, errno ? errno : EIO);
  }
  void put(orbix_dx_packet_handle *h, const uint8_t *data) {
    struct pcap_pkthdr ph = {};
    ph.ts.tv_sec = h->seconds;
    ph.ts.tv_usec = h->nanoseconds;
    ph.caplen = ph.len = h->len;
    pcap_dump((u_char *)dump, &ph, data);
  }
  ~Writer() {
    if (dump) pcap_dump_close(dump);
    if (dead) pcap_close(dead);
  }
};

// pattern is the user's printf format, taking one unsigned number. Example: "out%d.pcap" with i=2
// gives "out2.pcap". Longer results are cut at 4095 characters.
std::string out_name(const char *pattern, uint32_t i) {
  char buf[4096];
  snprintf(buf, sizeof buf, pattern, i);
  return buf;
}

// Example: 1500000 µs becomes {1 s, 500000000 ns}.
void sleep_us(long us) {
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

// Fills a handle from a frame; the buffer's offset is reset when a former
// holder left it where the frame would not fit the slot.
void fill(orbix_dx_packet_handle *h, orbix_dx_queue *q, const Frame &f) {
  orbix_dx_handle_record *r = orbix_dx_record_of(h);
  // Example: an offset left at slot_size - 100 with a 1500-byte frame overflows, so it moves back
  // to the headroom.
  if ((uint32_t)r->data_offset + f.bytes.size() > q->slot_size) r->data_offset = ORBIX_DX_HEADROOM;
  memcpy(orbix_dx_packet_data(h, q), f.bytes.data(), f.bytes.size());
  h->len = (uint16_t)f.bytes.size();
  h->seconds = f.sec;
  h->nanoseconds = f.nsec;
  // The hash is cleared so that no value from the handle's last use is carried over.
  h->hash = 0;
}

// Sends one packet, waiting for room: the tools here never drop.
void send_waiting(orbix_dx_queue *q, orbix_dx_packet_handle **h, uint8_t flush) {
  for (;;) {
    orbix_dx_packet_handle *before = *h;
    int rc = orbix_dx_send_packet(q, h, flush);
    // The packet counts as taken when the call replaced *h with another handle. rc is only looked
    // at for EMSGSIZE, which no amount of waiting would cure.
    if (*h != before) return;
    if (rc < 0 && errno == EMSGSIZE) die("frame too long for the queue", EMSGSIZE);
    // Syncs with 1, then waits 1 µs before trying the same handle again.
    orbix_dx_sync_queue(q, 1);
    sleep_us(1);
  }
}

// The tool's own cluster for the worker commands.
orbix_dx_cluster *own_cluster(uint32_t buffers, const std::vector<Frame> &frames) {
  // maxlen is at least 2048 and grows to the largest frame. The cap keeps headroom plus frame
  // within 65535, since packet lengths are 16-bit.
  uint32_t maxlen = 2048;
  for (const Frame &f : frames)
    if (f.bytes.size() > maxlen) maxlen = (uint32_t)f.bytes.size();
  if (maxlen > 65535 - ORBIX_DX_HEADROOM) die("frame too long", EMSGSIZE);
  // The cluster id is the process id, so two runs at once never ask for the same cluster.
  orbix_dx_cluster *c = orbix_dx_create_cluster((uint32_t)getpid(), maxlen, 0, buffers, -1, nullptr, 0);
  if (!c) die("cannot create a cluster", errno);
  return c;
}

// The smallest power of two, at least 32, that is >= packets + 2. Example: 126 gives 128 and 127
// gives 256. Callers size queues at the result minus 2, so every frame fits in one queue.
uint32_t pow2_slots(uint64_t packets) {
  uint64_t n = 32;
  while (n < packets + 2) n <<= 1;
  return (uint32_t)n;
}

orbix_dx_queue *queue_of(orbix_dx_cluster *c, uint32_t len) {
  orbix_dx_queue *q = orbix_dx_create_queue_auto(c, len);
  if (!q) die("cannot create a queue", errno);
  return q;
}

orbix_dx_buffer_pool *pool_of(orbix_dx_cluster *c, uint32_t count) {
  orbix_dx_buffer_pool *p = orbix_dx_create_buffer_pool_auto(c, count);
  if (!p) die("cannot create a buffer pool", errno);
  return p;
}

// Only --pow2 takes no value. --buffers defaults to 0 and is passed on as is, and --maxlen is
// required. Prints the library's sizing of a cluster without creating one.
int cmd_sizing(int argc, char **argv) {
  uint64_t maxlen = 0, buffers = 0, meta = 0;
  uint32_t flags = 0;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--pow2") flags |= ORBIX_DX_FLAG_POW2;
    else if (i + 1 >= argc) usage(("missing value of " + a).c_str());
    else if (a == "--maxlen") maxlen = number(argv[++i], 65535);
    else if (a == "--buffers") buffers = number(argv[++i], UINT32_MAX);
    else if (a == "--meta") meta = number(argv[++i], 65535);
    else usage(("unknown option " + a).c_str());
  }
  if (!maxlen) usage("--maxlen is needed");
  orbix_dx_sizing s;
  orbix_dx_cluster_sizing(&s, (uint32_t)maxlen, (uint32_t)meta, (uint32_t)buffers, flags);
  printf("bytes=%llu maxlen=%u slot=%u\n", (unsigned long long)s.bytes, s.max_packet_len, s.slot_size);
  return 0;
}

// Objects are created in command-line order. 'b' takes LEN:COUNT, 'q' takes ID:LEN and 'p' takes
// ID:COUNT, which is why the calls below pass b before a.
int cmd_create(int argc, char **argv) {
  int64_t id = -1;
  uint64_t maxlen = 1536, buffers = 4096, meta = 0;
  const char *mount = nullptr;
  bool hold = false, referee = false;
  std::vector<const char *> vms;
  struct Obj {
    char kind;
    uint64_t a, b;
  };
  std::vector<Obj> objs;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--hold") { hold = true; continue; }
    if (a == "--referee") { referee = true; continue; }
    if (a == "--debug") { orbix_dx_set_debug(); continue; }
    if (i + 1 >= argc) usage(("missing value of " + a).c_str());
    const char *v = argv[++i];
    Obj o = {};
    if (a == "--cluster") id = (int64_t)number(v, UINT32_MAX);
    else if (a == "--maxlen") maxlen = number(v, 65535);
    else if (a == "--buffers") buffers = number(v, UINT32_MAX);
    else if (a == "--meta") meta = number(v, 65535);
    else if (a == "--mount") mount = v;
    else if (a == "--vm") vms.push_back(v);
    else if (a == "--queue-pool") { o.kind = 'b'; pair(v, &o.a, &o.b); objs.push_back(o); }
    else if (a == "--queue") { o.kind = 'q'; pair(v, &o.a, &o.b); objs.push_back(o); }
    else if (a == "--pool") { o.kind = 'p'; pair(v, &o.a, &o.b); objs.push_back(o); }
    else usage(("unknown option " + a).c_str());
  }
  if (id < 0) usage("--cluster is needed");
  // SIGINT and SIGTERM are blocked before the cluster exists. With --hold, sigwait then takes
  // them, and the cluster is destroyed on the way out instead of the process dying. Threads
  // started later inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  orbix_dx_cluster *c = orbix_dx_create_cluster((uint32_t)id, (uint32_t)maxlen, (uint32_t)meta, (uint32_t)buffers,
                                                -1, mount, 0);
  if (!c) die("cannot create cluster " + std::to_string(id), errno);
  for (const Obj &o : objs) {
    bool ok = true;
    if (o.kind == 'b') {
      orbix_dx_queue *q;
      orbix_dx_buffer_pool *p;
      ok = orbix_dx_create_queue_and_pool(c, (uint32_t)o.a, (uint32_t)o.b, &q, &p) == 0;
    } else if (o.kind == 'q') {
      ok = orbix_dx_create_queue(c, (uint32_t)o.b, (uint32_t)o.a) != nullptr;
    } else {
      ok = orbix_dx_create_buffer_pool(c, (uint32_t)o.b, (uint32_t)o.a) != nullptr;
    }
    // errno is saved before the cluster is destroyed, so die reports the creation failure.
    if (!ok) {
      int err = errno;
      orbix_dx_destroy_cluster(c);
      die(o.kind == 'p' ? "cannot create a buffer pool" : "cannot create a queue", err);
    }
  }
  // A failed VM registration is reported but not fatal. Every --vm still prints its vm= line,
  // flushed at once for a reader on a pipe.
  for (const char *vm : vms) {
    int rc = orbix_dx_vm_register(c, vm);
    if (rc != 0) fprintf(stderr, "orbixdx: cannot register with the VM at %s: %s\n", vm, strerror(errno));
    printf("vm=%d\n", rc);
    fflush(stdout);
  }
  if (referee && orbix_dx_vm_start_referee(c) != 0) {
    orbix_dx_destroy_cluster(c);
    die("cannot start the referee", errno ? errno : EINVAL);
  }
  // Without --hold the cluster is destroyed right after "ready".
  printf("cluster=%u buffers=%u slot=%u\nready\n", (uint32_t)id, c->buffer_count, c->slot_size);
  fflush(stdout);
  if (hold) {
    int sig;
    sigwait(&set, &sig);
  }
  orbix_dx_destroy_cluster(c);
  return 0;
}

// Any argument not starting with "--" is the file, and the last one wins. One handle from the pool
// is used over and over: fill writes the frame and send_waiting swaps in another handle, so the
// handle released at the end is the last swapped one.
int cmd_feed(int argc, char **argv) {
  int64_t id = -1, qid = -1, pid = -1;
  const char *file = nullptr;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      file = argv[i];
      continue;
    }
    if (i + 1 >= argc) usage(("missing value of " + a).c_str());
    if (a == "--cluster") id = (int64_t)number(argv[++i], UINT32_MAX);
    else if (a == "--queue") qid = (int64_t)number(argv[++i], 65535);
    else if (a == "--pool") pid = (int64_t)number(argv[++i], 65535);
    else usage(("unknown option " + a).c_str());
  }
  if (id < 0 || qid < 0 || pid < 0 || !file) usage("feed needs --cluster, --queue, --pool and a file");
  std::vector<Frame> frames = read_pcap(file);
  orbix_dx_queue *q = orbix_dx_ipc_attach_queue((uint32_t)id, (uint32_t)qid, 1);
  if (!q) die("cannot attach queue " + std::to_string(qid) + " of cluster " + std::to_string(id), errno);
  orbix_dx_buffer_pool *p = orbix_dx_ipc_attach_buffer_pool((uint32_t)id, (uint32_t)pid);
  if (!p) die("cannot attach pool " + std::to_string(pid), errno);
  orbix_dx_packet_handle *h = orbix_dx_get_packet_handle_from_pool(p);
  if (!h) die("the pool is empty", ENOBUFS);
  unsigned long sent = 0;
  for (const Frame &f : frames) {
    // Checked here so an oversized frame fails by number rather than inside the queue.
    if (f.bytes.size() > q->max_packet_len) die("frame " + std::to_string(sent + 1) + " too long", EMSGSIZE);
    fill(h, q, f);
    send_waiting(q, &h, 0);
    sent++;
  }
  // Sends used flush 0, so this final sync with 1 is what publishes the tail of the file.
  orbix_dx_sync_queue(q, 1);
  printf("sent=%lu\n", sent);
  orbix_dx_release_packet_handle_to_pool(p, h);
  orbix_dx_ipc_detach_buffer_pool(p);
  orbix_dx_ipc_detach_queue(q);
  return 0;
}

// Arguments come in option-value pairs, and an odd count is refused. --side is 0 or 1 and defaults
// to 0. Prints the lock state the library returns.
int cmd_lockstate(int argc, char **argv) {
  int64_t id = -1, qid = -1, side = 0;
  for (int i = 0; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--cluster") id = (int64_t)number(argv[i + 1], UINT32_MAX);
    else if (a == "--queue") qid = (int64_t)number(argv[i + 1], 65535);
    else if (a == "--side") side = (int64_t)number(argv[i + 1], 1);
    else usage(("unknown option " + a).c_str());
  }
  if (id < 0 || qid < 0 || argc % 2) usage("lockstate needs --cluster and --queue");
  int rc = orbix_dx_ipc_queue_lock_state((uint32_t)id, (uint32_t)qid, (int)side);
  if (rc < 0) die("cannot ask for the lock state", errno ? errno : EIO);
  printf("%d\n", rc);
  return 0;
}

int cmd_hash(int argc, char **argv) {
  if (argc != 1) usage("hash needs one file");
  std::vector<Frame> frames = read_pcap(argv[0]);
  // One buffer of our own behind a queue object: hashing needs no cluster.
  std::vector<uint8_t> slot(65536 + ORBIX_DX_HEADROOM);
  orbix_dx_local_packet local;
  local.init(slot.data());
  orbix_dx_packet_handle *h = local.handle();
  orbix_dx_queue *q = &local.queue;
  for (const Frame &f : frames) {
    size_t n = f.bytes.size() < 65535 ? f.bytes.size() : 65535;
    memcpy(slot.data() + ORBIX_DX_HEADROOM, f.bytes.data(), n);
    h->len = (uint16_t)n;
    uint32_t kind = 0;
    uint32_t ip = orbix_dx_hash_ip(h, q), five = orbix_dx_hash_5tuple(h, q);
    uint32_t tunnel = orbix_dx_hash_tunnel(h, q, &kind), gre = orbix_dx_hash_gre_inner(h, q);
    // The four hashes of each frame, in file order. kind is the value orbix_dx_hash_tunnel wrote.
    printf("ip=%u 5tuple=%u tunnel=%u kind=%u gre=%u\n", ip, five, tunnel, kind, gre);
  }
  return 0;
}

// Ends the tool with an error when the packets coming out stop moving for
// ten seconds: a lost packet must fail a check, not hang it.
struct Watchdog {
  // UINT64_MAX, so the first check always counts as progress and starts the clock.
  uint64_t last = UINT64_MAX;
  time_t since = time(nullptr);
  void check(uint64_t progress, const char *what) {
    if (progress != last) {
      last = progress;
      since = time(nullptr);
    } else if (time(nullptr) - since > 10) {
      die(std::string(what) + " stopped after " + std::to_string(progress) + " packets", ETIMEDOUT);
    }
  }
};

// Drains out-queues into their files until `want` packets came out of the
// queues not skipped; returns per-queue counts.
struct Drainer {
  // queues, handles and writers are parallel vectors indexed by out-queue and filled by the caller
  // with push_back.
  std::vector<orbix_dx_queue *> queues;
  std::vector<orbix_dx_packet_handle *> handles;
  std::vector<Writer *> writers;
  // Atomic because the fan-out feeder thread reads the counts while the main thread drains.
  // Atomics cannot be copied, so the vector is sized once here.
  std::vector<std::atomic<uint64_t>> counts;
  explicit Drainer(size_t n) : counts(n) {}
  void drain_once(size_t i) {
    // Each receive swaps a filled handle into handles[i]. Its packet is written, then counted with
    // release, so a reader that acquires the count has seen the write.
    while (orbix_dx_recv_packet(queues[i], &handles[i], 0) > 0) {
      writers[i]->put(handles[i], orbix_dx_packet_data(handles[i], queues[i]));
      counts[i].fetch_add(1, std::memory_order_release);
    }
    // Synced with 0 after each drain, the same value the other receive loops use.
    orbix_dx_sync_queue(queues[i], 0);
  }
};

int cmd_balance(int argc, char **argv) {
  if (argc != 4 || strcmp(argv[0], "--out") != 0) usage("balance --out N IN OUT%d.pcap");
  // 1 to 64 outputs. argv holds --out, N, input file, output pattern.
  uint32_t outs = (uint32_t)number(argv[1], 64);
  if (outs == 0) usage("--out must be at least 1");
  std::vector<Frame> frames = read_pcap(argv[2]);
  uint32_t slots = pow2_slots(frames.size());
  // Buffers for the in-queue and the outs out-queues, one drain handle each and 64 spare. Example:
  // 100 frames and 4 outs give slots 128 and 128*5+4+64 = 708.
  orbix_dx_cluster *c = own_cluster(slots * (outs + 1) + outs + 64, frames);
  orbix_dx_queue *in = queue_of(c, slots - 2);
  Drainer d(outs);
  for (uint32_t i = 0; i < outs; i++) {
    d.queues.push_back(queue_of(c, slots - 2));
    d.handles.push_back(orbix_dx_get_packet_handle(c));
    d.writers.push_back(new Writer(out_name(argv[3], i)));
  }
  orbix_dx_buffer_pool *pool = pool_of(c, 16);
  orbix_dx_packet_handle *h = orbix_dx_get_packet_handle(c);
  // One in-queue balanced over outs out-queues, taking buffers from the 16-buffer pool.
  orbix_dx_worker *w = orbix_dx_run_balancer(&in, d.queues.data(), 1, outs, pool, 0, nullptr, nullptr, nullptr, 0, -1);
  if (!w) die("cannot start the balancer", errno);
  // Frames go in from a separate thread with flush 1, while the main thread drains, so a full
  // out-queue cannot stop the in-queue for good.
  std::thread feeder([&] {
    for (const Frame &f : frames) {
      fill(h, in, f);
      send_waiting(in, &h, 1);
    }
  });
  uint64_t total = 0;
  Watchdog dog;
  while (total < frames.size()) {
    // Recomputed on each pass from the counts, so the loop ends once every input frame has come
    // out of some queue.
    total = 0;
    for (uint32_t i = 0; i < outs; i++) {
      d.drain_once(i);
      total += d.counts[i];
    }
    dog.check(total, "balancer");
    if (total < frames.size()) sleep_us(10);
  }
  // The worker is killed after the feeder ends and all frames are out. Writers are deleted before
  // the cluster goes.
  feeder.join();
  orbix_dx_kill_worker(w);
  for (Writer *wr : d.writers) delete wr;
  orbix_dx_destroy_cluster(c);
  return 0;
}

int cmd_fanout(int argc, char **argv) {
  int64_t outs = -1, stall = -1;
  std::vector<const char *> files;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) outs = (int64_t)number(argv[++i], 64);
    else if (a == "--stall" && i + 1 < argc) stall = (int64_t)number(argv[++i], 63);
    else if (a.rfind("--", 0) == 0) usage(("unknown option " + a).c_str());
    else files.push_back(argv[i]);
  }
  // --stall K names one out-queue, below N, that is never drained until the end. Two file
  // arguments are required.
  if (outs <= 0 || files.size() != 2 || stall >= outs) usage("fanout --out N [--stall K] IN OUT%d.pcap");
  std::vector<Frame> frames = read_pcap(files[0]);
  // Small queues, so that a stalled one fills up while the others run. The
  // feeder keeps at most half a running queue in flight: a drainer
  // publishes what it took only every quarter of the queue.
  const uint32_t out_slots = 64, in_slots = 32, in_flight = out_slots / 2;
  // Buffers for the in-queue, every out-queue, one drain handle per output and 64 spare.
  orbix_dx_cluster *c = own_cluster(in_slots + out_slots * (uint32_t)outs + (uint32_t)outs + 64, frames);
  orbix_dx_queue *in = queue_of(c, in_slots);
  Drainer d((size_t)outs);
  for (uint32_t i = 0; i < (uint32_t)outs; i++) {
    d.queues.push_back(queue_of(c, out_slots));
    d.handles.push_back(orbix_dx_get_packet_handle(c));
    d.writers.push_back(new Writer(out_name(files[1], i)));
  }
  orbix_dx_multi_queue *mq = orbix_dx_create_multi_queue(d.queues.data(), (uint32_t)outs);
  if (!mq) die("cannot make the multi-queue", errno ? errno : EINVAL);
  orbix_dx_buffer_pool *pool = pool_of(c, 16);
  orbix_dx_packet_handle *h = orbix_dx_get_packet_handle(c);
  orbix_dx_worker *w = orbix_dx_run_fanout(&in, mq, 1, pool, 0, nullptr, nullptr, nullptr, 0, -1);
  if (!w) die("cannot start the fan-out", errno);
  // The running queues' slowest drain; none run when the only queue stalls.
  bool running = outs > 1 || stall < 0;
  // The lowest count among the queues that are drained, or UINT64_MAX when none are.
  auto slowest = [&] {
    uint64_t m = UINT64_MAX;
    for (uint32_t i = 0; i < (uint32_t)outs; i++)
      if ((int64_t)i != stall) m = std::min<uint64_t>(m, d.counts[i].load(std::memory_order_acquire));
    return m;
  };
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    uint64_t sent = 0;
    for (const Frame &f : frames) {
      while (running && sent - slowest() >= in_flight) sleep_us(5);
      fill(h, in, f);
      send_waiting(in, &h, 1);
      sent++;
    }
    fed = true;
  });
  Watchdog dog;
  for (;;) {
    // fed is read before the drain, so the pass that ends the loop has drained after the last
    // frame was sent.
    bool done = fed.load();
    uint64_t seen = 0;
    for (uint32_t i = 0; i < (uint32_t)outs; i++)
      if ((int64_t)i != stall) {
        d.drain_once(i);
        seen += d.counts[i];
      }
    // Done once feeding ended and every drained queue holds all frames. With only the stalled
    // queue, feeding alone ends it.
    if (done && (!running || slowest() >= frames.size())) break;
    // Only drained queues count as progress.
    dog.check(seen, "fan-out");
    sleep_us(5);
  }
  feeder.join();
  // Let the worker pass on what it holds, then drain the stalled queue.
  sleep_us(20000);
  // The stalled queue is drained before the kill and once more after it.
  if (stall >= 0) d.drain_once((size_t)stall);
  orbix_dx_kill_worker(w);
  if (stall >= 0) d.drain_once((size_t)stall);
  for (Writer *wr : d.writers) delete wr;
  orbix_dx_destroy_cluster(c);
  return 0;
}

int cmd_merge(int argc, char **argv) {
  if (argc < 2) usage("merge IN... OUT");
  // The last argument is the output and all the others are inputs.
  uint32_t n = (uint32_t)argc - 1;
  std::vector<std::vector<Frame>> inputs;
  std::vector<Frame> all;
  for (uint32_t i = 0; i < n; i++) {
    inputs.push_back(read_pcap(argv[i]));
    all.insert(all.end(), inputs.back().begin(), inputs.back().end());
  }
  uint64_t total = all.size();
  // The out-queue, a pool of 2048 per input, 64 spare, and one queue per input below. Example:
  // inputs of 100 and 30 frames give 256 + 4096 + 64 + 128 + 32 = 4576.
  uint32_t buffers = pow2_slots(total) + n * 2048 + 64;
  for (auto &f : inputs) buffers += pow2_slots(f.size());
  orbix_dx_cluster *c = own_cluster(buffers, all);
  std::vector<orbix_dx_queue *> ins;
  orbix_dx_packet_handle *h = orbix_dx_get_packet_handle(c);
  for (uint32_t i = 0; i < n; i++) {
    // Each in-queue is filled completely before the merger starts. Its length, pow2 - 2, is at
    // least its frame count. Sends use flush 0 and one sync with 1 publishes them all.
    orbix_dx_queue *q = queue_of(c, pow2_slots(inputs[i].size()) - 2);
    for (const Frame &f : inputs[i]) {
      fill(h, q, f);
      if (orbix_dx_send_packet(q, &h, 0) < 0) die("in-queue full", ENOBUFS);
    }
    orbix_dx_sync_queue(q, 1);
    ins.push_back(q);
  }
  orbix_dx_queue *out = queue_of(c, pow2_slots(total) - 2);
  orbix_dx_buffer_pool *pool = pool_of(c, n * 2048);
  orbix_dx_worker *w = orbix_dx_run_time_merger(ins.data(), out, n, pool, nullptr, nullptr, nullptr, 0, -1);
  if (!w) die("cannot start the merger", errno ? errno : EINVAL);
  Drainer d(1);
  d.queues.push_back(out);
  d.handles.push_back(orbix_dx_get_packet_handle(c));
  d.writers.push_back(new Writer(argv[n]));
  Watchdog dog;
  // Ends when the output has as many packets as all inputs together.
  while (d.counts[0] < total) {
    d.drain_once(0);
    dog.check(d.counts[0], "merger");
    sleep_us(10);
  }
  orbix_dx_kill_worker(w);
  delete d.writers[0];
  orbix_dx_destroy_cluster(c);
  return 0;
}

int cmd_queue_stress(int argc, char **argv) {
  // Arguments come in pairs. --slots is at most 2^20 and --burst at most 4096.
  uint64_t packets = 0, slots = 1024, burst = 1;
  for (int i = 0; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--packets") packets = number(argv[i + 1], UINT32_MAX);
    else if (a == "--slots") slots = number(argv[i + 1], 1u << 20);
    else if (a == "--burst") burst = number(argv[i + 1], 4096);
    else usage(("unknown option " + a).c_str());
  }
  if (argc % 2 || burst == 0) usage("queue-stress --packets N [--slots N] [--burst B]");
  std::vector<Frame> none;
  // A queue of the requested slots, plus tx and rx handle sets of burst each and 64 spare.
  orbix_dx_cluster *c = own_cluster((uint32_t)(pow2_slots(slots) + 2 * burst + 64), none);
  orbix_dx_queue *q = queue_of(c, (uint32_t)slots);
  std::vector<orbix_dx_packet_handle *> tx(burst), rx(burst);
  for (auto &x : tx) x = orbix_dx_get_packet_handle(c);
  for (auto &x : rx) x = orbix_dx_get_packet_handle(c);
  std::thread producer([&] {
    uint64_t seq = 0;
    while (seq < packets) {
      uint32_t n = (uint32_t)std::min<uint64_t>(burst, packets - seq);
      for (uint32_t i = 0; i < n; i++) {
        uint64_t v = seq + i;
        // Each packet carries its 8-byte sequence number. The consumer checks the order with it.
        memcpy(orbix_dx_packet_data(tx[i], q), &v, 8);
        tx[i]->len = 8;
      }
      int placed = n == 1 ? (orbix_dx_send_packet(q, &tx[0], 1) >= 0 ? 1 : 0)
                          : orbix_dx_send_packet_burst(q, tx.data(), n, 1);
      // Only the placed count advances seq. The next round rewrites seq onward into the handles
      // again.
      seq += (uint32_t)placed;
      // The rest goes again: shift the unplaced handles to the front.
      if ((uint32_t)placed < n) {
        // Example: n=8 and placed=5 moves tx[5..7] to the front and the five replaced handles
        // behind them.
        std::rotate(tx.begin(), tx.begin() + placed, tx.begin() + n);
        sleep_us(1);
      }
    }
  });
  uint64_t received = 0, gaps = 0, expect = 0;
  while (received < packets) {
    int n = orbix_dx_recv_packet_burst(q, rx.data(), (uint32_t)burst, 0);
    if (n <= 0) {
      orbix_dx_sync_queue(q, 0);
      continue;
    }
    for (int i = 0; i < n; i++) {
      uint64_t v;
      memcpy(&v, orbix_dx_packet_data(rx[i], q), 8);
      // A jump counts as one gap, however many numbers it skips, and expect follows the value
      // seen.
      if (v != expect) gaps++;
      expect = v + 1;
      received++;
    }
  }
  producer.join();
  orbix_dx_queue_stats st;
  orbix_dx_stats(q, &st);
  printf("sent=%llu received=%llu dropped=%llu gaps=%llu\n", (unsigned long long)st.sent,
         (unsigned long long)received, (unsigned long long)st.dropped, (unsigned long long)gaps);
  orbix_dx_destroy_cluster(c);
  return 0;
}

// Shared by fwd and guest-capture. guest-capture leaves the queue null, so its signals only raise
// the flag.
orbix_dx_queue *g_fwd_rx = nullptr;
volatile sig_atomic_t g_fwd_stop = 0;

void fwd_signal(int) {
  g_fwd_stop = 1;
  if (g_fwd_rx) orbix_dx_queue_breakloop(g_fwd_rx);
}

// Forwards from the receive queue of FROM (direction 0) to the send queue of TO (direction 1) in
// one cluster of 4096 buffers. errno is saved before destroying the cluster on each failure.
int cmd_fwd(int argc, char **argv) {
  int64_t id = -1;
  uint64_t maxlen = 2048, count = 0, burst = 32;
  std::vector<const char *> devs;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      devs.push_back(argv[i]);
      continue;
    }
    if (i + 1 >= argc) usage(("missing value of " + a).c_str());
    const char *v = argv[++i];
    if (a == "--cluster") id = (int64_t)number(v, UINT32_MAX);
    else if (a == "--maxlen") maxlen = number(v, 65535);
    else if (a == "--count") count = number(v, UINT64_MAX);
    else if (a == "--burst") burst = number(v, 4096);
    else usage(("unknown option " + a).c_str());
  }
  if (id < 0 || devs.size() != 2 || burst == 0) usage("fwd --cluster ID [--maxlen N] [--count N] [--burst B] FROM TO");
  orbix_dx_cluster *c = orbix_dx_create_cluster((uint32_t)id, (uint32_t)maxlen, 0, 4096, -1, nullptr, 0);
  if (!c) die("cannot create cluster " + std::to_string(id), errno);
  orbix_dx_queue *rx = orbix_dx_open_device(c, devs[0], 0, 0);
  if (!rx) {
    int err = errno;
    orbix_dx_destroy_cluster(c);
    die(std::string("cannot open ") + devs[0], err);
  }
  orbix_dx_queue *tx = orbix_dx_open_device(c, devs[1], 1, 0);
  if (!tx) {
    int err = errno;
    orbix_dx_destroy_cluster(c);
    die(std::string("cannot open ") + devs[1], err);
  }
  // One handle per burst place. A missing one ends the tool before any packet moves.
  std::vector<orbix_dx_packet_handle *> h(burst);
  for (auto &x : h)
    if (!(x = orbix_dx_get_packet_handle(c))) {
      orbix_dx_destroy_cluster(c);
      die("no free buffer for the burst", ENOBUFS);
    }
  g_fwd_rx = rx;
  struct sigaction sa = {};
  sa.sa_handler = fwd_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  printf("ready\n");
  fflush(stdout);
  uint64_t received = 0, sent = 0;
  while (!g_fwd_stop && (count == 0 || received < count)) {
    // Example: count 100, received 90 and burst 32 give want = 10, so the limit is hit exactly.
    uint32_t want = (uint32_t)(count ? std::min<uint64_t>(burst, count - received) : burst);
    int n = orbix_dx_recv_packet_burst(rx, h.data(), want, 1);
    if (n <= 0) continue;
    received += (uint64_t)n;
    // The adapter may hold every transmit descriptor: wait for room.
    int done = 0;
    // Sends the rest of the burst until all is sent or a signal comes. After a signal, sent may
    // end below received.
    while (done < n && !g_fwd_stop) {
      int k = orbix_dx_send_packet_burst(tx, h.data() + done, (uint32_t)(n - done), 1);
      if (k > 0) done += k;
      else usleep(20);
    }
    sent += (uint64_t)done;
  }
  printf("received=%llu sent=%llu\n", (unsigned long long)received, (unsigned long long)sent);
  fflush(stdout);
  g_fwd_rx = nullptr;
  // Returns the burst handles before the cluster is destroyed.
  for (auto x : h) orbix_dx_release_packet_handle(c, x);
  orbix_dx_destroy_cluster(c);
  return 0;
}

// Arguments come in option-value pairs. The UIO device is set before the ring is opened.
int cmd_guest_capture(int argc, char **argv) {
  const char *uio = nullptr, *dev = nullptr, *out = nullptr;
  uint64_t count = 0;
  for (int i = 0; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--uio") uio = argv[i + 1];
    else if (a == "-i") dev = argv[i + 1];
    else if (a == "-c") count = number(argv[i + 1], UINT64_MAX);
    else if (a == "-w") out = argv[i + 1];
    else usage(("unknown option " + a).c_str());
  }
  if (argc % 2 || !uio || !dev || !out) usage("guest-capture --uio PATH|auto -i dx:ID@Q [-c N] -w OUT");
  orbix_dx_set_guest_uio_device(uio);
  orbix_ring *ring = orbix_open(dev, 65535, ORBIX_FLAG_LONG_HEADER);
  if (!ring) die(std::string("cannot open ") + dev, errno);
  if (orbix_enable_ring(ring) != 0) die(std::string("cannot enable ") + dev, errno ? errno : EIO);
  struct sigaction sa = {};
  sa.sa_handler = fwd_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  Writer w(out);
  printf("ready\n");
  fflush(stdout);
  uint64_t got = 0;
  while (!g_fwd_stop && (count == 0 || got < count)) {
    u_char *data = nullptr;
    orbix_pkthdr h;
    // Receives with last argument 0 and polls with a timeout of 50 whenever nothing came.
    int rc = orbix_recv(ring, &data, 0, &h, 0);
    if (rc < 0) break;
    if (rc == 0) {
      orbix_poll(ring, 50);
      continue;
    }
    orbix_dx_packet_handle ph = {};
    // The handle exists only to hand length and time to Writer::put. caplen is cut to 16 bits, and
    // nanoseconds are worked out as in the receive loop of the capture tool.
    ph.len = (uint16_t)h.caplen;
    ph.seconds = (uint32_t)h.ts.tv_sec;
    uint64_t ns = h.extended_hdr.timestamp_ns;
    ph.nanoseconds = ns ? (uint32_t)(ns % 1000000000ull) : (uint32_t)(h.ts.tv_usec * 1000);
    w.put(&ph, data);
    got++;
  }
  // The Writer closes its file at return, after "captured=" is printed.
  orbix_close(ring);
  printf("captured=%llu\n", (unsigned long long)got);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) usage("no command");
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") {
    fputs(kUsage, stdout);
    return 0;
  }
  // Each command gets the arguments after its name. Unknown commands end in usage with status 1.
  int n = argc - 2;
  char **rest = argv + 2;
  if (cmd == "version") {
    printf("%s\n", orbix_dx_version());
    return 0;
  }
  if (cmd == "sizing") return cmd_sizing(n, rest);
  if (cmd == "create") return cmd_create(n, rest);
  if (cmd == "feed") return cmd_feed(n, rest);
  if (cmd == "lockstate") return cmd_lockstate(n, rest);
  if (cmd == "hash") return cmd_hash(n, rest);
  if (cmd == "balance") return cmd_balance(n, rest);
  if (cmd == "fanout") return cmd_fanout(n, rest);
  if (cmd == "merge") return cmd_merge(n, rest);
  if (cmd == "queue-stress") return cmd_queue_stress(n, rest);
  if (cmd == "fwd") return cmd_fwd(n, rest);
  if (cmd == "guest-capture") return cmd_guest_capture(n, rest);
  usage(("unknown command " + cmd).c_str());
}
