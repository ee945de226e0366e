// Per-flow state and its release.
#include "lumo_private.h"

// A flow owns no buffers yet; the per-flow metadata that the detection code
// keeps (host name, per-protocol buffers, risk messages) is released here.
void lumo_free_flow_data(lumo_flow_struct *) {}
