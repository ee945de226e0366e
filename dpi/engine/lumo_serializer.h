/* lumo: the serializer (TLV, JSON, CSV) and the TLV deserializer.
 *
 * Included by lumo.h. The flow exporter binds the serializer's calls by name
 * and sends its buffers; the deserializer reads such buffers back.
 */
#ifndef LUMO_SERIALIZER_H
#define LUMO_SERIALIZER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef LUMO_API
#if defined(LUMO_BUILDING)
#define LUMO_API __attribute__((visibility("default")))
#else
#define LUMO_API
#endif
#endif

/* ---- serializer ----------------------------------------------------------------------- */

typedef enum lumo_serialization_format {
  LUMO_FORMAT_UNKNOWN = 0,
  LUMO_FORMAT_TLV = 1,
  LUMO_FORMAT_JSON = 2,
  LUMO_FORMAT_CSV = 3,
  LUMO_FORMAT_JSON_MULTILINE = 4,
  LUMO_FORMAT_JSON_INNER = 5,
} lumo_serialization_format;

/* TLV item types: the high nibble of an item's type byte is the key type,
 * the low nibble the value type. */
typedef enum lumo_serialization_type {
  LUMO_SER_NONE = 0,
  LUMO_SER_END_OF_RECORD = 1,
  LUMO_SER_UINT8 = 2,
  LUMO_SER_UINT16 = 3,
  LUMO_SER_UINT32 = 4,
  LUMO_SER_UINT64 = 5,
  LUMO_SER_INT8 = 6,
  LUMO_SER_INT16 = 7,
  LUMO_SER_INT32 = 8,
  LUMO_SER_INT64 = 9,
  LUMO_SER_FLOAT = 10,
  LUMO_SER_STRING = 11,
  LUMO_SER_START_OF_BLOCK = 12,
  LUMO_SER_END_OF_BLOCK = 13,
  LUMO_SER_START_OF_LIST = 14,
  LUMO_SER_END_OF_LIST = 15,
} lumo_serialization_type;

/* Longest key, value or name a serializer item takes. */
#define LUMO_SER_MAX_LENGTH 65535

typedef struct lumo_serializer_status {
  uint32_t flags;
  uint32_t used;
  uint32_t header_used;
} lumo_serializer_status;

typedef struct lumo_serializer_buffer {
  uint32_t initial_size;
  uint32_t size;
  char *data; /* owned */
} lumo_serializer_buffer;

/* Allocated by the caller, filled by lumo_init_serializer*; owns both
 * buffers until lumo_term_serializer. One thread at a time. */
typedef struct lumo_serializer {
  lumo_serializer_status status;
  lumo_serializer_buffer buffer;
  lumo_serializer_buffer header; /* CSV only */
  uint32_t format;
  char csv_separator[2];
  uint8_t has_saved_state;
  uint8_t multiline;
  uint8_t inner;
  lumo_serializer_status saved;
} lumo_serializer;

/* Every writer returns 0 or -1 and writes an item whole or not at all. Keys,
 * values and names longer than LUMO_SER_MAX_LENGTH are refused. CSV values
 * holding the separator, a quote, CR or LF are quoted. */
LUMO_API int lumo_init_serializer_with_size(lumo_serializer *s, lumo_serialization_format format,
                                            uint32_t size);
