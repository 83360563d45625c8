/*
 * Turns the caller's strings and descriptor list into what posix_spawn expects, then reaps the
 * child through waitpid; a failed start comes back as -1 with errno set.
 */
#include "child_program.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

// posix_spawn takes its strings as a null-ended array of char pointers.
std::vector<char *> pointersTo(const std::vector<std::string> &texts)
{
    std::vector<char *> pointers;
    // By reference: each pointer leads into the caller's own string, so a copy here would dangle,
    // and texts must stay unchanged while the result is in use.
    for (const std::string &text : texts)
        pointers.push_back(const_cast<char *>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

pid_t startChild(const std::vector<std::string> &arguments, const std::vector<ChildDescriptor> &descriptors,
                 const std::vector<std::string> *environment)
{
    if (arguments.empty()) {
        errno = EINVAL;
        return -1;
    }
    const std::vector<char *> argv = pointersTo(arguments);
    // An empty *environment still yields a list holding just the null, so the child starts with no
    // variables; only a null pointer selects environ.
    const std::vector<char *> envp = environment ? pointersTo(*environment) : std::vector<char *>{};
    posix_spawn_file_actions_t actions;
    // The posix_spawn family returns the error number instead of setting errno, hence the copying
    // here and below.
    if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
        errno = error;
        return -1;
    }
    for (const ChildDescriptor &descriptor : descriptors) {
        if (descriptor.fd < 0)
            posix_spawn_file_actions_addclose(&actions, descriptor.as);
        else
            posix_spawn_file_actions_adddup2(&actions, descriptor.fd, descriptor.as); // clears close-on-exec
    }
    pid_t child = -1;
    const int error = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return child;
}

int waitForChild(pid_t child)
{
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    return ended == child ? status : -1;
}
