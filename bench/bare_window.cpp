// The start-up floor: a plain Qt Widgets program that shows a window with
// the test window's controls (same kinds, captions, font, icon, positions
// and size) and nothing else: no device library, no handlers.
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Builds one fixed-layout window and enters the event loop, with no signal connected to any
// control. Control flows from main through addPanel, called once for each of the three panels, to
// addDeviceChoice, and nearly every control is placed by at(). Each control is created with a
// parent, which owns and deletes it, so no pointer is freed by hand.
QFont designFont()
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    return font;
}

// Coordinates are relative to the control's parent. Returning the pointer with its own type lets a
// new control be placed and kept in one expression.
template <typename Control>
Control *at(Control *control, int x, int y, int w, int h)
{
    control->setGeometry(x, y, w, h);
    return control;
}

// A captioned group with four device choices in two columns.
void addDeviceChoice(QWidget *panel, int selected)
{
    auto *group = at(new QGroupBox(QStringLiteral("Device"), panel), 8, 80, 89, 49);
    for (int i = 0; i < 4; ++i) {
        // i / 2 picks the column and i % 2 the row: i = 2, captioned "3", lands at x 48, y 16.
        auto *item = at(new QRadioButton(QString::number(i + 1), group), 8 + (i / 2) * 40, 16 + (i % 2) * 15, 36, 15);
        item->setChecked(i == selected);
    }
}

QGroupBox *addPanel(QWidget *client, const char *name, int left, const QString &fieldCaption,
                    const QString &fieldText, int selected)
{
    auto *panel = at(new QGroupBox(QLatin1String(name), client), left, 72, 105, 265);
    at(new QLabel(fieldCaption, panel), 8, 32, 64, 13);
    at(new QLineEdit(fieldText, panel), 8, 48, 57, 21);
    int top = 136;
    for (const char *caption : {"Connect", "Read", "Write", "Close"}) {
        at(new QPushButton(QLatin1String(caption), panel), 16, top, 75, 25);
        top += 32;
    }
    addDeviceChoice(panel, selected);
    return panel;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    application.setWindowIcon(QIcon(QStringLiteral(":/vesk32t.png")));

    // Declared after the application object, so it is destroyed first, as Qt requires of widgets.
    QWidget window;
    window.setWindowTitle(QStringLiteral("VESK32 Test"));
    window.setFont(designFont());
    auto *scrollArea = new QScrollArea(&window);
    scrollArea->setFrameShape(QFrame::NoFrame);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scrollArea);
    auto *client = new QWidget;
    // The scroll area takes ownership of client here.
    scrollArea->setWidget(client);

    at(new QLabel(QStringLiteral("ModuleID"), client), 8, 8, 46, 13);
    at(new QLabel(QStringLiteral("Data"), client), 184, 8, 23, 13);
    at(new QLineEdit(client), 8, 23, 121, 21);
    at(new QLineEdit(client), 184, 24, 121, 21);
    at(new QRadioButton(QStringLiteral("RTR"), client), 136, 24, 49, 17);
    addPanel(client, "ISACard", 8, QStringLiteral("Base address"), QStringLiteral("$380"), 0);
    addPanel(client, "Ombrix", 120, QStringLiteral("DLL Name"), QStringLiteral("QDR7wm5t"), 1);
    QGroupBox *socket = addPanel(client, "Socket", 232, QStringLiteral("Host"), QStringLiteral("localhost"), 2);
    at(new QLabel(QStringLiteral("Port"), socket), 48, 24, 19, 13);
    at(new QLineEdit(QStringLiteral("3000"), socket), 8, 16, 33, 21);
    at(new QCheckBox(QStringLiteral("Received"), client), 8, 48, 81, 17);
    // This must follow the last control, since the size comes from their bounds. QRect::right() is
    // left + width - 1, hence the + 1: the Socket panel ends at 232 + 105, giving a width of 337.
    client->setFixedSize(client->childrenRect().right() + 1, client->childrenRect().bottom() + 1);

    window.move(612, 330);
    window.resize(357, 371);
    window.show();
    return application.exec();
}
