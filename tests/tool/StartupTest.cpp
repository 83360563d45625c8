// Runs the built program: it starts with its library beside it and refuses
// to start without the library or with an entry point missing.
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

struct ProgramRun {
    bool started = false; // still running after a while: the window is up
    int exitCode = -1;
    QString errors;
};

// Copies the program into a folder of its own beside the given library.
ProgramRun runProgramBeside(const char *library)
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
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString(program.string()), {});
    ProgramRun run;
    if (!process.waitForFinished(3000)) {
        run.started = true;
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitCode();
    run.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

} // namespace

TEST(Startup, ShowsTheWindowWithTheLibraryBesideIt)
{
    EXPECT_TRUE(runProgramBeside(VESK32_LIBRARY).started);
}

TEST(Startup, RefusesToStartWithoutTheLibrary)
{
    if (void *installed = dlopen("libvesk32.so", RTLD_NOW)) {
        dlclose(installed);
        GTEST_SKIP() << "a libvesk32.so is installed on the system's library path";
    }
    const ProgramRun run = runProgramBeside(nullptr);
    EXPECT_FALSE(run.started);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.errors.contains("cannot load the device library libvesk32.so")) << run.errors.toStdString();
}

TEST(Startup, RefusesALibraryThatLacksAnEntryPoint)
{
    const ProgramRun run = runProgramBeside(STUB_WITHOUT_GETVERSION);
    EXPECT_FALSE(run.started);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.errors.contains("has no entry point GetVersion")) << run.errors.toStdString();
}
