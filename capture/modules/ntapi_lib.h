/* The Napatech NTAPI library as the "nt" module binds it: the calls it
 * resolves by name from libntapi.so and the records it reads and writes.
 * Shared by the module and the stand-in library built in
 * capture/modules/standin/nt/, so both agree on every argument and field.
 *
 * Calls return NT_SUCCESS (0) or a status; NT_ExplainError turns a status
 * into text. Records are little-endian; offsets are bytes. */
#ifndef NTAPI_LIB_H
#define NTAPI_LIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NT_LIBRARY_PATH "/opt/napatech3/lib/libntapi.so"

#define NT_SUCCESS 0
/* Nothing there yet: a waiting receive or read tries again. */
#define NT_STATUS_TIMEOUT 0x20000000
#define NT_STATUS_TRYAGAIN 0x20000001
/* An NTPL statement that refers to something already gone. */
#define NT_STATUS_NTPL_NOT_FOUND 0x20002040

typedef struct nt_config_stream *NtConfigStream_t;
typedef struct nt_info_stream *NtInfoStream_t;
typedef struct nt_stat_stream *NtStatStream_t;
typedef struct nt_rx_stream *NtNetStreamRx_t;
typedef struct nt_tx_stream *NtNetStreamTx_t;
typedef struct nt_flow_stream *NtFlowStream_t;

/* A packet or segment handed out by the library (library memory). */
typedef struct NtNetBuf_s {
  uint64_t reserved0;
  uint64_t reserved1;
  uint8_t *packet;   /* 16: packet data (packet mode, transmit) */
  uint8_t *header;   /* 24: descriptor (packet mode) or segment data */
  uint64_t length;   /* 32: segment length */
  uint32_t stream;   /* 40 */
  uint32_t ts_type;  /* 44: timestamp type; of a segment, its record type */
} *NtNetBuf_t;

/* Receive interfaces of NT_NetRxOpen. */
#define NT_NET_INTERFACE_PACKET 1
#define NT_NET_INTERFACE_SEGMENT 2

/* Timestamp types of packet descriptors. */
#define NT_TS_NATIVE 0       /* 10 ns ticks of the adapter's own clock */
#define NT_TS_NATIVE_NDIS 1  /* 10 ns ticks since 1601 */
#define NT_TS_NATIVE_UNIX 2  /* 10 ns ticks since 1970 */
#define NT_TS_UNIX_NANO 6    /* nanoseconds since 1970 */
/* Segment record types: pcap records with microseconds or nanoseconds. */
#define NT_SEGMENT_PCAP_US 4
#define NT_SEGMENT_PCAP_NS 5

/* Standard packet descriptor (byte 7 bit 7 clear). Stored length counts the
 * frame and its 4 FCS bytes; wire length the same on the wire. */
#define NT_DESC_TIMESTAMP 0  /* u64 */
#define NT_DESC_STORED_LEN 8 /* u16 */
#define NT_DESC_TX_FLAGS 10  /* transmit: byte 10 bit 4 FCS made by the adapter, byte 11 bit 6 send */
#define NT_DESC_WIRE_LEN 12  /* u16 */
#define NT_DESC_PORT 14
#define NT_DESC_EXT_KIND 15  /* bits 4-7 */
#define NT_DESC_HASH 16      /* 3 bytes when the extension kind is 7, 8 or 9 */
#define NT_DESC_MARKS 17     /* bits 6-7 flow-match class, bit 5 transmit suppress */
#define NT_DESC_STD_LEN 24
/* Extended descriptor (byte 7 bit 7 set): 14-bit stored length (descriptor
 * included) in bytes 0-1, extension kind in byte 6, descriptor length in
 * byte 7 bits 0-5 (0 = 64), timestamp at 8. */
#define NT_DESC_EXT_FLAG 0x80
#define NT_DESC_EXT_TIMESTAMP 8

/* Records of NT_InfoRead: u32 command at 0, adapter or port byte at 8. */
#define NT_INFO_RECORD_SIZE 2048
#define NT_INFO_CMD_SYSTEM 1      /* byte 12 adapter count, u32 16 port count */
#define NT_INFO_CMD_PORT 3        /* byte 76 the port's adapter */
#define NT_INFO_CMD_STREAMS 6     /* u32 ids from 8, u32 1032 their count */
#define NT_INFO_CMD_ADAPTER 16    /* byte 28 port count, PCI address as in NT_INFO_CMD_PORT_V9 */
#define NT_INFO_CMD_PORT_V9 17    /* u32 20 link state (1 down), PCI domain 263, bus 262, device 261, function 260 */
#define NT_INFO_CMD_PRODUCT_V1 18 /* texts at 16 and 48 */
#define NT_INFO_CMD_PORT_SPEED 40 /* u32 56 speed capability bits */
#define NT_INFO_CMD_PRODUCT_V2 42 /* texts at 16 and 48 */
#define NT_INFO_MAX_STREAMS 256
/* PCI address bytes of the port (17) and adapter (16) records. */
#define NT_INFO_PCI_FUNCTION 260
#define NT_INFO_PCI_DEVICE 261
#define NT_INFO_PCI_BUS 262
#define NT_INFO_PCI_DOMAIN 263

