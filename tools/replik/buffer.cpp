// The chunk ring: descriptors and buffer memory (locked, or on hugepages).
#include "replik.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace replik {

namespace {

uint64_t div_up(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

constexpr size_t kLargePage = 2 * 1024 * 1024;

}  // namespace

uint32_t ring_chunks_for(uint64_t buffer_len, uint32_t chunk_len) {
  if (buffer_len < chunk_len) buffer_len = 2ull * chunk_len;
  uint64_t n = div_up(buffer_len, chunk_len);
  // A record starting anywhere in a chunk covers at most this many chunks,
  // and the sender can see at most all chunks but one (the reader's): with
  // fewer, a record crossing a border would wait for a chunk the reader
  // cannot fill before the sender moves on.
  const uint64_t span = 1 + div_up(kMaxRecord - 1, chunk_len);
  if (n < span + 1) n = span + 1;
  if (n > UINT32_MAX) n = UINT32_MAX;
  return uint32_t(n);
}

uint32_t spare_len_for(uint32_t chunk_len) {
  return uint32_t(div_up(kMaxRecord, chunk_len) * chunk_len);
}

bool allocate_buffer(const settings &s, run_state &r) {
  r.chunk_len = s.chunk_len;
  r.num_chunks = ring_chunks_for(s.buffer_len, s.chunk_len);
  r.spare_len = spare_len_for(s.chunk_len);
  r.chunks = static_cast<chunk_desc *>(std::aligned_alloc(alignof(chunk_desc),
                                                          uint64_t(r.num_chunks) * sizeof(chunk_desc)));
  if (r.chunks) std::memset(static_cast<void *>(r.chunks), 0, uint64_t(r.num_chunks) * sizeof(chunk_desc));
  if (!r.chunks) {
    RLOG(0, "Memory allocation failure [num_chunks: %u][tot: %lu]", r.num_chunks,
         (unsigned long)r.num_chunks * sizeof(chunk_desc));
    return false;
  }
  RLOG(2, "Reading data in %u KB chunks", r.chunk_len / 1024);
  const uint64_t ring_bytes = uint64_t(r.num_chunks) * r.chunk_len;
  RLOG(2, "Allocating %lu MB buffer memory...", (unsigned long)(ring_bytes >> 20));
  const uint64_t total = ring_bytes + r.spare_len;
  const long page = sysconf(_SC_PAGESIZE);

  if (s.hugepages) {
    char mount[512] = "";
    uint64_t page_size = 0, free_pages = 0;
    if (hugepages_get_info(mount, sizeof mount, &page_size, &free_pages) != 0 || page_size == 0) {
      RLOG(1, "Hugepages not available, did you configure them? Using standard allocation..");
    } else {
      const uint64_t pages = div_up(total, page_size);
      if (free_pages < pages) {
        RLOG(1, "Available hugepages (%u) are not enough for buffer memory (%lu bytes), trying with "
                "standard allocation..",
             unsigned(free_pages), (unsigned long)(pages * page_size));
      } else {
        char name[64];
        std::snprintf(name, sizeof name, "replik_%lu_buffer", (unsigned long)getpid());
        r.huge = hugepages_alloc(mount, name, uint32_t(pages), page_size);
        if (!r.huge) {
          RLOG(1, "Unable to allocate buffer memory from hugepages, trying with standard allocation..");
        } else {
          r.buffer = static_cast<uint8_t *>(r.huge->mapping);
          r.buffer_bytes = pages * page_size;
        }
      }
    }
  }
  if (!r.buffer) {
    void *mem = nullptr;
    // Aligned to and asked for as large pages where the kernel offers them:
    // the sender walks the whole buffer, and with small pages every few
    // frames cost a TLB miss.
    const size_t align = total >= kLargePage ? kLargePage : size_t(page);
    if (posix_memalign(&mem, align, total) != 0) {
      RLOG(0, "Unable to allocate requested memory [pagesize: %ld][buffer_len: %lu]", page,
           (unsigned long)total);
      return false;
    }
    madvise(mem, total, MADV_HUGEPAGE);
    r.buffer = static_cast<uint8_t *>(mem);
    r.buffer_bytes = total;
    if (mlock(mem, total) != 0) RLOG(1, "Unable to lock memory [%s]", std::strerror(errno));
  }
  RLOG(2, "Memory allocated successfully");
  return true;
}

void free_buffer(run_state &r) {
  if (r.huge) {
    RLOG(2, "Destroying hugepages");
    hugepages_free(r.huge);
    r.huge = nullptr;
  } else if (r.buffer) {
    munlock(r.buffer, r.buffer_bytes);
    std::free(r.buffer);
  }
  r.buffer = nullptr;
  std::free(r.chunks);
  r.chunks = nullptr;
}

}  // namespace replik
