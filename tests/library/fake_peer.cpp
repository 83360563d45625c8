/*
 * Plays the far end of an slcan link, either a TCP gateway on the loopback address or an adapter
 * on a pseudo terminal, from a thread of its own. The constructor sets up the descriptors and
 * starts run(), which hands one connection at a time to serveConnection(); that cuts the input at
 * each CR, has answer() reply and starts the flood once the channel is open. The received text is
 * shared with the test under a mutex. The loops keep looking at the stop flag, so that the
 * destructor can join the thread before it closes the descriptors.
 */
#include "fake_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace fake {
namespace {

// Limits each wait, so that the thread soon looks at the stop flag again.
constexpr int kPollMilliseconds = 10;

// False on a timeout and on a failed poll. A hang-up counts as ready even though it was not asked
// for, and the read or write that follows then finds out about it.
bool waitFor(int fd, short events)
{
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, kPollMilliseconds) > 0;
}

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The frame the flood sends as its n-th: its number in the first four bytes.
std::string floodLine(int n)
{
    // Frame 2049 becomes "t001", length 8, then 00000801 and four zero bytes: the identifier wraps
    // at 0x800, the number in the data does not. A line is 22 characters with its CR.
    char line[32];
    std::snprintf(line, sizeof line, "t%03X8%08X00000000\r", n % 0x800, static_cast<unsigned>(n));
    return line;
}

} // namespace

Peer::Peer(Kind kind, Behaviour behaviour) : kind_(kind), behaviour_(behaviour)
{
    if (kind == Kind::Tcp) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before listen so that accepted connections inherit the small buffer.
        if (behaviour.receiveBuffer > 0)
            setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &behaviour.receiveBuffer, sizeof behaviour.receiveBuffer);
        // The port stays 0, so the system picks a free one and getsockname reads it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(listener_, 4) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
    } else {
        char name[64];
        if (::openpty(&master_, &terminalHold_, name, nullptr, nullptr) != 0)
            return;
        // No echo or line editing even before a host sets the terminal up.
        termios settings{};
        tcgetattr(terminalHold_, &settings);
        cfmakeraw(&settings);
        tcsetattr(terminalHold_, TCSANOW, &settings);
        // A write to a full terminal must return instead of blocking, or the thread could not see
        // the stop flag.
        setNonBlocking(master_);
        // Cuts off the five characters of "/dev/": "/dev/pts/3" becomes "pts/3".
        terminalName_ = std::string(name).substr(5); // below /dev
    }
    // Reached only when the setup succeeded. The thread starts last because it uses the
    // descriptors at once.
    ready_ = true;
    thread_ = std::thread([this] { run(); });
}

Peer::~Peer()
{
    // The thread has to end before the descriptors are closed, since it may still be using them.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    for (int fd : {listener_, master_, terminalHold_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

std::string Peer::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

void Peer::run()
{
    if (kind_ == Kind::PseudoTerminal) {
        serveConnection(master_);
        return;
    }
    while (!stop_) {
        if (!waitFor(listener_, POLLIN))
            continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        {
            std::lock_guard lock(mutex_);
            // Cleared when a host connects, not when one leaves, so a test can still read what the
            // last connection sent.
            received_.clear();
        }
        channelOpen_ = false;
        serveConnection(fd);
        ::close(fd);
        ++connectionsEnded_;
    }
}

// False once the host has gone.
bool Peer::serveConnection(int fd)
{
    std::string pending;
    while (!stop_) {
        // While reading is off, the host's bytes stay in the system's buffers. The sleep takes the
        // place of the poll, so the loop does not spin.
        if (!reading_ || !waitFor(fd, POLLIN)) {
            if (!reading_)
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
            continue;
        }
        char chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got == 0)
            return false;
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == EIO) // EIO: no host on the terminal now
                continue;
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            received_.append(chunk, static_cast<std::size_t>(got));
        }
        pending.append(chunk, static_cast<std::size_t>(got));
        // One read may bring several lines or part of one: from "S6\rO\rt12" two lines are
        // answered and "t12" waits for the rest.
        for (std::size_t end; (end = pending.find('\r')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!answer(fd, line))
                return false;
        }
        // Comes after the lines are answered, so the host has the reply to "O" before the first
        // flood frame.
        if (channelOpen_ && behaviour_.floodFrames > 0 && !floodDone_ && !flood(fd))
            return false;
    }
    return true;
}

bool Peer::answer(int fd, const std::string &line)
{
    std::this_thread::sleep_for(behaviour_.answerDelay);
    const std::string ok = "\r", refused = "\a";
    std::string reply = refused;
    if (line.empty()) {
        reply = ok;
    } else if (line == "C" || line == "O") {
        const bool open = line == "O";
        // Opening an open channel or closing a closed one changes nothing and keeps the BEL reply.
        if (channelOpen_ != open) {
            channelOpen_ = open;
            reply = ok;
        }
        if (open) {
            // The reply goes out before the pause, so the host sees the channel open while the
            // peer has stopped reading.
            if (!writeAll(fd, reply))
                return false;
            for (const auto until = std::chrono::steady_clock::now() + behaviour_.pauseAfterOpen;
                 !stop_ && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
            return writeAll(fd, behaviour_.sendAfterOpen) && !behaviour_.hangUpAfterOpen;
        }
    } else if (line.size() == 2 && line[0] == 'S' && line[1] >= '0' && line[1] <= '8') {
        // A bit rate is accepted only while the channel is closed, so the host must send it before
        // "O".
        reply = channelOpen_ ? refused : ok;
    } else if (std::string("tTrR").find(line[0]) != std::string::npos) {
        reply = channelOpen_ ? "z\r" : refused;
    }
    return writeAll(fd, reply);
}

bool Peer::flood(int fd)
{
    constexpr std::size_t kBatch = 4096;
    std::string batch;
    for (int n = 0; n < behaviour_.floodFrames && !stop_; ++n) {
        batch += floodLine(n);
        // Sends about 187 lines at a time; the second condition sends the rest that does not fill
        // a batch.
        if (batch.size() >= kBatch || n + 1 == behaviour_.floodFrames) {
            if (!writeAll(fd, batch))
                return false;
            batch.clear();
        }
    }
    // Not reset for a new connection, so a completed flood is sent once in the peer's life.
    floodDone_ = true;
    return true;
}

bool Peer::writeAll(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size() && !stop_) {
        // MSG_NOSIGNAL turns a write to a host that has gone into an error instead of a SIGPIPE
        // that would end the test program. The terminal is not a socket and needs write.
        const ssize_t sent = kind_ == Kind::Tcp
            ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
            : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        waitFor(fd, POLLOUT);
    }
    return true;
}

} // namespace fake
