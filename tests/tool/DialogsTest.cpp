// The message boxes against texts the operator can paste: a box fits the
// screen and keeps its OK button in view, the quoted text comes out as
// typed, in its own direction, unable to reorder or clip the sentence
// around it, and a screen reader is told the whole text.
#include "Dialogs.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <memory>
#include <ostream>
#include <tuple>

namespace {

const QRect kSmallScreen(0, 0, 1024, 768);

QPlainTextEdit *textView(QMessageBox &box)
{
    return box.findChild<QPlainTextEdit *>(QStringLiteral("MessageText"));
}

// The box as the operator sees it on a 1024 x 768 screen.
std::unique_ptr<QMessageBox> shownOnSmallScreen(const QString &message)
{
    auto box = MakeUnhandledErrorBox(nullptr, QStringLiteral("vesk32t"), message);
    FitMessageBoxTo(*box, kSmallScreen);
    box->show();
    QApplication::processEvents();
    return box;
}

// The characters of a shown text without the isolates that the box adds.
QString withoutIsolates(QString shown)
{
    shown.remove(QRegularExpression(QStringLiteral("[\\x{2066}-\\x{2069}]")));
    return shown;
}

} // namespace

TEST(MessageBoxFit, APastedTextOfThirtyTwoThousandCharactersScrollsWithOkInView)
{
    QString pasted;
    while (pasted.size() < 32767)
        pasted += QStringLiteral("0x12 ");
    pasted.truncate(32767);
    const QString message = QStringLiteral("'%1' is not a valid integer value").arg(pasted);
    const auto box = shownOnSmallScreen(message);
    QPlainTextEdit *view = textView(*box);
    ASSERT_NE(view, nullptr);
    EXPECT_LE(box->width(), kSmallScreen.width());
    EXPECT_LE(box->height(), kSmallScreen.height());
    EXPECT_TRUE(view->verticalScrollBar()->isVisible());
    EXPECT_GT(view->verticalScrollBar()->maximum(), 0);
    QAbstractButton *ok = box->button(QMessageBox::Ok);
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isVisible());
    EXPECT_TRUE(box->rect().contains(QRect(ok->mapTo(box.get(), QPoint(0, 0)), ok->size())));
    EXPECT_EQ(box->text(), UnhandledErrorText(message)) << "text() is the message as given";
    EXPECT_EQ(withoutIsolates(view->toPlainText()), box->text());
}

TEST(MessageBoxFit, ALongSingleTokenWrapsWithinTheScreen)
{
    const QString message = QStringLiteral("'%1' is not a valid integer value").arg(QString(2000, QLatin1Char('9')));
    const auto box = shownOnSmallScreen(message);
    QPlainTextEdit *view = textView(*box);
    ASSERT_NE(view, nullptr);
    EXPECT_LE(box->width(), kSmallScreen.width());
    EXPECT_FALSE(view->verticalScrollBar()->isVisible()) << "it fits the height once wrapped";
    const QTextLayout *layout = view->document()->firstBlock().layout();
    ASSERT_GT(layout->lineCount(), 1);
    for (int i = 0; i < layout->lineCount(); ++i)
        EXPECT_LE(layout->lineAt(i).naturalTextWidth(), view->viewport()->width()) << "line " << i;
}

TEST(MessageBoxFit, AShortMessageStaysOnOneLine)
{
    const auto box = shownOnSmallScreen(QStringLiteral("Invalid class typecast"));
    QPlainTextEdit *view = textView(*box);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->document()->firstBlock().layout()->lineCount(), 1);
    EXPECT_FALSE(view->verticalScrollBar()->isVisible());
}

TEST(MessageBoxText, EachBidiControlIsIsolatedAndEveryOtherCharacterKept)
{
    const QChar lri(0x2066), pdi(0x2069);
    const std::pair<QString, QString> cases[] = {
        {"plain 'text' \u05D0\u05D1", "plain 'text' \u05D0\u05D1"},
        {"a\u202Eb", QString("a") + lri + QChar(0x202E) + pdi + "b"},   // right-to-left override
        {"a\u202Bb\u202C", QString("a") + lri + QChar(0x202B) + pdi + "b" + lri + QChar(0x202C) + pdi},
        {"a\u200Fb", QString("a") + lri + QChar(0x200F) + pdi + "b"},   // right-to-left mark
        {"a\u2067b", QString("a") + lri + QChar(0x2067) + pdi + pdi + "b"}, // an isolate the text opens
        {"a\u2069b", QString("a") + lri + pdi + pdi + "b"},            // one it closes
    };
    for (const auto &[text, shown] : cases)
        EXPECT_EQ(WithBidiControlsIsolated(text), shown) << text.toStdString();
}

// Where the sentence after the quote still reads from left to right, each
// of its characters stands right of the one before.
TEST(MessageBoxText, ABidiOverrideInTheQuotedTextCannotReorderTheSentence)
{
    for (const char16_t control : {u'\u202E', u'\u202B', u'\u2067', u'\u200F'}) {
        const QString message = QStringLiteral("'1%1ab' is not a valid integer value").arg(QChar(control));
        auto box = MakeUnhandledErrorBox(nullptr, QStringLiteral("vesk32t"), message);
        box->show();
        QApplication::processEvents();
        QPlainTextEdit *view = textView(*box);
        ASSERT_NE(view, nullptr);
        const QString shown = view->toPlainText();
        const QTextLine line = view->document()->firstBlock().layout()->lineAt(0);
        const int tail = shown.indexOf(QStringLiteral(" is not"));
        ASSERT_GT(tail, 0);
        for (int i = tail; i + 1 < shown.size(); ++i)
            EXPECT_LT(line.cursorToX(i), line.cursorToX(i + 1)) << "U+" << std::hex << int(control) << " at " << i;
    }
}

