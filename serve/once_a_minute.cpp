/*
 * Limits repeated messages with one counter record per source. note opens a record or adds to it
 * and says whether to tell the event now; due turns expired records into lines, and nextDue says
 * when to call it. A record with untold events yields a line and starts again, one without is
 * erased.
 */
#include "once_a_minute.h"

namespace vesk32cli {

bool OnceAMinute::note(const std::string &source, Noun what, Clock::time_point now, uint64_t amount)
{
    auto found = sources_.find(source);
    // With 256 sources known, a new one is counted in a shared extra entry and never told in full.
    if (found == sources_.end() && sources_.size() >= kMostSources) {
        const std::string others = "other sources";
        found = sources_.find(others);
        if (found == sources_.end())
            found = sources_.emplace(others, Minute{now, 0, 0, what}).first;
        found->second.events += amount;
        found->second.untold += amount;
        return false;
    }
    if (found == sources_.end()) {
        sources_.emplace(source, Minute{now, amount, 0, what});
        return true;
    }
    Minute &minute = found->second;
    // If due has not yet run on an expired minute, untold events must stay in it, or their count
    // would be lost.
    if (now - minute.start >= kMinute && minute.untold == 0) {
        minute = Minute{now, amount, 0, what};
        return true;
    }
    minute.events += amount;
    minute.untold += amount;
    return false;
}

std::vector<std::string> OnceAMinute::due(Clock::time_point now)
{
    std::vector<std::string> lines;
    for (auto source = sources_.begin(); source != sources_.end();) {
        Minute &minute = source->second;
        if (now - minute.start < kMinute) {
            ++source;
            continue;
        }
        if (minute.untold == 0) {
            source = sources_.erase(source);
            continue;
        }
        // One event told in full and 299 after it give events 300 and untold 299; the line says
        // 300.
        lines.push_back(source->first + ": " + std::to_string(minute.events) + " "
                        + (minute.events == 1 ? minute.what.one : minute.what.many) + " in the last minute");
        // A new minute, with nothing told in full: a source that goes on
        // gets one line a minute.
        minute.start = now;
        minute.events = 0;
        minute.untold = 0;
        ++source;
    }
    return lines;
}

std::optional<OnceAMinute::Clock::time_point> OnceAMinute::nextDue() const
{
    std::optional<Clock::time_point> next;
    // The map is ordered by source, not by time, so the earliest end needs a full scan.
    for (const auto &[source, minute] : sources_) {
        if (!next || minute.start + kMinute < *next)
            next = minute.start + kMinute;
    }
    return next;
}

} // namespace vesk32cli
