#include "VeskTest.h"

#include "DesignLook.h"
#include "IntegerText.h"
#include "MessageText.h"
#include "RadioGroup.h"
#include "WindowFrame.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

int32_t LastStatus = 0;

namespace {

constexpr QPoint kDesignPosition{612, 330};
constexpr QSize kDesignOuterSize{357, 371};

// The pixels between a classic edit's frame and its text, on either side.
constexpr int kClassicEditMargin = 1;

// The bit rate, in kbit/s, at which both card kinds are opened.
constexpr int32_t kCardBitRate = 500;

const QString kInitialTitle = QStringLiteral("VESK32 Test");

std::string typedText(const QLineEdit *edit)
{
    return edit->text().toStdString();
}

uint16_t lowWord(int32_t value)
{
    return static_cast<uint16_t>(value);
}

// A zero-terminated text for the library: at most VESK32_MAX_NAME characters
// of 8 bits. Characters are counted whole (an emoji is one, not two UTF-16
// units), and one beyond Latin-1 stands as one "?".
using NameBuffer = std::array<char, VESK32_MAX_NAME + 1>;

NameBuffer nameBufferFrom(const QString &text)
{
    if (text.isEmpty())
        throw std::invalid_argument("empty name");
    const QList<uint> characters = text.toUcs4(); // a lone surrogate arrives as U+FFFD
    NameBuffer buffer{};
    const qsizetype length = std::min<qsizetype>(characters.size(), VESK32_MAX_NAME);
    std::transform(characters.begin(), characters.begin() + length, buffer.begin(),
                   [](uint character) { return character <= 0xFF ? static_cast<char>(character) : '?'; });
    return buffer;
}

QWidget *panelOf(QObject *Sender)
{
    auto *button = qobject_cast<QPushButton *>(Sender);
    if (!button)
        throw EInvalidCast();
    return button->parentWidget();
}

// A field too narrow for its text shows the text's start, not its end.
void showFromStart(QLineEdit *edit, const std::string &text)
{
    edit->setText(QString::fromStdString(text));
    edit->setCursorPosition(0);
}

// A radio group stands for all its items, which keep their own order; the
// group itself decides which of them takes Tab.
void chainTabOrder(std::initializer_list<QWidget *> stops)
{
    QWidget *previous = nullptr;
    auto append = [&previous](QWidget *widget) {
        if (previous)
            QWidget::setTabOrder(previous, widget);
        previous = widget;
    };
    for (QWidget *stop : stops) {
        if (const auto *group = qobject_cast<TRadioGroup *>(stop)) {
            for (int i = 0; i < group->ItemCount(); ++i)
                append(group->Item(i));
        } else {
            append(stop);
        }
    }
}

// The wait cursor over every window of the program, from its making until
// end() or its end, whichever comes first. The X request goes out at once,
// as the event loop stands still while the library call blocks.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { end(); }
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;

    void end()
    {
        if (std::exchange(waiting_, false))
            QApplication::restoreOverrideCursor();
    }

private:
    bool waiting_ = true;
};

// In classic forms Enter clicks the focused push button, as Space does;
// Qt's buttons take Enter only in dialogs.
class EnterClicksFocusedButton : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (!enter || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        if (!key->isAutoRepeat())
            static_cast<QPushButton *>(watched)->click();
        return true;
    }
};

} // namespace

int32_t PanelDeviceIndex(QObject *Sender)
{
    const QWidget *panel = panelOf(Sender);
    if (!panel)
        return -1;
    for (QObject *child : panel->children()) {
        if (const auto *group = qobject_cast<TRadioGroup *>(child))
            return group->ItemIndex();
    }
    return -1;
}

// Makes the controls from the window's design: position and size in design
// pixels, scaled to the font actually used.
class TTestForm::Builder {
public:
    Builder(double scale, bool growLabels) : scale_(scale), growLabels_(growLabels) {}

