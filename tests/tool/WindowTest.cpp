// The window as it opens, its device slots, closing, and the display of
// unhandled errors.
#include "WindowFixture.h"

#include "RadioGroup.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>

#include <string>

namespace {

struct ControlDesign {
    const char *name;
    const char *parent;
    QRect geometry;
    const char *text; // caption, or initial text of an edit field
};

// The window's design, read off the layout drawings.
const ControlDesign kDesign[] = {
    {"LblModuleID", "ClientArea", {8, 8, 46, 13}, "ModuleID"},
    {"LblData", "ClientArea", {184, 8, 23, 13}, "Data"},
    {"EdtModuleID", "ClientArea", {8, 23, 121, 21}, ""},
    {"EdtData", "ClientArea", {184, 24, 121, 21}, ""},
    {"BtnRTR", "ClientArea", {136, 24, 49, 17}, "RTR"},
    {"ISACard", "ClientArea", {8, 72, 105, 265}, "ISACard"},
    {"Ombrix", "ClientArea", {120, 72, 105, 265}, "Ombrix"},
    {"Socket", "ClientArea", {232, 72, 105, 265}, "Socket"},
    {"BtnRxFlag", "ClientArea", {8, 48, 81, 17}, "Received"},
    {"LblBase", "ISACard", {8, 32, 64, 13}, "Base address"},
    {"ReadISA", "ISACard", {16, 168, 75, 25}, "Read"},
    {"WriteISA", "ISACard", {16, 200, 75, 25}, "Write"},
    {"ConnectISA", "ISACard", {16, 136, 75, 25}, "Connect"},
    {"RadioGroup2", "ISACard", {8, 80, 89, 49}, "Device"},
    {"EdtBase", "ISACard", {8, 48, 41, 21}, "$380"},
    {"Close", "ISACard", {16, 232, 75, 25}, "Close"},
    {"Label1", "Ombrix", {8, 32, 51, 13}, "DLL Name"},
    {"ReadSocket", "Ombrix", {16, 168, 75, 25}, "Read"},
    {"WriteSocket", "Ombrix", {16, 200, 75, 25}, "Write"},
    {"ConnectSocket", "Ombrix", {16, 136, 75, 25}, "Connect"},
    {"RadioGroup1", "Ombrix", {8, 80, 89, 49}, "Device"},
    {"DLLName", "Ombrix", {8, 48, 57, 21}, "QDR7wm5t"},
    {"Button5", "Ombrix", {16, 232, 75, 25}, "Close"},
    {"LblPort", "Socket", {48, 24, 19, 13}, "Port"},
    {"LblHost", "Socket", {72, 56, 22, 13}, "Host"},
    {"Button1", "Socket", {16, 168, 75, 25}, "Read"},
    {"Button2", "Socket", {16, 200, 75, 25}, "Write"},
    {"Button3", "Socket", {16, 136, 75, 25}, "Connect"},
    {"RadioGroup3", "Socket", {8, 80, 89, 49}, "Device"},
    {"EdtPort1", "Socket", {8, 16, 33, 21}, "3000"},
    {"EdtHost", "Socket", {8, 48, 57, 21}, "localhost"},
    {"Button6", "Socket", {16, 232, 75, 25}, "Close"},
};

QString textOf(const QWidget *control)
{
    if (auto *label = qobject_cast<const QLabel *>(control))
        return label->text();
    if (auto *edit = qobject_cast<const QLineEdit *>(control))
        return edit->text();
    if (auto *button = qobject_cast<const QAbstractButton *>(control))
        return button->text();
    if (auto *box = qobject_cast<const QGroupBox *>(control))
        return box->title();
    return QStringLiteral("<no text>");
}

double designScale(const QWidget *form)
{
    const int height = QFontMetrics(form->font()).height();
    return height == 13 ? 1.0 : height / 13.0;
}

QRect scaled(QRect design, double scale)
{
    auto s = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
    return {s(design.x()), s(design.y()), s(design.width()), s(design.height())};
}

} // namespace

TEST_F(WindowTest, EveryControlStandsWhereTheDesignPutsItWithItsInitialText)
{
    const double scale = designScale(form.get());
    for (const ControlDesign &design : kDesign) {
        SCOPED_TRACE(design.name);
        auto *control = form->findChild<QWidget *>(QLatin1String(design.name));
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->parentWidget()->objectName(), QLatin1String(design.parent));
        const QRect expected = scaled(design.geometry, scale);
        if (qobject_cast<QLabel *>(control)) {
            EXPECT_EQ(control->pos(), expected.topLeft());
            EXPECT_EQ(control->size(), expected.size().expandedTo(control->sizeHint()));
        } else {
            EXPECT_EQ(control->geometry(), expected);
        }
        EXPECT_EQ(textOf(control), QString::fromUtf8(design.text));
        EXPECT_EQ(control->font(), form->font());
    }
}

