// The window as it opens, its look, its device slots, closing, and the
// display of unhandled errors.
#include "WindowFixture.h"

#include "DesignLook.h"
#include "RadioGroup.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionGroupBox>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

// One row of the expected layout. The name and parent are object names, looked up with findChild
// and compared with the direct parent's name. The geometry is x, y, width and height relative to
// that parent, in pixels at a text height of 13.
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

// Tries one widget family after another. The QAbstractButton cast covers push buttons, check boxes
// and radio buttons alike, and the group box cast covers both the panels and the device groups.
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
    // No row of kDesign has this text, so a control of another type fails the comparison with a
    // readable message instead of passing as empty.
    return QStringLiteral("<no text>");
}

// A label keeps its design size in the design's face; in a wider
// substitute it grows to its caption.
void expectLabelSize(const QWidget *label, QSize design)
{
    // expandedTo takes the larger value in each dimension. A design of 46 x 13 with a size hint of
    // 60 x 13 must give 60 x 13, while a narrower hint leaves the design width in force.
    if (IsDesignFace(label->font()))
        EXPECT_EQ(label->size(), design);
    else
        EXPECT_EQ(label->size(), design.expandedTo(label->sizeHint()));
}

// A face of the given text height, other than the design's, from the
// fonts every test machine has.
std::optional<QFont> substituteOfTextHeight(int height)
{
    // Text height does not follow pixel size one to one, so sizes are tried upwards until one
    // measures right. A height may be stepped over entirely; then the result is empty and the
    // calling test is skipped.
    for (int pixels = 6; pixels < 4 * height; ++pixels) {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(pixels);
        // If DejaVu Sans is missing, Qt resolves the request to another face. Should that be the
        // design's own face, the font is refused, since the callers want a substitute.
        if (QFontMetrics(font).height() == height && !IsDesignFace(font))
            return font;
    }
    return std::nullopt;
}

// The part of a panel that its frame and caption leave to its controls.
QRect contentsOf(const QGroupBox *panel)
{
    // initStyleOption is protected in QGroupBox. The using-declaration makes its name public here,
    // yet the member pointer taken from it still belongs to QGroupBox, so it can be applied to a
    // panel that is no OptionReader, without a cast.
    struct OptionReader : QGroupBox {
        using QGroupBox::initStyleOption;
    };
    QStyleOptionGroupBox option;
    (panel->*(&OptionReader::initStyleOption))(&option);
    // The rectangle is in the panel's own coordinates, the same ones its direct children's
    // geometry() uses, so the two can be compared directly.
    return panel->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxContents, panel);
}

// A control at its design geometry; a field may be a few pixels wider, to
// show its initial text whole (EveryFieldShowsItsInitialTextWhole).
void expectDesignGeometry(const QWidget *control, const QRect &design)
{
    // Everything but an edit field must match the design exactly in both place and size.
    if (!qobject_cast<const QLineEdit *>(control)) {
        EXPECT_EQ(control->geometry(), design);
        return;
    }
    EXPECT_EQ(control->pos(), design.topLeft());
    EXPECT_EQ(control->height(), design.height());
    EXPECT_GE(control->width(), design.width());
    // A field may grow to the right only, since its position and height stay fixed. DLLName, 57
    // pixels wide in the design, passes at 57 to 65.
    EXPECT_LE(control->width(), design.width() + 8);
}

} // namespace

TEST_F(WindowTest, EveryControlStandsWhereTheDesignPutsItWithItsInitialText)
{
    // The layout scales with the font's text height. At any height but 13 the geometry checks
    // below would fail one after another, so the test stops here with a single clear message.
    ASSERT_EQ(QFontMetrics(form->font()).height(), 13) << "the design's text height, so no scaling";
    for (const ControlDesign &design : kDesign) {
        SCOPED_TRACE(design.name);
        auto *control = form->findChild<QWidget *>(QLatin1String(design.name));
        // This has to be an ASSERT, because the lines below dereference the control.
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->parentWidget()->objectName(), QLatin1String(design.parent));
        // A label is held to its exact position but may be larger than designed, because a wider
        // face needs more room for its caption.
        if (qobject_cast<QLabel *>(control)) {
            EXPECT_EQ(control->pos(), design.geometry.topLeft());
            expectLabelSize(control, design.geometry.size());
        } else {
            expectDesignGeometry(control, design.geometry);
        }
        EXPECT_EQ(textOf(control), QString::fromUtf8(design.text));
        // Controls share the form's font, so the one height check before the loop speaks for all
        // the rows.
        EXPECT_EQ(control->font(), form->font());
    }
}