/* NT_StatRead record: u32 3 at 0, u32 poll at 8, u32 clear at 12. Port p's
 * counters at 376 + 920 p (u64 drops at +0, packets +8, octets +16, u32
 * valid flag +24, five u64 receive error counters from +32);
 * stream s's at 69,392 + 48 s (u64 packets +0, octets +8, drops +32). */
#define NT_STAT_RECORD_SIZE 134984
#define NT_STAT_CMD 3
#define NT_STAT_PORT_BASE 376
#define NT_STAT_PORT_STEP 920
#define NT_STAT_PORT_DROPS 0
#define NT_STAT_PORT_PACKETS 8
#define NT_STAT_PORT_OCTETS 16
#define NT_STAT_PORT_VALID 24
#define NT_STAT_PORT_ERRORS 32
#define NT_STAT_PORT_ERROR_COUNT 5
#define NT_STAT_STREAM_BASE 69392
#define NT_STAT_STREAM_STEP 48
#define NT_STAT_STREAM_DROPS 32

/* NT_NetRxRead command 2: u64 at 8, the stream's drops. */
#define NT_RX_READ_DROPS 2
#define NT_RX_READ_SIZE 64

/* NT_NTPL result: u32 at 4, the statement's id (0: none). */
#define NT_NTPL_RESULT_SIZE 256

/* Flow programming (API version 2). A flow record is 64 bytes, see the
 * module; NT_FlowRead fills a 56-byte record of an unlearned flow. */
#define NT_FLOW_RECORD_SIZE 64
#define NT_FLOW_INFO_SIZE 56
typedef struct NtFlowAttr_s {
  uint8_t opaque[64];
} NtFlowAttr_t;

int NT_Init(uint32_t version);
char *NT_ExplainError(int status, char *buf, uint32_t len);
int NT_ConfigOpen(NtConfigStream_t *stream, const char *name);
int NT_ConfigClose(NtConfigStream_t stream);
int NT_NTPL(NtConfigStream_t stream, const char *text, void *result, uint32_t validate);
int NT_InfoOpen(NtInfoStream_t *stream, const char *name);
int NT_InfoRead(NtInfoStream_t stream, void *record);
int NT_InfoClose(NtInfoStream_t stream);
int NT_StatOpen(NtStatStream_t *stream, const char *name);
int NT_StatRead(NtStatStream_t stream, void *record);
int NT_StatClose(NtStatStream_t stream);
int NT_NetRxOpen(NtNetStreamRx_t *stream, const char *name, int interface, uint32_t stream_id,
                 int host_buffer_allowance);
int NT_NetRxGet(NtNetStreamRx_t stream, NtNetBuf_t *buf, int timeout_ms);
/* Releases the packet it returned last, then returns the next. */
int NT_NetRxGetNextPacket(NtNetStreamRx_t stream, NtNetBuf_t *buf, int timeout_ms);
int NT_NetRxRelease(NtNetStreamRx_t stream, NtNetBuf_t buf);
int NT_NetRxRead(NtNetStreamRx_t stream, void *command);
int NT_NetRxClose(NtNetStreamRx_t stream);
int NT_NetTxOpen(NtNetStreamTx_t *stream, const char *name, uint64_t port_mask, uint32_t numa,
                 uint32_t min_host_buffer);
int NT_NetTxGet(NtNetStreamTx_t stream, NtNetBuf_t *buf, uint32_t port, size_t size, int packet_option,
                int timeout_ms);
int NT_NetTxRelease(NtNetStreamTx_t stream, NtNetBuf_t buf);
int NT_NetTxClose(NtNetStreamTx_t stream);
int NT_FlowOpenAttrInit(NtFlowAttr_t *attr);
int NT_FlowOpenAttrSetAdapterNo(NtFlowAttr_t *attr, uint8_t adapter);
int NT_FlowOpenAttrSetFlags(NtFlowAttr_t *attr, uint32_t flags);
uint32_t NT_FlowOpenAttrGetFlags(NtFlowAttr_t *attr);
int NT_FlowOpen_Attr(NtFlowStream_t *stream, const char *name, NtFlowAttr_t *attr);
int NT_FlowWrite(NtFlowStream_t stream, const void *record, int timeout_ms);
int NT_FlowRead(NtFlowStream_t stream, void *record, int timeout_ms);
/* u64 at 0: the flows learned now (24-byte record). */
int NT_FlowStatusRead(NtFlowStream_t stream, void *status);
int NT_FlowClose(NtFlowStream_t stream);
int NT_FlowGetVersion(NtFlowStream_t stream, uint32_t *version);

#ifdef __cplusplus
}
#endif

#endif
