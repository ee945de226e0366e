// Judges of script and SQL injection in decoded URL values: no allocation,
// linear time, any bytes (NUL included), case-insensitive, blanks collapsed.
#pragma once

#include <stddef.h>

#include "lumo_private.h"

// True when the value carries markup or a URL scheme that runs script.
LUMO_HIDDEN bool lumo_injection_xss(const char *value, size_t length);
// True when the value breaks out of an SQL literal into a tautology, a
// second statement, a comment or a timing call, or holds a UNION SELECT.
LUMO_HIDDEN bool lumo_injection_sqli(const char *value, size_t length);
