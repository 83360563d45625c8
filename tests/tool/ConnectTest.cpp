// Connect: what each panel asks of the library, what it reports, and the
// title it leaves behind.
#include "WindowFixture.h"

#include <QApplication>
#include <QCursor>
#include <QMessageBox>

#include <functional>
#include <optional>

namespace {

// Five characters longer than the twenty that get through, with no letter repeated, so a cut at
// the wrong place or the wrong end shows in the comparison.
const std::string k25Characters = "abcdefghijklmnopqrstuvwxy";

} // namespace

// Each panel has its own slot: 0 for ISACard, 1 for Ombrix, 2 for Socket. The button names
// mislead: ConnectSocket looks for the Ombrix card, and Button3 is the Socket panel's Connect.
TEST_F(WindowTest, ConnectWithTheInitialTextsOpensEachPanelsKindOfDevice)
{
    form->ConnectISA->click();
    form->ConnectSocket->click();
    form->Button3->click();
    std::vector<LibraryCall> finds;
    // Every Connect also asks for the version, so those calls are dropped here and only the order
    // and arguments of the Finds are compared.
    for (const LibraryCall &call : library.calls) {
        if (call.entry != "GetVersion")
            finds.push_back(call);
    }
    EXPECT_EQ(finds, (std::vector<LibraryCall>{
                         {.entry = "FindISACard", .slot = 0, .number = 0x380, .bitRate = 500},
                         {.entry = "FindOmbrixCard", .slot = 1, .bitRate = 500, .text = "QDR7wm5t"},
                         {.entry = "FindSocket", .slot = 2, .number = 3000, .text = "localhost"},
                     }));
    EXPECT_EQ(notifier.dialogs, (std::vector<std::pair<DialogKind, QString>>{
                                    {DialogKind::Information, "ISACard found"},
                                    {DialogKind::Information, "Ombrix found"},
                                    {DialogKind::Information, "Socket found"},
                                }));
    EXPECT_EQ(form->windowTitle(), "Test application VESK32 version 1.0");
    EXPECT_TRUE(notifier.errors.empty());
}

TEST_F(WindowTest, ConnectKeepsTheLowSixteenBitsOfBaseAndPort)
{
    // 65536 is 0x10000, whose low sixteen bits are 0. -1 has all bits set and arrives as 0xFFFF,
    // not sign-extended. "$" marks hexadecimal, and $12345 loses its leading 1 to become 0x2345.
    const std::pair<QString, int32_t> cases[] = {{"65536", 0}, {"-1", 0xFFFF}, {"$12345", 0x2345}, {"0", 0}};
    for (const auto &[typed, passed] : cases) {
        form->EdtBase->setText(typed);
        form->EdtPort1->setText(typed);
        form->ConnectISA->click();
        form->Button3->click();
        EXPECT_EQ(library.Last("FindISACard").number, passed) << typed.toStdString();
        EXPECT_EQ(library.Last("FindSocket").number, passed) << typed.toStdString();
    }
}