LUMO_API int lumo_init_serializer(lumo_serializer *s, lumo_serialization_format format);
LUMO_API void lumo_reset_serializer(lumo_serializer *s);
LUMO_API void lumo_term_serializer(lumo_serializer *s);
/* Borrowed until the next write. */
LUMO_API char *lumo_serializer_get_buffer(lumo_serializer *s, uint32_t *length);
LUMO_API uint32_t lumo_serializer_get_used(const lumo_serializer *s);
LUMO_API uint32_t lumo_serializer_get_capacity(const lumo_serializer *s);
LUMO_API int lumo_serializer_set_used(lumo_serializer *s, uint32_t used);
LUMO_API char *lumo_serializer_get_header(lumo_serializer *s, uint32_t *length);
LUMO_API lumo_serialization_format lumo_serializer_get_format(const lumo_serializer *s);
LUMO_API void lumo_serializer_set_csv_separator(lumo_serializer *s, char separator);
LUMO_API void lumo_serializer_omit_header(lumo_serializer *s);
LUMO_API void lumo_serializer_save_state(lumo_serializer *s);
LUMO_API void lumo_serializer_restore_state(lumo_serializer *s);

LUMO_API int lumo_serialize_end_of_record(lumo_serializer *s);
LUMO_API int lumo_serialize_start_of_block_bytes(lumo_serializer *s, const char *name,
                                                 uint32_t length);
LUMO_API int lumo_serialize_start_of_block(lumo_serializer *s, const char *name);
LUMO_API int lumo_serialize_start_of_block_uint32(lumo_serializer *s, uint32_t number);
LUMO_API int lumo_serialize_end_of_block(lumo_serializer *s);
LUMO_API int lumo_serialize_start_of_list_bytes(lumo_serializer *s, const char *name,
                                                uint32_t length);
LUMO_API int lumo_serialize_start_of_list(lumo_serializer *s, const char *name);
LUMO_API int lumo_serialize_end_of_list(lumo_serializer *s);
/* A complete record already in the serializer's format. */
LUMO_API int lumo_serialize_append_record(lumo_serializer *s, const char *record, uint32_t length);

LUMO_API int lumo_serialize_uint32_uint32(lumo_serializer *s, uint32_t key, uint32_t value);
LUMO_API int lumo_serialize_uint32_uint64(lumo_serializer *s, uint32_t key, uint64_t value);
LUMO_API int lumo_serialize_uint32_int32(lumo_serializer *s, uint32_t key, int32_t value);
LUMO_API int lumo_serialize_uint32_int64(lumo_serializer *s, uint32_t key, int64_t value);
LUMO_API int lumo_serialize_uint32_float(lumo_serializer *s, uint32_t key, float value,
                                         const char *format);
LUMO_API int lumo_serialize_uint32_double(lumo_serializer *s, uint32_t key, double value,
                                          const char *format);
LUMO_API int lumo_serialize_uint32_bytes(lumo_serializer *s, uint32_t key, const char *value,
                                         uint32_t length);
LUMO_API int lumo_serialize_uint32_string(lumo_serializer *s, uint32_t key, const char *value);
LUMO_API int lumo_serialize_uint32_boolean(lumo_serializer *s, uint32_t key, int value);
LUMO_API int lumo_serialize_bytes_int32(lumo_serializer *s, const char *key, uint32_t klen,
                                        int32_t value);
LUMO_API int lumo_serialize_string_int32(lumo_serializer *s, const char *key, int32_t value);
LUMO_API int lumo_serialize_bytes_int64(lumo_serializer *s, const char *key, uint32_t klen,
                                        int64_t value);
LUMO_API int lumo_serialize_string_int64(lumo_serializer *s, const char *key, int64_t value);
LUMO_API int lumo_serialize_bytes_uint32(lumo_serializer *s, const char *key, uint32_t klen,
                                         uint32_t value);
LUMO_API int lumo_serialize_string_uint32(lumo_serializer *s, const char *key, uint32_t value);
LUMO_API int lumo_serialize_bytes_uint64(lumo_serializer *s, const char *key, uint32_t klen,
                                         uint64_t value);
LUMO_API int lumo_serialize_string_uint64(lumo_serializer *s, const char *key, uint64_t value);
LUMO_API int lumo_serialize_bytes_float(lumo_serializer *s, const char *key, uint32_t klen,
                                        float value, const char *format);
LUMO_API int lumo_serialize_string_float(lumo_serializer *s, const char *key, float value,
                                         const char *format);
