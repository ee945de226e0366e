/* liborbix: the capture ring API of the suite.
 *
 * A program opens a ring on a device name (orbix_open), configures and
 * enables it, receives with orbix_recv or orbix_loop, sends with orbix_send
 * and closes it with orbix_close. The work is done by a capture module chosen
 * by the prefix of the device name ("default:", "stack:", "pcap:", ...); the
 * module fills the ring's table of operation slots at open, and each public
 * operation below dispatches to its slot or gives the fixed answer documented
 * for an empty slot.
 *
 * Return codes: 0 success, -1 general failure, -2 bad argument or not allowed
 * on this ring, -3 not found, -5 not configured, -7 operation not offered or
 * not allowed now, -12 ring not enabled. Constructors return a handle or NULL
 * with errno. The library never exits the process and prints only the few
 * diagnostics its callers expect on standard error.
 */
#ifndef ORBIX_H
#define ORBIX_H

#include <stdint.h>
#include <stdio.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <pcap/bpf.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORBIX_VERSION_CODE 0x00090500u /* 9.5.0 */
#define ORBIX_MAX_CAPLEN 65600u
#define ORBIX_DEFAULT_POLL_DURATION_MS 500u
#define ORBIX_DEFAULT_MTU 9000u
#define ORBIX_LOOPBACK_MTU 65535u

/* Return codes. */
#define ORBIX_OK 0
#define ORBIX_ERR -1
#define ORBIX_ERR_ARG -2
#define ORBIX_ERR_NOT_FOUND -3
#define ORBIX_ERR_NOT_CONFIGURED -5
#define ORBIX_ERR_NOT_OFFERED -7
#define ORBIX_ERR_NOT_ENABLED -12

/* Open flags (bits of the flags word given to orbix_open). */
#define ORBIX_FLAG_MODE_BIT0 (1u << 0)
#define ORBIX_FLAG_THREAD_SAFE (1u << 1)
#define ORBIX_FLAG_LONG_HEADER (1u << 2)
#define ORBIX_FLAG_PROMISC (1u << 3)
#define ORBIX_FLAG_MOD_BIT4 (1u << 4)
#define ORBIX_FLAG_HW_TIMESTAMP (1u << 5)
#define ORBIX_FLAG_RX_PACKET_BOUNCE (1u << 6)
#define ORBIX_FLAG_MODE_BIT7 (1u << 7)
#define ORBIX_FLAG_MOD_BIT8 (1u << 8)
#define ORBIX_FLAG_MOD_BIT9 (1u << 9)
#define ORBIX_FLAG_MOD_BIT10 (1u << 10)
#define ORBIX_FLAG_MOD_BIT11 (1u << 11)
#define ORBIX_FLAG_IXIA_TIMESTAMP (1u << 12)
#define ORBIX_FLAG_USERSPACE_BPF (1u << 13)
#define ORBIX_FLAG_MODE_BIT14 (1u << 14)
#define ORBIX_FLAG_MODE_BIT16 (1u << 16)
#define ORBIX_FLAG_NT_FLOW_OFFLOAD (1u << 17)
#define ORBIX_FLAG_NT_CLEAR_FLOW_BIT8 (1u << 18)
#define ORBIX_FLAG_NT_TX_DESC_BIT4 (1u << 19)
#define ORBIX_FLAG_FLOW_TABLE (1u << 20)
#define ORBIX_FLAG_TX_BPF (1u << 22)
#define ORBIX_FLAG_NT_DELETE_FLOWS (1u << 23)
#define ORBIX_FLAG_KOPT_115_OFF (1u << 24)
#define ORBIX_FLAG_ARISTA_TIMESTAMP (1u << 25)
#define ORBIX_FLAG_METAWATCH_TIMESTAMP (1u << 26)

/* Socket modes. */
#define ORBIX_SEND_AND_RECV 0
#define ORBIX_SEND_ONLY 1
#define ORBIX_RECV_ONLY 2

/* Capture directions. */
#define ORBIX_DIRECTION_RX_AND_TX 0
#define ORBIX_DIRECTION_RX_ONLY 1
#define ORBIX_DIRECTION_TX_ONLY 2

/* Parsed headers of a frame; offsets in the comments are from the start of
 * orbix_pkthdr. Addresses and ports in host byte order unless stated. */
