// Schema-less walk over the protocol-buffer wire format, shared by the
// dissectors that look for it inside their payloads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumo_private.h"

// Reads one varint at *offset (at most nine bytes of seven bits each, least
// significant group first; the ninth byte ends it whatever its top bit) and
// moves *offset past it. 0 on success, -1 when the data ends first; never
// reads at or past length.
LUMO_HIDDEN int lumo_protobuf_read_varint(const uint8_t *data, size_t length, uint64_t *offset, uint64_t *value);

// Walks at most 32 fields from offset 0. Returns the offset reached, which may
// lie beyond length when a length-delimited field announces more than is
// there (the caller tells a cut message from a complete one by it), or 0 when
// the bytes cannot be protocol buffers. *fields counts the fields walked,
// *delimited those of wire type 2. Reads only bytes below length.
LUMO_HIDDEN uint64_t lumo_protobuf_walk(const uint8_t *data, size_t length, uint32_t *fields, uint32_t *delimited);
