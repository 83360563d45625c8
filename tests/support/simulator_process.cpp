/*
 * Starts the simulator with its standard output on a pipe and learns from the lines it prints
 * which port and pseudo-terminal it got. port_ stays 0 until those lines are complete, and
 * started() rests on that, so a failed pipe, spawn or wait shows up there. pid_ is positive only
 * while a child is left to reap: kill() and terminate() reset it, and a later call finds nothing
 * to do.
 */
#include "simulator_process.h"

#include "child_program.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr auto kStartupTimeout = std::chrono::seconds(5);

std::string wordAfter(const std::string &text, const std::string &label)
{
    const std::size_t at = text.find(label);
    if (at == std::string::npos)
        return {};
    // With the label " port ", the text " port 40123\n" gives "40123"; with no space or newline
    // after the word, it runs to the end of the text.
    const std::size_t begin = at + label.size();
    return text.substr(begin, text.find_first_of(" \n", begin) - begin);
}

} // namespace

SimulatorProcess::SimulatorProcess(const std::vector<std::string> &options)
{
    std::vector<std::string> arguments{VESK32_SIM_PATH, "--port", "0"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    pid_ = startChild(arguments, {{pipeFds[1], STDOUT_FILENO}});
    // With this copy closed, the child holds the last write end, so its early death ends the read
    // below at once instead of using up the timeout.
    close(pipeFds[1]);
    output_ = pipeFds[0];
    if (pid_ > 0)
        readStartupLines(std::find(options.begin(), options.end(), "--pty") != options.end());
}

SimulatorProcess::~SimulatorProcess()
{
    terminate();
    if (output_ >= 0)
        close(output_);
}

void SimulatorProcess::readStartupLines(bool wantPty)
{
    std::string text;
    // The closing newline matters: a chunk may end in the middle of a number, and "40" of "40123"
    // would pass for a port.
    const auto complete = [&] {
        return !text.empty() && text.back() == '\n' && !wordAfter(text, " port ").empty()
            && (!wantPty || !wordAfter(text, "pseudo-terminal ").empty());
    };
    const auto deadline = std::chrono::steady_clock::now() + kStartupTimeout;
    while (!complete()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{output_, POLLIN, 0};
        char chunk[256];
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return;
        const ssize_t got = read(output_, chunk, sizeof chunk);
        if (got <= 0)
            return;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    port_ = static_cast<uint16_t>(std::stoi(wordAfter(text, " port ")));
    pty_ = wordAfter(text, "pseudo-terminal ");
}

void SimulatorProcess::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitForChild(pid_);
        // Forgotten once reaped, so that the destructor's terminate() cannot signal a process that
        // has since been given the same id.
        pid_ = -1;
    }
}

int SimulatorProcess::terminate(int signal)
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, signal);
    const int status = waitForChild(pid_);
    pid_ = -1;
    return status;
}
