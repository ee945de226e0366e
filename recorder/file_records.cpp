#include "file_records.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t BLOCK = 1u << 20;
constexpr size_t RECORD_HEADER = 16;
constexpr size_t FILE_HEADER = 24;
constexpr uint32_t MAGIC_USEC = 0xa1b2c3d4u, MAGIC_NSEC = 0xa1b23c4du;

/* From the record the block reached on, libpcap reads the file. */
int hand_back(file_records *r, struct pcap_pkthdr **h, const u_char **data) {
  r->active = false;
  if (fseeko(r->stream, r->block_at + static_cast<off_t>(r->at), SEEK_SET) != 0) return PCAP_ERROR;
  return pcap_next_ex(r->handle, h, data);
}

/* Keeps the unread tail and reads on behind it: false at the file's end or
 * on an error, which libpcap then meets itself. */
bool refill(file_records *r) {
  const size_t left = r->have - r->at;
  if (left && r->at) memmove(r->block, r->block + r->at, left);
  r->block_at += static_cast<off_t>(r->at);
  r->at = 0;
  r->have = left;
  for (;;) {
    const ssize_t got = pread(r->fd, r->block + r->have, BLOCK - r->have, r->block_at + static_cast<off_t>(r->have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    r->have += static_cast<size_t>(got);
    return true;
  }
}

}  // namespace

void file_records_start(file_records *r, pcap_t *handle) {
  *r = file_records{};
  r->handle = handle;
  r->stream = pcap_file(handle);
  if (!r->stream || pcap_datalink(handle) != DLT_EN10MB || pcap_is_swapped(handle) != 0 ||
      pcap_major_version(handle) != 2 || pcap_minor_version(handle) != 4 || pcap_snapshot(handle) <= 0)
    return;
  r->snapshot = static_cast<uint32_t>(pcap_snapshot(handle));
  if (RECORD_HEADER + r->snapshot > BLOCK) return;
  r->fd = fileno(r->stream);
  struct stat st;
  if (r->fd < 0 || fstat(r->fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  /* The stream stands right behind the file's header: its magic says the
   * precision the records hold, which must be the one asked for, as
   * libpcap would otherwise scale every fraction. */
  const off_t records = ftello(r->stream);
  uint8_t header[FILE_HEADER];
  if (records < static_cast<off_t>(FILE_HEADER) ||
      pread(r->fd, header, FILE_HEADER, records - static_cast<off_t>(FILE_HEADER)) != static_cast<ssize_t>(FILE_HEADER))
    return;
  uint32_t magic;
  memcpy(&magic, header, sizeof(magic));
  const bool nano = pcap_get_tstamp_precision(handle) == PCAP_TSTAMP_PRECISION_NANO;
  if (magic != (nano ? MAGIC_NSEC : MAGIC_USEC)) return;
  r->block = static_cast<uint8_t *>(malloc(BLOCK));
  if (!r->block) return;
  r->block_at = records;
  r->active = true;
}

int file_records_next(file_records *r, struct pcap_pkthdr **h, const u_char **data) {
  if (!r->active) return pcap_next_ex(r->handle, h, data);
  for (;;) {
    const size_t left = r->have - r->at;
    if (left >= RECORD_HEADER) {
      const uint8_t *p = r->block + r->at;
      uint32_t f[4];
      memcpy(f, p, sizeof(f));
      /* Longer than the snapshot: libpcap cuts it or refuses the file. */
      if (f[2] > r->snapshot) return hand_back(r, h, data);
      if (left - RECORD_HEADER >= f[2]) {
        /* As libpcap reads them: 32-bit signed fields. */
        r->header.ts.tv_sec = static_cast<int32_t>(f[0]);
        r->header.ts.tv_usec = static_cast<int32_t>(f[1]);
        r->header.caplen = f[2];
        r->header.len = f[3];
        *h = &r->header;
        *data = p + RECORD_HEADER;
        r->at += RECORD_HEADER + f[2];
        return 1;
      }
    }
    if (!refill(r)) return hand_back(r, h, data);
  }
}

void file_records_end(file_records *r) {
  free(r->block);
  r->block = nullptr;
  r->active = false;
}
