// The slcan receive path as a peer drives it: bytes cut into chunks of any
// size, split into lines, decoded into replies and frames, frames turned
// into records. Checks the bounds every caller relies on, and that every
// frame read comes back unchanged through the encoder.
#include "slcan.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace slcan = vesk32::slcan;

namespace {

[[noreturn]] void fail(std::string_view line, const char *what)
{
    std::fprintf(stderr, "slcan on [%.*s]: %s\n", static_cast<int>(line.size()), line.data(), what);
    std::abort();
}

void checkFrame(std::string_view text, const slcan::Frame &frame)
{
    if (frame.length > 8)
        fail(text, "length above 8");
    if (frame.id > (frame.extended ? vesk32::kMaxExtendedId : vesk32::kMaxStandardId))
        fail(text, "identifier out of its range");
    std::string encoded = slcan::encodeFrame(frame);
    if (encoded.empty() || encoded.back() != slcan::kEndOfLine)
        fail(text, "encoded frame lacks its end of line");
    encoded.pop_back();
    const auto again = slcan::parseFrame(encoded);
    if (!again || !(*again == frame))
        fail(text, "frame does not survive encoding");

    if (const auto message = vesk32::messageFromFrame(frame)) {
        if (message->Count > VESK32_MAX_DATA || message->ModuleID != frame.id)
            fail(text, "record does not match its frame");
        if (frame.extended && frame.id <= vesk32::kMaxStandardId)
            fail(text, "an extended frame passed for a standard module");
    } else if (frame.id <= vesk32::kMaxModuleId && !(frame.extended && frame.id <= vesk32::kMaxStandardId)) {
        fail(text, "a 16-bit identifier found no record");
    }
}

void checkLine(const slcan::Line &line)
{
    if (line.text.size() > slcan::kMaxLineLength)
        fail(line.text, "line longer than the limit");
    if (line.overlong && !line.text.empty())
        fail(line.text, "overlong line kept its text");
    if (line.text.find_first_of("\r\a") != std::string::npos)
        fail(line.text, "terminator inside a line");
    if (line.terminator != slcan::kEndOfLine && line.terminator != slcan::kErrorAnswer)
        fail(line.text, "unknown terminator");
    const slcan::Reply reply = slcan::decodeReply(line);
    if (reply.kind == slcan::Reply::Kind::Frame)
        checkFrame(line.text, reply.frame);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte sets the chunk size, so that lines arrive split at
    // every possible place, as reads from a socket deliver them.
    const std::size_t chunk = data[0] % 32 + 1;
    const std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);

    if (const auto frame = slcan::parseFrame(bytes))
        checkFrame(bytes, *frame);

    slcan::LineSplitter splitter;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        splitter.append(bytes.substr(at, chunk));
        while (const auto line = splitter.next())
            checkLine(*line);
    }
    return 0;
}