typedef struct __attribute__((packed)) orbix_parsed_pkt {
  uint8_t dmac[6];          /* 68 */
  uint8_t smac[6];          /* 74 */
  uint16_t eth_type;        /* 80, after VLAN tags */
  uint16_t vlan_id;         /* 82, 0 when untagged */
  uint16_t qinq_vlan_id;    /* 84 */
  uint8_t ip_version;       /* 86 */
  uint8_t l3_proto;         /* 87 */
  uint8_t ip_tos;           /* 88 */
  uint8_t ip_src[16];       /* 89, IPv4 as u32 in the first 4 bytes */
  uint8_t ip_dst[16];       /* 105 */
  uint16_t l4_src_port;     /* 121 */
  uint16_t l4_dst_port;     /* 123 */
  uint8_t reserved_125[2];
  uint8_t tcp_flags;        /* 127 */
  uint8_t reserved_128[3];
  uint32_t tcp_seq_num;     /* 131 */
  uint32_t tcp_ack_num;     /* 135 */
  uint32_t tunnel_id;       /* 139, 0xFFFFFFFF when none */
  uint8_t reserved_143[14];
  uint8_t tunneled_ip_version; /* 157 */
  uint8_t tunneled_proto;   /* 158 */
  uint8_t tunneled_ip_src[16]; /* 159 */
  uint8_t tunneled_ip_dst[16]; /* 175 */
  uint16_t tunneled_l4_src_port; /* 191 */
  uint16_t tunneled_l4_dst_port; /* 193 */
  uint8_t reserved_195[4];
  uint16_t eth_offset;      /* 199 */
  uint16_t vlan_offset;     /* 201 */
  uint16_t l3_offset;       /* 203, 0: L2 not parsed yet */
  uint16_t l4_offset;       /* 205, 0: L3 not parsed yet */
  uint16_t payload_offset;  /* 207 */
} orbix_parsed_pkt;

typedef struct __attribute__((packed)) orbix_extended_pkthdr {
  uint64_t timestamp_ns;    /* 24, 0 when not available */
  uint32_t flags;           /* 32, module-defined */
  uint8_t rx_direction;     /* 36, 1 = received */
  uint8_t metawatch_port_id; /* 37 */
  uint16_t metawatch_device_id; /* 38 */
  int32_t if_index;         /* 40, 0 when not available */
  uint32_t pkt_hash;        /* 44, 0 = not computed */
  int32_t tx_if_index;      /* 48, transmit interface for send_last_rx_packet */
  uint8_t reserved[16];     /* 52 */
  orbix_parsed_pkt parsed_pkt; /* 68 */
} orbix_extended_pkthdr;

/* The header every receive fills. Its first slot-header-length bytes are
 * also the per-slot header of the kernel ring, so the layout is fixed. */
typedef struct __attribute__((packed)) orbix_pkthdr {
  struct __attribute__((packed)) {
    uint64_t tv_sec;
    uint64_t tv_usec;
  } ts;
  uint32_t caplen;
  uint32_t len;
  orbix_extended_pkthdr extended_hdr;
} orbix_pkthdr;

typedef struct orbix_stat {
  uint64_t recv;
  uint64_t drop;
  uint64_t extra; /* filled by no built-in module */
} orbix_stat;

typedef struct orbix_card_settings {
  uint32_t max_packet_size;
  uint32_t rx_ring_slots;
  uint32_t tx_ring_slots;
} orbix_card_settings;

/* One record of a device list (orbix_findalldevs). */
typedef struct orbix_if {
  char *name;          /* usable with orbix_open */
  char *system_name;
  char *module;
  char *version;
  char *serial;
  uint8_t mac[6];
  struct {
    uint32_t domain, bus, device, function;
  } pci;
  int32_t if_index;    /* -1 when not available */
  int32_t up;          /* 1 up, 0 down, -1 not available */
  struct orbix_if *next;
} orbix_if;

/* Opaque records passed through to modules that use them. */
typedef struct __attribute__((packed)) orbix_hash_rule {
  uint8_t bytes[70];
} orbix_hash_rule;
typedef struct __attribute__((packed)) orbix_wildcard_rule {
  uint8_t bytes[230];
} orbix_wildcard_rule;
typedef struct __attribute__((packed)) orbix_hw_rule {
  uint8_t bytes[94];
} orbix_hw_rule;
typedef struct __attribute__((packed)) orbix_virtual_device {
  uint8_t bytes[28];
} orbix_virtual_device;

struct orbix_hx_table;
struct orbix_ring;
typedef struct orbix_ring orbix_ring;

