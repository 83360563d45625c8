// The Write text pipeline: any typed data text goes through FillMessageData
// into a record guarded by marker bytes. Only the two documented errors may
// come out, Count stays within 0..8, and nothing is written past Count.
#include "IntegerText.h"
#include "MessageText.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr uint8_t kMarker = 0xA5;

[[noreturn]] void fail(std::string_view text, const char *what)
{
    std::fprintf(stderr, "FillMessageData on [%.*s]: %s\n", static_cast<int>(text.size()), text.data(), what);
    std::abort();
}

// The tokens FillMessageData would take: up to the first empty one.
std::size_t tokensBeforeFirstEmpty(std::string_view text)
{
    std::size_t count = 0;
    for (;;) {
        const std::size_t end = text.find_first_of(" :");
        if (end == 0 || text.empty())
            return count;
        ++count;
        if (end == std::string_view::npos)
            return count;
        text.remove_prefix(end + 1);
    }
}

void checkRecord(std::string_view text, const TModuleMessage &message)
{
    if (message.Count > VESK32_MAX_DATA)
        fail(text, "Count above 8");
    if (message.Count != tokensBeforeFirstEmpty(text))
        fail(text, "Count is not the number of tokens");
    for (std::size_t i = message.Count; i < VESK32_MAX_DATA; ++i) {
        if (message.Data[i] != kMarker)
            fail(text, "a byte past Count was written");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    // The record sits inside a larger buffer, so that a write past its end
    // changes a marker even where AddressSanitizer could not see it.
    struct Guarded {
        uint8_t before[16];
        TModuleMessage message;
        uint8_t after[16];
    } guarded;
    std::memset(&guarded, kMarker, sizeof guarded);

    bool completed = false;
    try {
        FillMessageData(text, guarded.message);
        completed = true;
    } catch (const EConvertError &) {
    } catch (const ETooManyDataValues &) {
        if (tokensBeforeFirstEmpty(text) <= VESK32_MAX_DATA)
            fail(text, "too many values reported for eight or fewer");
    }
    if (completed)
        checkRecord(text, guarded.message);

    static const uint8_t untouched[16] = {kMarker, kMarker, kMarker, kMarker, kMarker, kMarker, kMarker, kMarker,
                                          kMarker, kMarker, kMarker, kMarker, kMarker, kMarker, kMarker, kMarker};
    if (std::memcmp(guarded.before, untouched, 16) != 0 || std::memcmp(guarded.after, untouched, 16) != 0
        || guarded.message.ModuleID != (kMarker << 8 | kMarker) || guarded.message.RTR != kMarker
        || guarded.message.Reserved[0] != kMarker || guarded.message.Reserved[1] != kMarker)
        fail(text, "written outside Data and Count");
    return 0;
}
