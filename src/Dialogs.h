// What the window shows the operator in modal boxes: the outcome dialogs of
// Connect and the display of unhandled errors. Handlers talk to a Notifier,
// so that tests can record instead of blocking on a modal box.
#pragma once

#include <QString>

#include <memory>

class QMessageBox;
class QRect;
class QWidget;

enum class DialogKind { Error, Information };

class Notifier {
public:
    virtual ~Notifier() = default;
    // A modal dialog with a caption for its kind, its icon and one OK button.
    virtual void ShowMessageDialog(DialogKind kind, const QString &text) = 0;
    // The display of an error that a handler raised and did not catch.
    virtual void ShowUnhandledError(const QString &message) = 0;
};

// Shows real modal boxes over the given window.
class MessageBoxNotifier : public Notifier {
public:
    MessageBoxNotifier(QWidget *window, QString applicationTitle);
    void ShowMessageDialog(DialogKind kind, const QString &text) override;
    void ShowUnhandledError(const QString &message) override;

private:
    QWidget *window_;
    QString applicationTitle_;
};

// The program file's base name, cut at its first ".", every character after
// the first in lower case: /opt/x/Vesk32T.bin gives "Vesk32t".
QString ApplicationTitleFromPath(const QString &programPath);

// The error's message, with a "." appended when it ends in a character above ".".
QString UnhandledErrorText(const QString &message);

// The text a box shows for a message: the same characters, each of the
// bidirectional controls among them wrapped in an isolate of its own, so
// that none can reorder the sentence around a quoted text.
QString WithBidiControlsIsolated(const QString &text);

// What a box's text view shows for a message: WithBidiControlsIsolated's
// text, and the part between the first and the last apostrophe (the text
// the operator typed, in "'%s' is not a valid integer value") in a first
// strong isolate, so that it keeps its own direction in the left-to-right
// sentence around it.
QString ShownMessageText(const QString &text);

// The boxes below fit the screen: their text wraps within the available
// width (a long token anywhere), and a text taller than the screen scrolls
// while the OK button stays in view. text() is the message as given, and
// so is the box's accessible description, which a screen reader speaks.
std::unique_ptr<QMessageBox> MakeMessageDialog(QWidget *parent, DialogKind kind, const QString &text);
std::unique_ptr<QMessageBox> MakeUnhandledErrorBox(QWidget *parent, const QString &applicationTitle,
                                                   const QString &message);

// Shows a box made above until it is dismissed, then gives the keyboard
// back to the control that had it when the box opened.
void RunMessageBox(QMessageBox &box);
// How long a box waits, with a screen reader listening, before it opens.
constexpr int kScreenReaderLeadMs = 250;

// Sizes a box made above for the given available screen area.
void FitMessageBoxTo(QMessageBox &box, const QRect &available);
