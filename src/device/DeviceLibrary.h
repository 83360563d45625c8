// The binding to the device library libvesk32.so: its seven entry points,
// resolved by name at start-up. The tool never links against the library,
// so that a missing library stops the program with a clear message.
#pragma once

#include "vesk32.h"

#include <filesystem>
#include <stdexcept>

struct DeviceLibrary {
    decltype(&::FindISACard) FindISACard = nullptr;
    decltype(&::FindOmbrixCard) FindOmbrixCard = nullptr;
    decltype(&::FindSocket) FindSocket = nullptr;
    decltype(&::ReadMsg) ReadMsg = nullptr;
    decltype(&::WriteMsg) WriteMsg = nullptr;
    decltype(&::Close) Close = nullptr;
    decltype(&::GetVersion) GetVersion = nullptr;
};

// The name looked for beside the program (a build's own library, or one a
// user drops in), and the soname the installed library goes by.
inline constexpr const char *kDeviceLibraryFile = "libvesk32.so";
inline constexpr const char *kInstalledDeviceLibrary = "libvesk32.so.1";

class DeviceLibraryLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Loads libvesk32.so from programFolder, or else the installed
// libvesk32.so.1 through the system's library search, and resolves every
// entry point. The library stays loaded for the rest of the run. Raises
// DeviceLibraryLoadError naming what is missing (both places, when neither
// holds the library).
DeviceLibrary BindDeviceLibrary(const std::filesystem::path &programFolder);
