/* The Fiberblaze capture library as the "fbcard" module binds it: the calls
 * it resolves by name from libfbcapture_lib.so, and the records it reads in
 * place. The module and the stand-in library built in
 * capture/modules/standin/fbcard/ share this header, so both sides agree on
 * every argument and record field.
 *
 * Handles are opaque; a null handle means failure. Calls that return int
 * give 0 on success unless stated. Records are little-endian; the offsets
 * below are bytes from the record's start. */
#ifndef FBCARD_LIB_H
#define FBCARD_LIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fb_card *FBCard;
typedef struct fb_prb *FBPrb; /* packet ring buffer */
typedef struct fb_filter *FBFilter;
typedef struct fb_tx_context *FBTxContext;
typedef struct fb_tx_channel *FBTxChannel;
typedef struct fb_tx_area *FBTxArea;

/* Called by the library for its own diagnostics; level 0 none .. 4 fatal. */
typedef int (*FBErrorHandler)(int level, int code, const char *text);

#define FB_LIBRARY_PATH "/opt/fiberblaze/lib/libfbcapture_lib.so"

/* Sizes of the records the caller provides. */
#define FB_PRB_INFO_SIZE 64
#define FB_PRB_STATE_SIZE 48
#define FB_CLOCK_STATUS_SIZE 56
#define FB_LINK_SPEED_SIZE 64
#define FB_CARD_INFO_SIZE 104
#define FB_CARD_LIST_ENTRY_SIZE 104
#define FB_TX_AREA_BYTES 0x200000u

/* Packet formats and the timestamp format (nanoseconds). */
#define FB_FORMAT_PACKET 0
#define FB_FORMAT_BULK 5
#define FB_TS_FORMAT_NS 1

/* Record flags (u16 at offset 2 of every record). */
#define FB_FLAG_DROP_REPORT 0x8000u
#define FB_FLAG_NO_PACKET 0x2000u
#define FB_FLAG_HEADER_KIND 0x0004u /* header length from the kind byte */
#define FB_FLAG_HEADER_CODE_SHIFT 4 /* bits 4-6: header-length code */

/* Packet record (format 0): u16 wire length, u16 flags, u32 seconds,
 * u32 nanoseconds, then the frame; a drop report carries the number of
 * packets lost as u32 at 12. */
#define FB_REC_WIRE_LEN 0
#define FB_REC_FLAGS 2
#define FB_REC_SEC 4
#define FB_REC_NSEC 8
#define FB_REC_DROPS 12
#define FB_PKT_HEADER_LEN 14

/* Chunk record (format 5 with bulk packing): byte 1 bits 5-7 header kind,
 * u16 flags, u32 length of the data after the header, u32 packet count,
 * u32 drops of a drop report. The data are pcap records back to back. */
#define FB_CHUNK_KIND 1
#define FB_CHUNK_DATA_LEN 4
#define FB_CHUNK_PACKETS 8
#define FB_CHUNK_DROPS 12

/* Ring-buffer information (by handle or by id): byte 0 the id, the name as
 * text from byte 1. */
#define FB_PRB_INFO_NAME 1
/* Ring-buffer state: u64 at 16, packets the ring buffer dropped. */
#define FB_PRB_STATE_DROPS 16
/* Card clock status: u32 seconds at 16, u32 nanoseconds at 20. */
#define FB_CLOCK_SEC 16
#define FB_CLOCK_NSEC 20
/* Card list entry: name pointer at 0, PCI address text pointer at 96. */
#define FB_CARD_LIST_NAME 0
#define FB_CARD_LIST_PCI 96
/* Card information: serial-number text pointer at 56. */
#define FB_CARD_INFO_SERIAL 56

FBCard FBOpenCard(const char *name);
FBPrb FBAcquirePRBByName(FBCard card, const char *name, int flags, int reserved);
int FBCloseCard(FBCard card);
int FBGetPRBInfoByHandle(FBPrb prb, void *info);
int FBSetPRBPacketFormat(FBPrb prb, int format);
int FBSetPRBTimestampFormat(FBPrb prb, int format);
int FBStartPRBCapture(FBPrb prb);
/* Waits up to timeout_us for the next record; *record null when none. */
int FBGetPacketFromPRB(FBPrb prb, const void **record, int timeout_us);
/* Releases every record up to and including this one. */
int FBReleasePacketMemory(FBPrb prb, const void *record);
int FBStopPRBCapture(FBPrb prb);
int FBReleasePRB(FBPrb prb);
int FBConfigureCard(FBCard card, const char *configuration);
/* Chunk format: captured bytes per packet at most this (0: whole frames). */
int FBSetPRBSlicing(FBPrb prb, uint32_t bytes);
FBTxArea FBTxAreaAllocate(FBCard card, uint32_t size, void **address);
/* Queues length bytes at offset of the area; *sequence is the number the
 * packet is sent under. */
int FBTxChannelSendFromTxArea(FBTxContext context, FBTxChannel channel, FBTxArea area, uint32_t offset,
                              uint16_t length, uint64_t *sequence);
int FBTxChannelFlush(FBTxContext context);
int FBTxAreaDeallocate(FBTxArea area);
int FBTxChannelDeallocate(FBTxChannel channel);
int FBTxContextDeallocate(FBTxContext context);
FBTxContext FBTxContextAllocate(FBCard card);
int FBTxContextReserveFifoEntries(FBTxContext context, int entries);
FBTxChannel FBTxChannelAllocate(FBCard card);
int FBTxChannelSetPhysicalPort(FBTxChannel channel, int port);
int FBGetCardInfo(const char *name, void *info);
/* Non-zero once every packet up to this sequence number has left. */
int FBTxHasReachedSeqNum(FBTxContext context, uint64_t sequence);
int FBSetBulkPackingExt(FBPrb prb, int enable, int a, int b, int c, int d);
FBFilter FBCreateFilter(const char *expression);
int FBConnectFilterPRB(FBFilter filter, FBPrb prb);
int FBDeleteFilter(FBFilter filter);
/* Number of cards; *list points to that many entries (library memory). */
int FBGetCardList(const void **list);
/* Number of ring buffers; *ids points to that many one-byte ids. */
int FBGetCardPRBList(FBCard card, const uint8_t **ids);
int FBGetPRBInfoById(FBCard card, int id, void *info);
int FBGetCardClockStatus(FBCard card, void *status);
int FBGetPRBState(FBPrb prb, void *state);
int FBPushErrorHandler(FBErrorHandler handler, int reserved);
/* Above 0 when the card's logic reports a fault. */
int FBCheckFPGAPanicRegister(FBCard card);
/* Does not wait; *record null when none is there. */
int FBGetNextPacketFromPRB(FBPrb prb, const void **record);
/* u32 at 0: speed code (preset by the caller), *count: ports reported. */
int FBGetCardLinkSpeed(FBCard card, void *speed, int *count);
int FBGetCardPortMacAddresses(FBCard card, uint8_t (*macs)[6], int *count);

#ifdef __cplusplus
}
#endif

#endif