    // Every control is named as the design declares it, odd names
    // (Button5, Label1, DLLName) included: those names are how the design's
    // handlers, the window's tests and scripts driving the window find it.
    template <typename Control>
    Control *place(Control *control, const char *name, QRect design) const
    {
        control->setObjectName(QLatin1String(name));
        control->setGeometry(scaled(design));
        return control;
    }
    // In the design's face a caption fills its label exactly. A substitute
    // face is wider, so there labels size themselves to their caption, as
    // the design's labels do, and never clip it.
    QLabel *label(QWidget *parent, const char *name, QRect design, const QString &caption) const
    {
        QLabel *label = place(new QLabel(caption, parent), name, design);
        if (growLabels_)
            label->resize(label->size().expandedTo(label->sizeHint()));
        return label;
    }
    // The classic edit keeps one pixel between its sunken frame and its
    // text, where Qt's keeps two. A field of the design that is too narrow
    // for its initial text in the face used ("QDR7wm5t" in DLLName) grows
    // to the right until the text shows whole, as labels do.
    QLineEdit *edit(QWidget *parent, const char *name, QRect design, const QString &text = QString()) const
    {
        constexpr int qtMargin = 2;
        constexpr int cursor = 1; // beyond the text's end
        QLineEdit *edit = place(new QLineEdit(text, parent), name, design);
        edit->setTextMargins(kClassicEditMargin - qtMargin, 0, kClassicEditMargin - qtMargin, 0);
        const int frame = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
        const int textWidth = static_cast<int>(std::ceil(QFontMetricsF(edit->font()).horizontalAdvance(text)));
        const int whole = textWidth + cursor + 2 * (frame + kClassicEditMargin);
        if (!text.isEmpty() && edit->width() < whole)
            edit->resize(whole, edit->height());
        edit->setCursorPosition(0); // a text wider than its field shows its start
        return edit;
    }
    QGroupBox *panel(QWidget *parent, const char *name, int left) const
    {
        return place(new QGroupBox(QLatin1String(name), parent), name, {left, 72, 105, 265});
    }
    QPushButton *button(QWidget *parent, const char *name, int top, const QString &caption) const
    {
        return place(new QPushButton(caption, parent), name, {16, top, 75, 25});
    }
    TRadioGroup *deviceChoice(QWidget *parent, const char *name, int selected) const
    {
        auto *group = new TRadioGroup(QStringLiteral("Device"), {"1", "2", "3", "4"}, 2, parent);
        group->SetItemIndex(selected);
        return place(group, name, {8, 80, 89, 49});
    }
    QRect scaled(QRect design) const
    {
        auto s = [this](int v) { return static_cast<int>(std::lround(v * scale_)); };
        return {s(design.x()), s(design.y()), s(design.width()), s(design.height())};
    }

private:
    double scale_;
    bool growLabels_;
};

