// The message boxes against texts the operator can paste: a box fits the
// screen and keeps its OK button in view, and the quoted text comes out as
// typed, bidirectional controls unable to reorder the sentence around it.
#include "Dialogs.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <memory>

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
    EXPECT_EQ(view->toPlainText(), box->text());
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
