// The gateway: one thread sleeps in ReadMsgWait on the device and passes
// what it reads on to the hosts itself whenever the main thread is not busy
// with them, else hands it over through an event counter; the main thread
// sleeps in poll() on the listener, the hosts, that counter and the stop
// signals. Idle, neither wakes but for the library's longest wait.
#include "serve.h"

#include "bit_rates.h"
#include "descriptor.h"
#include "serve_access.h"
#include "serve_host.h"
#include "slcan.h"
#include "vesk32.h"

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vesk32cli {

const char kServeHelp[] =
    "Usage: vesk32 serve [--slot N] DEVICE [--listen ADDR:PORT] [--allow NETWORK]...\n"
    "                    [--read-only NETWORK]... [--max-hosts N] [--quiet]\n"
    "Opens DEVICE in slot N (default 0) and serves it as an slcan network gateway:\n"
    "every host that connects takes part in one bus. The device's frames go to\n"
    "every host, a host's frames to the device and every other host (never back\n"
    "to itself), answered z/Z when the device took them and BEL when not.\n"
    "\n"
    "  --listen ADDR:PORT   where hosts connect (default 127.0.0.1:3000); also\n"
    "                       [::1]:PORT, 0.0.0.0:PORT, [::]:PORT; port 0 picks one\n"
    "  --allow NETWORK      hosts from NETWORK (10.2.0.0/16, fd00::/8) take part;\n"
    "                       loopback hosts always do. Listening beyond loopback\n"
    "                       needs at least one --allow or --read-only.\n"
    "  --read-only NETWORK  hosts from NETWORK receive the bus; their frames get\n"
    "                       BEL and go nowhere\n"
    "  --max-hosts N        hosts at once (default 16); more are closed at once\n"
    "  --quiet              tell only refusals and errors, not hosts coming and going\n"
    "\n"
    "The bit rate is the device's (DEVICE@KBIT); a host that asks for another gets\n"
    "BEL. A host that falls more than 1 MiB behind is dropped. Exit codes: 0\n"
    "stopped by SIGTERM, SIGINT or SIGHUP, 1 the device failed or went away, or\n"
    "serve could not listen, 2 a usage error.\n";

namespace {

using vesk32::UniqueFd;

constexpr int kExitOk = 0;
constexpr int kExitDevice = 1;
constexpr uint16_t kDefaultPort = 3000;
constexpr std::size_t kDefaultMaxHosts = 16;

// What a host may have waiting for it before it counts as gone: about
// 35,000 frames, over a second of a full 1 Mbit/s bus.
constexpr std::size_t kMaxBacklogBytes = 1 << 20;
// What the device reader may have handed over that the main thread has not
// yet passed on (it may be writing to the device meanwhile, up to a second):
// over two seconds of a full 1 Mbit/s bus, and below a host's bound, so that
// serve's own lag is told as frames not passed on and never drops a host
// that keeps up.
constexpr std::size_t kMaxPendingBytes = kMaxBacklogBytes / 2;
// The device reader hands frames over in batches of about this size.
constexpr std::size_t kBatchBytes = 16 << 10;
constexpr std::size_t kReadChunk = 4096;
// The kernel's own buffer for each host, fixed so that what a host may
// hold of serve's memory, in the kernel and here, has a known bound.
constexpr int kHostSocketBuffer = 256 << 10;
constexpr int kListenBacklog = 16;

struct ServeSettings {
    DeviceAddress device;
    std::string deviceText;
    int32_t slot = 0;
    ListenAddress listen;
    AccessRules access;
    std::size_t maxHosts = kDefaultMaxHosts;
    bool quiet = false;
};

// "vesk32 serve: ..." on standard error, one line, whole even when the
// device reader tells something at the same time.
[[gnu::format(printf, 1, 2)]] void tell(const char *format, ...)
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

// Binds and listens; the port bound, or an error text.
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
    if (bind(listener.get(), reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(listener.get(), kListenBacklog) != 0
        || getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return std::string(std::strerror(errno));
    listen.port = ntohs(listen.address.v6 ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                                          : reinterpret_cast<sockaddr_in &>(address).sin_port);
    return std::nullopt;
}

sigset_t stopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}

struct Host {
    Host(UniqueFd socket, std::string hostName, HostRules rules)
        : fd(std::move(socket)), name(std::move(hostName)), session(rules)
    {
    }
    UniqueFd fd;
    std::string name;
    HostSession session;
    std::string backlog; // bytes for the host from sent on
    std::size_t sent = 0;
    bool gone = false;
};

// What the device reader has for the main thread.
struct DeviceNews {
    std::string bytes;           // frames in slcan, in the order read
    uint64_t overruns = 0;       // OVERRUN reports, counted from the start
    uint64_t foreignFrames = 0;  // frames that belong to no module
    uint64_t framesNotPassed = 0; // dropped because the main thread fell behind
    std::optional<int32_t> end;  // the code that ended the reading
};

class Server {
public:
    Server(ServeSettings settings, UniqueFd listener, UniqueFd signals, UniqueFd wakeup)
        : settings_(std::move(settings)), listener_(std::move(listener)), signals_(std::move(signals)),
          wakeup_(std::move(wakeup)),
          // The simulated bus lives in this process and serve holds its only
          // card: whatever the card hears is serve's own frames coming back,
          // which the other hosts already have.
          deviceEchoesOnly_(settings_.device.kind == DeviceKind::Isa)
    {
        const auto rate = vesk32::standardBitRateIndex(settings_.device.bitRate);
        bitRateCode_ = rate.value_or(-1);
    }

    int run()
    {
        reader_ = std::thread([this] { readDevice(); });
        const int result = serveHosts();
        {
            const std::lock_guard hosts(hostsMutex_);
            closeHosts();
        }
        Close(settings_.slot); // ends the reader's wait at once
        reader_.join();
        return result;
    }

private:
    int serveHosts();
    void readDevice();
    void deliver(std::string &batch);
    bool passOn(std::string_view bytes);
    void publish(std::string &batch, const std::function<void(DeviceNews &)> &change = {});
    std::optional<int> takeDeviceNews();
    void acceptHosts();
    void admitHost(UniqueFd socket, const sockaddr_storage &peer);
    void readHost(Host &host);
    bool toDevice(const Frame &frame, const Host &sender);
    void queue(Host &host, std::string_view bytes);
    void flush(Host &host);
    void drop(Host &host);
    void leave(Host &host, const char *why);
    void removeGoneHosts();
    void closeHosts();
    std::size_t hostCount() const;

    ServeSettings settings_;
    UniqueFd listener_;
    UniqueFd signals_;
    UniqueFd wakeup_;
    bool deviceEchoesOnly_ = false;
    int bitRateCode_ = -1;
    // The hosts and all of each, shared with the device reader. Lock order:
    // hostsMutex_, then newsMutex_.
    std::mutex hostsMutex_;
    std::vector<std::unique_ptr<Host>> hosts_; // guarded by hostsMutex_
    std::optional<int32_t> writeLoss_; // a WriteMsg that found the device gone
    DeviceNews told_; // the counts already told

    std::mutex newsMutex_;
    DeviceNews news_;        // guarded by newsMutex_
    bool wakePending_ = false; // guarded by newsMutex_
    std::thread reader_;
};

// Frames that are there are taken without waiting and passed on in one
// batch; once none is left the reader sleeps in the library until the next.
void Server::readDevice()
{
    std::string batch;
    for (;;) {
        TModuleMessage record{};
        const int32_t code = ReadMsgWait(settings_.slot, &record, batch.empty() ? VESK32_MAX_WAIT_MS : 0, nullptr);
        if (code == VESK32_OK) {
            if (!deviceEchoesOnly_)
                batch += vesk32::slcan::encodeFrame(vesk32::frameFromMessage(record));
            if (batch.size() < kBatchBytes)
                continue;
        }
        if (!batch.empty())
            deliver(batch);
        if (code == VESK32_OK || code == VESK32_ERR_NO_MESSAGE)
            continue;
        if (code == VESK32_ERR_OVERRUN) {
            publish(batch, [](DeviceNews &news) { ++news.overruns; });
        } else if (code == VESK32_ERR_ID_OUT_OF_RANGE) {
            publish(batch, [](DeviceNews &news) { ++news.foreignFrames; });
        } else {
            // NOT_OPEN: serve closed the slot to stop; else the device is gone.
            publish(batch, [code](DeviceNews &news) { news.end = code; });
            return;
        }
    }
}

// Passes the frames on to the hosts from this thread when the main thread
// is not busy with them and has nothing of the device's left to pass on;
// else hands them over, so that nothing overtakes what the main thread is
// doing (a host's acknowledgement comes before the device's answer to its
// frame). The main thread is woken too when a host could not take it all
// at once, so that it watches for room.
void Server::deliver(std::string &batch)
{
    bool behind = false;
    if (std::unique_lock hosts(hostsMutex_, std::try_to_lock); hosts.owns_lock()) {
        bool handedOver = false;
        {
            const std::lock_guard news(newsMutex_);
            handedOver = !news_.bytes.empty();
        }
        if (!handedOver) {
            behind = passOn(batch);
            batch.clear();
        }
    }
    if (!batch.empty() || behind)
        publish(batch);
}

// Under hostsMutex_: queues the bytes for every open host and sends what
// each takes now; true when the main thread must look: a host has some left
// waiting that the main thread does not watch for room yet, or was dropped.
bool Server::passOn(std::string_view bytes)
{
    bool behind = false;
    for (const auto &host : hosts_) {
        if (host->gone || !host->session.open())
            continue;
        const bool watchedForRoom = host->sent < host->backlog.size();
        queue(*host, bytes);
        flush(*host);
        behind = behind || host->gone || (!watchedForRoom && host->sent < host->backlog.size());
    }
    return behind;
}

// Hands the batch (and a change of the news) to the main thread, and wakes
// it unless a wake is already on its way: it takes everything once woken.
void Server::publish(std::string &batch, const std::function<void(DeviceNews &)> &change)
{
    bool wake = false;
    {
        const std::lock_guard lock(newsMutex_);
        if (news_.bytes.size() + batch.size() <= kMaxPendingBytes)
            news_.bytes += batch;
        else
            news_.framesNotPassed += static_cast<uint64_t>(std::count(batch.begin(), batch.end(), '\r'));
        if (change)
            change(news_);
        wake = !std::exchange(wakePending_, true);
    }
    batch.clear();
    if (wake) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wakeup_.get(), &one, sizeof one);
    }
}

