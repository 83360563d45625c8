// The tests' one slcan peer: an adapter or gateway the test plays on a
// thread of its own, on loopback TCP, on the master side of a
// pseudo-terminal or on a socket pair, and scripts as it needs: well-behaved,
// late, silent, with answers of its own choosing, stalling or flooding.
#pragma once

#include "test_terminal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fake {

using namespace std::chrono_literals;

// Generous bounds for the waits below, which only keep a broken run from
// hanging the suite.
inline constexpr std::chrono::milliseconds kPeerWaitLimit = 15s;

struct Behaviour {
    // How long each answer takes: a slow gateway, or an adapter that is late.
    std::chrono::milliseconds answerDelay = 0ms;
    // Frames sent once the channel is opened, each "t" + 3 id digits + "8" +
    // the frame's number in its first four bytes, as fast as the peer takes them.
    int floodFrames = 0;
    // Receive buffer of the peer's socket; 0 leaves the kernel's default.
    int receiveBuffer = 0;
    // Bytes it takes from the host per second at most, as a gateway that
    // passes frames on at its bus's pace; 0 for as fast as they come.
    int readBytesPerSecond = 0;
    // Once it has answered "O": how long it takes nothing from the host (a
    // gateway busy elsewhere, which then catches up), what it sends then,
    // and whether it hangs up after that.
    std::chrono::milliseconds pauseAfterOpen = 0ms;
    std::string sendAfterOpen{};
    bool hangUpAfterOpen = false;
    // The answers to the commands in turn, each sent as soon as its command
    // (anything up to a CR) is there; commands beyond them get none, so an
    // empty list makes a peer that never answers. Without a script the peer
    // answers as an adapter with a channel state does (see Peer).
    std::optional<std::vector<std::string>> answers = std::nullopt;
};

// An adapter or gateway on a thread of its own. Unscripted, it answers "C",
// "O" and "S0".."S8" as an adapter with a channel state does (CR when the
// command fits the state, BEL when not) and frames with "z"; a TCP peer
// serves one connection after another.
class Peer {
public:
    enum class Kind { Tcp, PseudoTerminal, SocketPair };

    explicit Peer(Kind kind, Behaviour behaviour = {});
    // Plays the adapter on the master of a terminal the test holds (which
    // must outlive the peer), so that the test can judge the terminal.
    Peer(const TestTerminal &terminal, Behaviour behaviour);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }                             // Tcp
    const std::string &terminalName() const { return terminalName_; } // "pts/N"
    // SocketPair: the host's end, non-blocking, for the device under test;
    // the caller owns it. -1 after the first call.
    int takeHostEnd();

    // Stops taking bytes from the host, as a gateway whose buffer is full.
    void stopReading() { reading_ = false; }
    void resumeReading() { reading_ = true; }

    // Every byte the host has sent on the current connection.
    std::string received() const;
    // Connections that have ended, by the host or by the peer (Tcp).
    int connectionsEnded() const { return connectionsEnded_; }
    // Forgets what the host has sent so far.
    void clearReceived();
    // Waits until what the host has sent satisfies done; false when the
    // limit ran out first.
    bool waitForReceived(const std::function<bool(const std::string &)> &done,
                         std::chrono::milliseconds limit = kPeerWaitLimit) const;
    // Waits until a host has connected (Tcp), or has opened the channel.
    bool waitForConnection(std::chrono::milliseconds limit = kPeerWaitLimit) const;
    bool waitForOpenChannel(std::chrono::milliseconds limit = kPeerWaitLimit) const;
    // Waits until the host has closed its end of the current connection.
    bool waitForHostToLeave(std::chrono::milliseconds limit = kPeerWaitLimit) const;

    // Sends raw slcan text to the current host, whole.
    void send(const std::string &text);
    // Hangs up on the current host: it reads what was sent, then the end.
    void dropConnection();
    // Bytes sent to the host that it has not taken yet.
    int unsentBytes() const;

private:
    void start();
    void run();
    void serveConnection(int fd);
    bool answer(int fd, const std::string &line);
    std::optional<std::string> reply(const std::string &line);
    bool afterOpen(int fd);
    bool flood(int fd);
    bool writeAll(int fd, const std::string &bytes);
    bool pause(std::chrono::milliseconds time) const;
    bool waitForFlag(const std::atomic<bool> &flag, std::chrono::milliseconds limit) const;

    Kind kind_;
    Behaviour behaviour_;
    int listener_ = -1; // Tcp
    std::unique_ptr<TestTerminal> ownTerminal_; // PseudoTerminal, unless the test holds it
    int master_ = -1;   // PseudoTerminal
    int peerEnd_ = -1;  // SocketPair
    int hostEnd_ = -1;  // SocketPair, until taken
    uint16_t port_ = 0;
    std::string terminalName_;
    bool ready_ = false;
    std::atomic<bool> channelOpen_{false};
    std::size_t nextAnswer_ = 0;

    mutable std::mutex mutex_; // received_, connection_ and every write to it
    std::string received_;
    int connection_ = -1;
    std::atomic<bool> connected_{false};
    std::atomic<bool> hostGone_{false};
    std::atomic<bool> reading_{true};
    std::atomic<bool> stop_{false};
    std::atomic<int> connectionsEnded_{0};
    bool floodDone_ = false;
    std::thread thread_;
};

} // namespace fake
