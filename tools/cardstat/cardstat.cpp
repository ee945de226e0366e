/*
 * Prints one tab-separated line for each port of every adapter the Napatech library reports, with
 * its NUMA node, PCI address, link state, counters and serial. cardstat_parse decides from argv
 * whether to run, and cardstat_run loads the library with dlopen, resolves its entry points into
 * an Ntapi, reads one statistics record and then walks the adapters and their ports through
 * information records. Calls go in the order init, statistics open and read, information open,
 * per-port reads, then both closes; a failure before the port loop jumps to done and returns 255.
 */
#include "cardstat.h"

#include <dlfcn.h>
#include <getopt.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ntapi_lib.h"

namespace {

// Filled only by dlsym in cardstat_run; every pointer must resolve before any is called.
struct Ntapi {
  int (*NT_Init)(uint32_t);
  int (*NT_StatOpen)(NtStatStream_t*, const char*);
  int (*NT_StatRead)(NtStatStream_t, void*);
  int (*NT_StatClose)(NtStatStream_t);
  int (*NT_InfoOpen)(NtInfoStream_t*, const char*);
  int (*NT_InfoRead)(NtInfoStream_t, void*);
  int (*NT_InfoClose)(NtInfoStream_t);
  char* (*NT_ExplainError)(int, char*, uint32_t);
};

// memcpy reads unaligned fields in host byte order.
uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// An information record asking one command about one adapter or port.
struct InfoRecord {
  std::vector<uint8_t> b;
  // A zeroed record with the command in its first four bytes and the adapter or port number in
  // byte 8, so numbers above 255 wrap.
  InfoRecord(uint32_t cmd, unsigned which) : b(NT_INFO_RECORD_SIZE, 0) {
    wr32(b.data(), cmd);
    b[8] = (uint8_t)which;
  }
};

// A text field of a record, ended by its NUL or its room.
std::string text_at(const InfoRecord& r, size_t at, size_t room) {
  const char* p = reinterpret_cast<const char*>(r.b.data() + at);
  return std::string(p, strnlen(p, room));
}

}  // namespace

void cardstat_usage(FILE* out) {
  fprintf(out,
          "cardstat - the ports of every Napatech adapter with their counters\n"
          "Usage: cardstat [-h]\n"
          "-h, --help      Print this help\n");
}