TEST_F(WindowTest, OpensWithItsTitleFontAndUncheckedFlags)
{
    EXPECT_EQ(form->objectName(), "TestForm");
    EXPECT_EQ(form->windowTitle(), "VESK32 Test");
    EXPECT_EQ(form->font().family(), "MS Sans Serif");
    EXPECT_EQ(form->font().pixelSize(), 11);
    EXPECT_FALSE(form->BtnRTR->isChecked());
    EXPECT_FALSE(form->BtnRxFlag->isChecked());
    EXPECT_EQ(LastStatus, 0);
}

TEST_F(WindowTest, DeviceChoicesStartOnSlotsZeroOneTwoWithItemsInColumns)
{
    EXPECT_EQ(form->RadioGroup2->ItemIndex(), 0);
    EXPECT_EQ(form->RadioGroup1->ItemIndex(), 1);
    EXPECT_EQ(form->RadioGroup3->ItemIndex(), 2);
    TRadioGroup *group = form->RadioGroup2;
    ASSERT_EQ(group->ItemCount(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(group->Item(i)->text(), QString::number(i + 1));
    // "1" above "2" in the left column, "3" above "4" in the right one.
    const QPoint one = group->Item(0)->pos(), two = group->Item(1)->pos();
    const QPoint three = group->Item(2)->pos(), four = group->Item(3)->pos();
    EXPECT_EQ(one.x(), two.x());
    EXPECT_LT(one.y(), two.y());
    EXPECT_EQ(three.x(), four.x());
    EXPECT_GT(three.x(), one.x());
    EXPECT_EQ(three.y(), one.y());
}

TEST_F(WindowTest, TabOrderFollowsTheDesign)
{
    const QStringList expected = {"EdtModuleID", "EdtData", "BtnRTR", "Item0", "ReadISA", "WriteISA",
                                  "ConnectISA", "EdtBase", "Close", "ReadSocket", "WriteSocket",
                                  "ConnectSocket", "Item0", "DLLName", "Button5", "Button1", "Button2",
                                  "Button3", "Item0", "EdtPort1", "EdtHost", "Button6", "BtnRxFlag"};
    // The other items of a device choice follow its first one directly.
    const QStringList laterItems = {"Item1", "Item2", "Item3"};
    QStringList chain;
    QWidget *widget = form->EdtModuleID;
    do {
        if ((widget->focusPolicy() & Qt::TabFocus) && !laterItems.contains(widget->objectName()))
            chain << widget->objectName();
        widget = widget->nextInFocusChain();
    } while (widget != form->EdtModuleID);
    EXPECT_EQ(chain, expected);
}

TEST_F(WindowTest, RtrStaysCheckedWhenClickedAgain)
{
    form->BtnRTR->click();
    EXPECT_TRUE(form->BtnRTR->isChecked());
    form->BtnRTR->click();
    EXPECT_TRUE(form->BtnRTR->isChecked());
}

TEST_F(WindowTest, ResizingMovesNoControlAndSmallWindowsScroll)
{
    form->resize(357, 371);
    form->show();
    const QRect before = form->Socket->geometry();
    form->resize(150, 120);
    QApplication::processEvents();
    EXPECT_EQ(form->Socket->geometry(), before);
    auto *scroll = form->findChild<QScrollArea *>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(scroll->horizontalScrollBar()->isVisible());
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    form->resize(800, 800);
    QApplication::processEvents();
    EXPECT_EQ(form->Socket->geometry(), before);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
}

TEST_F(WindowTest, OpensAtItsDesignPositionAndOuterSize)
{
    form->ShowAtDesignGeometry();
    EXPECT_EQ(form->frameGeometry().topLeft(), QPoint(612, 330));
    EXPECT_EQ(form->frameGeometry().size(), QSize(357, 371));
}

// Close buttons and their slots.

TEST_F(WindowTest, EachPanelClosesItsSelectedSlot)
{
    struct Case {
        QPushButton *button;
        TRadioGroup *group;
        int item;
        int32_t slot;
    };
    const Case cases[] = {
        {form->Close, form->RadioGroup2, 0, 0},   {form->Button5, form->RadioGroup1, 1, 1},
        {form->Button6, form->RadioGroup3, 2, 2}, {form->Button5, form->RadioGroup1, 3, 3},
        {form->Close, form->RadioGroup2, 2, 2},   // the same slot as the Socket panel's
    };
    for (const Case &c : cases) {
        c.group->Item(c.item)->click();
        library.calls.clear();
        c.button->click();
        ASSERT_EQ(library.calls.size(), 1u) << c.button->objectName().toStdString();
        EXPECT_EQ(library.calls[0], (LibraryCall{.entry = "Close", .slot = c.slot}));
    }
    EXPECT_TRUE(notifier.dialogs.empty());
    EXPECT_TRUE(notifier.errors.empty());
    EXPECT_EQ(LastStatus, 0) << "closing leaves the status alone";
}

TEST_F(WindowTest, AfterChoosingItemFourEveryButtonOfThePanelUsesSlotThree)
{
    form->RadioGroup1->Item(3)->click();
    form->EdtModuleID->setText("1");
    for (QPushButton *button : {form->Button5, form->ConnectSocket, form->ReadSocket, form->WriteSocket})
        button->click();
    std::vector<int32_t> usedSlots;
    for (const LibraryCall &call : library.calls) {
        if (call.entry != "GetVersion")
            usedSlots.push_back(call.slot);
    }
    EXPECT_EQ(library.EntryNames(), (std::vector<std::string>{"Close", "FindOmbrixCard", "GetVersion",
                                                              "GetVersion", "ReadMsg", "WriteMsg"}));
    EXPECT_EQ(usedSlots, (std::vector<int32_t>{3, 3, 3, 3}));
}

TEST_F(WindowTest, ClosingTheWindowClosesAllFourSlotsInOrder)
{
    form->show();
    form->RadioGroup1->Item(3)->click();
    EXPECT_TRUE(form->close());
    std::vector<int32_t> closed;
    for (const LibraryCall &call : library.calls) {
        EXPECT_EQ(call.entry, "Close");
        closed.push_back(call.slot);
    }
    EXPECT_EQ(closed, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(notifier.errors.empty());
}

TEST_F(WindowTest, PanelDeviceIndexIsMinusOneWithoutARadioGroup)
{
    QWidget panel;
    auto *button = new QPushButton(&panel);
    EXPECT_EQ(PanelDeviceIndex(button), -1);
    auto *group = new TRadioGroup("Device", {"1", "2"}, 1, &panel);
    EXPECT_EQ(PanelDeviceIndex(button), -1) << "a group with no item selected";
    group->SetItemIndex(1);
    EXPECT_EQ(PanelDeviceIndex(button), 1);
    new TRadioGroup("Later", {"1"}, 1, &panel);
    EXPECT_EQ(PanelDeviceIndex(button), 1) << "the first radio group counts";
}

TEST_F(WindowTest, ASenderThatIsNoButtonIsAnInvalidCast)
{
    form->CloseClick(form->EdtBase);
    form->ReadClick(nullptr);
    EXPECT_EQ(notifier.errors, (std::vector<QString>{"Invalid class typecast", "Invalid class typecast"}));
    EXPECT_TRUE(library.calls.empty());
}

// The display of unhandled errors.

TEST(UnhandledErrorDisplay, AppendsAFullStopAfterCharactersAboveIt)
{
    const std::pair<QString, QString> cases[] = {
        {"'x' is not a valid integer value", "'x' is not a valid integer value."},
        {"Ends with a stop.", "Ends with a stop."},
        {"Ends in a digit 7", "Ends in a digit 7."},
        {"Ends in a slash/", "Ends in a slash/."},
        {"quoted 'x'", "quoted 'x'"},
        {"bracket)", "bracket)"},
        {"comma,", "comma,"},
        {"dash-", "dash-"},
        {"blank ", "blank "},
        {"", ""},
    };
    for (const auto &[message, shown] : cases)
        EXPECT_EQ(UnhandledErrorText(message), shown) << message.toStdString();
}

TEST(UnhandledErrorDisplay, TitleIsTheProgramFileBaseName)
{
    const std::pair<QString, QString> cases[] = {
        {"/usr/bin/vesk32t", "vesk32t"},
        {"/opt/tools/Vesk32T.exe", "Vesk32t"},
        {"/x/BENCH.tool.v2", "Bench"},
        {"relative/MyTool", "Mytool"},
    };
    for (const auto &[path, title] : cases)
        EXPECT_EQ(ApplicationTitleFromPath(path), title) << path.toStdString();
}

TEST(UnhandledErrorDisplay, IsAModalCriticalBoxWithOneOkButton)
{
    auto box = MakeUnhandledErrorBox(nullptr, "vesk32t", "'q' is not a valid integer value");
    EXPECT_EQ(box->windowTitle(), "vesk32t");
    EXPECT_EQ(box->text(), "'q' is not a valid integer value.");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
}

TEST_F(WindowTest, AfterAnErrorTheWindowWorksOn)
{
    form->EdtModuleID->setText("abc");
    form->WriteISA->click();
    EXPECT_EQ(notifier.errors, (std::vector<QString>{"'abc' is not a valid integer value"}));
    form->EdtModuleID->setText("5");
    form->WriteISA->click();
    EXPECT_EQ(library.EntryNames(), (std::vector<std::string>{"WriteMsg"}));
    EXPECT_EQ(notifier.errors.size(), 1u);
}