// Under hostsMutex_: passes the device's frames handed over on to every
// open host and tells what the device reported; an exit code when the
// device has gone.
std::optional<int> Server::takeDeviceNews()
{
    uint64_t count = 0;
    [[maybe_unused]] const auto taken = read(wakeup_.get(), &count, sizeof count);
    DeviceNews news;
    {
        const std::lock_guard lock(newsMutex_);
        std::swap(news.bytes, news_.bytes);
        news.overruns = news_.overruns;
        news.foreignFrames = news_.foreignFrames;
        news.framesNotPassed = news_.framesNotPassed;
        news.end = news_.end;
        wakePending_ = false;
    }
    passOn(news.bytes);
    if (news.overruns != told_.overruns)
        tell("%s: overrun: the device dropped frames (overrun %llu)", settings_.deviceText.c_str(),
             static_cast<unsigned long long>(news.overruns));
    // A bus with other identifiers may carry many: told at 1, 2, 4, 8, ...
    if (std::bit_width(news.foreignFrames) != std::bit_width(told_.foreignFrames))
        tell("%s: %llu frames that belong to no module were dropped so far", settings_.deviceText.c_str(),
             static_cast<unsigned long long>(news.foreignFrames));
    if (news.framesNotPassed != told_.framesNotPassed)
        tell("%s: serve fell behind the device: %llu frames were not passed on so far", settings_.deviceText.c_str(),
             static_cast<unsigned long long>(news.framesNotPassed));
    news.bytes = {}; // passed on: only the counts are kept
    told_ = std::move(news);
    if (!told_.end)
        return std::nullopt;
    closeHosts();
    tell("%s: the device failed or went away: ReadMsgWait answered %s; hosts closed", settings_.deviceText.c_str(),
         describeCode(*told_.end).c_str());
    return kExitDevice;
}

