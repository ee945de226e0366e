/* libpkz: stored formats and packet utilities of the suite.
 *
 * The one public header: it gathers the per-concern headers below, each of
 * plain records and functions with C linkage. Negative return codes come
 * with errno; the library never exits the process. */
#ifndef PKZ_H
#define PKZ_H

#include "pkz_util.h"
#include "pkz_pcap.h"
#include "pkz_packet.h"
#include "pkz_notify.h"
#include "pkz_hugepages.h"
#include "pkz_uburst.h"
#include "pkz_file.h"
#include "pkz_index.h"
#include "pkz_stored.h"
#include "pkz_index_reader.h"
#include "pkz_hash_filter.h"
#include "pkz_reader.h"
#include "pkz_timeline.h"
#include "pkz_store.h"
#include "pkz_beneath.h"
#include "pkz_extract.h"
#include "pkz_bpf.h"
#include "pkz_usage.h"

#endif
