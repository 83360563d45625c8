// The kernel CAN transport's paths in one program, for valgrind inside the
// user-mode kernel (the sanitizers cannot run there): two slots on a vcan
// interface, a burst that overruns, the interface taken down, a name that
// is no interface, and the end of the program with a slot still open.
// Exits 0 when every call gave what it should.
#include "vesk32.h"

#include <cstdio>
#include <cstdlib>

namespace {

int failures = 0;

void expect(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "can_memory_check: %s\n", what);
        ++failures;
    }
}

} // namespace

int main()
{
    if (std::system("ip link add vcanmem type vcan && ip link set vcanmem up") != 0) {
        std::fprintf(stderr, "can_memory_check: cannot make vcanmem (it needs the user-mode kernel)\n");
        return 1;
    }
    expect(FindOmbrixCard(0, "vcanmem", 500) == VESK32_OK, "slot 0 opens");
    expect(FindOmbrixCard(1, "vcanmem", 125) == VESK32_OK, "slot 1 opens at another rate");
    TModuleMessage message{};
    const TModuleMessage remote{0x1234, 1, 3, {}, {}};
    expect(WriteMsg(1, &remote) == VESK32_OK, "a remote request goes");
    for (int number = 0; number < 3000; ++number) {
        message.ModuleID = 0x100;
        message.Count = 2;
        message.Data[0] = static_cast<uint8_t>(number >> 8);
        message.Data[1] = static_cast<uint8_t>(number);
        expect(WriteMsg(1, &message) == VESK32_OK, "a burst frame goes");
    }
    int kept = 0;
    int overruns = 0;
    int32_t code;
    while ((code = ReadMsg(0, &message)) != VESK32_ERR_NO_MESSAGE) {
        kept += code == VESK32_OK;
        overruns += code == VESK32_ERR_OVERRUN;
    }
    expect(kept > 0 && overruns == 1, "the burst is kept in part and its loss told once");
    expect(WriteMsg(1, &message) == VESK32_OK, "a frame after the burst goes");
    expect(std::system("ip link set vcanmem down") == 0, "the interface goes down");
    while ((code = ReadMsg(0, &message)) == VESK32_OK) {
    }
    expect(code == VESK32_ERR_CONNECTION_LOST, "down gives CONNECTION_LOST");
    expect(WriteMsg(0, &message) == VESK32_ERR_CONNECTION_LOST, "and so does a write");
    expect(FindOmbrixCard(2, "nosuch0", 500) == VESK32_ERR_NOT_FOUND, "no such interface");
    expect(Close(1) == VESK32_OK, "slot 1 closes");
    return failures == 0 ? 0 : 1; // slot 0 is left open for the end of the program
}