TEST(WindowLook, InTheDesignsOwnFaceEveryLabelHasItsDesignWidth)
{
    FakeDeviceLibrary library;
    const TTestForm form(library.Table());
    if (!IsDesignFace(form.font()))
        GTEST_SKIP() << "the face \"MS Sans Serif\" is not installed (Debian: fonts-wine)";
    // QFontInfo describes the font actually found, whereas QFont::family() repeats the one
    // requested. This confirms that the real face is in use.
    EXPECT_EQ(QFontInfo(form.font()).family(), "MS Sans Serif");
    const std::pair<QLabel *, int> widths[] = {{form.LblModuleID, 46}, {form.LblData, 23}, {form.LblBase, 64},
                                               {form.Label1, 51},      {form.LblPort, 19}, {form.LblHost, 22}};
    for (const auto &[label, width] : widths) {
        EXPECT_EQ(label->width(), width) << label->objectName().toStdString();
        // The caption's advance equals the label's width, so the design leaves no spare pixels:
        // "ModuleID" fills its 46 exactly.
        EXPECT_EQ(label->fontMetrics().horizontalAdvance(label->text()), width) << label->objectName().toStdString();
    }
}

// The design's face has bitmap glyphs of one size, which Qt would draw
// spaced out on a scaled screen. There the window takes an outline face
// with the design's caption widths, and every control keeps its design
// place in design pixels.
TEST(WindowLook, OnAScaledScreenTheFaceIsAnOutlineOneOfTheDesignsWidths)
{
    const QFont bitmap = DesignFontAt(1.0);
    if (!IsDesignFace(bitmap))
        GTEST_SKIP() << "the face \"MS Sans Serif\" is not installed (Debian: fonts-wine)";
    // Establishes the premise of the test: at a ratio of 1.0 the face found is a bitmap one, so
    // the outline face expected below is a real switch.
    EXPECT_FALSE(QFontDatabase::isSmoothlyScalable(QFontInfo(bitmap).family(), QFontInfo(bitmap).styleName()));
    const std::pair<const char *, int> captions[] = {{"ModuleID", 46}, {"Data", 23}, {"Base address", 64},
                                                     {"DLL Name", 51}, {"Port", 19},  {"Host", 22}};
    for (const qreal ratio : {1.25, 1.5, 2.0}) {
        SCOPED_TRACE(ratio);
        const QFont font = DesignFontAt(ratio);
        const QFontInfo shown(font);
        EXPECT_TRUE(QFontDatabase::isSmoothlyScalable(shown.family(), shown.styleName())) << shown.family().toStdString();
        // The size stays at 11 logical pixels at each ratio. Qt applies the ratio when it draws,
        // so a font already enlarged for the screen would come out scaled twice.
        EXPECT_EQ(shown.pixelSize(), 11);
        // Outline glyphs need not match the bitmap widths to the pixel, so one pixel either way is
        // accepted: "Base address" may measure 63 to 65.
        for (const auto &[caption, width] : captions)
            EXPECT_NEAR(QFontMetrics(font).horizontalAdvance(caption), width, 1) << caption;
        FakeDeviceLibrary library;
        const TTestForm form(library.Table(), nullptr, QString(), font);
        for (const ControlDesign &design : kDesign) {
            const QWidget *control = form.findChild<QWidget *>(QLatin1String(design.name));
            // Labels are left out because their size follows their caption, which may differ by a
            // pixel in the outline face.
            if (!qobject_cast<const QLabel *>(control)) {
                SCOPED_TRACE(design.name);
                expectDesignGeometry(control, design.geometry);
            }
        }
    }
}