typedef void (*orbix_handler)(const orbix_pkthdr *h, const u_char *p, const u_char *user);
typedef int (*orbix_passthrough_op)(orbix_ring *, void *, void *, void *, void *, void *);

/* The module's operation slots, in the order of the public dispatchers.
 * A slot left NULL gets the dispatcher's documented answer. */
typedef struct orbix_ops {
  void (*close)(orbix_ring *);
  int (*stats)(orbix_ring *, orbix_stat *);
  int (*recv)(orbix_ring *, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait);
  int (*set_poll_watermark)(orbix_ring *, uint16_t);
  int (*set_poll_watermark_timeout)(orbix_ring *, uint16_t);
  int (*set_poll_duration)(orbix_ring *, u_int ms);
  int (*set_tx_watermark)(orbix_ring *, uint16_t);
  int (*set_channel_id)(orbix_ring *, uint32_t);
  int (*set_channel_mask)(orbix_ring *, uint64_t);
  int (*set_application_name)(orbix_ring *, const char *);
  int (*set_application_stats)(orbix_ring *, const char *);
  char *(*get_stats_file_name)(orbix_ring *, char *buf, u_int len);
  int (*set_vlan_id)(orbix_ring *, uint16_t);
  int (*bind)(orbix_ring *, const char *);
  int (*send)(orbix_ring *, const char *pkt, u_int len, uint8_t flush);
  int (*send_get_time)(orbix_ring *, const char *pkt, u_int len, struct timespec *);
  uint8_t (*get_num_rx_channels)(orbix_ring *);
  int (*get_card_settings)(orbix_ring *, orbix_card_settings *);
  int (*set_sampling_rate)(orbix_ring *, uint32_t);
  int (*set_kernel_option_120)(orbix_ring *, int32_t);
  int (*set_packet_slicing)(orbix_ring *, uint32_t level, uint32_t additional_bytes);
  int (*get_selectable_fd)(orbix_ring *);
  int (*set_direction)(orbix_ring *, int);
  int (*set_socket_mode)(orbix_ring *, int);
  int (*set_cluster)(orbix_ring *, uint16_t id, uint16_t max_members, uint32_t hash_type, uint32_t option);
  int (*remove_from_cluster)(orbix_ring *);
  int (*set_master_id)(orbix_ring *, uint32_t);
  int (*set_master)(orbix_ring *, orbix_ring *master);
  int (*get_ring_id)(orbix_ring *);
  uint32_t (*get_num_queued_pkts)(orbix_ring *);
  int (*get_hash_rule_stats)(orbix_ring *, orbix_hash_rule *, void *stats, u_int *stats_len);
  int (*handle_hash_rule)(orbix_ring *, orbix_hash_rule *, uint8_t add);
  int (*purge_idle_hash_rules)(orbix_ring *, uint16_t seconds);
  int (*add_rule)(orbix_ring *, orbix_wildcard_rule *);
  int (*remove_rule)(orbix_ring *, uint16_t rule_id);
  int (*purge_idle_rules)(orbix_ring *, uint16_t seconds);
  int (*get_rule_stats)(orbix_ring *, uint16_t rule_id, void *stats, u_int stats_len);
  int (*toggle_filtering_policy)(orbix_ring *, uint8_t);
  int (*enable_rss_rehash)(orbix_ring *);
  int (*poll)(orbix_ring *, u_int timeout_ms);
  int (*is_pkt_available)(orbix_ring *);
  int (*next_pkt_time)(orbix_ring *, struct timespec *);
  int (*next_pkt_raw_timestamp)(orbix_ring *, uint64_t *);
  int (*version)(orbix_ring *, uint32_t *);
  int (*get_bound_device_address)(orbix_ring *, u_char mac[6]);
  int (*get_bound_device_ifindex)(orbix_ring *, int *);
  int (*get_device_ifindex)(orbix_ring *, const char *name, int *);
  int (*get_slot_header_len)(orbix_ring *);
  int (*set_virtual_device)(orbix_ring *, orbix_virtual_device *);
  int (*set_hw_default_action)(orbix_ring *, int);
  int (*add_hw_rule)(orbix_ring *, orbix_hw_rule *);
  int (*remove_hw_rule)(orbix_ring *, uint16_t rule_id);
  int (*loopback_test)(orbix_ring *, char *buf, u_int buf_len, u_int test_len);
  int (*enable_ring)(orbix_ring *);
  int (*disable_ring)(orbix_ring *);
  void (*shutdown)(orbix_ring *);
  int (*set_bpf_filter)(orbix_ring *, const char *);
  int (*remove_bpf_filter)(orbix_ring *);
  int (*get_device_clock)(orbix_ring *, struct timespec *);
  int (*set_device_clock)(orbix_ring *, struct timespec *);
  int (*adjust_device_clock)(orbix_ring *, struct timespec *offset, int8_t sign);
  void (*sync_indexes_with_kernel)(orbix_ring *);
  int (*send_last_rx_packet)(orbix_ring *, int32_t tx_if_index);
  int (*flush_tx_packets)(orbix_ring *);
  void *reserved;
  int (*recv_chunk)(orbix_ring *, void **chunk, void *info, uint8_t wait);
  int (*recv_extended)(orbix_ring *, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait, uint8_t flag);
  int (*recv_descriptor)(orbix_ring *, void *desc, uint8_t wait);
  orbix_passthrough_op spare_op;
  uint32_t (*get_interface_speed)(orbix_ring *);
  orbix_passthrough_op last_op;
} orbix_ops;

