// Running a test again in a child process with a network namespace of its
// own, where a name look-up or a server on a fixed port reaches nothing on
// this machine's network or off it.
#pragma once

#include <optional>
#include <string>

// Set in the copy of a test that runs in the private namespace.
inline constexpr char kInPrivateNetwork[] = "VESK32_TEST_IN_PRIVATE_NETWORK";

// In the copy: the namespace cannot be furnished as the test needs it (a
// chroot without /proc, a root that is no mount point). Ends the copy; the
// test that started it skips, naming why.
[[noreturn]] void abandonPrivateNetwork(const std::string &why);

// Brings lo up in the calling process's network namespace.
bool bringLoopbackUp();

// Runs the current test again, in a child process with a network namespace
// of its own (and any further namespaces given as CLONE_NEW* flags) where
// only loopback is up. Gives the child's exit status, or nothing (and why)
// where no such namespace can be made, as without root, or where the copy
// abandoned it.
std::optional<int> rerunInPrivateNetwork(std::string &why, int furtherNamespaces = 0);