// Returns -1 to run, 0 after printing help, and 255 on a bad command line. optind is reset so it
// can be called more than once, and opterr is 0 so only these messages appear: "-h x" reports
// unexpected 'x', "-z" reports unknown option '-z'.
int cardstat_parse(int argc, char** argv, FILE* out, FILE* err) {
  static const option long_options[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  optind = 1;
  opterr = 0;
  const int c = getopt_long(argc, argv, "h", long_options, nullptr);
  if (c == 'h' && optind == argc) {
    cardstat_usage(out);
    return 0;
  }
  if (c == -1 && optind == argc) return -1;
  if (c == -1 || c == 'h') fprintf(err, "cardstat: unexpected argument '%s'\n", argv[optind]);
  else fprintf(err, "cardstat: unknown option '%s'\n", argv[optind - 1]);
  cardstat_usage(err);
  return 255;
}

// Returns -99 when the numa_node file is missing or holds no integer; "0000:3B:00.0" reads
// PCI_DEVICES/0000:3b:00.0/numa_node.
int cardstat_numa_node(const char* pci_devices, const char* address) {
  // sysfs names devices in lower case.
  std::string name(address);
  for (char& c : name) c = (char)tolower((unsigned char)c);
  std::string path = std::string(pci_devices) + "/" + name + "/numa_node";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -99;
  int node;
  const bool ok = fscanf(f, "%d", &node) == 1;
  fclose(f);
  return ok ? node : -99;
}

int cardstat_run(const char* library_path, const char* pci_devices, FILE* out, FILE* err) {
  void* lib = dlopen(library_path, RTLD_LAZY);
  if (!lib) {
    fputs("[NT] Unable to load library libntapi.so: is Napatech sw installed properly?\n", out);
    return 255;
  }
  Ntapi nt{};
  const struct {
    const char* name;
    void** fn;
  } symbols[] = {
      {"NT_Init", (void**)&nt.NT_Init},           {"NT_StatOpen", (void**)&nt.NT_StatOpen},
      {"NT_StatRead", (void**)&nt.NT_StatRead},   {"NT_StatClose", (void**)&nt.NT_StatClose},
      {"NT_InfoOpen", (void**)&nt.NT_InfoOpen},   {"NT_InfoRead", (void**)&nt.NT_InfoRead},
      {"NT_InfoClose", (void**)&nt.NT_InfoClose}, {"NT_ExplainError", (void**)&nt.NT_ExplainError},
  };
  for (const auto& s : symbols) {
    *s.fn = dlsym(lib, s.name);
    if (!*s.fn) {
      fprintf(out, "[NT] failure loading %s\n", s.name);
      return 255;
    }
  }

  char why[80];
  // NT_ExplainError gets 79 of the 80 bytes and the last is set to NUL, so the text always ends
  // inside why.
  auto explain = [&](int status) {
    why[0] = 0;
    nt.NT_ExplainError(status, why, 79);
    why[79] = 0;
    return why;
  };
  int rc = 255;
  NtStatStream_t stat = nullptr;
  NtInfoStream_t info = nullptr;
  std::vector<uint8_t> stats(NT_STAT_RECORD_SIZE, 0);
  int st;
  if ((st = nt.NT_Init(2)) != NT_SUCCESS) {
    fprintf(err, "nt_Init() failed: %s\n", explain(st));
    goto done;
  }
  if ((st = nt.NT_StatOpen(&stat, "ExampleStat")) != NT_SUCCESS) {
    fprintf(err, "nt_StatOpen() failed: %s\n", explain(st));
    goto done;
  }
  wr32(stats.data(), NT_STAT_CMD);
  wr32(stats.data() + 8, 1);
  if ((st = nt.NT_StatRead(stat, stats.data())) != NT_SUCCESS) {
    fprintf(err, "nt_StatRead() failed: %s\n", explain(st));
    goto done;
  }
  if ((st = nt.NT_InfoOpen(&info, "info")) != NT_SUCCESS) {
    fprintf(err, "nt_InfoOpen() failed: %s\n", explain(st));
    goto done;
  }
  {
    InfoRecord sys(NT_INFO_CMD_SYSTEM, 0);
    if ((st = nt.NT_InfoRead(info, sys.b.data())) != NT_SUCCESS) {
      fprintf(err, "nt_InfoRead() failed: %s\n", explain(st));
      goto done;
    }
    fputs("Port\tAdapter\tNUMA\tPCI\t\tStatus\tPkts\tBytes\tDrops\tErrors\tS/N\n", out);
    // Byte 12 of the system record is read as the adapter count.
    const unsigned adapters = sys.b[12];
    // Ports are numbered across adapters, by the library and in device names alike.
    unsigned first_port = 0;
    for (unsigned a = 0; a < adapters; a++) {
      InfoRecord ad(NT_INFO_CMD_ADAPTER, a);
      if ((st = nt.NT_InfoRead(info, ad.b.data())) != NT_SUCCESS) {
        fprintf(err, "nt_InfoRead(%u) failed: %s\n", a, explain(st));
        goto done;
      }
      char pci[32];
      snprintf(pci, sizeof pci, "%04X:%02X:%02X.%X", ad.b[NT_INFO_PCI_DOMAIN], ad.b[NT_INFO_PCI_BUS],
               ad.b[NT_INFO_PCI_DEVICE], ad.b[NT_INFO_PCI_FUNCTION]);
      const int numa = cardstat_numa_node(pci_devices, pci);
      InfoRecord serial(NT_INFO_CMD_PRODUCT_V1, a);
      // A failed serial read does not stop the run; the serial column then prints "-".
      const bool have_serial = nt.NT_InfoRead(info, serial.b.data()) == NT_SUCCESS;
      const unsigned ports = ad.b[28];
      for (unsigned i = 0; i < ports; i++) {
        const unsigned port = first_port + i;
        InfoRecord pr(NT_INFO_CMD_PORT_V9, port);
        // A failed port read is reported and that port gets no line, but the loop goes on.
        if ((st = nt.NT_InfoRead(info, pr.b.data())) != NT_SUCCESS) {
          fprintf(err, "nt_InfoRead(%u) failed: %s\n", port, explain(st));
          continue;
        }
        fprintf(out, "nt:%u\t%d\t%d\t%s\t%s", port, (int)a, numa, pci, rd32(pr.b.data() + 20) == 1 ? "Down" : "Up");
        const uint8_t* c = stats.data() + NT_STAT_PORT_BASE + (size_t)NT_STAT_PORT_STEP * port;
        // Only ports the record has room for can have counters.
        const bool inside = NT_STAT_PORT_BASE + (size_t)NT_STAT_PORT_STEP * (port + 1) <= NT_STAT_STREAM_BASE;
        // Counters print only when the port fits in the record and its valid word is nonzero;
        // errors are the sum of NT_STAT_PORT_ERROR_COUNT 64-bit counters.
        if (inside && rd32(c + NT_STAT_PORT_VALID)) {
          unsigned long long errors = 0;
          for (int e = 0; e < NT_STAT_PORT_ERROR_COUNT; e++) errors += rd64(c + NT_STAT_PORT_ERRORS + 8 * e);
          fprintf(out, "\t%llu\t%llu\t%llu\t%llu", (unsigned long long)rd64(c + NT_STAT_PORT_PACKETS),
                  (unsigned long long)rd64(c + NT_STAT_PORT_OCTETS), (unsigned long long)rd64(c + NT_STAT_PORT_DROPS),
                  errors);
        } else {
          fputs("\t-\t-\t-\t-", out);
        }
        if (have_serial)
          fprintf(out, "\t%s-%s", text_at(serial, 16, 32).c_str(), text_at(serial, 48, 32).c_str());
        else
          fputs("\t-", out);
        fputc('\n', out);
      }
      // With adapters of 4 and 2 ports, the first is numbered 0-3 and the second 4-5.
      first_port += ports;
    }
  }
  if ((st = nt.NT_StatClose(stat)) != NT_SUCCESS) {
    stat = nullptr;
    fprintf(err, "nt_StatClose() failed: %s\n", explain(st));
    goto done;
  }
  stat = nullptr;
  st = nt.NT_InfoClose(info);
  info = nullptr;
  if (st != NT_SUCCESS) {
    fprintf(err, "nt_InfoClose() failed: %s\n", explain(st));
    goto done;
  }
  rc = 0;
// Every path ends here; out is flushed so lines already printed reach it before the return.
done:
  fflush(out);
  // The library stays loaded: its threads may outlive the streams, and the
  // process ends here anyway.
  return rc;
}