void Server::acceptHosts()
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        UniqueFd socket(accept4(listener_.get(), reinterpret_cast<sockaddr *>(&peer), &length,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
                tell("cannot take a host: %s", std::strerror(errno));
            return;
        }
        admitHost(std::move(socket), peer);
    }
}

// A refused host is closed before a byte is sent to it.
void Server::admitHost(UniqueFd socket, const sockaddr_storage &peer)
{
    IpAddress address;
    const std::string name = peerName(peer, address);
    const Admission admission = admit(settings_.access, address);
    if (admission == Admission::Refused) {
        tell("host %s refused: not in an allowed network", name.c_str());
        return;
    }
    if (hostCount() >= settings_.maxHosts) {
        tell("host %s refused: %zu hosts already (--max-hosts %zu)", name.c_str(), hostCount(), settings_.maxHosts);
        return;
    }
    // Frames go out one by one as they come, not held back for more.
    const int on = 1;
    setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &kHostSocketBuffer, sizeof kHostSocketBuffer);
    const bool readOnly = admission == Admission::ReadOnly;
    hosts_.push_back(std::make_unique<Host>(std::move(socket), name, HostRules{readOnly, bitRateCode_}));
    if (!settings_.quiet)
        tell("host %s connected%s (%zu hosts)", name.c_str(), readOnly ? ", read-only" : "", hostCount());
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
    const std::string answers = host.session.receive(
        std::string_view(bytes, static_cast<std::size_t>(count)),
        [this, &host](const Frame &frame) { return toDevice(frame, host); });
    queue(host, answers);
    flush(host);
}

