#include "DeviceLibrary.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// The program's own ELF header, laid down by the linker: the machine, word
// size and byte order that a library must share to be loaded here.
extern "C" const ElfW(Ehdr) __ehdr_start;

namespace {

std::string lastDlError()
{
    const char *error = dlerror();
    return error ? error : "unknown error";
}

// The loader maps a library's segments straight from the file and does not
// look at its length: a cut-off file passes dlopen and kills the program
// with SIGBUS when the missing part is touched. Why a file cannot be loaded
// here, or nothing when it is a whole shared object for this machine.
std::optional<std::string> wholeSharedObjectFault(const std::filesystem::path &file)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        return std::nullopt; // a missing file, or a folder, is dlopen's to report
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    in.seekg(0);
    ElfW(Ehdr) header{};
    if (!in.read(reinterpret_cast<char *>(&header), sizeof header))
        return "the file is shorter than an ELF header";
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return "the file is no ELF object";
    if (std::memcmp(header.e_ident, __ehdr_start.e_ident, EI_VERSION + 1) != 0
        || header.e_machine != __ehdr_start.e_machine)
        return "the file is an ELF object for another machine";
    if (header.e_type != ET_DYN)
        return "the file is no ELF shared object";
    const std::uint64_t tableEnd = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phoff > size || tableEnd > size)
        return "the file is cut off within its program headers";
    std::vector<ElfW(Phdr)> segments(header.e_phnum);
    in.seekg(static_cast<std::streamoff>(header.e_phoff));
    if (!in.read(reinterpret_cast<char *>(segments.data()), static_cast<std::streamsize>(tableEnd - header.e_phoff)))
        return "the file is cut off within its program headers";
    for (const ElfW(Phdr) &segment : segments) {
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)
            return "the file is cut off: it holds " + std::to_string(size) + " bytes, a segment ends at byte "
                + std::to_string(std::uint64_t{segment.p_offset} + segment.p_filesz);
    }
    return std::nullopt;
}

// A damaged library beside the program is not passed over for another one
// found elsewhere: the operator put it there and should learn of it.
void refuseUnlessWholeSharedObject(const std::filesystem::path &file)
{
    if (const auto fault = wholeSharedObjectFault(file))
        throw DeviceLibraryLoadError(std::string("cannot load the device library ") + file.string() + " ("
                                     + *fault + ")");
}

void *openLibrary(const std::filesystem::path &programFolder)
{
    const std::filesystem::path beside = programFolder / kDeviceLibraryFile;
    refuseUnlessWholeSharedObject(beside);
    if (void *handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL))
        return handle;
    const std::string besideError = lastDlError();
    if (void *handle = dlopen(kInstalledDeviceLibrary, RTLD_NOW | RTLD_LOCAL))
        return handle;
    throw DeviceLibraryLoadError(std::string("cannot load the device library ") + kDeviceLibraryFile
                                 + ": neither beside the program (" + besideError + ") nor installed as "
                                 + kInstalledDeviceLibrary + " (" + lastDlError() + ")");
}

// The file the loader took, beside the program or installed, so that a
// report names the one at fault.
std::string loadedFile(void *handle)
{
    link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
        return map->l_name;
    return kDeviceLibraryFile;
}

template <typename Function>
void resolve(void *handle, const char *name, Function &entry)
{
    dlerror();
    entry = reinterpret_cast<Function>(dlsym(handle, name));
    if (!entry)
        throw DeviceLibraryLoadError("the device library " + loadedFile(handle) + " has no entry point " + name);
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
