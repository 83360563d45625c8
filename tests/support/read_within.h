// Frames arrive when the simulator gets to them; ReadMsg never waits, so a
// test asks again until something comes or the guard runs out.
#pragma once

#include "vesk32.h"

#include <chrono>
#include <thread>

// Long enough for a loaded machine; a hang guard, not a speed measure.
inline constexpr std::chrono::seconds kArrivalTimeout{5};

inline int32_t readWithin(int32_t slot, TModuleMessage &message)
{
    const auto deadline = std::chrono::steady_clock::now() + kArrivalTimeout;
    int32_t result;
    while ((result = ReadMsg(slot, &message)) == VESK32_ERR_NO_MESSAGE && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return result;
}