/* One open ring. Allocated and freed by the library; callers read fields
 * but change them only through the API. The break flags and the shutdown
 * flag are written by any thread and polled by the receiving one. */
struct orbix_ring {
  uint8_t initialised;
  uint8_t enabled;
  uint8_t long_header;
  uint8_t flag_bit4;
  uint8_t flag_bit8;
  uint8_t flag_bit9;
  uint8_t flag_bit10;
  uint8_t ixia_timestamps;
  uint8_t flag_bit11;
  uint8_t userspace_bpf_set;
  uint8_t force_userspace_bpf;
  volatile uint8_t shutdown_requested;
  uint8_t filtering_policy;
  volatile uint8_t break_loop;
  uint32_t mode_word;
  uint32_t direction;
  uint32_t socket_mode;
  struct bpf_program userspace_bpf;
  uint8_t ts_trailer_mode;
  uint8_t hw_timestamps;
  uint64_t ts_trailer_state[2];
  uint8_t rx_packet_bounce;
  uint8_t device_clock_set; /* set by the zero-copy device module */
  u_char *last_rx_slot;
  void *module_private;
  orbix_ops ops;
  int32_t filtering_mode;   /* 0 software and hardware, 1 hardware only, 2 software only */
  uint32_t device_type;
  u_char *ring_memory, *slots_base;
  char *device_name;
  uint32_t open_flags;
  uint32_t caplen;
  uint16_t slot_header_len;
  uint32_t mtu;             /* wide enough for loopback's 65536 */
  uint32_t sampling_rate;
  uint32_t dx_counters[2];
  uint32_t slicing[2];
  int32_t fd;               /* kernel ring socket, -1 when the module has none */
  int32_t bound_ifindex;
  u_char *ring_info;        /* control page */
  uint16_t poll_duration;
  uint8_t promiscuous;
  uint8_t hx_wanted;
  uint8_t thread_safe;
  volatile uint8_t break_recv;
  uint32_t poll_count;
  pthread_rwlock_t rx_lock, tx_lock;
  struct orbix_hx_table *flow_table;
  uint8_t send_address[20];
  orbix_ring *reflector;
  orbix_ring *child;
  pthread_t runtime_manager_thread;
};

/* One row of the module table. */
typedef struct orbix_module {
  const char *prefix;
  int (*open)(orbix_ring *);
  orbix_if *(*findalldevs)(void);
} orbix_module;

/* Parsed kernel-ring device list ("eth1.100,eth2@0-3"). Elements are kept in
 * reverse order of the text. */
typedef struct orbix_device_elem {
  char *name;          /* at most 15 characters */
  uint16_t vlan_id;
  struct orbix_device_elem *next;
} orbix_device_elem;

typedef struct orbix_device_list {
  uint64_t channel_mask; /* all ones: any channel */
  orbix_device_elem *elems;
} orbix_device_list;

/* Run-time binding table: ended by an entry whose name is NULL. */
typedef struct orbix_symbol {
  const char *name;
  void **ptr;
} orbix_symbol;

/* Ring life cycle. */
orbix_ring *orbix_open(const char *device, uint32_t caplen, uint32_t flags);
int orbix_open_multichannel(const char *device, uint32_t caplen, uint32_t flags, orbix_ring *rings[]);
void orbix_close(orbix_ring *ring);
void orbix_shutdown(orbix_ring *ring);
int orbix_enable_ring(orbix_ring *ring);
int orbix_disable_ring(orbix_ring *ring);
int orbix_set_reflector_device(orbix_ring *ring, const char *device);