// Without the design's face (no fonts-wine) the substitute is wider: labels
// keep their place and grow to their captions.
TEST(WindowLook, InASubstituteFaceLabelsGrowToTheirCaptions)
{
    // A height of 13 keeps the layout unscaled, so the face is the only thing that differs from
    // the design.
    const std::optional<QFont> font = substituteOfTextHeight(13);
    if (!font)
        GTEST_SKIP() << "no DejaVu Sans size with a text height of 13 pixels";
    FakeDeviceLibrary library;
    const TTestForm form(library.Table(), nullptr, QString(), *font);
    for (const ControlDesign &design : kDesign) {
        // The typed lookup gives null for rows that are not labels, and these are passed over.
        const auto *label = form.findChild<QLabel *>(QLatin1String(design.name));
        if (!label)
            continue;
        SCOPED_TRACE(design.name);
        EXPECT_EQ(label->pos(), design.geometry.topLeft());
        EXPECT_EQ(label->size(), design.geometry.size().expandedTo(label->sizeHint()));
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
    }
    // Guards the test against proving nothing: if the substitute were as narrow as the design's
    // face, the checks above would hold without a label having grown.
    EXPECT_GT(form.LblModuleID->width(), 46) << "the substitute is wider than the design's face";
}

TEST(WindowLook, QtsOwnStyleChoiceWinsOverTheClassicStyle)
{
    struct Case {
        // Laid out like argv, with the program name first.
        std::vector<const char *> arguments;
        bool chosen;
    };
    // The last row holds two near misses: a style name without its option, and -stylesheet, which
    // begins with -style but is a different option.
    const Case cases[] = {
        {{"vesk32t"}, false},
        {{"vesk32t", "-style", "fusion"}, true},
        {{"vesk32t", "-style=fusion"}, true},
        {{"vesk32t", "--style", "fusion"}, true},
        {{"vesk32t", "--style=fusion"}, true},
        {{"vesk32t", "-style"}, false}, // Qt takes a choice only with a name
        {{"vesk32t", "fusion", "-stylesheet", "x.qss"}, false},
    };
    const QByteArray saved = qgetenv("QT_STYLE_OVERRIDE");
    // The variable counts as a choice by itself, as checked after the loop, so one set by the
    // caller's environment would turn the false rows true.
    qunsetenv("QT_STYLE_OVERRIDE");
    for (const Case &c : cases) {
        EXPECT_EQ(StyleChosenByUser(static_cast<int>(c.arguments.size()), c.arguments.data()), c.chosen)
            << c.arguments.back();
    }
    qputenv("QT_STYLE_OVERRIDE", "fusion");
    const char *const plain[] = {"vesk32t"};
    EXPECT_TRUE(StyleChosenByUser(1, plain));
    // qgetenv returns a null array for an unset variable and an empty, non-null one for a variable
    // set to nothing. Testing isNull restores either state, so later tests in the process see the
    // environment they started with.
    if (saved.isNull())
        qunsetenv("QT_STYLE_OVERRIDE");
    else
        qputenv("QT_STYLE_OVERRIDE", saved);
}

TEST(WindowLook, ThePanelsTakeTheClassicStyleWithEveryControlInsideItsFrame)
{
    FakeDeviceLibrary library;
    const TTestForm form(library.Table());
    EXPECT_EQ(form.style()->name(), "windows");
    for (const QGroupBox *panel : {form.ISACard, form.Ombrix, form.Socket}) {
        const QRect contents = contentsOf(panel);
        // Direct children only: the items inside a device group have a geometry relative to that
        // group, which would mean nothing against the panel's rectangle.
        for (const QWidget *control : panel->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            EXPECT_TRUE(contents.contains(control->geometry()))
                << control->objectName().toStdString() << " of " << panel->objectName().toStdString();
        }
    }
}

