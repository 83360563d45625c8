// vesk32 dump on a vesk32-sim bus (TCP, no simulated modules), idle and as
// frames come, each against a floor measured in the same run.
//
// Idle: the processor time and the wake-ups of `vesk32 dump`:
//  - dump: vesk32 dump on a quiet vesk32-sim bus over TCP, for SECONDS;
//  - floor: a child that does nothing but sleep 20 ms at a time, as a dump
//    that polled an idle bus would.
// The figures are the processor time a child takes over SECONDS of idle,
// once it has settled (start-up and connecting left out), in percent of
// one core, and the times its threads were woken to run meanwhile, from
// the kernel's counts (/proc/PID/task/*/schedstat: time on a processor in
// nanoseconds, and runs). A dump that waits in the library wakes up for
// nothing: its one wait lasts a minute. The whole run's user and system
// time from wait4(), start-up included, stand beside it.
//
// Latency: how soon `vesk32 dump -L` prints a frame. The bench sends frames
// from a connection of its own at known moments, with gaps, so that dump
// is asleep in its wait when each arrives:
//  - arrival to line: from the frame's receive time, which dump prints (the
//    moment the library took its bytes from the connection), to the moment
//    the bench reads the line from dump's output (CLOCK_REALTIME both);
//  - sent to line: from the moment the bench sent the frame to that read;
//  - floor: sent to read for a plain TCP connection on the same bus, which
//    reads the simulator's line itself: the simulator's share of the way.
// Medians over FRAMES frames.
//
// Prints one JSON object for bench/report.py.
//
// Usage: cli_idle_bench [SECONDS [FRAMES]]   (default 10 and 200)
#include "child_program.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for dump to connect and begin its wait.
constexpr std::chrono::seconds kSettle{1};
// Between frames: long enough for dump to be asleep in its wait again.
constexpr std::chrono::milliseconds kGap{5};
constexpr int kLineWait = 5000; // ms; a hang guard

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
    const pid_t pid = spawn({VESK32_SIM, "--port", "0", "--no-modules"}, out[1]);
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

// Time the process's threads have spent on a processor so far, and the
// times they were put on one.
struct Scheduled {
    std::chrono::nanoseconds onProcessor{0};
    unsigned long long runs = 0;
};

Scheduled scheduled(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(folder.c_str());
    if (!tasks)
        fail("cannot read " + folder);
    Scheduled total;
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        const std::string path = folder + "/" + task->d_name + "/schedstat";
        std::FILE *file = std::fopen(path.c_str(), "r");
        unsigned long long nanoseconds = 0, waited = 0, runs = 0;
        if (file && std::fscanf(file, "%llu %llu %llu", &nanoseconds, &waited, &runs) == 3) {
            total.onProcessor += std::chrono::nanoseconds(nanoseconds);
            total.runs += runs;
        }
        if (file)
            std::fclose(file);
    }
    closedir(tasks);
    return total;
}

struct Usage {
    double idlePercent = 0;  // over the idle window, after settling
    double wholePercent = 0; // from wait4(), start-up included
    unsigned long long wakeUps = 0; // over the idle window
};

// Lets the child settle, measures it over the idle window, then stops it
// with SIGINT and collects it.
Usage measure(pid_t pid, Clock::time_point started, std::chrono::duration<double> idleWindow)
{
    std::this_thread::sleep_for(kSettle);
    const Scheduled before = scheduled(pid);
    const auto windowStart = Clock::now();
    std::this_thread::sleep_for(idleWindow);
    const Scheduled after = scheduled(pid);
    const auto busy = after.onProcessor - before.onProcessor;
    const auto window = Clock::now() - windowStart;
    kill(pid, SIGINT);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const auto seconds = [](const timeval &time) { return time.tv_sec + time.tv_usec / 1e6; };
    const double whole = std::chrono::duration<double>(Clock::now() - started).count();
    return {100.0 * std::chrono::duration<double>(busy) / std::chrono::duration<double>(window),
            100.0 * (seconds(usage.ru_utime) + seconds(usage.ru_stime)) / whole, after.runs - before.runs};
}