/* Receive and send. With buf_len 0 *buf points into module memory, valid
 * until the next receive on the ring; otherwise up to buf_len bytes are
 * copied into *buf. */
int orbix_recv(orbix_ring *ring, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait);
int orbix_recv_parsed(orbix_ring *ring, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait,
                      uint8_t level, uint8_t add_timestamp, uint8_t add_hash);
int orbix_loop(orbix_ring *ring, orbix_handler callback, u_char *user, uint8_t wait);
void orbix_breakloop(orbix_ring *ring);
int orbix_send(orbix_ring *ring, const char *pkt, u_int len, uint8_t flush);
int orbix_send_get_time(orbix_ring *ring, const char *pkt, u_int len, struct timespec *ts);
int orbix_flush_tx_packets(orbix_ring *ring);
int orbix_recv_chunk(orbix_ring *ring, void **chunk, void *info, uint8_t wait);
int orbix_recv_extended(orbix_ring *ring, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait,
                        uint8_t flag);
int orbix_recv_descriptor(orbix_ring *ring, void *desc, uint8_t wait);
int orbix_send_last_rx_packet(orbix_ring *ring, int32_t tx_if_index);

/* Dispatchers of the operation slots. */
int orbix_stats(orbix_ring *ring, orbix_stat *stats);
int orbix_set_poll_watermark(orbix_ring *ring, u_int watermark);
int orbix_set_poll_watermark_timeout(orbix_ring *ring, u_int timeout);
int orbix_set_poll_duration(orbix_ring *ring, u_int ms);
int orbix_set_tx_watermark(orbix_ring *ring, u_int watermark);
int orbix_set_channel_id(orbix_ring *ring, uint32_t channel);
int orbix_set_channel_mask(orbix_ring *ring, uint64_t mask);
int orbix_set_application_name(orbix_ring *ring, const char *name);
int orbix_set_application_stats(orbix_ring *ring, const char *stats);
char *orbix_get_stats_file_name(orbix_ring *ring, char *buf, u_int len);
int orbix_set_vlan_id(orbix_ring *ring, u_int vlan_id);
int orbix_bind(orbix_ring *ring, const char *device);
uint8_t orbix_get_num_rx_channels(orbix_ring *ring);
int orbix_get_card_settings(orbix_ring *ring, orbix_card_settings *settings);
int orbix_set_sampling_rate(orbix_ring *ring, uint32_t rate);
int orbix_set_kernel_option_120(orbix_ring *ring, int32_t value);
int orbix_set_packet_slicing(orbix_ring *ring, uint32_t level, uint32_t additional_bytes);
int orbix_get_selectable_fd(orbix_ring *ring);
int orbix_set_direction(orbix_ring *ring, int direction);
int orbix_set_socket_mode(orbix_ring *ring, int mode);
int orbix_set_cluster(orbix_ring *ring, u_int cluster_id, uint32_t hash_type);
int orbix_set_cluster_ex(orbix_ring *ring, u_int cluster_id, u_int max_members, uint32_t hash_type,
                         uint32_t option);
