/*
 * Plays an slcan adapter on a thread of its own: the constructors set up a descriptor, start()
 * launches run(), and serveConnection() cuts the incoming bytes into commands at each CR and
 * passes them to answer(). reply() picks the text, from the script or from the channel state, and
 * writeAll() sends it. The test's thread looks on through received_ and connection_, guarded by
 * mutex_, and through atomic flags that the wait methods poll. stop_ ends it all: no wait on a
 * descriptor lasts longer than kPollMilliseconds before the loops look at it again.
 */
#include "slcan_peer.h"

#include "loopback.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace fake {
namespace {

constexpr int kPollMilliseconds = 10;

// True also for a hang-up or an error on fd, which poll reports unasked; the read or write that
// follows then finds out which.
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
    // The identifier wraps at 0x800 to stay within three digits and 11 bits, while the data keeps
    // the full number: n = 2049 gives "t001" "8" "00000801" "00000000" and CR, 22 characters.
    char line[32];
    std::snprintf(line, sizeof line, "t%03X8%08X00000000\r", n % 0x800, static_cast<unsigned>(n));
    return line;
}

} // namespace

Peer::Peer(Kind kind, Behaviour behaviour) : kind_(kind), behaviour_(std::move(behaviour))
{
    if (kind == Kind::Tcp) {
        listener_ = boundLoopbackSocket(SOCK_STREAM);
        if (listener_ < 0)
            return;
        // Set on the listener before listen(), because accepted sockets inherit the size and TCP
        // settles its window scaling during the handshake.
        if (behaviour_.receiveBuffer > 0)
            setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &behaviour_.receiveBuffer, sizeof behaviour_.receiveBuffer);
        if (::listen(listener_, 4) != 0)
            return;
        port_ = localPort(listener_);
    } else if (kind == Kind::PseudoTerminal) {
        ownTerminal_ = std::make_unique<TestTerminal>();
        if (!ownTerminal_->ready() || !ownTerminal_->makeRaw())
            return;
        master_ = ownTerminal_->master();
        terminalName_ = ownTerminal_->name();
    } else {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        hostEnd_ = ends[0];
        peerEnd_ = ends[1];
        setNonBlocking(hostEnd_);
        setNonBlocking(peerEnd_);
    }
    start();
}

Peer::Peer(const TestTerminal &terminal, Behaviour behaviour)
    : kind_(Kind::PseudoTerminal), behaviour_(std::move(behaviour))
{
    if (!terminal.ready())
        return;
    // Borrowed: ownTerminal_ stays empty here, and the destructor leaves master_ alone.
    master_ = terminal.master();
    terminalName_ = terminal.name();
    start();
}

// A Tcp peer has no host yet, so connection_ takes master_'s -1 until serveConnection() sets it.
void Peer::start()
{
    // Set before the thread runs, so that a test can hang up at once.
    connection_ = kind_ == Kind::SocketPair ? peerEnd_ : master_;
    ready_ = true;
    thread_ = std::thread([this] { run(); });
}

