// Hostile slcan peers the tests play themselves, on loopback TCP or on the
// master side of a pseudo-terminal: late, slow, stalling or flooding.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace fake {

using namespace std::chrono_literals;

struct Behaviour {
    // How long each answer takes: a slow gateway, or an adapter that is late.
    std::chrono::milliseconds answerDelay = 0ms;
    // Frames sent once the channel is opened, each "t" + 3 id digits + "8" +
    // the frame's number in its first four bytes, as fast as the peer takes them.
    int floodFrames = 0;
    // Receive buffer of the peer's socket; 0 leaves the kernel's default.
    int receiveBuffer = 0;
    // Once it has answered "O": how long it takes nothing from the host (a
    // gateway busy elsewhere, which then catches up), what it sends then,
    // and whether it hangs up after that.
    std::chrono::milliseconds pauseAfterOpen = 0ms;
    std::string sendAfterOpen{};
    bool hangUpAfterOpen = false;
};

// An adapter or gateway on a thread of its own. It answers "C", "O" and
// "S0".."S8" as an adapter with a channel state does (CR when the command
// fits the state, BEL when not) and frames with "z"; a TCP peer serves one
// connection after another.
class Peer {
public:
    enum class Kind { Tcp, PseudoTerminal };

    Peer(Kind kind, Behaviour behaviour);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    const std::string &terminalName() const { return terminalName_; } // "pts/N"

    // Stops taking bytes from the host, as a gateway whose buffer is full.
    void stopReading() { reading_ = false; }
    void resumeReading() { reading_ = true; }

    // Every byte the host has sent on the current connection.
    std::string received() const;
    // Connections that have ended, by the host or by the peer.
    int connectionsEnded() const { return connectionsEnded_; }

private:
    void run();
    bool serveConnection(int fd);
    bool answer(int fd, const std::string &line);
    bool flood(int fd);
    bool writeAll(int fd, const std::string &bytes);

    Kind kind_;
    Behaviour behaviour_;
    int listener_ = -1;    // TCP
    int master_ = -1;      // pseudo-terminal
    int terminalHold_ = -1; // keeps the terminal alive between host sessions
    uint16_t port_ = 0;
    std::string terminalName_;
    bool ready_ = false;
    bool channelOpen_ = false;

    mutable std::mutex mutex_;
    std::string received_;
    std::atomic<bool> reading_{true};
    std::atomic<bool> stop_{false};
    std::atomic<int> connectionsEnded_{0};
    bool floodDone_ = false;
    std::thread thread_;
};

} // namespace fake