// With a font 20 pixels high instead of 13, positions and sizes grow by
// 20/13, rounded to the nearest pixel; the labels grow further to their
// captions in the substitute face.
TEST(WindowLook, AFontOfAnotherHeightScalesEveryControl)
{
    const std::optional<QFont> font = substituteOfTextHeight(20);
    if (!font)
        GTEST_SKIP() << "no DejaVu Sans size with a text height of 20 pixels";
    FakeDeviceLibrary library;
    const TTestForm form(library.Table(), nullptr, QString(), *font);
    // EdtModuleID at {8, 23, 121, 21} times 20/13 is 12.3, 35.4, 186.2 and 32.3, hence {12, 35,
    // 186, 32}. Positions are scaled within their parent, so a control in a panel does not include
    // the panel's own offset.
    const std::pair<const char *, QRect> expected[] = {
        {"EdtModuleID", {12, 35, 186, 32}}, {"EdtData", {283, 37, 186, 32}},  {"BtnRTR", {209, 37, 75, 26}},
        {"ISACard", {12, 111, 162, 408}},   {"Ombrix", {185, 111, 162, 408}}, {"Socket", {357, 111, 162, 408}},
        {"BtnRxFlag", {12, 74, 125, 26}},   {"ConnectISA", {25, 209, 115, 38}}, {"Close", {25, 357, 115, 38}},
        {"RadioGroup2", {12, 123, 137, 75}}, {"EdtPort1", {12, 25, 51, 32}},   {"EdtHost", {12, 74, 88, 32}},
    };
    for (const auto &[name, geometry] : expected)
        EXPECT_EQ(form.findChild<QWidget *>(name)->geometry(), geometry) << name;
    // Minimum sizes for the labels: LblModuleID at {8, 8, 46, 13} scales to {12, 12, 71, 20}, and
    // the size check below lets it widen from there to its caption.
    const std::pair<const char *, QRect> labels[] = {
        {"LblModuleID", {12, 12, 71, 20}}, {"LblBase", {12, 49, 98, 20}}, {"LblHost", {111, 86, 34, 20}}};
    for (const auto &[name, design] : labels) {
        const QWidget *label = form.findChild<QWidget *>(name);
        EXPECT_EQ(label->pos(), design.topLeft()) << name;
        EXPECT_EQ(label->size(), design.size().expandedTo(label->sizeHint())) << name;
    }
}

// Each field opens with its cursor at the start, so that one too narrow for
// its initial text (as a longer host name would be) shows the start.
TEST_F(WindowTest, EveryFieldOpensShowingTheStartOfItsText)
{
    // QLineEdit::setText leaves the cursor at the end, which scrolls a long text to its tail.
    // Position 0 therefore has to be set after the text.
    for (const QLineEdit *edit : form->findChildren<QLineEdit *>())
        EXPECT_EQ(edit->cursorPosition(), 0) << edit->objectName().toStdString();
}

// The columns of a field that its text inks, inside the field's frame.
int inkedColumns(QLineEdit &edit)
{
    // The grabbed image is in device pixels, so on a scaled screen it has more columns than the
    // field's width() says.
    const QImage image = edit.grab().toImage();
    // Leaves out two logical pixels on each side, rounded up to whole device pixels: 2 at a ratio
    // of 1.0, 3 at 1.5 and 4 at 2.0. Otherwise the dark lines of the frame would count as text.
    const int frame = static_cast<int>(std::ceil(2 * image.devicePixelRatio()));
    int columns = 0;
    for (int x = frame; x < image.width() - frame; ++x) {
        for (int y = frame; y < image.height() - frame; ++y) {
            // Dark means the lower half of the grey range. The inner loop ends at the first dark
            // pixel, so a column counts once however many strokes cross it.
            if (qGray(image.pixel(x, y)) < 128) {
                ++columns;
                break;
            }
        }
    }
    return columns;
}

