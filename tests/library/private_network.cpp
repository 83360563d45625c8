// The re-run in a private network namespace, shared by the tests that
// need one.
#include "private_network.h"

#include "child_report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs the current gtest test a second time in a forked child with its own network namespace, and
// turns the child's end into a result. The child unshares, raises lo, then replaces itself with
// the same executable, filtered to that one test. Two channels lead back: a ChildReport for a step
// that failed before the copy started, and a pipe, its number passed in the environment, for a
// copy that gives up later. The parent reads both before it reaps the child.
extern char **environ;

namespace {

// Names the descriptor on which the copy tells why it abandoned its namespace.
constexpr char kSetupReportFd[] = "VESK32_TEST_SETUP_REPORT_FD";
// Counts as abandonment only together with text on the pipe; a bare 77 is passed on as the copy's
// ordinary exit status.
constexpr int kAbandoned = 77;

} // namespace

void abandonPrivateNetwork(const std::string &why)
{
    if (const char *fd = std::getenv(kSetupReportFd))
        (void)!write(std::atoi(fd), why.data(), why.size());
    std::_Exit(kAbandoned);
}

bool bringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // Three bytes: the two letters and the terminating null.
    std::memcpy(request.ifr_name, "lo", 3);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0)
        close(fd);
    return up;
}

std::optional<int> rerunInPrivateNetwork(std::string &why, int furtherNamespaces)
{
    const testing::TestInfo &test = *testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name();
    // The copy's report: its write end is left open across execve.
    int setupReport[2];
    if (pipe(setupReport) != 0)
        return std::nullopt;
    fcntl(setupReport[0], F_SETFD, FD_CLOEXEC);
    std::string marker = std::string(kInPrivateNetwork) + "=1";
    std::string reportFd = std::string(kSetupReportFd) + "=" + std::to_string(setupReport[1]);
    // These go ahead of the inherited variables because getenv returns the first match, so an
    // older descriptor number further down is not picked up. The pointers borrow from marker and
    // reportFd, which must stay alive until execve.
    std::vector<char *> environment{marker.data(), reportFd.data()};
    for (char **variable = environ; *variable; ++variable)
        environment.push_back(*variable);
    environment.push_back(nullptr);
    char program[] = "/proc/self/exe";
    char *const arguments[] = {program, filter.data(), nullptr};

    ChildReport report;
    if (!report.ready())
        return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        // Only system calls from here: the parent may have other threads.
        const char *const step = unshare(CLONE_NEWNET | furtherNamespaces) != 0 ? "unshare"
                               : !bringLoopbackUp()                           ? "bringing loopback up"
                                                                              : nullptr;
        if (!step)
            execve(program, arguments, environment.data());
        report.tell(step);
        _exit(127);
    }
    // While the parent held a write end itself, the loop below would never meet end of file.
    close(setupReport[1]);
    const std::string failure = report.read();
    std::string abandoned;
    char chunk[256];
    for (ssize_t got; (got = read(setupReport[0], chunk, sizeof chunk)) > 0;)
        abandoned.append(chunk, static_cast<std::size_t>(got));
    close(setupReport[0]);
    int status = -1;
    waitpid(child, &status, 0);
    if (!failure.empty()) {
        why = failure;
        return std::nullopt;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kAbandoned && !abandoned.empty()) {
        why = abandoned;
        return std::nullopt;
    }
    // A copy killed by signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