// Writes a host's frame; taken, it goes to every other open host as well.
bool Server::toDevice(const Frame &frame, const Host &sender)
{
    const auto record = vesk32::messageFromFrame(frame);
    if (!record || writeLoss_)
        return false;
    const int32_t code = WriteMsg(settings_.slot, &*record);
    if (code == VESK32_ERR_CONNECTION_LOST || code == VESK32_ERR_NOT_OPEN)
        writeLoss_ = code;
    if (code != VESK32_OK)
        return false;
    const std::string encoded = vesk32::slcan::encodeFrame(frame);
    for (const auto &host : hosts_) {
        if (host.get() != &sender && host->session.open()) {
            queue(*host, encoded);
            flush(*host);
        }
    }
    return true;
}

// Holds bytes for the host; one that has too much waiting is dropped,
// so that it holds up neither the device nor the others.
void Server::queue(Host &host, std::string_view bytes)
{
    if (host.gone || bytes.empty())
        return;
    host.backlog += bytes;
    const std::size_t behind = host.backlog.size() - host.sent;
    if (behind <= kMaxBacklogBytes)
        return;
    const auto frames = std::count(host.backlog.begin() + static_cast<std::ptrdiff_t>(host.sent), host.backlog.end(), '\r');
    tell("host %s dropped: %zu bytes (%td lines) behind, past the bound of %zu", host.name.c_str(), behind, frames,
         kMaxBacklogBytes);
    drop(host);
}

// Ends the host's connection at once, from either thread; the descriptor
// itself is closed by the main thread alone, once the host is removed, so
// that it is never closed under a poll() that watches it.
void Server::drop(Host &host)
{
    host.gone = true;
    host.backlog = {};
    host.sent = 0;
    shutdown(host.fd.get(), SHUT_RDWR);
}

// Sends what the host will take now; the rest waits for poll().
void Server::flush(Host &host)
{
    while (!host.gone && host.sent < host.backlog.size()) {
        const ssize_t count = send(host.fd.get(), host.backlog.data() + host.sent, host.backlog.size() - host.sent,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                leave(host, "left (connection reset)");
            break;
        }
        host.sent += static_cast<std::size_t>(count);
    }
    if (host.sent == host.backlog.size()) {
        host.backlog.clear();
        host.sent = 0;
    } else if (host.sent > kMaxBacklogBytes / 2) {
        host.backlog.erase(0, host.sent);
        host.sent = 0;
    }
}

void Server::leave(Host &host, const char *why)
{
    if (host.gone)
        return;
    drop(host);
    if (!settings_.quiet)
        tell("host %s %s (%zu hosts)", host.name.c_str(), why, hostCount());
}

void Server::removeGoneHosts()
{
    std::erase_if(hosts_, [](const auto &host) { return host->gone; });
}

void Server::closeHosts()
{
    hosts_.clear();
}

std::size_t Server::hostCount() const
{
    return static_cast<std::size_t>(
        std::count_if(hosts_.begin(), hosts_.end(), [](const auto &host) { return !host->gone; }));
}

