// The one clock every deadline in the library is measured on: steady, so
// that a change of the wall clock never cuts a wait short or stretches it.
#pragma once

#include <chrono>

namespace vesk32 {

using Clock = std::chrono::steady_clock;

} // namespace vesk32
