// A program that ends with slots still open: it loads the library at run
// time, and with "dlclose" unloads it before it returns from main. Either
// way it opens two simulated cards, writes on them and opens an slcan
// gateway on a third slot (the one at PORT when given, else one of its own),
// and never calls Close.
#include "slcan_peer.h"
#include "vesk32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

struct EntryPoints {
    decltype(&FindISACard) findCard = nullptr;
    decltype(&FindSocket) findSocket = nullptr;
    decltype(&WriteMsg) write = nullptr;
};

// The gateway outlives main, as a peer of an ending program does.
fake::Peer *gateway = nullptr;

int openSlots(const EntryPoints &library, uint16_t port)
{
    if (port == 0) {
        gateway = new fake::Peer(fake::Peer::Kind::Tcp, {});
        if (!gateway->ready())
            return 2;
        port = gateway->port();
    }
    if (library.findCard(0, 0x200, 500) != VESK32_OK || library.findCard(1, 0x220, 500) != VESK32_OK)
        return 3;
    const TModuleMessage message{0x123, 0, 1, {0x42}, {}};
    if (library.write(0, &message) != VESK32_OK || library.write(1, &message) != VESK32_OK)
        return 4;
    if (library.findSocket(2, "127.0.0.1", port) != VESK32_OK)
        return 5;
    return 0;
}

template <typename Function>
bool bind(void *handle, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    const bool unload = argc >= 3 && std::strcmp(argv[1], "dlclose") == 0;
    if (argc < 3 || argc > 4 || (!unload && std::strcmp(argv[1], "exit") != 0)) {
        std::fprintf(stderr, "usage: %s exit|dlclose LIBRARY [PORT]\n", argv[0]);
        return 1;
    }
    void *handle = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    EntryPoints library;
    if (!handle || !bind(handle, "FindISACard", library.findCard) || !bind(handle, "FindSocket", library.findSocket)
        || !bind(handle, "WriteMsg", library.write)) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    if (const int failed = openSlots(library, argc == 4 ? static_cast<uint16_t>(std::atoi(argv[3])) : 0); failed != 0)
        return failed;
    return !unload || dlclose(handle) == 0 ? 0 : 6;
}
