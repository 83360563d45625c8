// The simulated bus and the hosts on it, served from one poll() loop: every
// frame a host with an open channel sends reaches every other such host, and
// the simulated modules (unless switched off) answer on the bus.
#pragma once

#include "device_side.h"
#include "endpoints.h"
#include "fd_stream.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk32sim {

class Bus {
public:
    explicit Bus(bool modules) : modules_(modules) {}

    void listenOn(Listener listener) { listener_ = std::move(listener.fd); }
    void attach(PseudoTerminal pty);

    // Serves until a signal unblocked by runMask arrives and sets stop.
    void run(const sigset_t &runMask, const volatile std::sig_atomic_t &stop);

private:
    struct Host {
        Host(vesk32::FdStream s, bool network) : stream(std::move(s)), connected(network) {}
        vesk32::FdStream stream;
        vesk32::slcan::LineSplitter lines;
        Channel channel;
        std::string outbox; // answers and frames the host has not taken yet
        bool gone = false;     // read to its end: dropped after this pass
        bool deaf = false;     // takes nothing more: what it sent is still read
        bool connected; // over TCP, and so one that can be sent away
        std::chrono::steady_clock::time_point lastHeard = std::chrono::steady_clock::now();
    };

    void addHost(UniqueFd fd, vesk32::FdStream::Kind kind);
    void acceptHosts();
    bool makeRoom();
    void serve(Host &host);
    void handle(Host &host, const Line &line);
    void putOnBus(const Frame &frame, const Host *sender);
    void send(Host &host, std::string_view bytes);
    void flush(Host &host);
    void flushAll();
    void dropGoneHosts();

    bool modules_;
    UniqueFd listener_;
    UniqueFd ptyTerminal_;
    std::vector<std::unique_ptr<Host>> hosts_;
};

} // namespace vesk32sim
