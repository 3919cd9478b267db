/* The public header compiled as strict C11: the layout a C caller sees is
 * asserted here at compile time and published to the C++ test, which checks
 * that both languages agree field by field. */
#include <quendalog.h>

#include "header_layout.h"

#define QUEND_C_CHECK_FIELD(record, field, offset, size)                                                     \
    _Static_assert(offsetof(record, field) == (offset), #record "." #field " offset");                       \
    _Static_assert(sizeof(((record*)0)->field) == (size), #record "." #field " size");
QUEND_HEADER_FIELDS(QUEND_C_CHECK_FIELD)

#define QUEND_C_CHECK_RECORD(record, size) _Static_assert(sizeof(record) == (size), #record " size");
QUEND_HEADER_RECORDS(QUEND_C_CHECK_RECORD)

#define QUEND_C_FIELD_LAYOUT(record, field, offset, size)                                                    \
    offsetof(record, field), sizeof(((record*)0)->field),
const size_t quend_header_c_fields[] = {QUEND_HEADER_FIELDS(QUEND_C_FIELD_LAYOUT)};

#define QUEND_C_RECORD_SIZE(record, size) sizeof(record),
const size_t quend_header_c_records[] = {QUEND_HEADER_RECORDS(QUEND_C_RECORD_SIZE)};
