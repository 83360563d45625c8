// The one shape of "a value, or why there is none", inside the library and
// the programs beside it: the library's openers give a return code, the
// command line's parsers a message for the user.
#pragma once

#include "vesk32.h"

#include <optional>
#include <utility>

namespace vesk32 {

template <typename T, typename Error = int32_t>
struct Outcome {
    std::optional<T> value;
    Error error{}; // why there is no value; unset beside a value

    static Outcome failure(Error why) { return {std::nullopt, std::move(why)}; }
};

// What an opener gives: the thing it opened, or the library return code
// that says why there is none.
template <typename T>
using Opened = Outcome<T, int32_t>;

} // namespace vesk32
