#include "Dialogs.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>
#include <cmath>

MessageBoxNotifier::MessageBoxNotifier(QWidget *window, QString applicationTitle)
    : window_(window), applicationTitle_(std::move(applicationTitle))
{
}

void MessageBoxNotifier::ShowMessageDialog(DialogKind kind, const QString &text)
{
    MakeMessageDialog(window_, kind, text)->exec();
}

void MessageBoxNotifier::ShowUnhandledError(const QString &message)
{
    MakeUnhandledErrorBox(window_, applicationTitle_, message)->exec();
}

QString ApplicationTitleFromPath(const QString &programPath)
{
    const QString fileName = QFileInfo(programPath).fileName();
    const QString base = fileName.left(fileName.indexOf(QLatin1Char('.')));
    return base.left(1) + base.mid(1).toLower();
}

QString UnhandledErrorText(const QString &message)
{
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString WithBidiControlsIsolated(const QString &text)
{
    static const QString isolateStart(QChar(0x2066)); // LRI
    static const QString isolateEnd(QChar(0x2069));   // PDI
    QString shown;
    shown.reserve(text.size());
    for (const QChar character : text) {
        const char16_t code = character.unicode();
        const bool embedding = (code >= 0x202A && code <= 0x202E) || code == 0x200E || code == 0x200F || code == 0x061C;
        const bool isolate = code >= 0x2066 && code <= 0x2069;
        if (!embedding && !isolate) {
            shown += character;
            continue;
        }
        // An isolate that the text opens is closed by a second PDI, one
        // that it closes takes ours with it.
        shown += isolateStart + character + isolateEnd;
        if (code >= 0x2066 && code <= 0x2068)
            shown += isolateEnd;
    }
    return shown;
}

QString ShownMessageText(const QString &text)
{
    static const QChar firstStrongIsolate(0x2068); // FSI
    static const QChar isolateEnd(0x2069);          // PDI
    const qsizetype opening = text.indexOf(QLatin1Char('\''));
    const qsizetype closing = text.lastIndexOf(QLatin1Char('\''));
    if (opening < 0 || closing <= opening)
        return WithBidiControlsIsolated(text);
    const QString quoted = text.mid(opening + 1, closing - opening - 1);
    return WithBidiControlsIsolated(text.left(opening + 1)) + firstStrongIsolate + WithBidiControlsIsolated(quoted) +
           isolateEnd + WithBidiControlsIsolated(text.mid(closing));
}

namespace {

// Room for the window manager's frame and title bar around a box.
constexpr QSize kFrameAllowance{16, 40};
// Beyond this width a text reads better wrapped, as in classic boxes.
constexpr int kReadableTextWidth = 500;

// Classic boxes are at least as wide as their caption needs. The window
// manager draws the caption in a bold face of about the desktop's size,
// beside the window's icon and its three buttons, each about as wide as the
// title bar is high; the height is known from the parent's frame.
int titleBarWidthNeeded(const QMessageBox &box)
{
    QFont titleFont = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    titleFont.setBold(true);
    const QFontMetrics metrics(titleFont);
    const QWidget *parent = box.parentWidget() ? box.parentWidget()->window() : nullptr;
    const int framedTitleBar = parent && parent->isVisible() ? parent->geometry().top() - parent->frameGeometry().top() : 0;
    const int titleBarHeight = std::max(framedTitleBar, metrics.height() + 8);
    constexpr int kIconAndButtons = 4;
    return metrics.horizontalAdvance(box.windowTitle()) + (kIconAndButtons + 1) * titleBarHeight;
}

// The box's sentence reads from left to right whatever the script of a
// text quoted in it, and a long token wraps anywhere.
QTextOption messageTextOption()
{
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

// The box's text in a read-only view that wraps a long token anywhere and
// scrolls what the screen cannot hold; it takes the label's place. Where
// Qt's box holds no such label, the box keeps its own.
void replaceLabelWithTextView(QMessageBox &box, const QString &text)
{
    auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    if (!label || !box.layout())
        return;
    auto *view = new QPlainTextEdit(&box);
    view->setObjectName(QStringLiteral("MessageText"));
    view->setReadOnly(true);
    view->setFocusPolicy(Qt::NoFocus); // Enter and Space stay with OK
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->document()->setDefaultTextOption(messageTextOption());
    view->document()->setDocumentMargin(0);
    view->viewport()->setAutoFillBackground(false);
    view->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    view->setPlainText(ShownMessageText(text));
    delete box.layout()->replaceWidget(label, view);
    label->hide();
}

std::unique_ptr<QMessageBox> makeBox(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                     const QString &text)
{
    auto box = std::make_unique<QMessageBox>(icon, title, text, QMessageBox::Ok, parent);
    box->setWindowModality(Qt::ApplicationModal);
    box->setTextFormat(Qt::PlainText);
    // A screen reader speaks an alert's description; the text view that
    // takes the label's place has no name of its own.
    box->setAccessibleDescription(text);
    replaceLabelWithTextView(*box, text);
    const QScreen *screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen)
        FitMessageBoxTo(*box, screen->availableGeometry());
    return box;
}

} // namespace

void FitMessageBoxTo(QMessageBox &box, const QRect &available)
{
    auto *view = box.findChild<QPlainTextEdit *>(QStringLiteral("MessageText"));
    if (!view)
        return;
    const QString shown = view->toPlainText();
    QTextDocument measure;
    measure.setDefaultFont(view->font());
    measure.setDefaultTextOption(messageTextOption());
    measure.setDocumentMargin(0);
    measure.setPlainText(shown);
    // What the box holds besides its text: icon, margins, the OK row.
    view->setMinimumSize(0, 0);
    view->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const QSize around = box.sizeHint() - view->sizeHint() + kFrameAllowance;
    const int scrollBarWidth = view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
    const int widest = std::max(1, available.width() - around.width() - scrollBarWidth);
    const int textWidth = std::min({static_cast<int>(std::ceil(measure.idealWidth())), kReadableTextWidth, widest});
    measure.setTextWidth(textWidth);
    const int textHeight = static_cast<int>(std::ceil(measure.size().height()));
    const int tallest = std::max(view->fontMetrics().height(), available.height() - around.height());
    const bool scrolls = textHeight > tallest;
    view->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    const int frame = 2 * view->frameWidth();
    const int viewWidth = textWidth + frame + (scrolls ? scrollBarWidth : 0) + 1;
    const int forTitle = std::min(titleBarWidthNeeded(box) - around.width(), available.width() - around.width());
    view->setFixedSize(std::max(viewWidth, forTitle), std::min(textHeight, tallest) + frame);
}

std::unique_ptr<QMessageBox> MakeMessageDialog(QWidget *parent, DialogKind kind, const QString &text)
{
    if (kind == DialogKind::Error)
        return makeBox(parent, QMessageBox::Critical, QStringLiteral("Error"), text);
    return makeBox(parent, QMessageBox::Information, QStringLiteral("Information"), text);
}

std::unique_ptr<QMessageBox> MakeUnhandledErrorBox(QWidget *parent, const QString &applicationTitle,
                                                   const QString &message)
{
    return makeBox(parent, QMessageBox::Critical, applicationTitle, UnhandledErrorText(message));
}
