// The window's Write and Read handlers over a library that answers at once,
// on Qt's offscreen platform, and the parts a click is made of: the text
// conversion on one side, reading and updating the controls on the other.
#include "IntegerText.h"
#include "MessageText.h"
#include "VeskTest.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Two messages in turn, so that every Read changes what the controls show,
// as it does when real traffic comes in.
TModuleMessage readMessages[2] = {
    {0x123, 0, 8, {0x01, 0x2F, 0xA0, 0x00, 0x00, 0x00, 0x00, 0xFF}, {}},
    {0x7FF, 1, 8, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}, {}},
};
unsigned readTurn = 0;

int32_t answerFind(int32_t, uint16_t, int32_t) { return VESK32_OK; }
int32_t answerFindByName(int32_t, const char *, int32_t) { return VESK32_OK; }
int32_t answerFindSocket(int32_t, const char *, uint16_t) { return VESK32_OK; }
int32_t answerRead(int32_t, TModuleMessage *message)
{
    std::memcpy(message, &readMessages[readTurn++ & 1], sizeof *message);
    return VESK32_OK;
}
int32_t answerWrite(int32_t, const TModuleMessage *message)
{
    benchmark::DoNotOptimize(message->Data[0]);
    return VESK32_OK;
}
int32_t answerClose(int32_t) { return VESK32_OK; }
uint16_t answerVersion() { return VESK32_VERSION; }

const DeviceLibrary kInstantLibrary{answerFind, answerFindByName, answerFindSocket, answerRead,
                                    answerWrite, answerClose, answerVersion};

// Errors would distort the figures; none is expected.
struct SilentNotifier : Notifier {
    void ShowMessageDialog(DialogKind, const QString &) override {}
    void ShowUnhandledError(const QString &message) override
    {
        qFatal("handler raised: %s", qPrintable(message));
    }
};

const std::string kModuleIdText = "0x123";
const std::string kEightTokens = "0x01 $2F 160 x0 0 0:0 255";

struct Window {
    SilentNotifier notifier;
    TTestForm form{kInstantLibrary, &notifier};

    Window()
    {
        form.EdtModuleID->setText(QString::fromStdString(kModuleIdText));
        form.EdtData->setText(QString::fromStdString(kEightTokens));
    }
};

void WriteClick(benchmark::State &state)
{
    Window window;
    for (auto _ : state)
        window.form.WriteClick(window.form.Button2);
}

// What WriteClick converts: the module identifier and the eight tokens.
void WriteConversion(benchmark::State &state)
{
    for (auto _ : state) {
        TModuleMessage message{};
        message.ModuleID = static_cast<uint16_t>(IntegerFromText(kModuleIdText));
        FillMessageData(kEightTokens, message);
        benchmark::DoNotOptimize(message);
    }
}

// What WriteClick reads from the controls.
void WriteControlReads(benchmark::State &state)
{
    Window window;
    for (auto _ : state) {
        benchmark::DoNotOptimize(window.form.EdtModuleID->text().toStdString());
        benchmark::DoNotOptimize(window.form.EdtData->text().toStdString());
        benchmark::DoNotOptimize(window.form.BtnRTR->isChecked());
    }
}

void ReadClick(benchmark::State &state)
{
    Window window;
    for (auto _ : state)
        window.form.ReadClick(window.form.Button1);
}

// A Read as the operator sees it: the handler, then the repaint of the
// window that it causes.
void ReadClickRepainted(benchmark::State &state)
{
    Window window;
    window.form.show();
    QApplication::processEvents();
    for (auto _ : state) {
        window.form.ReadClick(window.form.Button1);
        QApplication::processEvents();
    }
}

// What ReadClick converts: the record to the two texts shown.
void ReadConversion(benchmark::State &state)
{
    unsigned turn = 0;
    for (auto _ : state) {
        const TModuleMessage &message = readMessages[turn++ & 1];
        benchmark::DoNotOptimize(FormatModuleID(message.ModuleID));
        benchmark::DoNotOptimize(FormatDataBytes(message.Data));
    }
}

// What ReadClick changes in the controls, with the texts already made.
void ReadControlUpdates(benchmark::State &state)
{
    Window window;
    TTestForm &form = window.form;
    const std::string ids[2] = {FormatModuleID(readMessages[0].ModuleID), FormatModuleID(readMessages[1].ModuleID)};
    const std::string data[2] = {FormatDataBytes(readMessages[0].Data), FormatDataBytes(readMessages[1].Data)};
    unsigned turn = 0;
    for (auto _ : state) {
        const unsigned i = turn++ & 1;
        form.EdtModuleID->setText(QString::fromStdString(ids[i]));
        form.BtnRTR->setChecked(readMessages[i].RTR != 0);
        form.EdtData->setText(QString::fromStdString(data[i]));
        form.BtnRxFlag->setChecked(i == 0);
    }
}

} // namespace

BENCHMARK(WriteClick);
BENCHMARK(WriteConversion);
BENCHMARK(WriteControlReads);
BENCHMARK(ReadClick);
BENCHMARK(ReadClickRepainted);
BENCHMARK(ReadConversion);
BENCHMARK(ReadControlUpdates);

namespace {

// The offscreen platform warns on every window shown that it cannot pass
// size hints on; that says nothing about the figures.
void dropPlatformChatter(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.contains(QLatin1String("propagateSizeHints")))
        return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

} // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(dropPlatformChatter);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