// What the floor child runs: sleep 20 ms at a time until stopped.
[[noreturn]] void sleepLikeAnIdlePoller()
{
    std::signal(SIGINT, SIG_DFL);
    for (;;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

uint64_t realtimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// Reads from fd until a line with something on it is there; the line.
std::string readLine(int fd, std::string &buffer)
{
    for (;;) {
        if (const std::size_t end = buffer.find_first_of("\r\n"); end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (!line.empty())
                return line;
            continue;
        }
        pollfd entry{fd, POLLIN, 0};
        char chunk[4096];
        const ssize_t got = poll(&entry, 1, kLineWait) > 0 ? read(fd, chunk, sizeof chunk) : -1;
        if (got <= 0)
            fail("no line came");
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

// An slcan host on the simulated bus with its channel open.
int connectHost(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fail("cannot connect to vesk32-sim");
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (write(fd, "C\rO\r", 4) != 4)
        fail("cannot open the channel");
    // The two answers, CR (or BEL) each.
    for (int answers = 0; answers < 2;) {
        pollfd entry{fd, POLLIN, 0};
        char byte = 0;
        if (poll(&entry, 1, kLineWait) <= 0 || read(fd, &byte, 1) != 1)
            fail("vesk32-sim did not answer");
        answers += byte == '\r' || byte == '\a';
    }
    return fd;
}

uint64_t median(std::vector<uint64_t> values)
{
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// "(1700000000.123456) vesk0 123#..." -> the time in nanoseconds.
uint64_t lineTime(const std::string &line)
{
    unsigned long long seconds = 0, micro = 0;
    if (std::sscanf(line.c_str(), "(%llu.%6llu)", &seconds, &micro) != 2)
        fail("not a log line: " + line);
    return seconds * 1'000'000'000u + micro * 1000u;
}

struct Latency {
    uint64_t arrivalToLine = 0;
    uint64_t sentToLine = 0;
    uint64_t floorSentToRead = 0;
};

Latency measureLatency(int port, int frames)
{
    const int sender = connectHost(port);
    const int floorReader = connectHost(port);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        fail("pipe");
    const pid_t dump = spawn({VESK32_CLI, "dump", "-L", "socket:127.0.0.1:" + std::to_string(port)}, out[1]);
    close(out[1]);
    std::this_thread::sleep_for(kSettle);
    std::vector<uint64_t> arrivalToLine, sentToLine, floorSentToRead;
    std::string dumpBuffer, floorBuffer;
    for (int number = 0; number < frames; ++number) {
        std::this_thread::sleep_for(kGap);
        char frame[32];
        const int length = std::snprintf(frame, sizeof frame, "t%03X2%04X\r", 0x100 + number % 0x600, number & 0xFFFF);
        const uint64_t sent = realtimeNs();
        if (write(sender, frame, static_cast<std::size_t>(length)) != length)
            fail("cannot send");
        readLine(floorReader, floorBuffer);
        floorSentToRead.push_back(realtimeNs() - sent);
        const std::string line = readLine(out[0], dumpBuffer);
        const uint64_t lineRead = realtimeNs();
        sentToLine.push_back(lineRead - sent);
        arrivalToLine.push_back(lineRead - lineTime(line));
    }
    kill(dump, SIGINT);
    waitForChild(dump);
    close(out[0]);
    close(sender);
    close(floorReader);
    return {median(arrivalToLine), median(sentToLine), median(floorSentToRead)};
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 200;
    if (seconds <= 0 || frames <= 0)
        fail("the time and the count of frames must be above 0");
    std::signal(SIGPIPE, SIG_IGN);
    const std::chrono::duration<double> runFor(seconds);

    const auto [simulator, port] = startSimulator();
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto started = Clock::now();
    const pid_t dump = spawn({VESK32_CLI, "dump", "-L", "socket:127.0.0.1:" + std::to_string(port)}, devNull);
    const Usage dumpUsage = measure(dump, started, runFor);
    const Latency latency = measureLatency(port, frames);
    kill(simulator, SIGTERM);
    waitForChild(simulator);

    started = Clock::now();
    const pid_t floor = fork();
    if (floor == 0)
        sleepLikeAnIdlePoller();
    const Usage floorUsage = measure(floor, started, runFor);

    std::fprintf(stderr,
                 "vesk32 dump, idle bus: %.3f %% of a core and %llu wake-ups over %.1f s (whole run with start-up: "
                 "%.3f %%); floor, 20 ms sleeps: %.3f %% and %llu wake-ups\n",
                 dumpUsage.idlePercent, dumpUsage.wakeUps, seconds, dumpUsage.wholePercent, floorUsage.idlePercent,
                 floorUsage.wakeUps);
    std::fprintf(stderr,
                 "vesk32 dump -L over %d frames: arrival to line %.1f us, sent to line %.1f us (medians); "
                 "floor, sent to a raw reader: %.1f us\n",
                 frames, latency.arrivalToLine / 1e3, latency.sentToLine / 1e3, latency.floorSentToRead / 1e3);
    std::printf("{\"seconds\": %.3f, \"dump_idle_percent\": %.4f, \"dump_whole_run_percent\": %.4f, "
                "\"floor_idle_percent\": %.4f, \"dump_wake_ups\": %llu, \"floor_wake_ups\": %llu, "
                "\"frames\": %d, \"arrival_to_line_ns\": %llu, \"send_to_line_ns\": %llu, "
                "\"floor_send_to_read_ns\": %llu}\n",
                seconds, dumpUsage.idlePercent, dumpUsage.wholePercent, floorUsage.idlePercent, dumpUsage.wakeUps,
                floorUsage.wakeUps, frames, static_cast<unsigned long long>(latency.arrivalToLine),
                static_cast<unsigned long long>(latency.sentToLine),
                static_cast<unsigned long long>(latency.floorSentToRead));
    return 0;
}