// Every field shows its initial text whole ("QDR7wm5t" in DLLName lost its
// "t"), within the classic edit's inner margins: it inks as many columns as
// in a field twice as wide. Run at 100 %, and by ctest at 150 and 200 %
// (QT_SCALE_FACTOR), where the window takes its outline face.
TEST(WindowLook, EveryFieldShowsItsInitialTextWhole)
{
    FakeDeviceLibrary library;
    const TTestForm form(library.Table());
    for (QLineEdit *edit : form.findChildren<QLineEdit *>()) {
        if (edit->text().isEmpty())
            continue;
        SCOPED_TRACE(edit->objectName().toStdString());
        const int shown = inkedColumns(*edit);
        // Without this check a field that drew nothing would pass, as zero equals zero below.
        EXPECT_GT(shown, 0);
        // Doubling the width gives the text room to spare. Had the original field cut off part of
        // it, the wider one would ink more columns and the counts would differ.
        edit->resize(edit->width() * 2, edit->height());
        EXPECT_EQ(shown, inkedColumns(*edit)) << "at a pixel ratio of " << edit->devicePixelRatio();
    }
}

TEST_F(WindowTest, OpensWithItsTitleFontAndUncheckedFlags)
{
    EXPECT_EQ(form->objectName(), "TestForm");
    EXPECT_EQ(form->windowTitle(), "VESK32 Test");
    // QFont::family() returns the requested name, so this holds even where the face is not
    // installed.
    EXPECT_EQ(form->font().family(), "MS Sans Serif");
    EXPECT_EQ(form->font().pixelSize(), 11);
    EXPECT_FALSE(form->BtnRTR->isChecked());
    EXPECT_FALSE(form->BtnRxFlag->isChecked());
    // SetUp clears the status before it builds the form, so this shows that opening the window
    // does not change it.
    EXPECT_EQ(LastStatus, 0);
}

TEST_F(WindowTest, DeviceChoicesStartOnSlotsZeroOneTwoWithItemsInColumns)
{
    // Item indexes count from zero and are the slot numbers passed to the library. The captions
    // count from one, so slot 0 is the item labelled "1".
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

TEST_F(WindowTest, RtrStaysCheckedWhenClickedAgain)
{
    form->BtnRTR->click();
    EXPECT_TRUE(form->BtnRTR->isChecked());
    // A check box would be switched off by this second click; this button has to stay on.
    form->BtnRTR->click();
    EXPECT_TRUE(form->BtnRTR->isChecked());
}

TEST_F(WindowTest, ResizingMovesNoControlAndSmallWindowsScroll)
{
    form->resize(357, 371);
    form->show();
    // Geometry is relative to the parent widget, so scrolling the area that holds the controls
    // does not alter it. Only a real move or resize of the panel would.
    const QRect before = form->Socket->geometry();
    form->resize(150, 120);
    // Scroll bars are laid out through posted events, so these must be delivered before their
    // visibility is read.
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
    // frameGeometry includes the title bar and borders, where geometry() would give the client
    // area alone. The design's position and size are those of the whole window.
    EXPECT_EQ(form->frameGeometry().topLeft(), QPoint(612, 330));
    EXPECT_EQ(form->frameGeometry().size(), QSize(357, 371));
}

// What a screen reader speaks for each control: a field its label's text,
// a check box, radio button or group its caption.
TEST_F(WindowTest, EveryControlHasTheAccessibleNameOfItsCaptionOrLabel)
{
    const std::pair<const char *, QString> expected[] = {
        {"EdtModuleID", "ModuleID"}, {"EdtData", "Data"},         {"BtnRTR", "RTR"},
        {"BtnRxFlag", "Received"},   {"ISACard", "ISACard"},      {"Ombrix", "Ombrix"},
        {"Socket", "Socket"},        {"EdtBase", "Base address"}, {"DLLName", "DLL Name"},
        {"EdtPort1", "Port"},        {"EdtHost", "Host"},         {"RadioGroup1", "Device"},
        {"RadioGroup2", "Device"},   {"RadioGroup3", "Device"},
    };
    // A widget without an accessible interface yields a marker text, so the comparison fails with
    // a message instead of dereferencing null.
    auto nameOf = [](QWidget *widget) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
        return accessible ? accessible->text(QAccessible::Name) : QStringLiteral("<no interface>");
    };
    for (const auto &[control, name] : expected) {
        auto *widget = form->findChild<QWidget *>(QLatin1String(control));
        ASSERT_NE(widget, nullptr) << control;
        EXPECT_EQ(nameOf(widget), name) << control;
    }
    // Every edit, check box, radio button and group is in the table or a
    // device item, which is named by its own caption.
    int named = 0;
    // The second pass starts from the window instead of the table, so it also meets controls that
    // the table does not list.
    for (QWidget *widget : form->findChildren<QWidget *>()) {
        if (!qobject_cast<QLineEdit *>(widget) && !qobject_cast<QAbstractButton *>(widget) &&
            !qobject_cast<QGroupBox *>(widget))
            continue;
        ++named;
        EXPECT_FALSE(nameOf(widget).isEmpty()) << widget->objectName().toStdString();
        if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            // This covers the push buttons and device items missing from the table: their spoken
            // name must be the caption on the screen.
            EXPECT_EQ(nameOf(widget), button->text()) << widget->objectName().toStdString();
        }
    }
    // The sum is 38. A newly added edit, button or group changes it and fails here, a reminder to
    // give the control a name and extend the table.
    EXPECT_EQ(named, 6 + 2 + 12 + 12 + 3 + 3) << "edits, check box and radio button, buttons, items, panels, groups";
}

