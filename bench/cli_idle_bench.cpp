// The processor time `vesk32 dump` takes while the bus is idle, against a
// floor measured in the same run:
//  - dump: vesk32 dump on a quiet vesk32-sim bus over TCP, for SECONDS;
//  - floor: a child that does nothing but sleep 20 ms at a time, the least
//    any program costs that looks at an idle bus as often as dump does.
// The figure is the processor time a child takes over SECONDS of idle, once
// it has settled (start-up and connecting left out), in percent of one
// core, from the kernel's count of its time on a processor
// (/proc/PID/schedstat, in nanoseconds). The whole run's user and system
// time from wait4(), start-up included, stand beside it. Prints one JSON
// object for bench/report.py.
//
// Usage: cli_idle_bench [SECONDS]   (default 5)
#include "child_program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for dump to connect and reach its idle back-off.
constexpr std::chrono::seconds kSettle{1};

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "cli_idle_bench: %s\n", what.c_str());
    std::exit(1);
}

pid_t spawn(const std::vector<std::string> &arguments, int outputFd)
{
    const pid_t pid = startChild(arguments, {{outputFd, STDOUT_FILENO}});
    if (pid < 0)
        fail("cannot start " + arguments[0] + ": " + std::strerror(errno));
    return pid;
}

// Starts vesk32-sim on a free port and returns its pid and port.
std::pair<pid_t, int> startSimulator()
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        fail("pipe");
    const pid_t pid = spawn({VESK32_SIM, "--port", "0"}, out[1]);
    close(out[1]);
    std::string text;
    char chunk[256];
    pollfd entry{out[0], POLLIN, 0};
    while (text.find('\n') == std::string::npos && poll(&entry, 1, 5000) > 0) {
        const ssize_t got = read(out[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    close(out[0]);
    const std::size_t at = text.find(" port ");
    if (at == std::string::npos)
        fail("vesk32-sim did not tell its port");
    return {pid, std::atoi(text.c_str() + at + 6)};
}

// Time the process has spent on a processor so far.
std::chrono::nanoseconds onProcessor(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
    std::FILE *file = std::fopen(path.c_str(), "r");
    unsigned long long nanoseconds = 0;
    const bool read = file && std::fscanf(file, "%llu", &nanoseconds) == 1;
    if (file)
        std::fclose(file);
    if (!read)
        fail("cannot read " + path);
    return std::chrono::nanoseconds(nanoseconds);
}

struct Usage {
    double idlePercent = 0;  // over the idle window, after settling
    double wholePercent = 0; // from wait4(), start-up included
};

// Lets the child settle, measures it over the idle window, then stops it
// with SIGINT and collects it.
Usage measure(pid_t pid, Clock::time_point started, std::chrono::duration<double> idleWindow)
{
    std::this_thread::sleep_for(kSettle);
    const auto before = onProcessor(pid);
    const auto windowStart = Clock::now();
    std::this_thread::sleep_for(idleWindow);
    const auto busy = onProcessor(pid) - before;
    const auto window = Clock::now() - windowStart;
    kill(pid, SIGINT);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const auto seconds = [](const timeval &time) { return time.tv_sec + time.tv_usec / 1e6; };
    const double whole = std::chrono::duration<double>(Clock::now() - started).count();
    return {100.0 * std::chrono::duration<double>(busy) / std::chrono::duration<double>(window),
            100.0 * (seconds(usage.ru_utime) + seconds(usage.ru_stime)) / whole};
}

// What the floor child runs: sleep 20 ms at a time until stopped.
[[noreturn]] void sleepLikeAnIdlePoller()
{
    std::signal(SIGINT, SIG_DFL);
    for (;;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    if (seconds <= 0)
        fail("the time must be above 0 seconds");
    const std::chrono::duration<double> runFor(seconds);

    const auto [simulator, port] = startSimulator();
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto started = Clock::now();
    const pid_t dump = spawn({VESK32_CLI, "dump", "socket:127.0.0.1:" + std::to_string(port)}, devNull);
    const Usage dumpUsage = measure(dump, started, runFor);
    kill(simulator, SIGTERM);
    waitForChild(simulator);

    started = Clock::now();
    const pid_t floor = fork();
    if (floor == 0)
        sleepLikeAnIdlePoller();
    const Usage floorUsage = measure(floor, started, runFor);

    std::fprintf(stderr,
                 "vesk32 dump, idle bus: %.3f %% of a core over %.1f s (whole run with start-up: %.3f %%); "
                 "floor, 20 ms sleeps: %.3f %%\n",
                 dumpUsage.idlePercent, seconds, dumpUsage.wholePercent, floorUsage.idlePercent);
    std::printf("{\"seconds\": %.3f, \"dump_idle_percent\": %.4f, \"dump_whole_run_percent\": %.4f, "
                "\"floor_idle_percent\": %.4f}\n",
                seconds, dumpUsage.idlePercent, dumpUsage.wholePercent, floorUsage.idlePercent);
    return 0;
}
