// The bit rates a bus controller can be set to. Their order is the order of
// the slcan "S0".."S8" commands, so a rate's index is its command digit:
// this is the one table of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

namespace vesk32 {

inline constexpr int32_t kStandardBitRatesKbit[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};

constexpr std::optional<int> standardBitRateIndex(int32_t kbit)
{
    const auto *found = std::find(std::begin(kStandardBitRatesKbit), std::end(kStandardBitRatesKbit), kbit);
    if (found == std::end(kStandardBitRatesKbit))
        return std::nullopt;
    return static_cast<int>(found - std::begin(kStandardBitRatesKbit));
}

constexpr bool isStandardBitRate(int32_t kbit)
{
    return standardBitRateIndex(kbit).has_value();
}

inline constexpr int kStandardBitRateCount = static_cast<int>(std::size(kStandardBitRatesKbit));

} // namespace vesk32
