// One host's byte stream into serve's host handling, cut into chunks of any
// size, with a device that takes or refuses each frame. Checks what every
// other host and the device rely on: one answer per line and only adapter
// answers, frames only from an open channel that may send, every frame
// within its bounds, and an acknowledgement only for a frame the device took.
#include "serve_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace slcan = vesk32::slcan;

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "serve host: %s\n", what);
    std::abort();
}

// "F"'s answer: the status flags in two upper-case hex digits.
bool isStatusAnswer(std::string_view answer)
{
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    return answer.size() == 4 && answer[0] == 'F' && hex(answer[1]) && hex(answer[2]) && answer[3] == '\r';
}

// The answers' lines, each checked; how many there were.
std::size_t countAnswers(std::string_view answers, std::size_t acknowledged)
{
    std::size_t count = 0;
    std::size_t acks = 0;
    while (!answers.empty()) {
        const std::size_t end = answers.find_first_of("\r\a");
        if (end == std::string_view::npos)
            fail("an answer without its end");
        const std::string_view answer = answers.substr(0, end + 1);
        if (answer == "z\r" || answer == "Z\r")
            ++acks;
        else if (answer != "\r" && answer != "\a" && answer != "V0101\r" && answer != "NSRV1\r" &&
                 !isStatusAnswer(answer))
            fail("an answer no adapter gives");
        answers.remove_prefix(end + 1);
        ++count;
    }
    if (acks != acknowledged)
        fail("acknowledgements do not match the frames the device took");
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t chunk = data[0] % 32 + 1;
    const bool readOnly = (data[1] & 1) != 0;
    const unsigned takesPattern = data[1] >> 1; // bit i: whether the device takes the i-th frame
    const std::string_view bytes(reinterpret_cast<const char *>(data) + 2, size - 2);

    vesk32cli::HostSession session(vesk32cli::HostRules{readOnly, 6});
    std::size_t offered = 0;
    std::size_t taken = 0;
    std::size_t answers = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t takenBefore = taken;
        const auto transmit = [&](const slcan::Frame &frame) {
            if (readOnly)
                fail("a read-only host put a frame on the bus");
            if (!session.open())
                fail("a closed channel sent a frame");
            if (frame.length > 8 || frame.id > (frame.extended ? vesk32::kMaxExtendedId : vesk32::kMaxStandardId))
                fail("a frame out of its bounds");
            const bool takes = ((takesPattern >> (offered++ % 7)) & 1) != 0;
            taken += takes ? 1 : 0;
            return takes;
        };
        const std::string_view part = bytes.substr(at, chunk);
        const std::string reply = session.receive(part, transmit);
        answers += countAnswers(reply, taken - takenBefore);
    }
    const auto ends = static_cast<std::size_t>(std::count_if(bytes.begin(), bytes.end(),
                                                             [](char c) { return c == '\r' || c == '\a'; }));
    if (answers != ends)
        fail("not one answer for each line");
    return 0;
}
