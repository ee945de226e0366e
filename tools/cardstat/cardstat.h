// cardstat: one line per port of every Napatech adapter (adapter, NUMA node,
// PCI address, link, receive counters, serial), read through the vendor's
// library loaded at run time.
#pragma once

#include <cstdio>

#define CARDSTAT_PCI_DEVICES "/sys/bus/pci/devices"

// Loads library_path, lists the ports on out and failures on err, and
// returns the exit code (0, or 255 after a failure). pci_devices is the
// directory holding each PCI device's numa_node file.
int cardstat_run(const char* library_path, const char* pci_devices, FILE* out, FILE* err);

// The command line takes nothing but -h or --help: -1 to go on, else the
// exit code (0 after the usage on out; 255 with the usage on err for any
// other option or argument).
int cardstat_parse(int argc, char** argv, FILE* out, FILE* err);
void cardstat_usage(FILE* out);

// The NUMA node in <pci_devices>/<address>/numa_node, -99 when unreadable.
int cardstat_numa_node(const char* pci_devices, const char* address);
