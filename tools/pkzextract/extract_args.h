/* Option values of pkzextract: times and numbers. */
#ifndef PKZEXTRACT_ARGS_H
#define PKZEXTRACT_ARGS_H

#include <cstdint>

/* "YYYY-MM-DD hh:mm:ss[.digits]" in local time, or a 10-digit epoch, with an
 * optional "." and up to nine digits read as a count of nanoseconds. True
 * with *ns set (seconds x 1e9 + the fraction). */
bool parse_time_arg(const char *text, uint64_t *ns);

/* A whole decimal number in [min, max]; false for anything else (signs,
 * blanks, trailing text, overflow). */
bool parse_number(const char *text, int64_t min, int64_t max, int64_t *out);

#endif
