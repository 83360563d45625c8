#include "Dialogs.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QTextOption>
#include <QTimer>

#include <algorithm>
#include <cmath>

MessageBoxNotifier::MessageBoxNotifier(QWidget *window, QString applicationTitle)
    : window_(window), applicationTitle_(std::move(applicationTitle))
{
}

void MessageBoxNotifier::ShowMessageDialog(DialogKind kind, const QString &text)
{
    RunMessageBox(*MakeMessageDialog(window_, kind, text));
}

void MessageBoxNotifier::ShowUnhandledError(const QString &message)
{
    RunMessageBox(*MakeUnhandledErrorBox(window_, applicationTitle_, message));
}

void RunMessageBox(QMessageBox &box)
{
    // The control that opened the box (the button clicked or pressed) has
    // the keyboard again once the box is gone, however it went: OK, Enter,
    // Escape, or its window destroyed from outside, after which no window
    // manager need hand the window the focus back.
    const QPointer<QWidget> opener = QApplication::focusWidget();
    if (QAccessible::isActive()) {
        // Orca judges a mouse click by the window that is active when it
        // gets to the click, which may already be the box: it then takes
        // the box as known and never announces it. With a screen reader
        // listening, the box waits a moment, taking no input meanwhile.
        QEventLoop lead;
        QTimer::singleShot(kScreenReaderLeadMs, &lead, &QEventLoop::quit);
        lead.exec(QEventLoop::ExcludeUserInputEvents);
    }
    box.exec();
    if (opener && opener->isVisible()) {
        opener->activateWindow();
        opener->setFocus(Qt::OtherFocusReason);
    }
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

// The text view of a box. What it shows carries isolate marks for the
// bidirectional layout; a screen reader must not meet them, so the view
// stands as a paragraph named by the plain message, with no text interface
// (and so no text events) of its own. Not a label: a reader speaks an
// alert's labels besides its description, and would say the text twice.
class MessageTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;
};

QAccessibleInterface *messageTextAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String(MessageTextView::staticMetaObject.className()) && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Paragraph);
    return nullptr;
}

// The classic boxes' icons, drawn for the pixel ratio they show at: a red
// disc with a white cross for errors, a white bubble with a blue "i" for
// information.
QPixmap boxIcon(QMessageBox::Icon icon, int size, qreal pixelRatio)
{
    QPixmap pixmap(QSize(size, size) * pixelRatio);
    pixmap.setDevicePixelRatio(pixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF disc = QRectF(0, 0, size, size).adjusted(1.5, 1.5, -2.5, -2.5);
    const qreal unit = size / 32.0;
    if (icon == QMessageBox::Critical) {
        painter.setPen(QPen(QColor(128, 0, 0), unit));
        painter.setBrush(QColor(255, 0, 0));
        painter.drawEllipse(disc);
        painter.setPen(QPen(Qt::white, 3.5 * unit, Qt::SolidLine, Qt::SquareCap));
        const QPointF centre = disc.center();
        const qreal arm = 6.5 * unit;
        painter.drawLine(centre + QPointF(-arm, -arm), centre + QPointF(arm, arm));
        painter.drawLine(centre + QPointF(-arm, arm), centre + QPointF(arm, -arm));
        return pixmap;
    }
    QPainterPath bubble;
    bubble.addEllipse(disc.adjusted(0, 0, 0, -4 * unit));
    bubble.moveTo(disc.center().x() - 6 * unit, disc.bottom() - 8 * unit);
    bubble.lineTo(disc.left() + 6 * unit, disc.bottom());
    bubble.lineTo(disc.center().x() + 1 * unit, disc.bottom() - 5 * unit);
    painter.setPen(QPen(Qt::black, unit));
    painter.setBrush(Qt::white);
    painter.drawPath(bubble.simplified());
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 255));
    const qreal x = disc.center().x();
    painter.drawEllipse(QPointF(x, 8.5 * unit), 2.2 * unit, 2.2 * unit);
    painter.drawRect(QRectF(x - 2 * unit, 12.5 * unit, 4 * unit, 9.5 * unit));
    return pixmap;
}

// A box asks for no minimise button, but openbox gives one to every dialog
// and minimises the window with it: a box minimised comes back at once,
// and the window with it.
class StaysShown : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = static_cast<QWidget *>(watched);
        if (event->type() == QEvent::WindowStateChange && box->windowState().testFlag(Qt::WindowMinimized))
            QTimer::singleShot(0, box, [box] { box->setWindowState(box->windowState() & ~Qt::WindowMinimized); });
        return false;
    }
};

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
    auto *view = new MessageTextView(&box);
    view->setObjectName(QStringLiteral("MessageText"));
    // Named by the message as given; the isolates below are for the eye.
    view->setAccessibleName(text);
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
    [[maybe_unused]] static const bool accessibleView = (QAccessible::installFactory(messageTextAccessible), true);
    auto box = std::make_unique<QMessageBox>(icon, title, text, QMessageBox::Ok, parent);
    box->setWindowModality(Qt::ApplicationModal);
    box->setTextFormat(Qt::PlainText);
    // A dialog of the window: in its face, and of one size, so that no
    // window manager offers to maximise it.
    if (parent)
        box->setFont(parent->window()->font());
    box->layout()->setSizeConstraint(QLayout::SetFixedSize);
    box->installEventFilter(new StaysShown(box.get()));
    const int iconSize = box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box.get());
    const qreal ratio = parent ? parent->devicePixelRatio() : qApp->devicePixelRatio();
    // In the icon's place, so that the box keeps its kind of icon.
    if (auto *iconLabel = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_icon_label")))
        iconLabel->setPixmap(boxIcon(icon, iconSize, ratio));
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

#include "Dialogs.moc"