// Connect checks the fields of all panels, not just its own: each case below spoils a field of one
// panel and clicks the button of another.
TEST_F(WindowTest, ABadFieldEndsConnectSilentlyButTheTitleIsStillSet)
{
    struct Case {
        const char *field;
        QString text;
        const char *button;
    };
    const Case cases[] = {
        {"EdtPort1", "30 00", "ConnectISA"}, // a port the ISA card does not even use
        {"EdtBase", "$38G", "Button3"},
        {"DLLName", "", "Button3"},
        {"EdtHost", "", "ConnectISA"},
        {"EdtPort1", "", "ConnectSocket"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = [" + c.text.toStdString() + "]");
        // The fixture is set up again for each case, since a bad text left over from an earlier
        // case would end Connect by itself and hide a failure of the later one.
        SetUp();
        library.calls.clear();
        // Differs from the 1.0 seen in the other tests, so the title proves that this click set
        // it.
        library.script.versions = {0x0305};
        // A marker that no Find here returns: if it survives, the status was not touched.
        LastStatus = 42;
        form->findChild<QLineEdit *>(c.field)->setText(c.text);
        form->findChild<QPushButton *>(c.button)->click();
        // The two calls fetch the title's major and minor; no Find may appear beside them.
        EXPECT_EQ(library.EntryNames(), (std::vector<std::string>{"GetVersion", "GetVersion"}));
        EXPECT_TRUE(notifier.dialogs.empty());
        EXPECT_TRUE(notifier.errors.empty());
        EXPECT_EQ(LastStatus, 42);
        EXPECT_EQ(form->windowTitle(), "Test application VESK32 version 3.5");
    }
}

TEST_F(WindowTest, NamesReachTheLibraryAsZeroTerminatedTextsOfAtMostTwentyCharacters)
{
    form->EdtHost->setText(QString::fromStdString(k25Characters));
    form->DLLName->setText("pts/3");
    form->Button3->click();
    form->ConnectSocket->click();
    EXPECT_EQ(library.Last("FindSocket").text, k25Characters.substr(0, 20));
    EXPECT_EQ(library.Last("FindOmbrixCard").text, "pts/3");
}

// Names are cut after 20 characters, counted whole: a character beyond
// UTF-16's first plane is one character, and one beyond Latin-1 stands as
// one "?". Latin-1 characters pass as their own byte.
TEST_F(WindowTest, NamesAreCutAtTwentyWholeCharactersAndOutsideLatinOneBecomeOneQuestionMark)
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // U+1F600, two UTF-16 units
    struct Case {
        const char *what;
        QString typed;
        std::string passed;
    };
    // Nineteen h and an emoji are 21 UTF-16 units but 20 characters, so the emoji stays as "?" and
    // only the X goes. A cut by units would split the surrogate pair. Likewise 21 emoji, 42 units,
    // give twenty "?". A surrogate without its partner counts as one character.
    const Case cases[] = {
        {"20 characters", QString(20, 'h'), std::string(20, 'h')},
        {"21 characters", QString(20, 'h') + "X", std::string(20, 'h')},
        {"an emoji inside", "pi" + emoji + "3", "pi?3"},
        {"an emoji as the 20th character", QString(19, 'h') + emoji + "X", std::string(19, 'h') + "?"},
        {"an emoji as the 21st character", QString(20, 'h') + emoji, std::string(20, 'h')},
        {"twenty emoji", emoji.repeated(21), std::string(20, '?')},
        {"Latin-1 and beyond", QString::fromUtf8("caf\xC3\xA9-\xE2\x82\xAC"), "caf\xE9-?"},
        {"a lone surrogate", QString(QChar(0xD800)) + "x", "?x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        form->EdtHost->setText(c.typed);
        form->DLLName->setText(c.typed);
        form->Button3->click();
        form->ConnectSocket->click();
        EXPECT_EQ(library.Last("FindSocket").text, c.passed);
        EXPECT_EQ(library.Last("FindOmbrixCard").text, c.passed);
    }
}

TEST_F(WindowTest, TheReportFollowsTheReturnCode)
{
    struct Case {
        int32_t code;
        // Points into the fixture's form, which holds only because this test never sets the
        // fixture up again inside its loop; the bad-field test does, and therefore finds its
        // widgets by name.
        QPushButton *button;
        DialogKind kind;
        QString text;
    };
    // 0 means found and -3 not found; any other code, positive ones included, is an error shown as
    // a signed decimal. The last code is the lowest 32-bit value, written as a subtraction because
    // 2147483648 does not fit an int.
    const Case cases[] = {
        {-3, form->ConnectISA, DialogKind::Error, "ISACard not found"},
        {-3, form->ConnectSocket, DialogKind::Error, "Ombrix not found"},
        {0, form->Button3, DialogKind::Information, "Socket found"},
        {-1, form->ConnectISA, DialogKind::Error, "Return code is -1"},
        {7, form->Button3, DialogKind::Error, "Return code is 7"},
        {-2147483647 - 1, form->ConnectSocket, DialogKind::Error, "Return code is -2147483648"},
    };
    for (const Case &c : cases) {
        notifier.dialogs.clear();
        library.script.findResult = c.code;
        c.button->click();
        // Asserted rather than expected, because the next line reads the first element.
        ASSERT_EQ(notifier.dialogs.size(), 1u);
        EXPECT_EQ(notifier.dialogs[0], std::make_pair(c.kind, c.text));
        EXPECT_EQ(LastStatus, c.code);
    }
}

TEST_F(WindowTest, TheTitleTakesTheMajorFromTheFirstVersionAndTheMinorFromTheSecond)
{
    // The high byte is the major and the low byte the minor, both shown in decimal: 0x020A gives 2
    // and 10, hence "2.10" and not "2.A".
    library.script.versions = {0x020A, 0x020A};
    form->ConnectISA->click();
    EXPECT_EQ(form->windowTitle(), "Test application VESK32 version 2.10");

    // The fake counts its version calls, so the count goes back to zero for the new list to be
    // served from its first entry.
    library.versionCalls = 0;
    // Two different answers show which half of each is used: 3 from 0x0304 and 6 from 0x0506,
    // while 4 and 5 are ignored.
    library.script.versions = {0x0304, 0x0506};
    form->ConnectISA->click();
    EXPECT_EQ(form->windowTitle(), "Test application VESK32 version 3.6");
}

// A returned -1 would be reported as "Return code is -1"; a Find that throws leaves the same
// status but no box, and Connect still goes on to the title.
TEST_F(WindowTest, AFailureInsideTheLibraryCallIsAbsorbedAndLeavesStatusMinusOne)
{
    library.script.throwFromFind = true;
    form->Button3->click();
    EXPECT_EQ(LastStatus, -1);
    EXPECT_TRUE(notifier.dialogs.empty());
    EXPECT_TRUE(notifier.errors.empty());
    EXPECT_EQ(form->windowTitle(), "Test application VESK32 version 1.0");
}

// The Find and its report come before the version is asked for, so both a dialog and an error are
// recorded, and the title stays as it was before the click.
TEST_F(WindowTest, AFailingVersionCallReachesTheErrorBoxAndKeepsTheTitle)
{
    library.script.throwFromVersion = true;
    form->ConnectISA->click();
    EXPECT_EQ(notifier.dialogs.size(), 1u) << "the report came first";
    EXPECT_EQ(notifier.errors, (std::vector<QString>{"library failure"}));
    EXPECT_EQ(form->windowTitle(), "VESK32 Test");
}

TEST(ConnectDialogs, CarryCaptionIconTextAndOneOkButton)
{
    auto error = MakeMessageDialog(nullptr, DialogKind::Error, "ISACard not found");
    EXPECT_EQ(error->windowTitle(), "Error");
    EXPECT_EQ(error->icon(), QMessageBox::Critical);
    EXPECT_EQ(error->text(), "ISACard not found");
    EXPECT_EQ(error->standardButtons(), QMessageBox::Ok);
    // Qt may put an "&" for the keyboard shortcut into the button's text, so it is removed before
    // comparing.
    EXPECT_EQ(error->button(QMessageBox::Ok)->text().remove('&'), "OK");
    auto information = MakeMessageDialog(nullptr, DialogKind::Information, "Socket found");
    EXPECT_EQ(information->windowTitle(), "Information");
    EXPECT_EQ(information->icon(), QMessageBox::Information);
    EXPECT_EQ(information->text(), "Socket found");
    EXPECT_EQ(information->standardButtons(), QMessageBox::Ok);
    EXPECT_EQ(information->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(error->windowModality(), Qt::ApplicationModal);
}

// A Find blocks the window for up to seconds: the wait cursor shows from
// the click until the Find returns, and every box, and the window after
// the click, has the arrow again, whatever the outcome.
namespace {

// Empty when no override cursor is set, which is how the tests below recognise the normal arrow.
std::optional<Qt::CursorShape> overrideShape()
{
    const QCursor *cursor = QApplication::overrideCursor();
    return cursor ? std::optional(cursor->shape()) : std::nullopt;
}

// Notes the cursor at the moment a box would open, not the box's text. Reports and unhandled
// errors share one list, so its length is the total of both.
struct CursorRecordingNotifier : Notifier {
    std::vector<std::optional<Qt::CursorShape>> atBoxes;
    void ShowMessageDialog(DialogKind, const QString &) override { atBoxes.push_back(overrideShape()); }
    void ShowUnhandledError(const QString &) override { atBoxes.push_back(overrideShape()); }
};

} // namespace

TEST(ConnectCursor, WaitsFromTheClickUntilTheFindReturnsOnEveryPath)
{
    struct Case {
        const char *path;
        std::function<void(FakeLibraryScript &, TTestForm &)> set;
        // How many Finds and boxes the path must produce. A bad field gives neither, a throwing
        // Find gives no box, and a throwing version call gives two: the Find's report, then the
        // error.
        std::size_t finds, boxes;
    };
    const Case cases[] = {
        {"found", [](FakeLibraryScript &, TTestForm &) {}, 1, 1},
        {"not found", [](FakeLibraryScript &s, TTestForm &) { s.findResult = VESK32_ERR_NOT_FOUND; }, 1, 1},
        {"another code", [](FakeLibraryScript &s, TTestForm &) { s.findResult = -1; }, 1, 1},
        {"the library raises", [](FakeLibraryScript &s, TTestForm &) { s.throwFromFind = true; }, 1, 0},
        {"a bad port", [](FakeLibraryScript &, TTestForm &f) { f.EdtPort1->setText("x"); }, 0, 0},
        {"an empty host", [](FakeLibraryScript &, TTestForm &f) { f.EdtHost->clear(); }, 0, 0},
        {"the version raises", [](FakeLibraryScript &s, TTestForm &) { s.throwFromVersion = true; }, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Built anew for each case. The form is given the notifier's address, and locals are
        // destroyed in reverse order, so the notifier must be declared before the form to outlive
        // it.
        FakeDeviceLibrary library;
        CursorRecordingNotifier notifier;
        TTestForm form(library.Table(), &notifier);
        std::vector<std::optional<Qt::CursorShape>> duringFind;
        library.script.duringFind = [&duringFind] { duringFind.push_back(overrideShape()); };
        c.set(library.script, form);
        form.Button3->click();
        // Checks number and shape at once: one Find must have seen exactly one wait cursor, and a
        // path without a Find must leave the list empty.
        EXPECT_EQ(duringFind, std::vector<std::optional<Qt::CursorShape>>(c.finds, Qt::WaitCursor));
        EXPECT_EQ(notifier.atBoxes, std::vector<std::optional<Qt::CursorShape>>(c.boxes, std::nullopt));
        EXPECT_EQ(overrideShape(), std::nullopt);
    }
}