int orbix_remove_from_cluster(orbix_ring *ring);
int orbix_set_master_id(orbix_ring *ring, uint32_t master_id);
int orbix_set_master(orbix_ring *ring, orbix_ring *master);
int orbix_get_ring_id(orbix_ring *ring);
uint32_t orbix_get_num_queued_pkts(orbix_ring *ring);
int orbix_get_hash_rule_stats(orbix_ring *ring, orbix_hash_rule *rule, void *stats, u_int *stats_len);
int orbix_handle_hash_rule(orbix_ring *ring, orbix_hash_rule *rule, u_int add);
int orbix_purge_idle_hash_rules(orbix_ring *ring, u_int seconds);
int orbix_add_rule(orbix_ring *ring, orbix_wildcard_rule *rule);
int orbix_remove_rule(orbix_ring *ring, u_int rule_id);
int orbix_purge_idle_rules(orbix_ring *ring, u_int seconds);
int orbix_get_rule_stats(orbix_ring *ring, u_int rule_id, void *stats, u_int stats_len);
int orbix_toggle_filtering_policy(orbix_ring *ring, u_int policy);
int orbix_enable_rss_rehash(orbix_ring *ring);
int orbix_poll(orbix_ring *ring, u_int timeout_ms);
int orbix_is_pkt_available(orbix_ring *ring);
int orbix_next_pkt_time(orbix_ring *ring, struct timespec *ts);
int orbix_next_pkt_raw_timestamp(orbix_ring *ring, uint64_t *ts);
int orbix_version(orbix_ring *ring, uint32_t *version);
int orbix_get_bound_device_address(orbix_ring *ring, u_char mac[6]);
int orbix_get_bound_device_ifindex(orbix_ring *ring, int *if_index);
int orbix_get_device_ifindex(orbix_ring *ring, const char *name, int *if_index);
int orbix_get_slot_header_len(orbix_ring *ring);
int orbix_set_virtual_device(orbix_ring *ring, orbix_virtual_device *dev);
int orbix_set_hw_default_action(orbix_ring *ring, int action);
int orbix_add_hw_rule(orbix_ring *ring, orbix_hw_rule *rule);
int orbix_remove_hw_rule(orbix_ring *ring, u_int rule_id);
int orbix_loopback_test(orbix_ring *ring, char *buf, u_int buf_len, u_int test_len);
int orbix_set_bpf_filter(orbix_ring *ring, const char *filter);
int orbix_remove_bpf_filter(orbix_ring *ring);
int orbix_get_device_clock(orbix_ring *ring, struct timespec *ts);
int orbix_set_device_clock(orbix_ring *ring, struct timespec *ts);
int orbix_adjust_device_clock(orbix_ring *ring, struct timespec *offset, int sign);
void orbix_sync_indexes_with_kernel(orbix_ring *ring);
int orbix_call_spare_op(orbix_ring *ring, void *a, void *b, void *c, void *d, void *e);
uint32_t orbix_get_interface_speed(orbix_ring *ring);
int orbix_call_last_op(orbix_ring *ring, void *a, void *b, void *c, void *d, void *e);

/* Small ring functions of the core. */
uint32_t orbix_get_caplen(orbix_ring *ring);
int orbix_set_filtering_mode(orbix_ring *ring, int mode);
int orbix_set_bound_dev_name(orbix_ring *ring, const char *name);
int orbix_get_link_status(orbix_ring *ring);
/* What a ring of the "pcap" module reads, from the handle that reads it (a
 * pipe or standard input cannot be opened a second time to ask): the link
 * type (DLT_*), 1 in *from_recording for a capture file or stream rather
 * than a live interface, and 1 in *swapped for a recording in the other byte
 * order. 0, or -1 (EINVAL) for a ring of another module. */
int orbix_pcap_source(orbix_ring *ring, int *link_type, int *from_recording, int *swapped);
uint32_t orbix_get_mtu(orbix_ring *ring);
int orbix_is_module_name(const char *text);
/* Real-time FIFO scheduling for the process, once; -1 with errno on failure. */
int orbix_set_fifo_scheduler(int priority);
int orbix_unsupported_request(int value);

/* Device lists of all modules, in module-table order. */
orbix_if *orbix_findalldevs(void);
void orbix_freealldevs(orbix_if *list);
extern const orbix_module orbix_module_table[];

/* Device-list text of the kernel ring module. */
orbix_device_list *orbix_parse_device_list(const char *text);
void orbix_free_device_list(orbix_device_list *list);
uint64_t orbix_parse_channel_list(const char *text);
int orbix_device_list_add(orbix_device_list *list, char *name, uint16_t vlan_id);
void orbix_print_device_list(const orbix_device_list *list, FILE *out);
void orbix_dump_device_list(const orbix_device_list *list);

/* Run-time binding of outside libraries; unresolved entries stay NULL. */
void orbix_load_library_symbols(const char *path, orbix_symbol *table);

/* BPF over libpcap, for Ethernet. */
int orbix_compile_bpf(const char *filter, uint32_t snaplen, struct bpf_program *prog);
void orbix_free_bpf(struct bpf_program *prog);
int orbix_bpf_filter(const struct bpf_program *prog, const u_char *pkt, u_int len, u_int caplen);

/* Interface helpers. */
uint32_t orbix_get_ethtool_link_speed(const char *device);
int orbix_set_if_promisc(const char *devices, int on);

/* Kernel ring module functions used by other modules. */
orbix_if *orbix_mod_findalldevs(void);
int orbix_mod_set_promisc(orbix_ring *ring, int on);
int orbix_mod_get_device_type(orbix_ring *ring);

#ifdef __cplusplus
}
#endif

#include "orbix_hx.h"
#include "orbix_ext.h"

#endif
