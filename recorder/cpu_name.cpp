/*
 * Passes on get_cpu_model_name's result as cpu_generation_name's.
 */
#include "recorder.h"
#include "toolcommon.h"

// Returns that pointer as given, with no copy or caching here.
const char *cpu_generation_name() { return get_cpu_model_name(); }
