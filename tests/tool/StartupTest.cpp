// Runs the built program: it shows its window with its library beside it,
// and refuses to start without the library, with an entry point missing, or
// with no display to show the window on.
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Long enough for a loaded machine; a start that takes longer counts as hung.
constexpr int kStartLimitMs = 60000;

struct ProgramRun {
    bool shown = false; // the first frame of a window was on screen
    bool crashed = false;
    int exitCode = -1;
    QString errors;
};

// Copies the program into a folder of its own beside the given library and
// runs it on the offscreen platform, with the probe that reports the first
// expose of a window and then ends the program.
ProgramRun runProgramBeside(const char *library,
                            const std::function<void(QProcessEnvironment &)> &adjust = nullptr,
                            const QStringList &arguments = {})
{
    QTemporaryDir folder;
    const fs::path program = fs::path(folder.path().toStdString()) / "vesk32t";
    fs::copy_file(VESK32T_PROGRAM, program);
    if (library)
        fs::copy_file(library, program.parent_path() / "libvesk32.so");

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.remove("LD_LIBRARY_PATH");
    environment.insert("QT_PLUGIN_PATH", STARTUP_PROBE_PLUGINS);
    environment.insert("QT_QPA_GENERIC_PLUGINS", "startupprobe");
    environment.insert("STARTUP_PROBE_FD", "1");
    if (adjust)
        adjust(environment);
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString(program.string()), arguments);
    ProgramRun run;
    if (!process.waitForFinished(kStartLimitMs)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "the program neither showed its window nor ended";
        return run;
    }
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.errors = QString::fromLocal8Bit(process.readAllStandardError());
    const QString probeReport = QString::fromLatin1(process.readAllStandardOutput());
    run.shown = !run.crashed && run.exitCode == 0 &&
                QRegularExpression(QStringLiteral("^\\d+\\n$")).match(probeReport).hasMatch();
    return run;
}

} // namespace

TEST(Startup, ShowsTheWindowWithTheLibraryBesideIt)
{
    const ProgramRun run = runProgramBeside(VESK32_LIBRARY);
    EXPECT_TRUE(run.shown) << run.errors.toStdString();
}

TEST(Startup, QtsOwnChoiceOfAWindowSystemWithoutADisplayStillRuns)
{
    const ProgramRun run = runProgramBeside(
        VESK32_LIBRARY,
        [](QProcessEnvironment &environment) {
            environment.remove("QT_QPA_PLATFORM");
            environment.remove("WAYLAND_DISPLAY");
            environment.remove("DISPLAY");
        },
        {"-platform", "offscreen"});
    EXPECT_TRUE(run.shown) << run.errors.toStdString();
}

// Puts the library under its installed name, libvesk32.so.1, into a folder
// of the library search path (as the system's library folder would be).
std::function<void(QProcessEnvironment &)> installedLibrary(const QTemporaryDir &folder, const char *library)
{
    fs::copy_file(library, fs::path(folder.path().toStdString()) / "libvesk32.so.1");
    return [&folder](QProcessEnvironment &environment) { environment.insert("LD_LIBRARY_PATH", folder.path()); };
}

TEST(Startup, ShowsTheWindowWithOnlyTheInstalledLibrary)
{
    QTemporaryDir libraryFolder;
    const ProgramRun run = runProgramBeside(nullptr, installedLibrary(libraryFolder, VESK32_LIBRARY));
    EXPECT_TRUE(run.shown) << run.errors.toStdString();
}

TEST(Startup, TheLibraryBesideTheProgramComesBeforeTheInstalledOne)
{
    QTemporaryDir libraryFolder;
    const ProgramRun run = runProgramBeside(STUB_WITHOUT_GETVERSION, installedLibrary(libraryFolder, VESK32_LIBRARY));
    EXPECT_FALSE(run.shown);
    EXPECT_TRUE(run.errors.contains("has no entry point GetVersion")) << run.errors.toStdString();
}

TEST(Startup, NamesTheInstalledLibraryThatLacksAnEntryPoint)
{
    QTemporaryDir libraryFolder;
    const ProgramRun run = runProgramBeside(nullptr, installedLibrary(libraryFolder, STUB_WITHOUT_GETVERSION));
    EXPECT_FALSE(run.shown);
    EXPECT_TRUE(run.errors.contains("/libvesk32.so.1 has no entry point GetVersion")) << run.errors.toStdString();
}

