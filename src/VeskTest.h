// The test window: three connection panels (ISA card, Ombrix card, socket)
// that share the message controls at the top, and the handlers behind their
// buttons. Each handler finds its panel through the clicked button and the
// panel's device slot through its "Device" radio group.
#pragma once

#include "DesignLook.h"
#include "DeviceLibrary.h"
#include "Dialogs.h"

#include <QFont>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <stdexcept>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class TRadioGroup;

// What happens to a window that is being closed: this window only hides.
enum class TCloseAction { caHide };

// Return code of the latest Connect, Read or Write call into the library.
extern int32_t LastStatus;

// The device slot of the panel that holds Sender: the selected item of the
// first radio group among the panel's controls, or -1 where there is none.
// Raises EInvalidCast when Sender is not a button.
int32_t PanelDeviceIndex(QObject *Sender);

// Where a window's outer rectangle goes so that it is wholly within the
// available area: it stays where it is if it fits, else it moves just
// enough; on an area smaller than itself its top-left corner shows.
QPoint KeptOnScreen(const QRect &outer, const QRect &available);

class EInvalidCast : public std::runtime_error {
public:
    EInvalidCast() : std::runtime_error("Invalid class typecast") {}
};

class TTestForm : public QWidget {
    Q_OBJECT
public:
    // The library and the notifier must outlive the window. With no notifier
    // the window shows real modal boxes titled applicationTitle. Where the
    // font's text height is not the design's 13 pixels, every control's
    // position and size scale with it.
    TTestForm(const DeviceLibrary &library, Notifier *notifier = nullptr,
              const QString &applicationTitle = QString(), const QFont &windowFont = DesignFont(),
              QWidget *parent = nullptr);
    ~TTestForm() override;

    // The window opens at its design position and, at a pixel ratio of 1,
    // its design outer size, frame and title bar included; at a ratio r its
    // client area is r times as large, as its controls are. Where it would
    // not lie wholly within the screen's available area it moves just
    // enough to be seen whole.
    void ShowAtDesignGeometry();

    QLabel *LblModuleID;
    QLabel *LblData;
    QLineEdit *EdtModuleID;
    QLineEdit *EdtData;
    QRadioButton *BtnRTR;
    QGroupBox *ISACard;
    QPushButton *ReadISA;
    QPushButton *WriteISA;
    QPushButton *ConnectISA;
    QGroupBox *Ombrix;
    QPushButton *ReadSocket;
    QPushButton *WriteSocket;
    QPushButton *ConnectSocket;
    TRadioGroup *RadioGroup2;
    TRadioGroup *RadioGroup1;
    QGroupBox *Socket;
    QPushButton *Button1;
    QPushButton *Button2;
    QPushButton *Button3;
    TRadioGroup *RadioGroup3;
    QLabel *LblBase;
    QLineEdit *EdtBase;
    QLineEdit *DLLName;
    QLabel *Label1;
    QLabel *LblPort;
    QLabel *LblHost;
    QLineEdit *EdtPort1;
    QLineEdit *EdtHost;
    QCheckBox *BtnRxFlag;
    QPushButton *Close;
    QPushButton *Button5;
    QPushButton *Button6;

    // Handlers: each catches what its body raises and shows it in the
    // display of unhandled errors, so that no exception reaches Qt.
    void ReadClick(QObject *Sender);
    void ConnectClick(QObject *Sender);
    void WriteClick(QObject *Sender);
    void FormClose(QObject *Sender, TCloseAction &Action);
    void CloseClick(QObject *Sender);

protected:
    void closeEvent(QCloseEvent *event) override;
    bool event(QEvent *event) override;

private:
    class Builder;

    template <typename Body>
    void guarded(Body &&body) noexcept;

    void connectPanelDevice(QWidget *panel, int32_t slot);
    void reportConnectOutcome(QWidget *panel);
    void showLibraryVersionInTitle();
    void showMessage(const TModuleMessage &message);
    void fitFrameToDesign();
    QRect availableAreaAt(QPoint position) const;

    const DeviceLibrary &library_;
    std::unique_ptr<Notifier> ownNotifier_;
    Notifier *notifier_;
    QPoint designPlace_;
    bool fitFramePending_ = false;
};
