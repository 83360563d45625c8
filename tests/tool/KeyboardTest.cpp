// The window on the keyboard: the Tab order of its controls, each device
// group as one stop entered at its selected item, and the arrow keys inside
// a group. Keys and clicks go through Qt's event delivery, as the operator's
// would.
#include "WindowFixture.h"

#include "RadioGroup.h"

#include <QApplication>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

namespace {

// A control by its name, an item of a device group by its group's too.
std::string nameOf(const QWidget *widget)
{
    if (!widget)
        return "<none>";
    if (qobject_cast<const TRadioGroup *>(widget->parentWidget()))
        return widget->parentWidget()->objectName().toStdString() + "/" + widget->objectName().toStdString();
    return widget->objectName().toStdString();
}

std::string focused()
{
    return nameOf(QApplication::focusWidget());
}

void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key), modifiers);
}

class KeyboardTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }

    // Focus follows each Tab (or Shift+Tab) from the given control until
    // it comes back there.
    std::vector<std::string> walk(QWidget *from, Qt::KeyboardModifiers modifiers) const
    {
        from->setFocus(Qt::OtherFocusReason);
        std::vector<std::string> stops{focused()};
        do {
            press(Qt::Key_Tab, modifiers);
            stops.push_back(focused());
        } while (QApplication::focusWidget() != from && stops.size() < 60);
        return stops;
    }
};

struct MouseHistory {
    const char *name;
    std::function<void(TTestForm &)> clicks;
    const char *isaStop, *ombrixStop, *socketStop;
};

void PrintTo(const MouseHistory &history, std::ostream *out)
{
    *out << history.name;
}

class TabOrderTest : public KeyboardTest, public testing::WithParamInterface<MouseHistory> {};

TEST_P(TabOrderTest, TabWalksTheDesignOrderAndShiftTabWalksItBack)
{
    GetParam().clicks(*form);
    // The design's order, panel by panel; back to the start after the last.
    const std::vector<std::string> forward = {
        "EdtModuleID", "EdtData", "BtnRTR",
        GetParam().isaStop, "ReadISA", "WriteISA", "ConnectISA", "EdtBase", "Close",
        "ReadSocket", "WriteSocket", "ConnectSocket", GetParam().ombrixStop, "DLLName", "Button5",
        "Button1", "Button2", "Button3", GetParam().socketStop, "EdtPort1", "EdtHost", "Button6",
        "BtnRxFlag", "EdtModuleID"};
    EXPECT_EQ(walk(form->EdtModuleID, Qt::NoModifier), forward);
    EXPECT_EQ(walk(form->EdtModuleID, Qt::ShiftModifier), std::vector<std::string>(forward.rbegin(), forward.rend()));
}

const MouseHistory kMouseHistories[] = {
    {"AtStart", [](TTestForm &) {}, "RadioGroup2/Item0", "RadioGroup1/Item1", "RadioGroup3/Item2"},
    {"AfterClickingItemFourInOmbrix",
     [](TTestForm &form) { QTest::mouseClick(form.RadioGroup1->Item(3), Qt::LeftButton); },
     "RadioGroup2/Item0", "RadioGroup1/Item3", "RadioGroup3/Item2"},
    {"AfterClickingItemsThenAButton",
     [](TTestForm &form) {
         QTest::mouseClick(form.RadioGroup3->Item(0), Qt::LeftButton);
         QTest::mouseClick(form.RadioGroup2->Item(1), Qt::LeftButton);
         QTest::mouseClick(form.Button6, Qt::LeftButton);
     },
     "RadioGroup2/Item1", "RadioGroup1/Item1", "RadioGroup3/Item0"},
};

INSTANTIATE_TEST_SUITE_P(Window, TabOrderTest, testing::ValuesIn(kMouseHistories),
                         [](const testing::TestParamInfo<MouseHistory> &info) { return info.param.name; });

