// FindSocket against a slow name server and a slow gateway together: the
// whole Find, look-up included, must end within its three seconds. Each case
// runs again in a child with network and mount namespaces of its own, where
// the name server is a thread of the child on 127.0.0.1:53 and no query can
// leave the machine.
#include "loopback.h"
#include "private_network.h"
#include "slcan_peer.h"
#include "vesk32.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <memory>
#include <optional>
#include <ostream>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kHostName[] = "slow-gateway.test"; // answered by our own server in the namespace
// The promise is about three seconds in all; the rest is scheduling slack.
constexpr auto kBound = 3500ms;

struct SlowCase {
    const char *label;
    std::optional<std::chrono::milliseconds> nameDelay; // none: the name server never answers
    std::chrono::milliseconds answerDelay;              // gateway's delay before each "\r"
    int32_t expected;
};

void PrintTo(const SlowCase &slow, std::ostream *out)
{
    *out << slow.label;
}


// A name server that answers every query for an address after a delay: A
// with 127.0.0.1, anything else with no records. Without a delay it reads
// the queries and never answers.
class SlowNameServer {
public:
    explicit SlowNameServer(std::optional<std::chrono::milliseconds> delay)
        : delay_(delay), fd_(boundLoopbackSocket(SOCK_DGRAM, 53))
    {
        if (fd_ >= 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~SlowNameServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool listening() const { return fd_ >= 0; }
    int queries() const { return queries_; }

private:
    struct Reply {
        Clock::time_point due;
        sockaddr_in to;
        std::string bytes;
    };

    // Header, the question copied and at most one answer that points back
    // at the question's name.
    static std::optional<std::string> replyTo(const unsigned char *query, size_t size)
    {
        size_t end = 12;
        while (end < size && query[end] != 0)
            end += query[end] + 1;
        end += 1 + 4; // the name's zero byte, type and class
        if (size < 12 || end > size)
            return std::nullopt;
        const bool addressQuery = query[end - 4] == 0 && query[end - 3] == 1;
        std::string reply(reinterpret_cast<const char *>(query), end);
        reply[2] = static_cast<char>(0x80 | (query[2] & 0x01)); // answer, recursion desired copied
        reply[3] = static_cast<char>(0x80);                     // recursion available, no error
        const char counts[] = {0, 1, 0, static_cast<char>(addressQuery ? 1 : 0), 0, 0, 0, 0};
        reply.replace(4, 8, counts, 8);
        if (addressQuery) {
            const unsigned char answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            reply.append(reinterpret_cast<const char *>(answer), sizeof answer);
        }
        return reply;
    }

    void serve()
    {
        std::vector<Reply> pending;
        while (!stop_) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 10) > 0) {
                unsigned char query[512];
                sockaddr_in from{};
                socklen_t size = sizeof from;
                const ssize_t got = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&from), &size);
                if (got > 0) {
                    ++queries_;
                    if (const auto reply = replyTo(query, static_cast<size_t>(got)); reply && delay_)
                        pending.push_back({Clock::now() + *delay_, from, *reply});
                }
            }
            for (auto reply = pending.begin(); reply != pending.end();) {
                if (Clock::now() < reply->due) {
                    ++reply;
                    continue;
                }
                sendto(fd_, reply->bytes.data(), reply->bytes.size(), 0,
                       reinterpret_cast<const sockaddr *>(&reply->to), sizeof reply->to);
                reply = pending.erase(reply);
            }
        }
    }

    std::optional<std::chrono::milliseconds> delay_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// A second address on lo, labelled as an alias so that 127.0.0.1 stays.
std::string addToLoopback()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq alias{};
    std::memcpy(alias.ifr_name, "lo:1", 5);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &address.sin_addr);
    std::memcpy(&alias.ifr_addr, &address, sizeof address);
    const bool added = fd >= 0 && ioctl(fd, SIOCSIFADDR, &alias) == 0;
    const int error = errno;
    if (fd >= 0)
        close(fd);
    return added ? std::string() : std::string("adding 192.0.2.1 to lo: ") + std::strerror(error);
}

std::string writeTemporary(const char *text)
{
    char path[] = "/tmp/vesk32-lookup-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    const bool written = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    close(fd);
    return written ? path : std::string();
}

// Inside the fresh namespaces: a name server on loopback that the resolver
// is told to ask, a hosts file that does not know the name, and one
// address besides 127.0.0.1, as the resolver asks nobody for addresses of a
// family the machine has no address of (it counts any IPv4 address but
// 127.0.0.1, even one on lo). 192.0.2.1 sits on lo of this namespace only:
// what is sent to it stays on loopback.
std::string furnishNamespace(std::vector<std::string> &temporaries)
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making mounts private: ") + std::strerror(errno);
    const std::pair<const char *, const char *> files[] = {
        {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n"},
        {"/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"},
        {"/etc/nsswitch.conf", "hosts: files dns\n"},
    };
    for (const auto &[target, text] : files) {
        const std::string source = writeTemporary(text);
        if (source.empty())
            return "writing a file for " + std::string(target);
        temporaries.push_back(source);
        if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
            return "mounting over " + std::string(target) + ": " + std::strerror(errno);
    }
    return addToLoopback();
}

