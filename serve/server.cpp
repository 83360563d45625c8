// One turn of the loop: the stop signals; the device's frames that are
// there, passed on to every host; one read from each host that sent
// something, its frames written to the device without waiting (the
// device's frames read between them); room for hosts that had bytes kept;
// new hosts; then the lines whose minute is over. Idle, the loop sleeps in
// poll() until something comes, or a minute with something to tell ends.
#include "server.h"

#include "command_line.h"
#include "host_output.h"
#include "once_a_minute.h"
#include "serve_host.h"
#include "slcan.h"
#include "vesk32.h"

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vesk32cli {
namespace {

using vesk32::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitDevice = 1;

constexpr std::size_t kReadChunk = 4096;
// The device's frames passed on in one turn, before the hosts have theirs.
constexpr int kDeviceFramesPerTurn = 1024;
// Read between two frames of a host: what came meanwhile, in the order it came.
constexpr int kDeviceFramesBetween = 64;
constexpr int kAcceptsPerTurn = 64;
// How long the listener rests when there is no descriptor for a host,
// unless a host leaves first.
constexpr auto kAcceptPause = std::chrono::seconds(1);
// A host that vanished (no FIN: pulled cable, crashed machine) is found by
// keepalive probes: the first after a minute of silence, then every ten
// seconds, given up after six unanswered: about two minutes.
constexpr int kKeepaliveIdle = 60;
constexpr int kKeepaliveInterval = 10;
constexpr int kKeepaliveProbes = 6;
// A host's staged bytes are kept for the next turn up to this much memory.
constexpr std::size_t kKeptStagingBytes = 64 << 10;

std::string hostsText(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " host" : " hosts");
}

std::string peerName(const sockaddr_storage &peer, IpAddress &address)
{
    if (peer.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(peer);
        uint8_t bytes[16];
        std::memcpy(bytes, &v6.sin6_addr, sizeof bytes);
        address = ipv6Address(bytes);
        return endpointText(address, ntohs(v6.sin6_port));
    }
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(peer);
    uint8_t bytes[4];
    std::memcpy(bytes, &v4.sin_addr, sizeof bytes);
    address = ipv4Address(bytes);
    return endpointText(address, ntohs(v4.sin_port));
}

// What a host's connection is set to once admitted.
void setUpHostSocket(int fd)
{
    const int on = 1;
    // Frames go out one by one as they come, not held back for more.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepaliveIdle, sizeof kKeepaliveIdle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveInterval, sizeof kKeepaliveInterval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof kKeepaliveProbes);
    // The kernel doubles what it is asked for (for its bookkeeping), so
    // half is asked.
    const int buffer = static_cast<int>(kHostSocketBuffer / 2);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
}

struct Host {
    Host(UniqueFd socket, std::string hostName, const IpAddress &from, HostRules rules)
        : fd(std::move(socket)), name(std::move(hostName)), address(from), session(rules)
    {
    }
    UniqueFd fd;
    std::string name;
    IpAddress address;
    HostSession session;
    // Bytes for the host in this turn, in their order; handed to output at
    // the turn's end, in one send.
    std::string staged;
    HostOutput output{kMaxBacklogBytes};
    bool gone = false;
};

class Server {
public:
    Server(const ServerSettings &settings, UniqueFd listener, UniqueFd signals)
        : settings_(settings), listener_(std::move(listener)), signals_(std::move(signals))
    {
    }

    int run();

private:
    int loop();
    void readDevice(int mostFrames);
    void noteOverrun();
    void passOn(std::string_view bytes);
    void release();
    void readHost(Host &host);
    bool toDevice(const Frame &frame, Host &sender);
    void acceptHosts();
    void admit(UniqueFd socket, const sockaddr_storage &peer);
    void tellLimited(const std::string &source, OnceAMinute::Noun what, uint64_t amount, const char *format, ...)
        __attribute__((format(printf, 5, 6)));
    void dropBehind(Host &host, std::size_t behind, std::size_t lines);
    void drop(Host &host);
    void leave(Host &host, const char *why);
    std::size_t hostCount() const;
    int timeout() const;

    const ServerSettings &settings_;
    UniqueFd listener_;
    UniqueFd signals_;
    int readHandle_ = -1;
    std::vector<std::unique_ptr<Host>> hosts_;
    std::string deviceFrames_; // read in this turn, not yet passed on
    // A frame was written since the device was last read: its echo, or an
    // answer to it, may be there before the next frame goes.
    bool wroteSinceRead_ = false;
    // The device took nothing in this turn: it stays full until the next,
    // as an adapter's transmit buffer does not empty in microseconds.
    bool deviceFull_ = false;
    // A device that failed or went away: the code, and the call that said so.
    std::optional<int32_t> deviceEnd_;
    const char *deviceEndCall_ = "";
    uint64_t foreignFrames_ = 0;
    uint64_t lostCounted_ = 0; // GetLostCount when the last overrun was told
    // The listener rests (no descriptor for a host) until then, or until a
    // host leaves; one line per such spell.
    std::optional<Clock::time_point> listenerRests_;
    bool acceptTroubleTold_ = false;
    OnceAMinute told_;
};

void Server::tellLimited(const std::string &source, OnceAMinute::Noun what, uint64_t amount, const char *format, ...)
{
    if (!told_.note(source, what, Clock::now(), amount))
        return;
    std::va_list arguments;
    va_start(arguments, format);
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    tellServe("%s", line);
}

// The device's frames that are there, up to mostFrames, staged for every
// open host; a loss is noted in its place, after the frames before it.
void Server::readDevice(int mostFrames)
{
    wroteSinceRead_ = false;
    for (int i = 0; i < mostFrames && !deviceEnd_; ++i) {
        TModuleMessage record{};
        const int32_t code = ReadMsg(settings_.slot, &record);
        if (code == VESK32_ERR_NO_MESSAGE)
            break;
        if (code == VESK32_OK) {
            if (!settings_.deviceHearsOnlyItself)
                deviceFrames_ += vesk32::slcan::encodeFrame(vesk32::frameFromMessage(record));
            continue;
        }
        passOn(deviceFrames_);
        deviceFrames_.clear();
        if (code == VESK32_ERR_OVERRUN) {
            // A card that hears only serve's own frames lost nothing a host lacks.
            if (!settings_.deviceHearsOnlyItself)
                noteOverrun();
        } else if (code == VESK32_ERR_ID_OUT_OF_RANGE) {
            // A bus with other identifiers may carry many: told at 1, 2, 4, 8, ...
            ++foreignFrames_;
            if (std::has_single_bit(foreignFrames_))
                tellServe("%s: %llu frames that belong to no module were dropped so far",
                          settings_.deviceText.c_str(), static_cast<unsigned long long>(foreignFrames_));
        } else {
            deviceEnd_ = code;
            deviceEndCall_ = "ReadMsg";
        }
    }
    passOn(deviceFrames_);
    deviceFrames_.clear();
}

// Every host with its channel open (the frames lost were its) gets the
// data-overrun flag in its next "F".
void Server::noteOverrun()
{
    for (const auto &host : hosts_) {
        if (host->session.open())
            host->session.noteLoss();
    }
    // The device's count of what its overruns lost so far: a rise is what
    // these cost; none where it does not count (a controller's overflow).
    uint64_t lostSoFar = lostCounted_;
    GetLostCount(settings_.slot, &lostSoFar);
    const uint64_t lost = lostSoFar - std::exchange(lostCounted_, lostSoFar);
    if (lost > 0)
        tellLimited(settings_.deviceText + ": overrun", {"frame lost", "frames lost"}, lost,
                    "%s: overrun: %llu %s lost", settings_.deviceText.c_str(), static_cast<unsigned long long>(lost),
                    lost == 1 ? "frame was" : "frames were");
    else
        tellLimited(settings_.deviceText + ": overrun of no count", {"loss", "losses"}, 1,
                    "%s: overrun: an unknown number of frames were lost (the device does not say how many)",
                    settings_.deviceText.c_str());
}

void Server::passOn(std::string_view bytes)
{
    if (bytes.empty())
        return;
    for (const auto &host : hosts_) {
        if (!host->gone && host->session.open())
            host->staged += bytes;
    }
}

// Hands each host what was staged for it: sent now as far as its socket
// takes it, the rest kept within the bound.
void Server::release()
{
    for (const auto &hostPointer : hosts_) {
        Host &host = *hostPointer;
        if (host.staged.empty())
            continue;
        if (!host.gone) {
            switch (host.output.write(host.fd.get(), host.staged)) {
            case HostOutput::Result::Ok:
                break;
            case HostOutput::Result::Full:
                dropBehind(host, host.output.pending() + host.staged.size(),
                           host.output.pendingLines()
                               + static_cast<std::size_t>(std::count(host.staged.begin(), host.staged.end(), '\r')));
                break;
            case HostOutput::Result::Failed:
                leave(host, "left (connection reset)");
                break;
            }
        }
        host.staged.clear();
        if (host.staged.capacity() > kKeptStagingBytes)
            std::string().swap(host.staged);
    }
}

void Server::readHost(Host &host)
{
    char bytes[kReadChunk];
    const ssize_t count = recv(host.fd.get(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (count == 0)
        return leave(host, "left");
    if (count < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            leave(host, "left (connection reset)");
        return;
    }
    host.session.receive(std::string_view(bytes, static_cast<std::size_t>(count)),
                         [this, &host](const Frame &frame) { return toDevice(frame, host); }, host.staged);
    release();
}

// Writes a host's frame if the device takes it now, as an adapter with
// room in its transmit buffer does; taken, it goes to every other open host
// as well. After a frame was written the device's news is read before the
// next, so that nothing it sent waits behind a burst (a card's own echoes
// included).
bool Server::toDevice(const Frame &frame, Host &sender)
{
    const auto record = vesk32::messageFromFrame(frame);
    if (!record || deviceEnd_ || deviceFull_)
        return false;
    if (wroteSinceRead_)
        readDevice(kDeviceFramesBetween);
    if (deviceEnd_)
        return false;
    const int32_t code = WriteMsgWait(settings_.slot, &*record, 0);
    if (code == VESK32_ERR_CONNECTION_LOST || code == VESK32_ERR_NOT_OPEN) {
        deviceEnd_ = code;
        deviceEndCall_ = "WriteMsgWait";
    }
    deviceFull_ = code == VESK32_ERR_TIMEOUT;
    if (code != VESK32_OK)
        return false;
    wroteSinceRead_ = true;
    const std::string encoded = vesk32::slcan::encodeFrame(frame);
    for (const auto &host : hosts_) {
        if (host.get() != &sender && !host->gone && host->session.open())
            host->staged += encoded;
    }
    return true;
}

void Server::acceptHosts()
{
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        UniqueFd socket(accept4(listener_.get(), reinterpret_cast<sockaddr *>(&peer), &length,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (socket) {
            acceptTroubleTold_ = false;
            admit(std::move(socket), peer);
            continue;
        }
        // A connection that failed before it was taken, or the network
        // errors accept() passes on from it: the next may be fine.
        if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO || errno == ENETDOWN || errno == ENOPROTOOPT
            || errno == EHOSTDOWN || errno == ENONET || errno == EHOSTUNREACH || errno == EOPNOTSUPP
            || errno == ENETUNREACH || errno == EPERM)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        // No descriptor (EMFILE, ENFILE) or memory for one: the listener
        // would be readable again at once. It rests until a host leaves, or
        // a second has passed; the connections wait in its queue meanwhile.
        if (!std::exchange(acceptTroubleTold_, true))
            tellServe("cannot take a host: %s; taking none until a host leaves (tried again every second)",
                      std::strerror(errno));
        listenerRests_ = Clock::now() + kAcceptPause;
        return;
    }
}

// A refused host is closed before a byte is sent to it.
void Server::admit(UniqueFd socket, const sockaddr_storage &peer)
{
    IpAddress address;
    const std::string name = peerName(peer, address);
    const Admission admission = vesk32cli::admit(settings_.access, address);
    const std::string refusedSource = "refused " + addressText(address);
    if (admission == Admission::Refused) {
        tellLimited(refusedSource, {"connection", "connections"}, 1, "host %s refused: not in an allowed network",
                    name.c_str());
        return;
    }
    if (const std::size_t count = hostCount(); count >= settings_.maxHosts) {
        tellLimited(refusedSource, {"connection", "connections"}, 1, "host %s refused: %s already (--max-hosts %zu)",
                    name.c_str(), hostsText(count).c_str(), settings_.maxHosts);
        return;
    }
    setUpHostSocket(socket.get());
    const bool readOnly = admission == Admission::ReadOnly;
    hosts_.push_back(
        std::make_unique<Host>(std::move(socket), name, address, HostRules{readOnly, settings_.bitRateCode}));
    if (!settings_.quiet)
        tellServe("host %s connected%s (%s)", name.c_str(), readOnly ? ", read-only" : "", hostsText(hostCount()).c_str());
}

void Server::dropBehind(Host &host, std::size_t behind, std::size_t lines)
{
    tellLimited("dropped " + addressText(host.address), {"host", "hosts"}, 1,
                "host %s dropped: %zu bytes (%zu lines) behind, past the bound of %zu", host.name.c_str(), behind,
                lines, kMaxBacklogBytes);
    drop(host);
}

// Ends the host's connection at once; the descriptor goes at the turn's end.
void Server::drop(Host &host)
{
    host.gone = true;
    host.output = HostOutput(kMaxBacklogBytes);
    shutdown(host.fd.get(), SHUT_RDWR);
}

void Server::leave(Host &host, const char *why)
{
    if (host.gone)
        return;
    drop(host);
    if (!settings_.quiet)
        tellServe("host %s %s (%s)", host.name.c_str(), why, hostsText(hostCount()).c_str());
}

std::size_t Server::hostCount() const
{
    return static_cast<std::size_t>(
        std::count_if(hosts_.begin(), hosts_.end(), [](const auto &host) { return !host->gone; }));
}

// Until the listener's rest or the next minute with a line ends; -1: none.
int Server::timeout() const
{
    std::optional<Clock::time_point> wake = told_.nextDue();
    if (listenerRests_ && (!wake || *listenerRests_ < *wake))
        wake = listenerRests_;
    if (!wake)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

int Server::loop()
{
    enum { kSignals, kDevice, kListener, kFirstHost };
    std::vector<pollfd> watched;
    for (;;) {
        const bool resting = listenerRests_.has_value();
        watched.assign({{signals_.get(), POLLIN, 0}, {readHandle_, POLLIN, 0},
                        {resting ? -1 : listener_.get(), POLLIN, 0}});
        for (const auto &host : hosts_) {
            const short events = host->output.waiting() ? POLLIN | POLLOUT : POLLIN;
            watched.push_back({host->gone ? -1 : host->fd.get(), events, 0});
        }
        if (poll(watched.data(), watched.size(), timeout()) < 0) {
            if (errno == EINTR)
                continue;
            tellServe("poll failed: %s", std::strerror(errno));
            return kExitDevice;
        }
        deviceFull_ = false;
        if (watched[kSignals].revents != 0) {
            signalfd_siginfo info{};
            [[maybe_unused]] const auto taken = read(signals_.get(), &info, sizeof info);
            if (!settings_.quiet)
                tellServe("stopping on %s; hosts and %s closed", strsignal(static_cast<int>(info.ssi_signo)),
                          settings_.deviceText.c_str());
            return kExitOk;
        }
        if (watched[kDevice].revents != 0) {
            readDevice(kDeviceFramesPerTurn);
            release();
        }
        const std::size_t watchedHosts = watched.size() - kFirstHost;
        for (std::size_t i = 0; i < watchedHosts && !deviceEnd_; ++i) {
            Host &host = *hosts_[i];
            const short events = watched[kFirstHost + i].revents;
            if (host.gone || events == 0)
                continue;
            if ((events & POLLOUT) && host.output.flush(host.fd.get()) == HostOutput::Result::Failed)
                leave(host, "left (connection reset)");
            if (!host.gone && (events & (POLLIN | POLLHUP | POLLERR)))
                readHost(host);
        }
        if (deviceEnd_) {
            tellServe("%s: the device failed or went away: %s answered %s; hosts closed",
                      settings_.deviceText.c_str(), deviceEndCall_, describeCode(*deviceEnd_).c_str());
            return kExitDevice;
        }
        // The clock is looked at only when something waits for a time.
        if (resting && *listenerRests_ <= Clock::now())
            listenerRests_.reset();
        if (watched[kListener].revents != 0)
            acceptHosts();
        const std::size_t before = hosts_.size();
        std::erase_if(hosts_, [](const auto &host) { return host->gone; });
        if (hosts_.size() < before)
            listenerRests_.reset();
        if (told_.nextDue()) {
            for (const std::string &line : told_.due(Clock::now()))
                tellServe("%s", line.c_str());
        }
    }
}

int Server::run()
{
    readHandle_ = GetReadHandle(settings_.slot);
    int result = kExitDevice;
    if (readHandle_ < 0)
        tellServe("%s: cannot watch the device: GetReadHandle answered %s", settings_.deviceText.c_str(),
                  describeCode(readHandle_).c_str());
    else
        result = loop();
    hosts_.clear();
    Close(settings_.slot);
    return result;
}

} // namespace

void tellServe(const char *format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    flockfile(stderr);
    std::fputs("vesk32 serve: ", stderr);
    std::vfprintf(stderr, format, arguments);
    std::fputc('\n', stderr);
    funlockfile(stderr);
    va_end(arguments);
}

std::string endpointText(const IpAddress &address, uint16_t port)
{
    const std::string text = addressText(address);
    return (address.v6 ? "[" + text + "]" : text) + ":" + std::to_string(port);
}

std::optional<std::string> openListener(ListenAddress &listen, UniqueFd &listener)
{
    const int family = listen.address.v6 ? AF_INET6 : AF_INET;
    listener.reset(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener)
        return std::string(std::strerror(errno));
    const int on = 1;
    const int off = 0;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (listen.address.v6) {
        // [::] takes IPv4 hosts too, whatever the system's default.
        setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(listen.port);
        std::memcpy(&v6.sin6_addr, listen.address.bytes.data(), 16);
        length = sizeof v6;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(listen.port);
        std::memcpy(&v4.sin_addr, listen.address.bytes.data(), 4);
        length = sizeof v4;
    }
    // The kernel caps the queue at its own maximum (net.core.somaxconn):
    // a burst of connections is answered, refused or admitted, rather
    // than left to time out.
    if (bind(listener.get(), reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(listener.get(), INT_MAX) != 0
        || getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return std::string(std::strerror(errno));
    listen.port = ntohs(listen.address.v6 ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                                          : reinterpret_cast<sockaddr_in &>(address).sin_port);
    return std::nullopt;
}

Refusal fitDescriptorLimit(std::size_t maxHosts)
{
    const rlim_t needed = maxHosts + kDescriptorsBesideHosts;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed)
        return {};
    const std::string why = "--max-hosts " + std::to_string(maxHosts) + " needs " + std::to_string(needed)
                            + " open files, but this process may have at most ";
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
        return why + std::to_string(limit.rlim_max) + " (its hard limit, ulimit -Hn): serve fewer hosts, or raise "
                     "the limit (LimitNOFILE= for the service)";
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return why + std::to_string(soft) + " and cannot raise that: " + std::strerror(errno);
    return {};
}

int serve(const ServerSettings &settings, UniqueFd listener, UniqueFd signals)
{
    Server server(settings, std::move(listener), std::move(signals));
    return server.run();
}

} // namespace vesk32cli
