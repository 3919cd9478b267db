/*
 * Turns each Error into its own spelling, using the same name list that defines the enum.
 */
#include "base/error.h"

namespace quend {

const char* errorName(Error e) {
    switch (e) {
#define QUEND_ERROR_NAME(name)                                                                               \
    case Error::name:                                                                                        \
        return #name;
        QUEND_ERRORS(QUEND_ERROR_NAME)
#undef QUEND_ERROR_NAME
    }
    // Reached only for a value outside the list, such as a cast integer.
    return "Unexpected";
}

} // namespace quend
