// Start-up: bind the device library, then show the test window until it is
// closed. Without the library, or with one of its entry points missing, the
// program does not start.
#include "DeviceLibrary.h"
#include "VeskTest.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

std::filesystem::path programFolder(const char *argv0)
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::absolute(argv0, error) : self).parent_path();
}

} // namespace

int main(int argc, char *argv[])
{
    DeviceLibrary library;
    try {
        library = BindDeviceLibrary(programFolder(argv[0]));
    } catch (const DeviceLibraryLoadError &error) {
        std::fprintf(stderr, "vesk32t: cannot start: %s\n", error.what());
        return 1;
    }

    QApplication application(argc, argv);
    application.setWindowIcon(QIcon(QStringLiteral(":/vesk32t.png")));

    TTestForm window(library, nullptr, ApplicationTitleFromPath(QCoreApplication::applicationFilePath()));
    TestForm = &window;
    window.ShowAtDesignGeometry();
    const int result = application.exec();
    TestForm = nullptr;
    return result;
}