TTestForm::TTestForm(const DeviceLibrary &library, Notifier *notifier, const QString &applicationTitle,
                     const QFont &windowFont, QWidget *parent)
    : QWidget(parent), library_(library), notifier_(notifier)
{
    if (!notifier_) {
        ownNotifier_ = std::make_unique<MessageBoxNotifier>(this, applicationTitle);
        notifier_ = ownNotifier_.get();
    }
    setObjectName(QStringLiteral("TestForm"));
    setWindowTitle(kInitialTitle);
    setFont(windowFont);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colours.color(QPalette::Button));
    setPalette(colours);

    // The client area scrolls when the window is smaller than its controls.
    auto *scrollArea = new QScrollArea(this);
    scrollArea->setFrameShape(QFrame::NoFrame);
    scrollArea->setFocusPolicy(Qt::NoFocus);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scrollArea);
    auto *client = new QWidget;
    client->setObjectName(QStringLiteral("ClientArea"));
    scrollArea->setWidget(client); // from here on the controls take the window's font

    // The window was laid out for the design's font; where the font comes
    // out larger or smaller, everything scales with it.
    const Builder make(DesignScaleOf(font()), !IsDesignFace(font()));

    LblModuleID = make.label(client, "LblModuleID", {8, 8, 46, 13}, QStringLiteral("ModuleID"));
    LblData = make.label(client, "LblData", {184, 8, 23, 13}, QStringLiteral("Data"));
    EdtModuleID = make.edit(client, "EdtModuleID", {8, 23, 121, 21});
    EdtData = make.edit(client, "EdtData", {184, 24, 121, 21});
    BtnRTR = make.place(new TRadioButton(QStringLiteral("RTR"), client), "BtnRTR", {136, 24, 49, 17});

    ISACard = make.panel(client, "ISACard", 8);
    LblBase = make.label(ISACard, "LblBase", {8, 32, 64, 13}, QStringLiteral("Base address"));
    ReadISA = make.button(ISACard, "ReadISA", 168, QStringLiteral("Read"));
    WriteISA = make.button(ISACard, "WriteISA", 200, QStringLiteral("Write"));
    ConnectISA = make.button(ISACard, "ConnectISA", 136, QStringLiteral("Connect"));
    RadioGroup2 = make.deviceChoice(ISACard, "RadioGroup2", 0);
    EdtBase = make.edit(ISACard, "EdtBase", {8, 48, 41, 21}, QStringLiteral("$380"));
    Close = make.button(ISACard, "Close", 232, QStringLiteral("Close"));

    Ombrix = make.panel(client, "Ombrix", 120);
    Label1 = make.label(Ombrix, "Label1", {8, 32, 51, 13}, QStringLiteral("DLL Name"));
    ReadSocket = make.button(Ombrix, "ReadSocket", 168, QStringLiteral("Read"));
    WriteSocket = make.button(Ombrix, "WriteSocket", 200, QStringLiteral("Write"));
    ConnectSocket = make.button(Ombrix, "ConnectSocket", 136, QStringLiteral("Connect"));
    RadioGroup1 = make.deviceChoice(Ombrix, "RadioGroup1", 1);
    DLLName = make.edit(Ombrix, "DLLName", {8, 48, 57, 21}, QStringLiteral("QDR7wm5t"));
    Button5 = make.button(Ombrix, "Button5", 232, QStringLiteral("Close"));

    Socket = make.panel(client, "Socket", 232);
    LblPort = make.label(Socket, "LblPort", {48, 24, 19, 13}, QStringLiteral("Port"));
    LblHost = make.label(Socket, "LblHost", {72, 56, 22, 13}, QStringLiteral("Host"));
    Button1 = make.button(Socket, "Button1", 168, QStringLiteral("Read"));
    Button2 = make.button(Socket, "Button2", 200, QStringLiteral("Write"));
    Button3 = make.button(Socket, "Button3", 136, QStringLiteral("Connect"));
    RadioGroup3 = make.deviceChoice(Socket, "RadioGroup3", 2);
    EdtPort1 = make.edit(Socket, "EdtPort1", {8, 16, 33, 21}, QStringLiteral("3000"));
    EdtHost = make.edit(Socket, "EdtHost", {8, 48, 57, 21}, QStringLiteral("localhost"));
    Button6 = make.button(Socket, "Button6", 232, QStringLiteral("Close"));

    BtnRxFlag = make.place(new QCheckBox(QStringLiteral("Received"), client), "BtnRxFlag", {8, 48, 81, 17});

    chainTabOrder({EdtModuleID, EdtData, BtnRTR,
                   RadioGroup2, ReadISA, WriteISA, ConnectISA, EdtBase, Close,
                   ReadSocket, WriteSocket, ConnectSocket, RadioGroup1, DLLName, Button5,
                   Button1, Button2, Button3, RadioGroup3, EdtPort1, EdtHost, Button6,
                   BtnRxFlag});

    // A screen reader names each field by its label. The labels have no
    // accelerator, so the keyboard stays as it is.
    const std::pair<QLabel *, QLineEdit *> labelledFields[] = {
        {LblModuleID, EdtModuleID}, {LblData, EdtData}, {LblBase, EdtBase},
        {Label1, DLLName},          {LblPort, EdtPort1}, {LblHost, EdtHost},
    };
    for (const auto &[label, field] : labelledFields)
        label->setBuddy(field);

    // The scroll range reaches to the right and bottom edges of the controls.
    const QRect controls = client->childrenRect();
    client->setFixedSize(controls.right() + 1, controls.bottom() + 1);

    for (QPushButton *button : {ConnectISA, ConnectSocket, Button3})
        connect(button, &QPushButton::clicked, this, [this, button] { ConnectClick(button); });
    for (QPushButton *button : {ReadISA, ReadSocket, Button1})
        connect(button, &QPushButton::clicked, this, [this, button] { ReadClick(button); });
    for (QPushButton *button : {WriteISA, WriteSocket, Button2})
        connect(button, &QPushButton::clicked, this, [this, button] { WriteClick(button); });
    for (QPushButton *button : {Close, Button5, Button6})
        connect(button, &QPushButton::clicked, this, [this, button] { CloseClick(button); });
    auto *enterClicks = new EnterClicksFocusedButton(this);
    for (QPushButton *button : client->findChildren<QPushButton *>())
        button->installEventFilter(enterClicks);
}