LUMO_API int lumo_serialize_bytes_double(lumo_serializer *s, const char *key, uint32_t klen,
                                         double value, const char *format);
LUMO_API int lumo_serialize_string_double(lumo_serializer *s, const char *key, double value,
                                          const char *format);
LUMO_API int lumo_serialize_bytes_bytes(lumo_serializer *s, const char *key, uint32_t klen,
                                        const char *value, uint32_t vlen);
LUMO_API int lumo_serialize_string_bytes(lumo_serializer *s, const char *key, const char *value,
                                         uint32_t vlen);
LUMO_API int lumo_serialize_string_text(lumo_serializer *s, const char *key, const char *value,
                                        uint32_t vlen);
LUMO_API int lumo_serialize_string_string(lumo_serializer *s, const char *key, const char *value);
/* JSON: the value goes in unquoted and unescaped (the caller's JSON). */
LUMO_API int lumo_serialize_string_verbatim(lumo_serializer *s, const char *key, const char *value,
                                            uint32_t vlen);
LUMO_API int lumo_serialize_string_uint32_format(lumo_serializer *s, const char *key,
                                                 uint32_t value, const char *format);
LUMO_API int lumo_serialize_bytes_boolean(lumo_serializer *s, const char *key, uint32_t klen,
                                          int value);
LUMO_API int lumo_serialize_string_boolean(lumo_serializer *s, const char *key, int value);

/* ---- deserializer --------------------------------------------------------------------- */

/* Reads a TLV buffer that stays the caller's; never writes into it. */
typedef struct lumo_deserializer {
  uint32_t cursor;
  uint32_t length;
  const uint8_t *buffer;
  uint8_t format;
} lumo_deserializer;

/* A slice of the buffer; not NUL-terminated. */
typedef struct lumo_string {
  const char *str;
  uint16_t len;
} lumo_string;

/* 0; -1 length below 2; -2 first byte not 1; -3 null buffer. */
LUMO_API int lumo_init_deserializer(lumo_deserializer *d, const uint8_t *buffer, uint32_t length);
LUMO_API int lumo_init_deserializer_from_serializer(lumo_deserializer *d, lumo_serializer *s);
LUMO_API uint8_t lumo_deserializer_get_format(const lumo_deserializer *d);
/* The item's value type and key type, widened; 0 at the end. */
LUMO_API lumo_serialization_type lumo_deserializer_get_item_type(lumo_deserializer *d,
                                                                 lumo_serialization_type *key_type);
LUMO_API int lumo_deserializer_next(lumo_deserializer *d);
LUMO_API int lumo_deserializer_get_key_uint32(lumo_deserializer *d, uint32_t *key);
LUMO_API int lumo_deserializer_get_key_string(lumo_deserializer *d, lumo_string *key);
LUMO_API int lumo_deserializer_get_uint32(lumo_deserializer *d, uint32_t *value);
LUMO_API int lumo_deserializer_get_uint64(lumo_deserializer *d, uint64_t *value);
LUMO_API int lumo_deserializer_get_int32(lumo_deserializer *d, int32_t *value);
LUMO_API int lumo_deserializer_get_int64(lumo_deserializer *d, int64_t *value);
LUMO_API int lumo_deserializer_get_float(lumo_deserializer *d, float *value);
LUMO_API int lumo_deserializer_get_double(lumo_deserializer *d, double *value);
LUMO_API int lumo_deserializer_get_string(lumo_deserializer *d, lumo_string *value);
/* The current item's bytes appended unchanged to a TLV serializer. */
LUMO_API int lumo_deserializer_clone_item(lumo_deserializer *d, lumo_serializer *s);
/* Every remaining item re-encoded into the serializer's format. */
LUMO_API int lumo_deserializer_clone_all(lumo_deserializer *d, lumo_serializer *s);

#ifdef __cplusplus
}
#endif

#endif
