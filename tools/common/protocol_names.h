/* L7 protocol names of filter expressions, resolved through the DPI library.
 * C linkage. */
#ifndef PROTOCOL_NAMES_H
#define PROTOCOL_NAMES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the process-wide DPI detection module that answers name lookups.
 * Call once at start-up, before any filter is parsed. 0, or -1 when the
 * module cannot be created (every name is then unknown). */
int init_protocol_names(void);

/* The protocol-name callback for tressel_parse: the protocol id of name
 * (case ignored). A name the DPI library does not know is reported to the
 * parse as an error ("Unknown L7 protocol '%s'") and gives -1, so a filter
 * naming it is refused instead of matching unclassified traffic. Only
 * "Unknown" itself resolves to 0. Called under the parser's lock. */
int protocol_name_callback(const char *name);

#ifdef __cplusplus
}
#endif

#endif