// The main loop: one poll() over the stop signals, the device reader's
// counter, the listener and every host; the exit code.
int Server::serveHosts()
{
    enum { kSignals, kWakeup, kListener, kFirstHost };
    std::vector<pollfd> watched;
    for (;;) {
        watched.assign({{signals_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}});
        {
            // The reader may drop a host meanwhile (which wakes the poll)
            // but never adds, removes or closes one.
            const std::lock_guard hosts(hostsMutex_);
            for (const auto &host : hosts_) {
                const short events = host->sent < host->backlog.size() ? POLLIN | POLLOUT : POLLIN;
                watched.push_back({host->gone ? -1 : host->fd.get(), events, 0});
            }
        }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            tell("poll failed: %s", std::strerror(errno));
            return kExitDevice;
        }
        if (watched[kSignals].revents != 0) {
            signalfd_siginfo info{};
            [[maybe_unused]] const auto taken = read(signals_.get(), &info, sizeof info);
            if (!settings_.quiet)
                tell("stopping on %s; hosts and %s closed", strsignal(static_cast<int>(info.ssi_signo)),
                     settings_.deviceText.c_str());
            return kExitOk;
        }
        const std::lock_guard hosts(hostsMutex_);
        if (watched[kWakeup].revents != 0) {
            if (const auto exitCode = takeDeviceNews())
                return *exitCode;
        }
        const std::size_t watchedHosts = watched.size() - kFirstHost;
        for (std::size_t i = 0; i < watchedHosts; ++i) {
            Host &host = *hosts_[i];
            if (host.gone)
                continue;
            const short events = watched[kFirstHost + i].revents;
            if (events & POLLOUT)
                flush(host);
            if (events & (POLLIN | POLLHUP | POLLERR))
                readHost(host);
        }
        if (watched[kListener].revents != 0)
            acceptHosts();
        removeGoneHosts();
        if (writeLoss_) {
            closeHosts();
            tell("%s: the device failed or went away: WriteMsg answered %s; hosts closed",
                 settings_.deviceText.c_str(), describeCode(*writeLoss_).c_str());
            return kExitDevice;
        }
    }
}

// Everything serve is told on its command line, judged before anything is
// opened; the refusal otherwise.
std::optional<std::string> readSettings(const Options &options, ServeSettings &settings)
{
    if (options.operands.size() != 1)
        return "serve needs one DEVICE";
    const auto device = parseDevice(options.operands[0]);
    if (!device.value)
        return device.error;
    settings.device = *device.value;
    settings.deviceText = options.operands[0];
    settings.slot = options.slot;
    settings.quiet = options.quiet;
    settings.maxHosts = options.maxHosts.value_or(kDefaultMaxHosts);
    const auto listen = parseListenAddress(options.listen.value_or("127.0.0.1:" + std::to_string(kDefaultPort)));
    if (!listen.value)
        return listen.error;
    settings.listen = *listen.value;
    const auto addNetworks = [](const std::vector<std::string> &texts, std::vector<Network> &networks) -> Refusal {
        for (const std::string &text : texts) {
            const auto network = parseNetwork(text);
            if (!network.value)
                return network.error;
            networks.push_back(*network.value);
        }
        return {};
    };
    if (Refusal error = addNetworks(options.allow, settings.access.allowed))
        return error;
    if (Refusal error = addNetworks(options.readOnly, settings.access.readOnly))
        return error;
    return checkListen(settings.listen, settings.access);
}

} // namespace

int runServe(const Options &options, const ServeHooks &hooks)
{
    ServeSettings settings;
    if (const auto refusal = readSettings(options, settings))
        return hooks.usageError(*refusal);

    // Blocked before the library starts threads of its own, so that only
    // the main loop takes the stop signals, through its descriptor.
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    UniqueFd signalDescriptor(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
    UniqueFd wakeup(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!signalDescriptor || !wakeup) {
        tell("cannot set up: %s", std::strerror(errno));
        return kExitDevice;
    }
    UniqueFd listener;
    const std::string wanted = endpointText(settings.listen.address, settings.listen.port);
    if (const auto error = openListener(settings.listen, listener)) {
        tell("cannot listen on %s: %s", wanted.c_str(), error->c_str());
        return kExitDevice;
    }
    if (!hooks.openDevice(settings.device, settings.deviceText, settings.slot))
        return kExitDevice;
    if (!settings.quiet)
        tell("serving %s on %s", settings.deviceText.c_str(),
             endpointText(settings.listen.address, settings.listen.port).c_str());
    Server server(std::move(settings), std::move(listener), std::move(signalDescriptor), std::move(wakeup));
    return server.run();
}

} // namespace vesk32cli
