// A program that ends with slots still open: it loads the library at run
// time, and with "dlclose" lets it go before it returns from main (the
// library stays loaded until the program ends all the same). Either
// way it opens two simulated cards, writes on them and opens an slcan
// gateway on a third slot (the one at PORT when given, else one of its own),
// and never calls Close.
// With "gateways" it opens the four gateways at PORT0..PORT3 in slots 0 to
// 3, writes a frame on each, closes them all, prints how long the four
// Closes took and ends.
// With "fork" it opens the gateway at PORT in slot 0 and the adapter
// TERMINAL (a name below /dev) in slot 1, forks, and its child uses both
// slots and exits; then it writes a frame on each slot and ends, still
// without Close.
// With "racing" a thread keeps opening the gateway at PORT in slot 0 while
// main returns.
#include "slcan_peer.h"
#include "vesk32.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <termios.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct EntryPoints {
    decltype(&FindISACard) findCard = nullptr;
    decltype(&FindSocket) findSocket = nullptr;
    decltype(&WriteMsg) write = nullptr;
    decltype(&FindOmbrixCard) findAdapter = nullptr;
    decltype(&ReadMsg) read = nullptr;
    decltype(&Close) close = nullptr;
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

// The child's slots are the parent's, not its own: every call on them gives
// NOT_OPEN, and its exit must leave them alone.
int useInheritedSlots(const EntryPoints &library)
{
    const TModuleMessage message{0x321, 0, 1, {0x24}, {}};
    TModuleMessage received{};
    for (int32_t slot = 0; slot < 2; ++slot) {
        if (library.write(slot, &message) != VESK32_ERR_NOT_OPEN || library.read(slot, &received) != VESK32_ERR_NOT_OPEN)
            return 10 + slot;
    }
    return 0;
}

// The adapter's terminal as the child's end left it: still raw and still
// locked by the parent. 0 when it is; the kernel keeps out a second open
// (the terminal is exclusive) for all but root, which is let in to look.
int terminalStillHeld(const char *terminal)
{
    const std::string path = std::string("/dev/") + terminal;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY ? 0 : 14;
    termios settings{};
    int result = 0;
    if (tcgetattr(fd, &settings) != 0 || (settings.c_lflag & (ICANON | ECHO)) != 0)
        result = 12;
    else if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        result = 13;
    close(fd);
    return result;
}

// The exit code of the parent's side: 0 when its slots work after the child
// has ended.
int forkAndUse(const EntryPoints &library, uint16_t port, const char *terminal)
{
    if (library.findSocket(0, "127.0.0.1", port) != VESK32_OK || library.findAdapter(1, terminal, 500) != VESK32_OK)
        return 7;
    const pid_t child = fork();
    if (child < 0)
        return 8;
    if (child == 0)
        std::exit(useInheritedSlots(library));
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 9;
    if (const int held = terminalStillHeld(terminal); held != 0)
        return held;
    const TModuleMessage message{0x123, 0, 1, {0x42}, {}};
    if (library.write(0, &message) != VESK32_OK || library.write(1, &message) != VESK32_OK)
        return 4;
    return 0;
}

int openAndCloseGateways(const EntryPoints &library, char **ports)
{
    const TModuleMessage message{0x123, 0, 1, {0x42}, {}};
    for (int32_t slot = 0; slot < 4; ++slot) {
        if (library.findSocket(slot, "127.0.0.1", static_cast<uint16_t>(std::atoi(ports[slot]))) != VESK32_OK
            || library.write(slot, &message) != VESK32_OK)
            return 5;
    }
    for (int32_t slot = 0; slot < 4; ++slot)
        library.close(slot);
    return 0;
}

// A thread that keeps opening the gateway at PORT in slot 0 while main
// returns: the end of the program must still leave no device open. Slot 1
// holds a gateway of its own that stops reading after "O", so that the end
// waits for its connection for a second, time enough for a Find.
int returnWhileAThreadKeepsFinding(const EntryPoints &library, uint16_t port)
{
    gateway = new fake::Peer(fake::Peer::Kind::Tcp, {.pauseAfterOpen = std::chrono::seconds(30)});
    if (!gateway->ready() || library.findSocket(1, "127.0.0.1", gateway->port()) != VESK32_OK)
        return 2;
    static std::atomic<bool> opened{false};
    // Opens the slot again whenever it is found closed.
    std::thread([library, port] {
        for (TModuleMessage message{};;) {
            if (library.read(0, &message) == VESK32_ERR_NOT_OPEN && library.findSocket(0, "127.0.0.1", port) == VESK32_OK)
                opened = true;
        }
    }).detach();
    while (!opened)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    const bool forks = argc == 5 && std::strcmp(argv[1], "fork") == 0;
    const bool gateways = argc == 7 && std::strcmp(argv[1], "gateways") == 0;
    const bool racing = argc == 4 && std::strcmp(argv[1], "racing") == 0;
    if (!forks && !gateways && !racing
        && (argc < 3 || argc > 4 || (!unload && std::strcmp(argv[1], "exit") != 0))) {
        std::fprintf(stderr,
                     "usage: %s exit|dlclose LIBRARY [PORT]\n       %s fork LIBRARY PORT TERMINAL\n"
                     "       %s gateways LIBRARY PORT0 PORT1 PORT2 PORT3\n       %s racing LIBRARY PORT\n",
                     argv[0], argv[0], argv[0], argv[0]);
        return 1;
    }
    void *handle = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    EntryPoints library;
    if (!handle || !bind(handle, "FindISACard", library.findCard) || !bind(handle, "FindSocket", library.findSocket)
        || !bind(handle, "WriteMsg", library.write) || !bind(handle, "FindOmbrixCard", library.findAdapter)
        || !bind(handle, "ReadMsg", library.read) || !bind(handle, "Close", library.close)) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    if (gateways)
        return openAndCloseGateways(library, argv + 3);
    if (racing)
        return returnWhileAThreadKeepsFinding(library, static_cast<uint16_t>(std::atoi(argv[3])));
    if (forks)
        return forkAndUse(library, static_cast<uint16_t>(std::atoi(argv[3])), argv[4]);
    if (const int failed = openSlots(library, argc == 4 ? static_cast<uint16_t>(std::atoi(argv[3])) : 0); failed != 0)
        return failed;
    return !unload || dlclose(handle) == 0 ? 0 : 6;
}