// What a screen reader can read of a box anywhere in it (names,
// descriptions, values, texts) is free of the isolate marks that only the
// eye needs, and the text view is named by the message.
void collectSpoken(QAccessibleInterface *accessible, QStringList &spoken)
{
    for (const QAccessible::Text kind : {QAccessible::Name, QAccessible::Description, QAccessible::Value})
        spoken << accessible->text(kind);
    if (QAccessibleTextInterface *text = accessible->textInterface())
        spoken << text->text(0, text->characterCount());
    for (int i = 0; i < accessible->childCount(); ++i)
        collectSpoken(accessible->child(i), spoken);
}

TEST(MessageBoxText, AScreenReaderMeetsNoIsolateMarksAndANamedTextView)
{
    const QString message = QStringLiteral("'12g \u05E9' is not a valid integer value.");
    const auto box = MakeUnhandledErrorBox(nullptr, QStringLiteral("vesk32t"), message);
    box->show();
    QApplication::processEvents();
    ASSERT_NE(textView(*box)->toPlainText(), message) << "the view shows the text with isolates";
    QStringList spoken;
    collectSpoken(QAccessible::queryAccessibleInterface(box.get()), spoken);
    for (const QString &text : spoken)
        EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("[\\x{2066}-\\x{2069}]")))) << text.toStdString();
    QAccessibleInterface *view = QAccessible::queryAccessibleInterface(textView(*box));
    EXPECT_EQ(view->text(QAccessible::Name), message);
    EXPECT_EQ(view->textInterface(), nullptr) << "its text events would carry the marks";
}

// Every box's whole text is its accessible description, which a screen
// reader speaks with the alert.
TEST(MessageBoxText, AScreenReaderIsToldTheWholeText)
{
    const std::unique_ptr<QMessageBox> boxes[] = {
        MakeMessageDialog(nullptr, DialogKind::Error, QStringLiteral("Socket not found")),
        MakeMessageDialog(nullptr, DialogKind::Information, QStringLiteral("Socket found")),
        MakeUnhandledErrorBox(nullptr, QStringLiteral("vesk32t"), QStringLiteral("'\u05E9' is not a valid integer value")),
    };
    for (const auto &box : boxes) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box.get());
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Description), box->text()) << box->text().toStdString();
    }
}

// A text typed in a right-to-left script, alone or mixed, one line or
// wrapped: every character stands inside the view, the sentence reads from
// left to right starting at the left edge, and the typed text keeps its own
// direction.
struct TypedText {
    const char *name;
    QString text;
    bool rightToLeft; // its letters run from right to left
};

void PrintTo(const TypedText &typed, std::ostream *out)
{
    *out << typed.name;
}

class RightToLeftTypedText : public testing::TestWithParam<std::tuple<TypedText, bool>> {};

TEST_P(RightToLeftTypedText, NeverClipsTheBoxNorTurnsItsSentenceAround)
{
    const auto &[typed, wrapped] = GetParam();
    QString quoted = typed.text;
    while (wrapped && quoted.size() < 400)
        quoted += QLatin1Char(' ') + typed.text;
    const auto box = shownOnSmallScreen(QStringLiteral("'%1' is not a valid integer value").arg(quoted));
    QPlainTextEdit *view = textView(*box);
    ASSERT_NE(view, nullptr);
    const QString shown = view->toPlainText();
    const QTextLayout *layout = view->document()->firstBlock().layout();
    ASSERT_EQ(layout->lineCount() > 1, wrapped);
    auto xOf = [layout](int i) { return layout->lineForTextPosition(i).cursorToX(i); };
    auto sameLine = [layout](int i, int j) {
        return layout->lineForTextPosition(i).lineNumber() == layout->lineForTextPosition(j).lineNumber();
    };
    const int width = view->viewport()->width();
    for (int i = 0; i <= shown.size(); ++i) {
        EXPECT_GE(xOf(i), 0) << "character " << i << " is cut off on the left";
        EXPECT_LE(xOf(i), width) << "character " << i << " is cut off on the right";
    }
    EXPECT_EQ(xOf(0), 0) << "the sentence starts at the left edge";
    const int tail = shown.lastIndexOf(QStringLiteral(" is not"));
    ASSERT_GT(tail, 0);
    for (int i = tail; i + 1 < shown.size(); ++i) {
        if (sameLine(i, i + 1)) {
            EXPECT_LT(xOf(i), xOf(i + 1)) << "the sentence turns around at " << i;
        }
    }
    if (!typed.rightToLeft)
        return;
    // Inside the typed word, away from where the direction changes, each
    // letter stands left of the one before.
    const int second = shown.indexOf(typed.text.front()) + 1;
    EXPECT_GT(xOf(second), xOf(second + 1)) << "the typed text runs from right to left";
}

const TypedText kTypedTexts[] = {
    {"Hebrew", QStringLiteral("\u05E9\u05DC\u05D5\u05DD"), true},
    {"Arabic", QStringLiteral("\u0645\u0631\u062D\u0628\u0627"), true},
    {"HebrewAfterLatinAndDigits", QStringLiteral("abc 12 \u05E9\u05DC\u05D5\u05DD"), false},
    {"HebrewThenDigits", QStringLiteral("\u05E9\u05DC\u05D5\u05DD 12"), true},
    {"ALoneRightToLeftMark", QStringLiteral("\u200F"), false},
};

INSTANTIATE_TEST_SUITE_P(MessageBoxText, RightToLeftTypedText,
                         testing::Combine(testing::ValuesIn(kTypedTexts), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<TypedText, bool>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Wrapped" : "OnOneLine");
                         });