// Whichever item is selected, Tab enters the group there and leaves it for
// the next control; Space on that item leaves the panel's slot alone.
TEST_F(KeyboardTest, EveryItemOfADeviceGroupIsItsStopWhenSelected)
{
    struct Group {
        TRadioGroup *group;
        QWidget *before;
        QWidget *after;
    };
    const Group groups[] = {{form->RadioGroup2, form->BtnRTR, form->ReadISA},
                            {form->RadioGroup1, form->ConnectSocket, form->DLLName},
                            {form->RadioGroup3, form->Button3, form->EdtPort1}};
    for (const Group &g : groups) {
        for (int item = 0; item < g.group->ItemCount(); ++item) {
            SCOPED_TRACE(g.group->objectName().toStdString() + " item " + std::to_string(item + 1));
            g.group->SetItemIndex(item);
            g.before->setFocus(Qt::OtherFocusReason);
            press(Qt::Key_Tab);
            EXPECT_EQ(focused(), nameOf(g.group->Item(item)));
            press(Qt::Key_Space);
            EXPECT_EQ(g.group->ItemIndex(), item);
            press(Qt::Key_Tab);
            EXPECT_EQ(focused(), nameOf(g.after));
            press(Qt::Key_Tab, Qt::ShiftModifier);
            EXPECT_EQ(focused(), nameOf(g.group->Item(item)));
        }
        // A group with nothing selected is entered at its first item.
        g.group->SetItemIndex(-1);
        g.before->setFocus(Qt::OtherFocusReason);
        press(Qt::Key_Tab);
        EXPECT_EQ(focused(), nameOf(g.group->Item(0)));
    }
}

TEST_F(KeyboardTest, ArrowKeysMoveTheSelectionThroughTheItemsInOrderAndRoundAgain)
{
    const std::pair<Qt::Key, int> steps[] = {{Qt::Key_Down, 2}, {Qt::Key_Right, 3}, {Qt::Key_Down, 0},
                                             {Qt::Key_Up, 3},   {Qt::Key_Left, 2},  {Qt::Key_Left, 1}};
    form->RadioGroup1->Item(1)->setFocus(Qt::TabFocusReason);
    for (const auto &[key, selected] : steps) {
        press(key);
        EXPECT_EQ(form->RadioGroup1->ItemIndex(), selected);
        EXPECT_EQ(focused(), nameOf(form->RadioGroup1->Item(selected)));
    }
    form->Button5->click();
    EXPECT_EQ(library.Last("Close").slot, 1) << "the panel's slot follows the keys";
    EXPECT_EQ(form->RadioGroup2->ItemIndex(), 0) << "another group's selection stays";
}

} // namespace

// Enter and keypad Enter click the focused push button, as Space does, on
// every button of the window; other keys and Enter with a modifier do not.
TEST_F(KeyboardTest, EnterClicksTheFocusedButtonAsSpaceDoes)
{
    struct Key {
        const char *name;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool clicks;
    };
    const Key keys[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier, true},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, true},
        {"Space", Qt::Key_Space, Qt::NoModifier, true},
        {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, false},
        {"A", Qt::Key_A, Qt::NoModifier, false},
        {"Escape", Qt::Key_Escape, Qt::NoModifier, false},
    };
    const QList<QPushButton *> buttons = form->findChildren<QPushButton *>();
    ASSERT_EQ(buttons.size(), 12);
    for (const Key &key : keys) {
        for (QPushButton *button : buttons) {
            SCOPED_TRACE(std::string(key.name) + " on " + button->objectName().toStdString());
            int clicks = 0;
            const auto counting = QObject::connect(button, &QPushButton::clicked, [&clicks] { ++clicks; });
            button->setFocus(Qt::OtherFocusReason);
            press(key.key, key.modifiers);
            QObject::disconnect(counting);
            EXPECT_EQ(clicks, key.clicks ? 1 : 0);
            EXPECT_EQ(focused(), button->objectName().toStdString());
        }
    }
}
