// pkz_store: test-only harness that turns one pcap file into a store as the
// recorder lays it out: stored files cut by packet count and at 600-second
// slot boundaries, each with its index, all linked into a timeline.
//
//   pkz_store [-z] [-n packets-per-file] [-r copies [-x ALT.pcap -k K]] IN.pcap STORAGE_DIR TIMELINE_DIR
//
// -z stores pkz files instead of pcap. Records are copied as they are, so
// the stored files keep the input's byte order and time unit. -r stores the
// input that many times one after the other, each copy shifted in time by
// the input's span (whole seconds), to make large stores for benchmarks;
// with -x only every K-th copy is IN and the others are ALT (same kind of
// pcap), so traffic found in IN alone lies in a few stored files.
#include "pkz.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct record_ref {
  const uint8_t *at;  // the record header in its input's mapping
  uint32_t caplen;
  uint32_t sec, frac;  // sec with the copy's shift applied
};

struct input {
  const uint8_t *data = nullptr;
  size_t size = 0;
  bool swapped = false, nano = false;
  std::vector<record_ref> records;
};

uint32_t rd32(const uint8_t *p, bool swapped) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swapped ? __builtin_bswap32(v) : v;
}

bool write_file(const std::string &path, const uint8_t *p, size_t n) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(fd, p + done, n - done);
    if (w <= 0) {
      close(fd);
      return false;
    }
    done += size_t(w);
  }
  return close(fd) == 0;
}

bool store_file(const input &in, const std::vector<record_ref> &recs, const char *storage,
                const char *timeline, bool compress) {
  std::vector<uint8_t> pcap(in.data, in.data + 24);
  for (const auto &r : recs) {
    const size_t at = pcap.size();
    pcap.insert(pcap.end(), r.at, r.at + 16 + r.caplen);
    const uint32_t sec = in.swapped ? __builtin_bswap32(r.sec) : r.sec;
    std::memcpy(&pcap[at], &sec, 4);
  }
  const record_ref &first = recs.front();
  const uint32_t first_usec = in.nano ? first.frac / 1000 : first.frac;
  // The headers state the least and greatest record time, as the recorder's do.
  pkz_time_range range;
  pkz_time_range_reset(&range);
  for (const auto &r : recs) pkz_time_range_note(&range, r.sec, r.frac);
  uint32_t least_sec, least_frac, greatest_sec, greatest_frac;
  pkz_time_range_fields(&range, &least_sec, &least_frac, &greatest_sec, &greatest_frac);
  const uint32_t to_usec = in.nano ? 1000 : 1, to_nsec = in.nano ? 1 : 1000;

  char dir[PATH_MAX], name[PATH_MAX];
  const uint32_t slot = first.sec - first.sec % PKZ_TIMELINE_SLOT_SECONDS;
  if (size_t(std::snprintf(dir, sizeof dir, "%s/%u.000000", storage, slot)) >= sizeof dir - 32) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (mkdir_p(dir, 0755) != 0) return false;
  std::snprintf(name, sizeof name, "%.*s/%u.%06u.%s", int(sizeof dir - 32), dir, first.sec, first_usec,
                compress ? "pkz" : "pcap");
  const std::string index_path = std::string(name) + ".idx";

  pkz_index_layout layout;
  pkz_index_builder b;
  if (pkz_index_layout_init(&layout, 0, PKZ_LAYER_OUTER, pcap.size(), 0) != 0 ||
      pkz_index_layout_set_capacity(&layout, recs.size()) != 0 ||
      pkz_index_builder_init(&b, &layout, nullptr, 0) != 0)
    return false;
  for (const auto &r : recs) {
    const uint8_t *frame = r.at + 16;
    const uint32_t caplen = r.caplen > 0xffff ? 0xffff : r.caplen;
    parsed_packet pkt;
    parse_packet_headers(caplen, frame, &pkt);
    if (pkz_index_add_packet(&b, frame, uint16_t(caplen), &pkt, r.sec, r.frac, 0, 0) != 0) {
      pkz_index_builder_free(&b);
      return false;
    }
  }
  pkz_index_finalize(&b, recs.size(), pcap.size(), least_sec, least_frac / to_usec, greatest_sec,
                     greatest_frac / to_usec, in.nano);
  uint64_t idx_len = 0;
  const uint8_t *idx = pkz_index_get_output(&b, &idx_len);
  bool ok = write_file(index_path, idx, idx_len);
  pkz_index_builder_free(&b);
  if (!ok) return false;

  if (compress) {
    std::vector<uint8_t> image(pkz_max_image_length(pcap.size()));
    const int64_t n = pkz_compress_image(pcap.data(), pcap.size(), least_sec, least_frac * to_nsec, greatest_sec,
                                         greatest_frac * to_nsec, image.data(), image.size());
    if (n < 0 || !write_file(name, image.data(), size_t(n))) return false;
  } else if (!write_file(name, pcap.data(), pcap.size())) {
    return false;
  }
  struct timeval tv = {time_t(first.sec), suseconds_t(first_usec)};
  return timeline_add_links(timeline, storage, name, nullptr, index_path.c_str(), tv, 1, compress, 0755) == 0;
}