TEST(WindowPlace, StaysOnTheScreenMovingJustEnough)
{
    // The right and bottom edges lie at 612 + 357 = 969 and 330 + 371 = 701, the limits that the
    // screens below are chosen around.
    const QRect design(612, 330, 357, 371);
    struct Case {
        const char *screen;
        QRect available;
        QPoint expected;
    } cases[] = {
        {"large", {0, 0, 1280, 1024}, {612, 330}},
        {"exactly the design's right and bottom", {0, 0, 969, 701}, {612, 330}},
        {"one pixel narrower and lower", {0, 0, 968, 700}, {611, 329}},
        {"800x600", {0, 0, 800, 600}, {443, 229}},
        {"1024x600", {0, 0, 1024, 600}, {612, 229}},
        {"smaller than the window", {0, 0, 320, 240}, {0, 0}},
        {"a panel at the top and left", {40, 30, 760, 570}, {443, 229}},
        {"a second screen to the right", {1280, 0, 800, 600}, {1280, 229}},
        {"none", {}, {612, 330}},
    };
    // A window past the right or bottom edge moves back by the excess: on 800x600, x becomes 800 -
    // 357 = 443 and y 600 - 371 = 229. If that would pass the left or top edge, that edge wins, so
    // 320x240 gives 0, 0 and not -37. An empty screen rectangle leaves the design position.
    for (const Case &c : cases)
        EXPECT_EQ(KeptOnScreen(design, c.available), c.expected) << c.screen;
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
    // The rows run on one form, and selections carry over from row to row. Button5 appears twice
    // with different items to show that the slot follows the current choice and not the one at
    // opening.
    const Case cases[] = {
        {form->Close, form->RadioGroup2, 0, 0},   {form->Button5, form->RadioGroup1, 1, 1},
        {form->Button6, form->RadioGroup3, 2, 2}, {form->Button5, form->RadioGroup1, 3, 3},
        {form->Close, form->RadioGroup2, 2, 2},   // the same slot as the Socket panel's
    };
    for (const Case &c : cases) {
        c.group->Item(c.item)->click();
        // Cleared after the item is chosen, so that the log holds just what the Close button
        // causes.
        library.calls.clear();
        c.button->click();
        ASSERT_EQ(library.calls.size(), 1u) << c.button->objectName().toStdString();
        // The whole record is compared, so the fields not named here must still have their default
        // values.
        EXPECT_EQ(library.calls[0], (LibraryCall{.entry = "Close", .slot = c.slot}));
    }
    EXPECT_TRUE(notifier.dialogs.empty());
    EXPECT_TRUE(notifier.errors.empty());
    EXPECT_EQ(LastStatus, 0) << "closing leaves the status alone";
}