TEST(Startup, RefusesToStartWithoutTheLibraryNamingBothPlaces)
{
    if (void *installed = dlopen("libvesk32.so.1", RTLD_NOW)) {
        dlclose(installed);
        GTEST_SKIP() << "a libvesk32.so.1 is installed on the system's library path";
    }
    const ProgramRun run = runProgramBeside(nullptr);
    EXPECT_FALSE(run.shown);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.errors.contains("cannot load the device library libvesk32.so: neither beside the program ("))
        << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains("/libvesk32.so: ")) << "the place beside the program, by its path: "
                                                         << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains("nor installed as libvesk32.so.1 (libvesk32.so.1: ")) << run.errors.toStdString();
}

TEST(Startup, RefusesALibraryThatLacksAnEntryPoint)
{
    const ProgramRun run = runProgramBeside(STUB_WITHOUT_GETVERSION);
    EXPECT_FALSE(run.shown);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.errors.contains("has no entry point GetVersion")) << run.errors.toStdString();
}

// Started with XDG_RUNTIME_DIR unset, as root on a console is, the program
// makes a private folder of its own (or another where that name is taken
// by a loose one) and Qt has nothing to warn about.
TEST(Startup, WithoutARuntimeFolderMakesAPrivateOneAndGivesNoWarning)
{
    for (const bool nameTaken : {false, true}) {
        SCOPED_TRACE(nameTaken ? "the folder's name is taken by a loose folder" : "a fresh temporary folder");
        QTemporaryDir temporary;
        const fs::path usual = fs::path(temporary.path().toStdString()) / ("vesk32-runtime-" + std::to_string(geteuid()));
        if (nameTaken) {
            fs::create_directory(usual);
            fs::permissions(usual, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
        }
        const ProgramRun run = runProgramBeside(VESK32_LIBRARY, [&temporary](QProcessEnvironment &environment) {
            environment.remove("XDG_RUNTIME_DIR");
            environment.insert("TMPDIR", temporary.path());
        });
        EXPECT_TRUE(run.shown);
        EXPECT_FALSE(run.errors.contains("XDG_RUNTIME_DIR")) << run.errors.toStdString();
        int privateFolders = 0;
        for (const fs::directory_entry &entry : fs::directory_iterator(temporary.path().toStdString())) {
            const fs::perms mode = fs::status(entry.path()).permissions();
            privateFolders += entry.is_directory() && mode == fs::perms::owner_all;
        }
        EXPECT_EQ(privateFolders, 1);
    }
}

// Qt's warnings while the application object is made are held back and
// replayed once it stands; they read as Qt prints them. With no runtime
// folder to be had (TMPDIR is /proc), Qt warns of it.
TEST(Startup, WarningsHeldDuringStartReadAsQtPrintsThem)
{
    const ProgramRun run = runProgramBeside(VESK32_LIBRARY, [](QProcessEnvironment &environment) {
        environment.remove("XDG_RUNTIME_DIR");
        environment.insert("TMPDIR", "/proc");
    });
    EXPECT_TRUE(run.shown) << run.errors.toStdString();
    const QStringList warnings = run.errors.split('\n').filter("QStandardPaths");
    ASSERT_FALSE(warnings.isEmpty()) << run.errors.toStdString();
    for (const QString &warning : warnings)
        EXPECT_TRUE(warning.startsWith("QStandardPaths: ")) << warning.toStdString();
}

// A window system that Qt does not have is named as the cause, whether the
// environment or the command line names it, and whatever display is set.
TEST(Startup, AnUnknownWindowSystemIsNamedAsTheCause)
{
    const std::pair<const char *, QStringList> namings[] = {
        {"bogus", {}},
        {"offscreen", {"-platform", "bogus"}},
    };
    for (const auto &[variable, arguments] : namings) {
        SCOPED_TRACE(arguments.isEmpty() ? "QT_QPA_PLATFORM" : "-platform");
        const ProgramRun run = runProgramBeside(VESK32_LIBRARY, [variable](QProcessEnvironment &environment) {
            environment.insert("QT_QPA_PLATFORM", variable);
            environment.insert("DISPLAY", ":4713");
        }, arguments);
        EXPECT_FALSE(run.crashed);
        EXPECT_EQ(run.exitCode, 1);
        const QStringList lines = run.errors.split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 1) << run.errors.toStdString();
        EXPECT_TRUE(lines[0].startsWith("vesk32t: cannot open the window: Qt has no window system \"bogus\""))
            << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains("offscreen")) << "the ones it has: " << lines[0].toStdString();
        EXPECT_FALSE(lines[0].contains(":4713")) << lines[0].toStdString();
    }
}

