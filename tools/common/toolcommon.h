/* Functions the suite's tools share: the processor generation for banners,
 * binding to one core, and dropping root privileges. C linkage. */
#ifndef TOOLCOMMON_H
#define TOOLCOMMON_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the processor generation ("Haswell", ...), or "CPU %02X" with the
 * signature without stepping. Points to a static buffer that the next call
 * overwrites; not thread-safe. */
const char *get_cpu_model_name(void);
/* The same for a CPUID leaf 1 EAX value. */
const char *cpu_model_name_for_signature(uint32_t eax);

/* Pins the calling thread to one core (a core above 1023 leaves the set
 * empty, which the system refuses). 0, or -1 after "Error while binding to
 * core %u: errno=%i" on stderr. */
int bind_to_core(unsigned core);

/* Becomes user_name, or without one the product user "stovik", else
 * "nobody" (when neither exists the process stays as it is). Supplementary
 * groups, group and user are all changed, and afterwards root must be out of
 * reach. 0 on success; -1 when a named user does not exist or cannot be
 * assumed, or root can still be regained. Logs through trace_log. */
int pkzextract_change_user(const char *user_name);

/* pkzextract_change_user when the real user is root; otherwise nothing.
 * Returns the real user id afterwards, or -1 when the change failed. */
int drop_root_privileges(const char *user_name);

#ifdef __cplusplus
}
#endif

#endif
