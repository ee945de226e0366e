#include "cardstat.h"
#include "ntapi_lib.h"

int main() { return cardstat_run(NT_LIBRARY_PATH, CARDSTAT_PCI_DEVICES, stdout, stderr); }
