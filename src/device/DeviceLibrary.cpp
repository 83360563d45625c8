#include "DeviceLibrary.h"

#include <dlfcn.h>

#include <string>

namespace {

std::string lastDlError()
{
    const char *error = dlerror();
    return error ? error : "unknown error";
}

void *openLibrary(const std::filesystem::path &programFolder)
{
    const std::filesystem::path beside = programFolder / kDeviceLibraryFile;
    if (void *handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL))
        return handle;
    const std::string besideError = lastDlError();
    if (void *handle = dlopen(kInstalledDeviceLibrary, RTLD_NOW | RTLD_LOCAL))
        return handle;
    throw DeviceLibraryLoadError(std::string("cannot load the device library ") + kDeviceLibraryFile
                                 + ": neither beside the program (" + besideError + ") nor installed as "
                                 + kInstalledDeviceLibrary + " (" + lastDlError() + ")");
}

template <typename Function>
void resolve(void *handle, const char *name, Function &entry)
{
    dlerror();
    entry = reinterpret_cast<Function>(dlsym(handle, name));
    if (!entry)
        throw DeviceLibraryLoadError(std::string("the device library ") + kDeviceLibraryFile
                                     + " has no entry point " + name);
}

} // namespace

DeviceLibrary BindDeviceLibrary(const std::filesystem::path &programFolder)
{
    void *handle = openLibrary(programFolder);
    DeviceLibrary library;
    resolve(handle, "FindISACard", library.FindISACard);
    resolve(handle, "FindOmbrixCard", library.FindOmbrixCard);
    resolve(handle, "FindSocket", library.FindSocket);
    resolve(handle, "ReadMsg", library.ReadMsg);
    resolve(handle, "WriteMsg", library.WriteMsg);
    resolve(handle, "Close", library.Close);
    resolve(handle, "GetVersion", library.GetVersion);
    return library;
}
