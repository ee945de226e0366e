/*
 * Parses the command line, and lists the ports only when parsing returns -1.
 */
#include "cardstat.h"
#include "ntapi_lib.h"

int main(int argc, char** argv) {
  const int rc = cardstat_parse(argc, argv, stdout, stderr);
  if (rc >= 0) return rc;
  return cardstat_run(NT_LIBRARY_PATH, CARDSTAT_PCI_DEVICES, stdout, stderr);
}
