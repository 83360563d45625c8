// Measures how long programs take from exec to their first window shown,
// and their peak memory up to then. Each program runs with the startup
// probe plugin (startup_probe.cpp), which reports the moment its first
// window is exposed and painted and ends it there; the time is taken from
// just before the spawn, the peak resident size from wait4(). The programs
// are run in turn, so that drift on a shared machine hits each alike.
//
//   startup_bench RUNS PLUGIN_DIR NAME=PROGRAM [NAME=PROGRAM ...]
// prints one JSON object: for each name, the times in ms and peak sizes in KiB.
#include "child_program.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kProbeFd = 3;
constexpr int kShowTimeoutMs = 30000;

struct Program {
    std::string name;
    std::string path;
    std::vector<double> milliseconds;
    std::vector<long> peakKiB;
};

struct Sample {
    double milliseconds;
    long peakKiB;
};

long long monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::vector<std::string> probeEnvironment(const std::string &pluginDir)
{
    std::vector<std::string> variables;
    for (char **variable = environ; *variable; ++variable) {
        const std::string text = *variable;
        if (text.rfind("QT_QPA_GENERIC_PLUGINS=", 0) != 0 && text.rfind("QT_PLUGIN_PATH=", 0) != 0)
            variables.push_back(text);
    }
    variables.push_back("QT_QPA_GENERIC_PLUGINS=startupprobe");
    variables.push_back("QT_PLUGIN_PATH=" + pluginDir);
    variables.push_back("STARTUP_PROBE_FD=" + std::to_string(kProbeFd));
    return variables;
}

// The time the probe wrote, or -1 where none came before the timeout.
long long readShownTime(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, kShowTimeoutMs) <= 0)
        return -1;
    char text[64] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    return got > 0 ? std::atoll(text) : -1;
}

bool runOnce(const Program &program, const std::vector<std::string> &environment, Sample &sample)
{
    int probe[2];
    if (pipe2(probe, O_CLOEXEC) != 0)
        return false;
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const long long started = monotonicNs();
    const pid_t pid = startChild({program.path}, {{probe[1], kProbeFd}, {devNull, STDOUT_FILENO}}, &environment);
    const int error = errno;
    close(probe[1]);
    close(devNull);
    if (pid < 0) {
        close(probe[0]);
        std::fprintf(stderr, "startup_bench: cannot start %s: %s\n", program.path.c_str(), std::strerror(error));
        return false;
    }
    const long long shown = readShownTime(probe[0]);
    close(probe[0]);
    if (shown < 0)
        kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (shown < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "startup_bench: %s showed no window (status %d)\n", program.name.c_str(), status);
        return false;
    }
    sample = {static_cast<double>(shown - started) / 1e6, usage.ru_maxrss};
    return true;
}

void printJson(const std::vector<Program> &programs)
{
    std::printf("{");
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const Program &program = programs[p];
        std::printf("%s\"%s\": {\"milliseconds\": [", p ? ", " : "", program.name.c_str());
        for (std::size_t i = 0; i < program.milliseconds.size(); ++i)
            std::printf("%s%.3f", i ? ", " : "", program.milliseconds[i]);
        std::printf("], \"peak_kib\": [");
        for (std::size_t i = 0; i < program.peakKiB.size(); ++i)
            std::printf("%s%ld", i ? ", " : "", program.peakKiB[i]);
        std::printf("]}");
    }
    std::printf("}\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: startup_bench RUNS PLUGIN_DIR NAME=PROGRAM [NAME=PROGRAM ...]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const std::vector<std::string> environment = probeEnvironment(argv[2]);
    std::vector<Program> programs;
    for (int i = 3; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos || runs < 1) {
            std::fprintf(stderr, "startup_bench: bad argument %s\n", argv[i]);
            return 2;
        }
        programs.push_back({argument.substr(0, equals), argument.substr(equals + 1), {}, {}});
    }
    // One unmeasured run each first: the page cache and font cache warm up.
    for (int run = -1; run < runs; ++run) {
        for (Program &program : programs) {
            Sample sample{};
            if (!runOnce(program, environment, sample))
                return 1;
            if (run >= 0) {
                program.milliseconds.push_back(sample.milliseconds);
                program.peakKiB.push_back(sample.peakKiB);
            }
        }
    }
    printJson(programs);
    return 0;
}