// A library file cut off anywhere, in its header, its program headers or
// its segments, is refused in one line before it is loaded: the loader
// itself would map the missing part and die of SIGBUS on touching it.
// Where the last byte that the loader maps from a library file lies.
std::uintmax_t mappedEnd(const char *library)
{
    std::ifstream in(library, std::ios::binary);
    ElfW(Ehdr) header{};
    in.read(reinterpret_cast<char *>(&header), sizeof header);
    std::vector<ElfW(Phdr)> segments(header.e_phnum);
    in.seekg(static_cast<std::streamoff>(header.e_phoff));
    in.read(reinterpret_cast<char *>(segments.data()), static_cast<std::streamsize>(segments.size() * sizeof(ElfW(Phdr))));
    std::uintmax_t end = 0;
    for (const ElfW(Phdr) &segment : segments) {
        if (segment.p_type == PT_LOAD)
            end = std::max<std::uintmax_t>(end, segment.p_offset + segment.p_filesz);
    }
    return end;
}

TEST(Startup, RefusesATruncatedLibraryInOneLine)
{
    const std::uintmax_t end = mappedEnd(VESK32_LIBRARY);
    ASSERT_GT(end, 10000u);
    QTemporaryDir folder;
    // In the ELF header, in the program headers, and in the mapped segments.
    for (const std::uintmax_t length : {std::uintmax_t{10}, std::uintmax_t{63}, std::uintmax_t{100},
                                        std::uintmax_t{1000}, end / 2, end - 1}) {
        SCOPED_TRACE("cut to " + std::to_string(length) + " bytes, mapped up to " + std::to_string(end));
        const fs::path cut = fs::path(folder.path().toStdString()) / ("cut-" + std::to_string(length));
        fs::copy_file(VESK32_LIBRARY, cut);
        fs::resize_file(cut, length);
        const ProgramRun run = runProgramBeside(cut.c_str());
        EXPECT_FALSE(run.crashed);
        EXPECT_EQ(run.exitCode, 1);
        const QStringList lines = run.errors.split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 1) << run.errors.toStdString();
        EXPECT_TRUE(lines[0].startsWith("vesk32t: cannot start: cannot load the device library ")) << lines[0].toStdString();
    }
}

// Without a window system the program says so in one line of its own,
// points to a virtual display, and ends with code 1 instead of an abort.
struct MissingDisplay {
    const char *name;
    const char *display; // nullptr: none named
    QStringList arguments;
    const char *said;
};

void PrintTo(const MissingDisplay &missing, std::ostream *out)
{
    *out << missing.name;
}

class WithoutADisplay : public testing::TestWithParam<MissingDisplay> {};

TEST_P(WithoutADisplay, TheProgramSaysSoInOneLineAndEndsWithCodeOne)
{
    const MissingDisplay &missing = GetParam();
    const ProgramRun run = runProgramBeside(VESK32_LIBRARY, [&missing](QProcessEnvironment &environment) {
        environment.remove("QT_QPA_PLATFORM");
        environment.remove("WAYLAND_DISPLAY");
        environment.remove("DISPLAY");
        if (missing.display)
            environment.insert("DISPLAY", missing.display);
    }, missing.arguments);
    EXPECT_FALSE(run.crashed) << "an abort, with a core where cores are kept";
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(run.shown);
    const QStringList lines = run.errors.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << run.errors.toStdString();
    EXPECT_TRUE(lines[0].startsWith("vesk32t: cannot open the window: ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(missing.said)) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains("xvfb-run -a ")) << lines[0].toStdString();
    EXPECT_FALSE(run.errors.contains("plugin")) << "none of Qt's own text";
}

const MissingDisplay kMissingDisplays[] = {
    {"NoDisplayNamed", nullptr, {}, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
    {"DisplayWithoutAServer", ":4711", {}, "the display \":4711\" cannot be reached"},
    {"DisplayArgumentWithoutAServer", nullptr, {"-display", ":4712"}, "the display \":4712\" cannot be reached"},
    {"XcbChosenByArgumentWithNoDisplay", nullptr, {"-platform", "xcb"}, "neither DISPLAY nor WAYLAND_DISPLAY"},
};

INSTANTIATE_TEST_SUITE_P(Startup, WithoutADisplay, testing::ValuesIn(kMissingDisplays),
                         [](const testing::TestParamInfo<MissingDisplay> &info) { return info.param.name; });
