// Telling at most once a minute per source: the first event from a source
// is told in full; the rest of its minute are counted and told as one line
// when the minute is over ("refused 10.2.2.2: 300 connections in the last
// minute"). A source that stays quiet for a minute is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk32cli {

class OnceAMinute {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kMinute = std::chrono::minutes(1);
    // Sources remembered at once; events from others are counted together.
    static constexpr std::size_t kMostSources = 256;

    // What events are counted in: "connection", "connections".
    struct Noun {
        const char *one;
        const char *many;
    };

    // An event from source (such as "refused 10.2.2.2"), counted in what
    // (amount of them: an overrun that lost 300 frames): true when it is to
    // be told now, in full.
    bool note(const std::string &source, Noun what, Clock::time_point now, uint64_t amount = 1);

    // The lines of the minutes that are over: "SOURCE: COUNT WHAT in the
    // last minute", for each source with events not told in full; COUNT
    // counts them all, the one told in full too.
    std::vector<std::string> due(Clock::time_point now);

    // When the next minute ends: a line to tell, or a source to forget.
    std::optional<Clock::time_point> nextDue() const;

private:
    struct Minute {
        Clock::time_point start;
        uint64_t events = 0; // in this minute
        uint64_t untold = 0; // of them, not told in full
        Noun what;
    };
    std::map<std::string, Minute> sources_;
};

} // namespace vesk32cli
