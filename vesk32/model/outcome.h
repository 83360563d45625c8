// What an opener gives: the thing it opened, or the library return code
// that says why there is none.
#pragma once

#include "vesk32.h"

#include <optional>

namespace vesk32 {

template <typename T>
struct Opened {
    std::optional<T> value;
    int32_t error = VESK32_OK; // the code to return when there is no value

    static Opened failure(int32_t code) { return {std::nullopt, code}; }
};

} // namespace vesk32