TEST_F(WindowTest, AfterChoosingItemFourEveryButtonOfThePanelUsesSlotThree)
{
    form->RadioGroup1->Item(3)->click();
    // Writing converts this field to an integer first, and without a valid one the click would end
    // in an error before it reached WriteMsg.
    form->EdtModuleID->setText("1");
    for (QPushButton *button : {form->Button5, form->ConnectSocket, form->ReadSocket, form->WriteSocket})
        button->click();
    std::vector<int32_t> usedSlots;
    for (const LibraryCall &call : library.calls) {
        // GetVersion is logged too, but its slot is left out of the comparison. What remains is
        // one call for each of the four buttons.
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
    // Changes a selection to show that closing the window goes through all the slots whatever the
    // panels have chosen. Nothing was connected either, so slots are closed without regard to
    // their use.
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
    // The search starts from the button's parent, which so far holds no radio group. The panel
    // owns the widgets created here with new and deletes them when it goes out of scope.
    EXPECT_EQ(PanelDeviceIndex(button), -1);
    auto *group = new TRadioGroup("Device", {"1", "2"}, 1, &panel);
    EXPECT_EQ(PanelDeviceIndex(button), -1) << "a group with no item selected";
    group->SetItemIndex(1);
    EXPECT_EQ(PanelDeviceIndex(button), 1);
    // The later group has nothing selected, so the result would fall back to -1 if it were the one
    // consulted.
    new TRadioGroup("Later", {"1"}, 1, &panel);
    EXPECT_EQ(PanelDeviceIndex(button), 1) << "the first radio group counts";
}

TEST_F(WindowTest, ASenderThatIsNoButtonIsAnInvalidCast)
{
    // The handlers are called directly because a real click could not supply such a sender. An
    // edit field and a null pointer give the same error, which goes to the notifier instead of
    // leaving the handler, and the library is not reached.
    form->CloseClick(form->EdtBase);
    form->ReadClick(nullptr);
    EXPECT_EQ(notifier.errors, (std::vector<QString>{"Invalid class typecast", "Invalid class typecast"}));
    EXPECT_TRUE(library.calls.empty());
}

// The display of unhandled errors.

TEST(UnhandledErrorDisplay, AppendsAFullStopAfterCharactersAboveIt)
{
    // The last character decides by its code. A full stop is 46; the slash (47), digits and
    // letters lie above it and get a stop added. The blank (32), quote (39), bracket (41), comma
    // (44) and dash (45) lie below it and stay as they are, as does an empty message.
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
    // The directory is dropped, the name is cut at its first dot, and the letters after the first
    // become lower case. The first letter keeps its case: "BENCH.tool.v2" gives "Bench", but
    // "vesk32t" stays as it is.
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
    // The box is built but not shown, since running a modal box would block the test until someone
    // pressed OK.
    auto box = MakeUnhandledErrorBox(nullptr, "vesk32t", "'q' is not a valid integer value");
    EXPECT_EQ(box->windowTitle(), "vesk32t");
    EXPECT_EQ(box->text(), "'q' is not a valid integer value.");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
}

TEST_F(WindowTest, AnErrorThatIsNoStandardExceptionShowsAsUnknownError)
{
    form->EdtModuleID->setText("typed");
    library.script.throwNonStandardFromRead = true;
    form->ReadISA->click();
    // The notifier receives the bare message. The full stop belongs to the display step, which the
    // next line applies by hand.
    EXPECT_EQ(notifier.errors, (std::vector<QString>{"Unknown error"}));
    EXPECT_EQ(UnhandledErrorText(notifier.errors.at(0)), "Unknown error.");
    EXPECT_EQ(form->EdtModuleID->text(), "typed") << "the handler stopped at the failure";
}

TEST_F(WindowTest, AfterAnErrorTheWindowWorksOn)
{
    form->EdtModuleID->setText("abc");
    // The conversion fails before the library is called, so this click adds an error but no entry
    // to the call log.
    form->WriteISA->click();
    EXPECT_EQ(notifier.errors, (std::vector<QString>{"'abc' is not a valid integer value"}));
    form->EdtModuleID->setText("5");
    form->WriteISA->click();
    // Exactly one WriteMsg, from the second click. The error count below is still one, so the
    // earlier failure left nothing behind that disturbs the next operation.
    EXPECT_EQ(library.EntryNames(), (std::vector<std::string>{"WriteMsg"}));
    EXPECT_EQ(notifier.errors.size(), 1u);
}
