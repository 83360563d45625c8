#include "bus.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace vesk32sim {
namespace {

using vesk32::FdStream;
using vesk32::IoResult;

// A host that stops reading loses frames beyond this, as on a real adapter
// whose buffer is full, instead of the simulator growing without end.
constexpr std::size_t kOutboxLimit = 64 * 1024;
// Bytes read from one host per turn, so that one busy host cannot starve
// the others.
constexpr std::size_t kReadLimit = 16 * 1024;
// Output collects until a pass of the loop ends, so that an acknowledgement
// and the echo behind it leave in one segment; a large batch leaves early.
constexpr std::size_t kFlushEarly = 4 * 1024;
// Hosts kept at once. A new host is never turned away for want of room: the
// connected host that matters least makes room (see makeRoom).
constexpr std::size_t kMaxHosts = 64;

pollfd pollEntry(int fd, bool wantsToWrite)
{
    return pollfd{fd, static_cast<short>(POLLIN | (wantsToWrite ? POLLOUT : 0)), 0};
}

} // namespace

void Bus::attach(PseudoTerminal pty)
{
    ptyTerminal_ = std::move(pty.terminal);
    addHost(std::move(pty.master), FdStream::Kind::Terminal);
}

void Bus::addHost(UniqueFd fd, FdStream::Kind kind)
{
    hosts_.push_back(std::make_unique<Host>(FdStream(std::move(fd), kind), kind == FdStream::Kind::Socket));
}

void Bus::run(const sigset_t &runMask, const volatile std::sig_atomic_t &stop)
{
    std::vector<pollfd> entries;
    while (!stop) {
        entries.clear();
        entries.push_back(pollEntry(listener_ ? listener_.get() : -1, false));
        for (const auto &host : hosts_)
            entries.push_back(pollEntry(host->stream.fd(), !host->outbox.empty()));
        if (ppoll(entries.data(), entries.size(), nullptr, &runMask) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("vesk32-sim: poll");
            return;
        }
        const std::size_t known = hosts_.size(); // accepting adds to hosts_
        for (std::size_t i = 0; i < known; ++i) {
            if (entries[i + 1].revents & POLLOUT)
                flush(*hosts_[i]);
            if (entries[i + 1].revents & (POLLIN | POLLHUP | POLLERR))
                serve(*hosts_[i]);
        }
        flushAll();
        dropGoneHosts(); // before accepting: hosts already gone make room first
        if (entries[0].revents & POLLIN)
            acceptHosts();
    }
}

void Bus::acceptHosts()
{
    for (;;) {
        UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd)
            return; // EAGAIN once all waiting connections are taken
        if (hosts_.size() >= kMaxHosts && !makeRoom())
            continue; // closed at once: the host sees its connection end
        const int on = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        addHost(std::move(fd), FdStream::Kind::Socket);
    }
}

// Idle connections must not lock new hosts out for good, yet a host that
// stays connected but quiet (a tool left open over lunch) must not lose its
// connection while nobody needs the room; so there is no idle timeout, and
// a full bus sends away one connected host: one that never opened its
// channel if there is any, else the one heard from least recently. The
// pseudo-terminal host stays. Called between passes of the loop only.
bool Bus::makeRoom()
{
    const auto mattersLess = [](const auto &a, const auto &b) {
        if (a->connected != b->connected)
            return a->connected; // any connected host before the pseudo-terminal
        if (a->channel.open != b->channel.open)
            return !a->channel.open;
        return a->lastHeard < b->lastHeard;
    };
    const auto least = std::min_element(hosts_.begin(), hosts_.end(), mattersLess);
    if (least == hosts_.end() || !(*least)->connected)
        return false;
    hosts_.erase(least);
    return true;
}

void Bus::serve(Host &host)
{
    std::string bytes;
    if (host.stream.readAvailable(bytes, kReadLimit) == IoResult::PeerGone)
        host.gone = true;
    if (!bytes.empty())
        host.lastHeard = std::chrono::steady_clock::now();
    // What a host sent before it vanished still counts; half a line does not.
    host.lines.append(bytes);
    while (const auto line = host.lines.next())
        handle(host, *line);
}

void Bus::handle(Host &host, const Line &line)
{
    const Response response = answerLine(host.channel, line);
    send(host, response.reply);
    if (!response.frame)
        return;
    putOnBus(*response.frame, &host);
    if (modules_) {
        if (const auto answer = moduleAnswer(*response.frame))
            putOnBus(*answer, nullptr);
    }
}

void Bus::putOnBus(const Frame &frame, const Host *sender)
{
    const std::string line = vesk32::slcan::encodeFrame(frame);
    for (const auto &host : hosts_) {
        if (host.get() != sender && host->channel.open)
            send(*host, line);
    }
}

void Bus::send(Host &host, std::string_view bytes)
{
    if (host.gone || host.deaf || host.outbox.size() + bytes.size() > kOutboxLimit)
        return;
    host.outbox.append(bytes);
    if (host.outbox.size() >= kFlushEarly)
        flush(host);
}

void Bus::flushAll()
{
    for (const auto &host : hosts_) {
        if (!host->outbox.empty() && !host->gone && !host->deaf)
            flush(*host);
    }
}

void Bus::flush(Host &host)
{
    std::size_t written = 0;
    const IoResult result = host.stream.writeSome(host.outbox, written);
    host.outbox.erase(0, written);
    // A host that closed with answers unread resets the connection: writing
    // fails at once, while the frames it sent before closing still wait to
    // be read. It stays until reading reaches their end, or they would be
    // lost from the bus.
    if (result == IoResult::PeerGone || result == IoResult::Failed) {
        host.deaf = true;
        host.outbox.clear();
    }
}

void Bus::dropGoneHosts()
{
    std::erase_if(hosts_, [](const auto &host) { return host->gone; });
}

} // namespace vesk32sim