Peer::~Peer()
{
    // The thread must be gone before its descriptors are closed. hostEnd_ is -1 once taken, which
    // leaves the caller's end open.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    for (int fd : {listener_, peerEnd_, hostEnd_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

int Peer::takeHostEnd()
{
    return std::exchange(hostEnd_, -1);
}

std::string Peer::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

void Peer::clearReceived()
{
    std::lock_guard lock(mutex_);
    received_.clear();
}

bool Peer::waitForReceived(const std::function<bool(const std::string &)> &done,
                           std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // done works on a copy with the mutex released, so it may be slow without holding up the
    // serving thread. It is tried before the clock is read, so even a limit of zero gets one look.
    while (!done(received())) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool Peer::waitForFlag(const std::atomic<bool> &flag, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!flag) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool Peer::waitForConnection(std::chrono::milliseconds limit) const
{
    // connected_ is not reset between connections: after the first host this returns true at once.
    return waitForFlag(connected_, limit);
}

bool Peer::waitForOpenChannel(std::chrono::milliseconds limit) const
{
    return waitForFlag(channelOpen_, limit);
}

bool Peer::waitForHostToLeave(std::chrono::milliseconds limit) const
{
    return waitForFlag(hostGone_, limit);
}

void Peer::send(const std::string &text)
{
    std::unique_lock lock(mutex_);
    const int fd = connection_;
    lock.unlock();
    if (fd >= 0)
        writeAll(fd, text);
}

void Peer::dropConnection()
{
    // Held across the shutdown, so that run() cannot close the descriptor in between. Closing is
    // left to its owner: the serving thread's read returns 0 and it leaves the connection by
    // itself.
    std::lock_guard lock(mutex_);
    if (connection_ >= 0)
        ::shutdown(connection_, SHUT_RDWR);
}

int Peer::unsentBytes() const
{
    std::lock_guard lock(mutex_);
    // Stays -1 when there is no connection or the query fails, which keeps that apart from an
    // empty queue.
    int unsent = -1;
    if (connection_ >= 0)
        ::ioctl(connection_, SIOCOUTQ, &unsent);
    return unsent;
}

void Peer::run()
{
    if (kind_ != Kind::Tcp) {
        serveConnection(kind_ == Kind::SocketPair ? peerEnd_ : master_);
        return;
    }
    // One host at a time: another that connects meanwhile waits in the listen queue until
    // serveConnection() returns.
    while (!stop_) {
        if (!waitFor(listener_, POLLIN))
            continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        const int on = 1;
        // Answers are a byte or two long; without this they could be held back until the host
        // acknowledges earlier ones.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Each host finds a closed channel, but nextAnswer_ and floodDone_ carry over: a script
        // goes on where the last connection left it, and the flood is not repeated.
        channelOpen_ = false;
        hostGone_ = false;
        serveConnection(fd);
        {
            // Forgetting and closing under one lock keeps dropConnection() and unsentBytes() off a
            // number the kernel may already have given to something else.
            std::lock_guard lock(mutex_);
            connection_ = -1;
            ::close(fd);
        }
        ++connectionsEnded_;
    }
}

void Peer::serveConnection(int fd)
{
    {
        std::lock_guard lock(mutex_);
        received_.clear();
        connection_ = fd;
    }
    connected_ = true;
    // Holds the unfinished command, apart from received_, so that clearReceived() cannot cut one
    // in half.
    std::string pending;
    while (!stop_) {
        // Unread bytes pile up in the kernel's buffers until the host's own writes stall.
        if (!reading_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
            continue;
        }
        if (!waitFor(fd, POLLIN))
            continue;
        char chunk[4096];
        // Small reads, each followed by a sleep in proportion, hold the rate: at 1000 bytes a
        // second a read takes up to 11 bytes and then sleeps 11 ms.
        const std::size_t limit = behaviour_.readBytesPerSecond > 0
            ? std::min(sizeof chunk, static_cast<std::size_t>(behaviour_.readBytesPerSecond / 100 + 1))
            : sizeof chunk;
        const ssize_t got = ::read(fd, chunk, limit);
        if (behaviour_.readBytesPerSecond > 0 && got > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(got * 1'000'000 / behaviour_.readBytesPerSecond));
        if (got < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO)) // EIO: no host on the terminal now
            continue;
        if (got <= 0)
            break;
        {
            std::lock_guard lock(mutex_);
            received_.append(chunk, static_cast<std::size_t>(got));
        }
        pending.append(chunk, static_cast<std::size_t>(got));
        // One chunk may hold several commands or part of one: "C\rO" answers "C" and keeps "O"
        // until its CR comes.
        for (std::size_t end; (end = pending.find('\r')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!answer(fd, line)) {
                hostGone_ = true;
                return;
            }
        }
        // Checked after the chunk's commands are answered, so the CR for "O" goes out ahead of the
        // first frame. Scripted peers never get here, as reply() leaves channelOpen_ false for
        // them.
        if (channelOpen_ && behaviour_.floodFrames > 0 && !floodDone_ && !flood(fd)) {
            hostGone_ = true;
            return;
        }
    }
    hostGone_ = !stop_;
}

// False means the connection is over: the peer was stopped, a write failed or the script of
// Behaviour hangs up. A command without an answer is no reason to end it.
bool Peer::answer(int fd, const std::string &line)
{
    const std::optional<std::string> text = reply(line);
    if (!text)
        return true;
    if (!pause(behaviour_.answerDelay) || !writeAll(fd, *text))
        return false;
    // "O" leads on to afterOpen() even when it was refused with BEL; a peer with its own answers
    // skips that step.
    return behaviour_.answers || line != "O" || afterOpen(fd);
}

// What an unscripted peer does once it has answered "O"; false when it
// hangs up.
bool Peer::afterOpen(int fd)
{
    return pause(behaviour_.pauseAfterOpen) && writeAll(fd, behaviour_.sendAfterOpen) && !behaviour_.hangUpAfterOpen;
}

std::optional<std::string> Peer::reply(const std::string &line)
{
    if (behaviour_.answers) {
        if (nextAnswer_ >= behaviour_.answers->size())
            return std::nullopt;
        return (*behaviour_.answers)[nextAnswer_++];
    }
    const std::string ok = "\r", refused = "\a";
    if (line.empty())
        return ok;
    if (line == "C" || line == "O") {
        const bool open = line == "O";
        // A command that would change nothing is refused: "C" on a fresh peer gets BEL, "O" then
        // CR, and a second "O" BEL.
        if (channelOpen_ == open)
            return refused;
        channelOpen_ = open;
        return ok;
    }
    // The bit rate can be set only while the channel is closed, frames are taken only while it is
    // open; a frame is judged by its first letter alone.
    if (line.size() == 2 && line[0] == 'S' && line[1] >= '0' && line[1] <= '8')
        return channelOpen_ ? refused : ok;
    if (std::string("tTrR").find(line[0]) != std::string::npos)
        return channelOpen_ ? "z\r" : refused;
    return refused;
}

bool Peer::flood(int fd)
{
    constexpr std::size_t kBatch = 4096;
    std::string batch;
    for (int n = 0; n < behaviour_.floodFrames && !stop_; ++n) {
        batch += floodLine(n);
        // Frames go out in batches to save system calls: at 22 bytes each, the 187th brings a
        // batch to 4114 bytes and sends it. The last frame flushes whatever is left.
        if (batch.size() >= kBatch || n + 1 == behaviour_.floodFrames) {
            if (!writeAll(fd, batch))
                return false;
            batch.clear();
        }
    }
    floodDone_ = true;
    return true;
}

// Sleeps for the time unless the peer is told to stop first.
bool Peer::pause(std::chrono::milliseconds time) const
{
    // Sleeps in slices of 5 ms at most, so 12 ms become about 5, 5 and 2, and the destructor never
    // waits out a long delay.
    const auto until = std::chrono::steady_clock::now() + time;
    while (!stop_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            5ms, until - std::chrono::steady_clock::now()));
    return !stop_;
}

bool Peer::writeAll(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size() && !stop_) {
        // send() works on sockets only, so a terminal gets write(). MSG_NOSIGNAL turns a departed
        // host into an EPIPE error instead of a signal that would end the test program.
        const ssize_t sent = kind_ == Kind::PseudoTerminal
            ? ::write(fd, bytes.data() + done, bytes.size() - done)
            : ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        waitFor(fd, POLLOUT);
    }
    // Also reached when stop_ cut the write short; callers look at stop_ themselves.
    return true;
}

} // namespace fake
