// Starting a program as a child: the one way the tests and the benchmarks
// do it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A descriptor of this process that the child gets under another number
// (STDOUT_FILENO, say); fd -1 starts the child with that number closed.
// Every other descriptor keeps its close-on-exec.
struct ChildDescriptor {
    int fd;
    int as;
};

// Starts the program arguments[0] with the arguments and descriptors, and
// with environment, or this process's environment when none is given. The
// child's id, or -1 with errno set when it could not be started.
pid_t startChild(const std::vector<std::string> &arguments, const std::vector<ChildDescriptor> &descriptors = {},
                 const std::vector<std::string> *environment = nullptr);

// Waits for the child's end; its status as waitpid gives it, or -1.
int waitForChild(pid_t child);
