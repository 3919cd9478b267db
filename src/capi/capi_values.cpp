// C value cells into prepared values. No byte is copied: text and blob
// values keep pointing at the caller's memory for the one call they were
// converted for. The checks run in a fixed order that callers rely on (a
// NULL array wins over a bad cell, the count over the cells), and any
// failure frees what was built.
#include <cstdlib>

#include "capi/capi.h"

namespace quend::capi {

Result<Values> valuesFromC(const quendalog_value* values, std::size_t count) {
    Values out;
    if (count == 0) return out;
    if (values == nullptr) return Error::NullValues;
    if (count > max_values) return Error::TooManyValues;
    out.data_ = count <= Values::few_capacity
                    ? out.few_.data()
                    : static_cast<prepared::Value*>(std::calloc(count, sizeof(prepared::Value)));
    if (out.data_ == nullptr) return Error::OutOfMemory;
    out.count_ = count;
    for (std::size_t i = 0; i < count; i++) {
        const quendalog_value& in = values[i];
        prepared::Value& v = out.data_[i];
        // A caller may pass any number, negative ones too.
        const int type = enumNumber(in.type);
        switch (type) {
        case QUENDALOG_NULL:
            v = prepared::Value::nullValue();
            break;
        case QUENDALOG_INTEGER:
            v = prepared::Value::ofInteger(in.integer);
            break;
        case QUENDALOG_REAL:
            v = prepared::Value::ofReal(in.real);
            break;
        case QUENDALOG_TEXT:
        case QUENDALOG_BLOB: {
            std::span<const std::uint8_t> bytes;
            if (in.length != 0) {
                if (in.length > max_value_bytes) return Error::ValueTooLarge;
                if (in.bytes == nullptr) return Error::NullValueBytes;
                bytes = {static_cast<const std::uint8_t*>(in.bytes), in.length};
            }
            v = type == QUENDALOG_TEXT ? prepared::Value{prepared::Value::Tag::text, 0, 0.0, bytes}
                                       : prepared::Value::ofBlob(bytes);
            break;
        }
        default:
            return Error::InvalidValueType;
        }
    }
    return out;
}

int valuesFailed(Handle& handle, Error error, int category) {
    handle.setCategorizedError(errorName(error), category);
    return misuse_code;
}

} // namespace quend::capi