class SlowLookup : public testing::TestWithParam<SlowCase> {
protected:
    void runInsideTheNamespaces()
    {
        std::vector<std::string> temporaries;
        const std::string failure = furnishNamespace(temporaries);
        for (const std::string &path : temporaries)
            unlink(path.c_str()); // the mounts keep them while they are needed
        if (!failure.empty())
            abandonPrivateNetwork("the private namespaces could not be furnished: " + failure);
        const SlowCase &slow = GetParam();
        SlowNameServer names(slow.nameDelay);
        // A gateway that takes its time over every answer.
        fake::Peer gateway(fake::Peer::Kind::Tcp, {.answerDelay = slow.answerDelay});
        ASSERT_TRUE(names.listening());
        ASSERT_TRUE(gateway.ready());

        const auto start = Clock::now();
        const int32_t result = FindSocket(0, kHostName, gateway.port());
        const auto took = Clock::now() - start;
        Close(0);

        EXPECT_LT(took, kBound) << std::chrono::duration<double>(took).count() << " s";
        EXPECT_EQ(result, slow.expected);
        EXPECT_GE(names.queries(), 1) << "the resolver never asked the name server";
        if (slow.nameDelay)
            EXPECT_EQ(gateway.received().substr(0, 2), "C\r") << "the look-up did not lead to the gateway";
        else
            EXPECT_EQ(gateway.received(), "");
    }
};

// Look-up, connection and both answers share one deadline: time spent on
// the name is not given back to the set-up commands.
TEST_P(SlowLookup, FindEndsWithinItsBound)
{
    if (std::getenv(kInPrivateNetwork))
        return runInsideTheNamespaces();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a private network with a name server on port 53";
    std::string why;
    const std::optional<int> status = rerunInPrivateNetwork(why, CLONE_NEWNS);
    if (!status)
        GTEST_SKIP() << "no private network and mount namespaces (" << why << ")";
    EXPECT_EQ(*status, 0) << "the run in the private namespaces failed; its output is above";
}

// The delays are chosen against the three seconds: 2 s + 0.9 s + 0.9 s is
// over them, so the second answer comes too late; 1 s + 0.5 s + 0.5 s fits.
INSTANTIATE_TEST_SUITE_P(Delays, SlowLookup, testing::Values(
    SlowCase{"NameInTwoSecondsAndAnswersInNineTenthsRunOutOfTime", 2000ms, 900ms, VESK32_ERR_NOT_FOUND},
    SlowCase{"NameInOneSecondAndAnswersInHalfASecondFitInTime", 1000ms, 500ms, VESK32_OK},
    SlowCase{"NameServerThatNeverAnswers", std::nullopt, 0ms, VESK32_ERR_NOT_FOUND}),
    [](const testing::TestParamInfo<SlowCase> &info) { return info.param.label; });

// A name found in a parent is found in the child it forks right after,
// as in the parent: the child has none of the parent's threads, and a
// lookup must not wait for one of them. Also in a child that starts
// threads of its own and looks names up on them at once.
struct ForkCase {
    const char *label;
    int childThreads; // 0: the child's one thread looks the name up
};

void PrintTo(const ForkCase &value, std::ostream *out)
{
    *out << value.label;
}

class LookupAfterFork : public testing::TestWithParam<ForkCase> {
protected:
    // The child's exit status: 0 when every Find by name gave OK in time.
    static int childFinds(const std::vector<uint16_t> &ports, int threads)
    {
        std::atomic<int> failures{0};
        auto findOnSlot = [&](int32_t slot, uint16_t port) {
            const auto start = Clock::now();
            if (FindSocket(slot, "localhost", port) != VESK32_OK || Clock::now() - start > kBound)
                ++failures;
            Close(slot);
        };
        if (threads == 0) {
            findOnSlot(0, ports[0]);
        } else {
            std::vector<std::thread> running;
            for (int n = 0; n < threads; ++n)
                running.emplace_back(findOnSlot, n, ports[static_cast<std::size_t>(n)]);
            for (std::thread &thread : running)
                thread.join();
        }
        return failures;
    }

    void runInsideTheNamespace()
    {
        std::vector<std::unique_ptr<fake::Peer>> gateways;
        std::vector<uint16_t> ports;
        for (int n = 0; n < std::max(1, GetParam().childThreads); ++n) {
            gateways.push_back(std::make_unique<fake::Peer>(fake::Peer::Kind::Tcp));
            ASSERT_TRUE(gateways.back()->ready());
            ports.push_back(gateways.back()->port());
        }
        ASSERT_EQ(FindSocket(0, "localhost", ports[0]), VESK32_OK);
        Close(0);
        const pid_t child = fork();
        if (child == 0)
            _exit(childFinds(ports, GetParam().childThreads));
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "Finds by name that failed or took too long in the child";
    }
};

TEST_P(LookupAfterFork, FindsTheNameAsTheParentDid)
{
#if defined(__SANITIZE_ADDRESS__)
    // The plain build runs it; this toolchain's AddressSanitizer takes no
    // lock around fork(), unlike the C library's allocator.
    GTEST_SKIP() << "a child forked while another thread allocates waits forever on AddressSanitizer's "
                    "allocator lock";
#endif
    if (std::getenv(kInPrivateNetwork))
        return runInsideTheNamespace();
    std::string why;
    const std::optional<int> status = rerunInPrivateNetwork(why);
    if (!status)
        GTEST_SKIP() << "no private network namespace (" << why << ")";
    EXPECT_EQ(*status, 0) << "the run in the private namespace failed; its output is above";
}

INSTANTIATE_TEST_SUITE_P(Children, LookupAfterFork, testing::Values(
    ForkCase{"ForkedRightAfterTheParentsLookup", 0},
    ForkCase{"ThatLooksUpOnThreadsOfItsOwn", 3}),
    [](const testing::TestParamInfo<ForkCase> &info) { return info.param.childThreads == 0 ? "RightAfterTheParentsLookup" : "WithThreadsOfItsOwn"; });

} // namespace
