/* Records of a recording in a regular file, read a large block at a time.
 *
 * libpcap hands out a record through two stdio reads and a copy into its own
 * buffer; for an ordinary file that is a good part of the reader's time. A
 * file libpcap has opened whose records need no rework (pcap, this host's
 * byte order, version 2.4, Ethernet, the precision asked for) is read here
 * instead, straight from the file into one block, each record handed out
 * where it lies. The first record that is not ordinary (longer than the
 * snapshot length, cut by the file's end, a read error) and everything
 * after it go back to libpcap, from that record's offset: it reads them,
 * ends and says what it met exactly as it would have from the start. */
#ifndef STOVIK_FILE_RECORDS_H
#define STOVIK_FILE_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pcap/pcap.h>
#include <sys/types.h>

struct file_records {
  pcap_t *handle = nullptr;
  FILE *stream = nullptr;
  int fd = -1;
  uint8_t *block = nullptr;
  size_t have = 0;    /* bytes read into block */
  size_t at = 0;      /* offset in block of the next record */
  off_t block_at = 0; /* file offset of block[0] */
  uint32_t snapshot = 0;
  struct pcap_pkthdr header = {}; /* of the record handed out last */
  bool active = false; /* false: every record comes from libpcap */
};

/* Takes the records of handle (just opened, no record read yet) from here
 * where its file allows. The block is allocated once here. */
void file_records_start(file_records *r, pcap_t *handle);
/* The next record, as pcap_next_ex returns it; the bytes stay valid until
 * the next call. */
int file_records_next(file_records *r, struct pcap_pkthdr **h, const u_char **data);
/* Frees the block (handle is closed by its owner). */
void file_records_end(file_records *r);

#endif