TTestForm::~TTestForm() = default;

// The design's position is the outer top-left corner in screen pixels. Its
// size is in design pixels, which are as large as the controls' are, r
// screen pixels each at a pixel ratio r; the window manager's frame is the
// manager's own, in screen pixels at any ratio. So the client area is the
// design's outer size less the frame, in design pixels, and at a ratio of 1
// the outer size is the design's. A window manager frames the window only
// after it is mapped, so until the frame is known the client area takes the
// whole design size, and it shrinks to fit inside once the frame shows up
// (through the move that reparenting causes).
void TTestForm::ShowAtDesignGeometry()
{
    const qreal ratio = screen() ? screen()->devicePixelRatio() : 1.0;
    designPlace_ = (QPointF(kDesignPosition) / ratio).toPoint();
    move(KeptOnScreen(QRect(designPlace_, kDesignOuterSize), availableAreaAt(designPlace_)));
    resize(kDesignOuterSize);
    fitFramePending_ = true;
    show();
    fitFrameToDesign();
}

QPoint KeptOnScreen(const QRect &outer, const QRect &available)
{
    if (available.isEmpty())
        return outer.topLeft();
    // Right and bottom first, so that where the screen is the smaller one
    // the left and top edges win.
    const int left = std::max(std::min(outer.left(), available.left() + available.width() - outer.width()),
                              available.left());
    const int top = std::max(std::min(outer.top(), available.top() + available.height() - outer.height()),
                             available.top());
    return {left, top};
}

// The screen the design position lies on, else the primary one (a screen
// smaller than the design position).
QRect TTestForm::availableAreaAt(QPoint position) const
{
    const QScreen *target = QGuiApplication::screenAt(position);
    if (!target)
        target = QGuiApplication::primaryScreen();
    return target ? target->availableGeometry() : QRect();
}

void TTestForm::fitFrameToDesign()
{
    const QRect outer = frameGeometry();
    const QRect inner = geometry();
    if (outer == inner)
        return; // no frame known yet, or none at all
    fitFramePending_ = false;
    resize(kDesignOuterSize.shrunkBy(FrameInScreenPixels(*this)));
    const QPoint place = KeptOnScreen(QRect(designPlace_, frameGeometry().size()), availableAreaAt(designPlace_));
    if (frameGeometry().topLeft() != place)
        move(place);
}

bool TTestForm::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    // A window manager that does not reparent reports its frame only in a
    // property; the activation that follows the mapping looks again.
    const QEvent::Type type = event->type();
    if (fitFramePending_ && (type == QEvent::Move || type == QEvent::Resize || type == QEvent::WindowActivate))
        fitFrameToDesign();
    return handled;
}

template <typename Body>
void TTestForm::guarded(Body &&body) noexcept
{
    QString message;
    try {
        body();
        return;
    } catch (const std::exception &error) {
        message = QString::fromUtf8(error.what());
    } catch (...) {
        message = QStringLiteral("Unknown error");
    }
    try {
        notifier_->ShowUnhandledError(message);
    } catch (...) {
        qCritical("vesk32t: could not show an error: %s", qPrintable(message));
    }
}

void TTestForm::CloseClick(QObject *Sender)
{
    guarded([&] { library_.Close(PanelDeviceIndex(Sender)); });
}

void TTestForm::FormClose(QObject *, TCloseAction &)
{
    guarded([&] {
        for (int32_t slot = 0; slot < VESK32_SLOT_COUNT; ++slot)
            library_.Close(slot);
    });
}