bool load(const char *path, input *in) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 24) {
    std::fprintf(stderr, "pkz_store: cannot read %s\n", path);
    if (fd >= 0) close(fd);
    return false;
  }
  in->size = size_t(st.st_size);
  void *map = mmap(nullptr, in->size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return false;
  in->data = static_cast<const uint8_t *>(map);
  uint32_t magic;
  std::memcpy(&magic, in->data, 4);
  switch (magic) {
    case 0xa1b2c3d4u: break;
    case 0xa1b23c4du: in->nano = true; break;
    case 0xd4c3b2a1u: in->swapped = true; break;
    case 0x4d3cb2a1u: in->swapped = in->nano = true; break;
    default:
      std::fprintf(stderr, "pkz_store: %s is not a classic pcap file\n", path);
      return false;
  }
  // The records, checked once; a truncated last record is left out.
  for (size_t off = 24; off + 16 <= in->size;) {
    record_ref r;
    r.at = in->data + off;
    r.sec = rd32(in->data + off, in->swapped);
    r.frac = rd32(in->data + off + 4, in->swapped);
    r.caplen = rd32(in->data + off + 8, in->swapped);
    if (r.caplen > in->size - off - 16) break;
    in->records.push_back(r);
    off += 16 + r.caplen;
  }
  if (in->records.empty()) {
    std::fprintf(stderr, "pkz_store: %s holds no packet\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  bool compress = false;
  uint64_t per_file = 1000, copies = 1, every = 1;
  const char *alt_path = nullptr;
  const char *usage =
      "usage: pkz_store [-z] [-n packets-per-file] [-r copies [-x ALT.pcap -k K]] IN.pcap STORAGE_DIR TIMELINE_DIR\n";
  if (argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
    std::fputs(usage, stdout);
    return 0;
  }
  int c;
  while ((c = getopt(argc, argv, "zn:r:x:k:")) != -1) {
    if (c == 'z') compress = true;
    else if (c == 'n') per_file = std::strtoull(optarg, nullptr, 10);
    else if (c == 'r') copies = std::strtoull(optarg, nullptr, 10);
    else if (c == 'x') alt_path = optarg;
    else if (c == 'k') every = std::strtoull(optarg, nullptr, 10);
    else return 2;
  }
  if (argc - optind != 3 || per_file == 0 || copies == 0 || every == 0) {
    std::fputs(usage, stderr);
    return 2;
  }
  const char *in_path = argv[optind], *storage = argv[optind + 1], *timeline = argv[optind + 2];
  input in, alt;
  if (!load(in_path, &in) || (alt_path && !load(alt_path, &alt))) return 1;
  if (alt_path && (std::memcmp(in.data, alt.data, 24) != 0)) {
    std::fprintf(stderr, "pkz_store: %s and %s differ in their pcap headers\n", in_path, alt_path);
    return 1;
  }
  if (mkdir_p(storage, 0755) != 0 || mkdir_p(timeline, 0755) != 0) {
    std::fprintf(stderr, "pkz_store: cannot create %s or %s: %s\n", storage, timeline, std::strerror(errno));
    return 1;
  }

  uint32_t span = in.records.back().sec - in.records.front().sec + 1;
  if (alt_path) span = std::max(span, alt.records.back().sec - alt.records.front().sec + 1);

  std::vector<record_ref> recs;
  uint64_t files = 0, packets = 0;
  auto flush = [&]() {
    if (!store_file(in, recs, storage, timeline, compress)) {
      std::fprintf(stderr, "pkz_store: storing failed: %s\n", std::strerror(errno));
      return false;
    }
    files++;
    recs.clear();
    return true;
  };
  for (uint64_t copy = 0; copy < copies; copy++) {
    const input &src = alt_path && copy % every != 0 ? alt : in;
    for (record_ref r : src.records) {
      r.sec += uint32_t(copy * span);
      const bool new_slot = !recs.empty() && r.sec / PKZ_TIMELINE_SLOT_SECONDS !=
                                                 recs.front().sec / PKZ_TIMELINE_SLOT_SECONDS;
      if (!recs.empty() && (recs.size() >= per_file || new_slot) && !flush()) return 1;
      recs.push_back(r);
      packets++;
    }
  }
  if (!recs.empty() && !flush()) return 1;
  std::printf("%llu packets in %llu files\n", (unsigned long long)packets, (unsigned long long)files);
  return 0;
}
