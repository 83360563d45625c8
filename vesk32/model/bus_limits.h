// The one length limit on the names a caller hands to a Find.
#pragma once

#include "vesk32.h"

#include <cstring>

namespace vesk32 {

// Not empty and at most VESK32_MAX_NAME characters; never reads past the
// byte after the limit, so an unterminated buffer is safe.
inline bool fitsNameLimit(const char *name)
{
    const std::size_t length = strnlen(name, VESK32_MAX_NAME + 1);
    return length > 0 && length <= VESK32_MAX_NAME;
}

} // namespace vesk32