void TTestForm::closeEvent(QCloseEvent *event)
{
    TCloseAction action = TCloseAction::caHide;
    FormClose(this, action);
    event->accept(); // nothing refuses the closing
}

void TTestForm::ConnectClick(QObject *Sender)
{
    guarded([&] {
        QWidget *panel = panelOf(Sender);
        const int32_t slot = PanelDeviceIndex(Sender);
        try {
            connectPanelDevice(panel, slot);
        } catch (...) {
            // Broad on purpose: the design ends Connect without a trace on
            // any failure of the attempt, a field that is no number, an
            // empty name or a failure inside the library call alike; only
            // what the library answered is reported.
        }
        showLibraryVersionInTitle();
    });
}

void TTestForm::connectPanelDevice(QWidget *panel, int32_t slot)
{
    // A Find may take seconds; the cursor says so until it returns, and
    // the report and any error box come with the arrow.
    WaitCursor waiting;
    // Both numbers are converted whichever panel was clicked.
    const uint16_t baseAddress = lowWord(IntegerFromText(typedText(EdtBase)));
    const uint16_t port = lowWord(IntegerFromText(typedText(EdtPort1)));
    const NameBuffer hostName = nameBufferFrom(EdtHost->text());
    const NameBuffer driverName = nameBufferFrom(DLLName->text());

    LastStatus = -1;
    if (panel == ISACard)
        LastStatus = library_.FindISACard(slot, baseAddress, kCardBitRate);
    else if (panel == Ombrix)
        LastStatus = library_.FindOmbrixCard(slot, driverName.data(), kCardBitRate);
    else if (panel == Socket)
        LastStatus = library_.FindSocket(slot, hostName.data(), port);
    waiting.end();
    reportConnectOutcome(panel);
}

void TTestForm::reportConnectOutcome(QWidget *panel)
{
    const QString name = panel ? panel->objectName() : QString();
    if (LastStatus == VESK32_ERR_NOT_FOUND)
        notifier_->ShowMessageDialog(DialogKind::Error, name + QStringLiteral(" not found"));
    else if (LastStatus == VESK32_OK)
        notifier_->ShowMessageDialog(DialogKind::Information, name + QStringLiteral(" found"));
    else
        notifier_->ShowMessageDialog(DialogKind::Error, QStringLiteral("Return code is %1").arg(LastStatus));
}

void TTestForm::showLibraryVersionInTitle()
{
    // The design reads the version twice, the major number from one call and
    // the minor from the next; a library whose answers differ between calls
    // shows that in the title instead of having it hidden.
    const uint16_t majorWord = library_.GetVersion();
    const uint16_t minorWord = library_.GetVersion();
    setWindowTitle(QStringLiteral("Test application VESK32 version %1.%2").arg(majorWord >> 8).arg(minorWord & 0xFF));
}

void TTestForm::ReadClick(QObject *Sender)
{
    guarded([&] {
        const int32_t slot = PanelDeviceIndex(Sender);
        TModuleMessage message{}; // bytes the library does not write read as 0
        LastStatus = library_.ReadMsg(slot, &message);
        showMessage(message);
    });
}

void TTestForm::showMessage(const TModuleMessage &message)
{
    showFromStart(EdtModuleID, FormatModuleID(message.ModuleID));
    BtnRTR->setChecked(message.RTR != 0);
    showFromStart(EdtData, FormatDataBytes(message.Data));
    BtnRxFlag->setChecked(LastStatus == VESK32_OK);
}

void TTestForm::WriteClick(QObject *Sender)
{
    guarded([&] {
        const int32_t slot = PanelDeviceIndex(Sender);
        // Cleared first, so that no stray byte reaches the library past
        // Count or in Reserved.
        TModuleMessage message{};
        message.ModuleID = lowWord(IntegerFromText(typedText(EdtModuleID)));
        message.RTR = BtnRTR->isChecked() ? 1 : 0;
        FillMessageData(typedText(EdtData), message);
        LastStatus = library_.WriteMsg(slot, &message);
    });
}
